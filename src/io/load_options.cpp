/*
 * Counts the cores the calling thread may run on: its affinity mask first, else the hardware's
 * count, at least one.
 */
#include "vorn/io/load_options.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vorn::io {

unsigned available_cores() noexcept {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof(cores), &cores) == 0 && CPU_COUNT(&cores) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&cores));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace vorn::io
