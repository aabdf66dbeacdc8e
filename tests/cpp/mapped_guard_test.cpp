#include "engine/mapped_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using vesquor::GUARDED_RANGE_SLOTS;
using vesquor::guarded_ranges_in_use;
using vesquor::GuardedRange;

namespace {

const size_t PAGE = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// The byte at `offset` of every test file: never 0, so a zero read back is never the file's.
unsigned char file_byte(size_t offset) { return static_cast<unsigned char>(1 + offset % 251); }

// A temporary file of `size` bytes mapped read-only and shared, as a scanner maps what it reads;
// `cut` truncates it under the mapping.
class MappedFile {
public:
    explicit MappedFile(size_t size) : size_(size) {
        const char* folder = std::getenv("TMPDIR");
        path_ = std::string(folder != nullptr ? folder : "/tmp") + "/mapped_guard_XXXXXX";
        fd_ = mkstemp(path_.data());
        if (fd_ < 0) throw std::runtime_error("mkstemp failed");
        std::vector<unsigned char> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = file_byte(i);
        if (write(fd_, bytes.data(), size) != static_cast<ssize_t>(size)) throw std::runtime_error("write failed");
        void* at = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
        if (at == MAP_FAILED) throw std::runtime_error("mmap failed");
        data_ = static_cast<const unsigned char*>(at);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        munmap(const_cast<unsigned char*>(data_), size_);
        close(fd_);
        unlink(path_.c_str());
    }

    void cut(size_t new_size) const {
        if (ftruncate(fd_, static_cast<off_t>(new_size)) != 0) throw std::runtime_error("ftruncate failed");
    }

    // Every byte, loaded one by one (volatile: each load reaches the page, none is skipped).
    std::vector<unsigned char> read_all() const {
        std::vector<unsigned char> out(size_);
        const volatile unsigned char* bytes = data_;
        for (size_t i = 0; i < size_; ++i) out[i] = bytes[i];
        return out;
    }

    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    std::string path_;
    int fd_ = -1;
    size_t size_;
    const unsigned char* data_ = nullptr;
};

GuardedRange guard(const MappedFile& file) {
    auto taken = GuardedRange::take(file.data(), file.size());
    if (!taken) throw std::runtime_error(taken.error());
    return std::move(taken).value();
}

// Bytes before `cut` are the file's, bytes from it on are zero.
void expect_cut_at(const std::vector<unsigned char>& read, size_t cut) {
    for (size_t i = 0; i < read.size(); ++i) {
        const unsigned char expected = i < cut ? file_byte(i) : 0;
        if (read[i] != expected) {
            FAIL() << "byte " << i << " is " << int(read[i]) << ", expected " << int(expected);
        }
    }
}

struct CutCase {
    const char* name;
    size_t pages;
    size_t cut;  // bytes
    bool faults;
};

TEST(MappedGuard, ReadsZerosPastTheCutAndFlagsTheFault) {
    const CutCase CASES[] = {
        // name                     pages  cut             a load faults
        {"cut_to_nothing", 4, 0, true},
        {"cut_mid_page", 4, PAGE + PAGE / 2, true},        // page 1 keeps its head, pages 2 and 3 fault
        {"cut_on_page_boundary", 4, 2 * PAGE, true},       // every page from 2 on faults
        {"cut_inside_last_page", 4, 3 * PAGE + 1, false},  // the kernel zero-fills the tail: no fault
        {"one_page_file", 1, 0, true},
    };
    for (const CutCase& row : CASES) {
        SCOPED_TRACE(row.name);
        MappedFile file(row.pages * PAGE);
        GuardedRange range = guard(file);
        EXPECT_FALSE(range.faulted());
        file.cut(row.cut);
        expect_cut_at(file.read_all(), row.cut);
        EXPECT_EQ(range.faulted(), row.faults);
        // Read again: the zero pages stay in place, no second fault needed.
        expect_cut_at(file.read_all(), row.cut);
    }
    EXPECT_EQ(guarded_ranges_in_use(), 0u);
}

TEST(MappedGuard, FlagsEveryRangeHoldingTheFaultAndNoOther) {
    MappedFile cut_file(3 * PAGE), whole_file(3 * PAGE);
    GuardedRange cut_range = guard(cut_file), whole_range = guard(whole_file);
    // Slices of the cut file, as a caller hands them to native code: the last page, the first.
    auto last = GuardedRange::take(cut_file.data() + 2 * PAGE, PAGE);
    auto first = GuardedRange::take(cut_file.data(), PAGE);
    ASSERT_TRUE(last && first);
    cut_file.cut(PAGE);
    // A fault in the last page first, then one in the middle page: each is handled on its own.
    const volatile unsigned char* bytes = cut_file.data();
    EXPECT_EQ(bytes[3 * PAGE - 1], 0);
    EXPECT_EQ(bytes[PAGE + 7], 0);
    EXPECT_EQ(bytes[PAGE - 1], file_byte(PAGE - 1));
    expect_cut_at(whole_file.read_all(), whole_file.size());
    EXPECT_TRUE(cut_range.faulted());
    EXPECT_TRUE(last.value().faulted());  // the whole file's range was found first: one flag was set
    EXPECT_FALSE(first.value().faulted());
    EXPECT_FALSE(whole_range.faulted());
}

TEST(MappedGuard, FaultsOnManyThreadsAtOnce) {
    // Several threads load the same pages past the cut at the same time: each fault is handled on
    // the thread that took it, and a page already replaced by another thread reads zeros as well.
    MappedFile file(64 * PAGE);
    GuardedRange range = guard(file);
    file.cut(8 * PAGE + 5);
    std::vector<std::vector<unsigned char>> reads(4);
    std::vector<std::thread> threads;
    for (auto& read : reads) threads.emplace_back([&file, &read] { read = file.read_all(); });
    for (auto& thread : threads) thread.join();
    for (const auto& read : reads) expect_cut_at(read, 8 * PAGE + 5);
    EXPECT_TRUE(range.faulted());
}

TEST(MappedGuard, FreesItsSlotAndRefusesWhenTheRegistryIsFull) {
    static const char BYTES[64] = {};
    {
        std::vector<GuardedRange> ranges;
        for (size_t i = 0; i < GUARDED_RANGE_SLOTS; ++i) {
            auto taken = GuardedRange::take(BYTES + i % sizeof BYTES, 1);
            ASSERT_TRUE(taken) << taken.error();
            ranges.push_back(std::move(taken).value());
        }
        EXPECT_EQ(guarded_ranges_in_use(), GUARDED_RANGE_SLOTS);
        auto refused = GuardedRange::take(BYTES, 1);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("guarded ranges of this process are in use"), std::string::npos);
        ranges.back().release();
        ranges.back().release();  // a second release does nothing
        EXPECT_TRUE(GuardedRange::take(BYTES, 1));
    }
    EXPECT_EQ(guarded_ranges_in_use(), 0u);
}

