// How an analysis may run, apart from what it computes. Every analysis that can spread its
// work over threads takes one `Execution` the same way, as its last argument, so that no
// query, change or page record carries a thread count and a caller sets it once for all of
// them. No result depends on it: each analysis gives the same result, byte for byte, on any
// number of threads. Leaving it out runs on one thread.
//
//   const vorn::profile::Execution on_four{.threads = 4};
//   // query(lean, parameters, on_four), analyze_exchanges(lean, on_four),
//   // what_if(lean, change, on_four), advise(lean, options, on_four) ...
#pragma once

namespace vorn::profile {

struct Execution {
  // Threads the walks over the samples may use, each over its own run of tiles; 0 is taken
  // as 1. Finding the cores a process may use is the front end's business.
  unsigned threads = 1;

  friend bool operator==(const Execution&, const Execution&) = default;
};

}  // namespace vorn::profile
