#include "vorn/high/high.hpp"

#include "detail.hpp"
#include "missing.hpp"
