// simdjson as the readers use it: through its error codes only. Turning its exceptions off
// makes any accidental use of a throwing accessor a compile error; every file that uses the
// library includes it through here, so that all of them see it built the same way.
#pragma once

#define SIMDJSON_EXCEPTIONS 0
#include <simdjson.h>
