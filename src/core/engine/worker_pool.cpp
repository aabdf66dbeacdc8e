// The pool is one task arena, sized when first used. The cap set later is a
// tbb::global_control of the most threads allowed: oneTBB is one shared library per process, so
// the cap holds for every arena of the process (each extension module links its own copy of this
// file, and so has an arena of its own), and arenas already running give up the workers above it
// as their tasks end.
#include "engine/worker_pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace vesquor {

namespace {

// A positive decimal integer (an optional "+" before the digits), or 0 for anything else: unset,
// empty, "0", a minus sign, spaces, junk, or more than a million.
size_t thread_cap_from_environment() {
    const char* text = std::getenv("RAYON_NUM_THREADS");
    if (text == nullptr) {
        return 0;
    }
    if (*text == '+') {
        ++text;
    }
    if (*text == '\0') {
        return 0;
    }
    size_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 1'000'000) {
            return 0;
        }
        value = value * 10 + static_cast<size_t>(*c - '0');
    }
    return value;
}

struct Pool {
    tbb::task_arena* arena;
    pid_t owner;  // the process that started the pool's threads
};

// The arena is never destroyed: a process forked from one that scanned inherits the pool's state
// but not its threads, and tearing it down there (at exit) could wait for them forever.
const Pool& pool() {
    static const Pool POOL = [] {
        size_t cap = thread_cap_from_environment();
        int available = tbb::info::default_concurrency();
        int threads = cap > 0 && cap < static_cast<size_t>(available) ? static_cast<int>(cap) : available;
        return Pool{new tbb::task_arena(threads), getpid()};
    }();
    return POOL;
}

// A forked child has only the thread that forked: its copy of the pool must not be used.
bool pool_usable() { return pool().owner == getpid(); }

std::mutex CAP_MUTEX;
tbb::global_control* CAP = nullptr;  // the cap set last; never destroyed in a forked child

}  // namespace

size_t pool_concurrency() {
    if (!pool_usable()) {
        return 1;
    }
    const size_t arena = static_cast<size_t>(pool().arena->max_concurrency());
    const size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return allowed < arena ? allowed : arena;
}

size_t set_pool_threads(size_t threads) {
    if (!pool_usable()) {
        return 1;  // no thread of the parent's pool is here to be capped
    }
    threads = threads < 1 ? 1 : threads;
    std::lock_guard<std::mutex> lock(CAP_MUTEX);
    // Several controls of one kind hold the smallest of their values: the old one goes first, so
    // that a cap can be raised as well as lowered.
    delete CAP;
    CAP = new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
    return pool_concurrency();
}

void parallel_for_each_index(size_t count, FunctionRef<void(size_t)> body) {
    if (count == 1 || !pool_usable()) {
        for (size_t i = 0; i < count; ++i) {
            body(i);
        }
        return;
    }
    pool().arena->execute([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1), [&](const tbb::blocked_range<size_t>& range) {
            for (size_t i = range.begin(); i != range.end(); ++i) {
                body(i);
            }
        });
    });
}

}  // namespace vesquor
