// Reading a memory-mapped file that another process truncates under the mapping: a load from a
// page that now lies wholly past the file's end raises SIGBUS, which kills the process. A guarded
// range turns that crash into zeros and a flag. Example, a file of 3 pages mapped read-only and
// truncated to 1.5 pages while mapped:
//
//     page 0   the file's bytes
//     page 1   the file's bytes up to the cut, then zeros (the kernel fills the page past the end)
//     page 2   SIGBUS on the first load; the handler maps a zero page over it, sets `faulted`,
//              and the load runs again and reads 0
//
// The caller reads the whole range as usual and, once done, asks `faulted()`: when true, what it
// read past the cut was zeros and not the file, so the read is an error ("the file shrank while
// being read"), not a result. A zero page stays in place for the life of the mapping: a range
// registered later over the same pages reads zeros without a fault, and is not flagged. Check the
// flag of every range taken, and treat one fault as the end of that mapping (a new mapping of the
// file sees the file as it is now).
//
// The registry is process-wide and fixed in size (GUARDED_RANGE_SLOTS), made of lock-free atomics
// only, because the signal handler reads it on whichever thread faulted (a worker of the engine's
// pool, a hashing thread) while other threads register and release ranges. A SIGBUS whose address
// is in no registered range is passed on unchanged: the previous disposition is put back and the
// load faults again into it (a traceback dump, the default core dump).
#pragma once

#include <cstddef>
#include <utility>

#include "engine/result.hpp"

namespace vesquor {

// Ranges guarded at once in one process: a scan guards one mapped file per worker, and a
// registry the handler can walk in a bounded loop, without locks or allocation, is a fixed table.
inline constexpr size_t GUARDED_RANGE_SLOTS = 64;

// One registered range: move-only, released (its slot freed) on destruction or by `release()`.
// The memory must stay mapped while the range is registered: the handler maps a page over it.
class GuardedRange {
public:
    // Registers [begin, begin + size) and installs the SIGBUS handler if it is not the current one
    // (another library may have replaced it since the last registration). Fails with a message
    // when every slot is taken, or when the handler cannot be installed.
    static Result<GuardedRange> take(const void* begin, size_t size);

    GuardedRange(GuardedRange&& other) noexcept : slot_(std::exchange(other.slot_, NO_SLOT)) {}
    GuardedRange& operator=(GuardedRange&& other) noexcept;
    GuardedRange(const GuardedRange&) = delete;
    GuardedRange& operator=(const GuardedRange&) = delete;
    ~GuardedRange() { release(); }

    // Whether a load in the range faulted since registration (and read a zero page). Every range
    // holding the address is flagged, overlapping ones included. False once released.
    bool faulted() const;

    // Frees the slot; the range is no longer guarded. Does nothing when already released.
    void release();

    bool active() const { return slot_ != NO_SLOT; }

private:
    static constexpr size_t NO_SLOT = static_cast<size_t>(-1);
    explicit GuardedRange(size_t slot) : slot_(slot) {}
    size_t slot_;
};

// Registered ranges right now (for tests: a range left registered leaks a slot).
size_t guarded_ranges_in_use();

}  // namespace vesquor
