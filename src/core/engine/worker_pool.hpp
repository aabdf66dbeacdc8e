// The process-wide worker pool: oneTBB's, created on first use with one worker per logical
// processor. Its size can be capped, for several worker processes sharing one machine:
//   - a positive integer in RAYON_NUM_THREADS, read when the pool is first used (callers of
//     earlier versions set it; anything else there is ignored);
//   - set_pool_threads(n), at any time, raised or lowered: from then on at most n threads run
//     the pool's work, in every copy of this engine in the process (a scan already running
//     gives up the threads above n as its tasks end).
#pragma once

#include <cstddef>

#include "engine/function_ref.hpp"

namespace vesquor {

// How many threads the pool runs at most, the calling thread included. 1 in a process forked
// from one that used the pool: the pool's threads did not follow the fork.
size_t pool_concurrency();

// Caps the pool at `threads` (at least 1), replacing the cap set before, and returns the size in
// effect: `threads`, or the pool's size when that is smaller. Does nothing, and returns 1, in a
// process forked from one that used the pool.
size_t set_pool_threads(size_t threads);

// Runs body(i) for every i in [0, count) on the pool and returns when all are done. Each index is
// run exactly once; which thread runs it is unspecified.
void parallel_for_each_index(size_t count, FunctionRef<void(size_t)> body);

}  // namespace vesquor
