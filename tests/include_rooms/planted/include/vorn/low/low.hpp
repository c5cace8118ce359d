#include "low/detail.hpp"