// ---------------------------------------------------------------------------------------------
// What is not a guarded fault still ends the process, through the disposition that was there.

void read_past_cut(const MappedFile& file) {
    file.cut(0);
    const volatile unsigned char* bytes = file.data();
    (void)bytes[0];
}

// A disposition installed before any range, as a crash reporter would install one.
void exit_42(int) { _exit(42); }
void install_exit_42() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = exit_42;
    sigaction(SIGBUS, &action, nullptr);
}

// A handler installed after ours that keeps ours as its previous one and, having done its work,
// puts it back and sends the signal again: the interpreter's traceback dumper does this.
struct sigaction DUMPER_PREVIOUS;
void dumper(int signal) {
    sigaction(signal, &DUMPER_PREVIOUS, nullptr);
    raise(signal);
}
void install_dumper() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = dumper;
    action.sa_flags = SA_NODEFER;
    sigaction(SIGBUS, &action, &DUMPER_PREVIOUS);
}

class MappedGuardDeathTest : public testing::Test {
protected:
    // The child runs the test afresh (no forked copy of the pool's threads).
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// What each death test's child runs.
void fault_outside_every_range() {
    MappedFile guarded(PAGE);
    MappedFile unguarded(PAGE);
    GuardedRange range = guard(guarded);  // the handler is installed
    read_past_cut(unguarded);
}

void fault_in_a_released_range() {
    MappedFile file(PAGE);
    guard(file).release();
    read_past_cut(file);
}

void raise_while_guarded() {
    MappedFile guarded(PAGE);
    GuardedRange range = guard(guarded);
    raise(SIGBUS);
    _exit(0);
}

// Ours, then the dumper (keeping ours), then ours again at the next registration (keeping the
// dumper), then a fault outside every range.
void fault_after_the_handlers_swapped() {
    MappedFile first(PAGE);
    MappedFile second(PAGE);
    MappedFile unguarded(PAGE);
    GuardedRange one = guard(first);
    install_dumper();
    GuardedRange two = guard(second);
    read_past_cut(unguarded);
}

TEST_F(MappedGuardDeathTest, FaultOutsideEveryRangeStillCrashes) {
    EXPECT_EXIT(fault_outside_every_range(), testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(fault_in_a_released_range(), testing::KilledBySignal(SIGBUS), "");
}

TEST_F(MappedGuardDeathTest, PreviousHandlerGetsFaultsAndSentSignals) {
    EXPECT_EXIT((install_exit_42(), fault_outside_every_range()), testing::ExitedWithCode(42), "");
    // kill(2) or raise(3) of SIGBUS is no fault, even with a range registered: it is sent on.
    EXPECT_EXIT((install_exit_42(), raise_while_guarded()), testing::ExitedWithCode(42), "");
    EXPECT_EXIT(raise_while_guarded(), testing::KilledBySignal(SIGBUS), "");
}

TEST_F(MappedGuardDeathTest, HandlerThatHandsTheSignalBackDoesNotLoop) {
    // The fault went round the two handlers forever.
    EXPECT_EXIT(fault_after_the_handlers_swapped(), testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
