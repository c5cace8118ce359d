#include "vorn/high/high.hpp"
#include "vorn/low/low.hpp"
