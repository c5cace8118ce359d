#include "vorn/high/high.hpp"
