#include "vorn/low/low.hpp"
