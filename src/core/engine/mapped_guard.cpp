#include "engine/mapped_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace vesquor {

namespace {

// One slot of the registry. Registering and releasing change `begin` and `end` between two
// increments of `sequence` (odd while they change), so the handler, which may interrupt that
// change on the same or another thread, reads a consistent pair or skips the slot: a load that
// faults inside a range is never racing with that range's own registration or release, because
// the owner registers before reading and releases after.
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<uint64_t> sequence{0};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};  // past the last byte; begin == end: no range
    std::atomic<bool> faulted{false};
};

// The handler may only touch lock-free atomics: a lock taken by the interrupted code on the same
// thread would never be released.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<uintptr_t>::is_always_lock_free);

Slot SLOTS[GUARDED_RANGE_SLOTS];
std::atomic<uintptr_t> PAGE_SIZE{0};

// The disposition found when the handler was installed, put back for a SIGBUS that is not ours.
// Written with INSTALL_LOCK held while the handler is not installed, read by the handler only.
struct sigaction PREVIOUS;
std::mutex INSTALL_LOCK;

// Set when the handler has handed a signal on. Another handler installed after ours may keep ours
// as its own previous one and hand the signal back (a traceback dumper does, after dumping); the
// second time round goes to the default disposition, so a real fault ends the process instead of
// circling between the two handlers.
std::atomic<bool> PASSED_ON{false};

// Flags every registered range that holds `address` (two guards may cover one mapping: the whole
// file and a slice of it handed to native code). Returns whether there was one.
bool flag_ranges_holding(uintptr_t address) {
    bool found = false;
    for (Slot& slot : SLOTS) {
        const uint64_t before = slot.sequence.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            continue;  // being registered or released: not the range of a load in progress
        }
        const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const uintptr_t end = slot.end.load(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_acquire) != before) {
            continue;
        }
        if (address >= begin && address < end) {
            slot.faulted.store(true);
            found = true;
        }
    }
    return found;
}

// Puts back the previous disposition (the default one the second time) and, for a signal that was
// sent rather than caused by a load, sends it again: returning alone would drop it. A fault needs
// no resending: returning runs the load again, which faults into the disposition just restored.
void pass_on(int signal, bool sent) {
    struct sigaction next = PREVIOUS;
    if (PASSED_ON.exchange(true)) {
        std::memset(&next, 0, sizeof next);
        next.sa_handler = SIG_DFL;
    }
    sigaction(signal, &next, nullptr);
    if (sent) {
        raise(signal);  // blocked until this handler returns, then delivered to `next`
    }
}

// Only async-signal-safe calls in here: atomics, sigaction, raise, and mmap as a raw system call
// (the libc function may be wrapped by a sanitizer runtime that is not safe in a handler).
void on_sigbus(int signal, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const bool sent = info == nullptr || info->si_code <= 0;  // kill, tgkill, raise, sigqueue
    if (!sent) {
        const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
        if (flag_ranges_holding(address)) {
            const uintptr_t page_size = PAGE_SIZE.load(std::memory_order_relaxed);
            const uintptr_t page = address & ~(page_size - 1);
            const long mapped =
                syscall(SYS_mmap, page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (mapped == static_cast<long>(page)) {
                errno = saved_errno;
                return;  // the load runs again and reads zeros
            }
            // No page to put there (out of memory): the fault stays a fault.
        }
    }
    pass_on(signal, sent);
    errno = saved_errno;
}

bool handler_is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_sigbus;
}

// Installs the handler unless it is the current one. Checked at every registration: a library
// loaded later (a traceback dumper being enabled) may have put its own in place, keeping ours as
// its previous one.
Result<bool> install_handler() {
    std::lock_guard lock(INSTALL_LOCK);
    struct sigaction current;
    if (sigaction(SIGBUS, nullptr, &current) != 0) {
        return Error{std::string("cannot read the SIGBUS disposition: ") + std::strerror(errno)};
    }
    if (handler_is_ours(current)) {
        return true;
    }
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) {
        return Error{"cannot read the page size"};
    }
    PAGE_SIZE.store(static_cast<uintptr_t>(page_size));
    struct sigaction ours;
    std::memset(&ours, 0, sizeof ours);
    sigemptyset(&ours.sa_mask);
    ours.sa_sigaction = on_sigbus;
    // SA_ONSTACK: a thread that set up an alternate signal stack (the interpreter's traceback
    // dumper does) handles the fault there.
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    PREVIOUS = current;
    PASSED_ON.store(false);
    if (sigaction(SIGBUS, &ours, nullptr) != 0) {
        return Error{std::string("cannot install the SIGBUS handler: ") + std::strerror(errno)};
    }
    return true;
}

}  // namespace

Result<GuardedRange> GuardedRange::take(const void* begin, size_t size) {
    if (Result<bool> installed = install_handler(); !installed) {
        return Error{installed.error()};
    }
    for (size_t index = 0; index < GUARDED_RANGE_SLOTS; ++index) {
        Slot& slot = SLOTS[index];
        bool expected = false;
        if (!slot.taken.compare_exchange_strong(expected, true)) {
            continue;
        }
        const auto start = reinterpret_cast<uintptr_t>(begin);
        slot.sequence.fetch_add(1);  // odd: the handler skips the slot while the pair changes
        slot.faulted.store(false);
        slot.begin.store(start);
        slot.end.store(start + size);
        slot.sequence.fetch_add(1);
        return GuardedRange(index);
    }
    return Error{"all " + std::to_string(GUARDED_RANGE_SLOTS) +
                 " guarded ranges of this process are in use: release a guard before taking another"};
}

GuardedRange& GuardedRange::operator=(GuardedRange&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = std::exchange(other.slot_, NO_SLOT);
    }
    return *this;
}

bool GuardedRange::faulted() const { return active() && SLOTS[slot_].faulted.load(); }

void GuardedRange::release() {
    if (!active()) {
        return;
    }
    Slot& slot = SLOTS[std::exchange(slot_, NO_SLOT)];
    slot.sequence.fetch_add(1);
    slot.begin.store(0);
    slot.end.store(0);
    slot.sequence.fetch_add(1);
    slot.taken.store(false);
}

size_t guarded_ranges_in_use() {
    size_t count = 0;
    for (const Slot& slot : SLOTS) {
        count += slot.taken.load() ? 1 : 0;
    }
    return count;
}

}  // namespace vesquor
