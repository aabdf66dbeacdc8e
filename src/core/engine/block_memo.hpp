#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vesquor {

// What a chain did over the 64-byte blocks it read last, so that data that repeats (a stretch of
// one format string or one instruction pair over and over, at any period the memo can hold) is
// read a block at a time: a block met again in the same state ends in the same state, having
// entered the same match states as often. Blocks are compared in full; a hash only picks the
// entry. A block read from the memo only adds one to its entry's pending reads, which go into
// the chain's counts when the entry is replaced or the run settles, so that a read costs the
// same whatever the block matched. Where blocks do not come again, the memo rests for a while (longer each time it
// finds nothing), so that data which does not repeat costs little more than plain stepping.
class alignas(64) BlockMemo {  // alignas: memos of different workers share no cache line
public:
    static constexpr size_t kBlock = 64;
    static constexpr size_t kEntries = 256;    // a power of two
    static constexpr size_t kMaxCounted = 16;  // distinct match states a remembered block may enter

    struct Entry {
        unsigned char bytes[kBlock];
        uint32_t start = kEmpty;
        uint32_t end = 0;
        uint32_t counted = 0;
        uint32_t index[kMaxCounted];  // state indexes entered ...
        uint8_t times[kMaxCounted];   // ... and how often (at most a block's length)
        uint64_t pending = 0;         // reads from the memo not yet in the counts
        bool listed = false;          // in `live_`
        uint8_t score = 0;            // kept while above 0: up on each read, down when another block wants the way
    };

    BlockMemo() : entries_(kEntries) {}

    // Forgets the blocks (before another automaton, or another numbering of its states, uses
    // the memo; after `settle`), but not whether they have been coming again.
    void forget() {
        for (uint32_t i = 0; i < lives_; ++i) {
            entries_[live_[i]].start = kEmpty;
            entries_[live_[i]].listed = false;
        }
        lives_ = 0;
    }

    // Whether to look blocks up now (false while resting).
    bool trying() {
        if (resting_ == 0) return true;
        --resting_;
        return false;
    }
    // Blocks it will rest for yet, and passing over some of them.
    uint32_t resting() const { return resting_; }
    void rest(uint32_t blocks) { resting_ -= blocks; }

    // The entry of `block` read from `state`, or null; tallies the probe.
    Entry* find(uint32_t state, const unsigned char* block) {
        // Two ways per set: blocks whose slots clash do not keep pushing each other out.
        const size_t set = slot(block);
        Entry* entry = nullptr;
        for (size_t way = 0; way < 2; ++way) {
            Entry& candidate = entries_[2 * set + way];
            if (candidate.start == state && same(candidate.bytes, block)) {
                entry = &candidate;
                // Written only on change: a block read over and over then stores nothing here.
                if (recent_[set] != way) recent_[set] = static_cast<uint8_t>(way);
                if (candidate.score < kTopScore) ++candidate.score;
                break;
            }
        }
        const bool hit = entry != nullptr;
        hits_ += hit;
        if (++probes_ == kWindow) {
            if (hits_ < kWindow / 4) {
                resting_ = rest_;
                rest_ = std::min(rest_ * 2, kLongestRest);
            } else {
                rest_ = kFirstRest;
            }
            probes_ = hits_ = 0;
        }
        return entry;
    }

    // Remembers that `block` read from `state` ends in `end` having entered the match states
    // matched[0 .. count-1] (not remembered if they are too many distinct ones). It takes an
    // empty way of its set, else the way read least lately once that way's score is down to 0:
    // where three blocks take turns in one set, two stay and are read, instead of each pushing
    // out the next. The entry replaced settles its pending reads into `counts`.
    void remember(uint32_t state, const unsigned char* block, uint32_t end, const uint32_t* matched, size_t count,
                  uint32_t shift, uint64_t* counts) {
        const size_t set = slot(block);
        const size_t way = entries_[2 * set].start == kEmpty       ? 0
                           : entries_[2 * set + 1].start == kEmpty ? 1
                                                                   : recent_[set] ^ 1u;
        const size_t at = 2 * set + way;
        Entry& entry = entries_[at];
        if (entry.start != kEmpty && entry.score > 0) {
            --entry.score;
            return;
        }
        recent_[set] = static_cast<uint8_t>(way);
        entry.score = 1;
        settle(entry, counts);
        if (!entry.listed) {
            entry.listed = true;
            live_[lives_++] = static_cast<uint16_t>(at);
        }
        uint32_t counted = 0;
        for (size_t i = 0; i < count; ++i) {
            uint32_t index = matched[i] >> shift;
            uint32_t j = 0;
            while (j < counted && entry.index[j] != index) ++j;
            if (j == counted) {
                if (counted == kMaxCounted) {
                    entry.start = kEmpty;
                    return;
                }
                entry.index[counted] = index;
                entry.times[counted++] = 0;
            }
            ++entry.times[j];
        }
        std::memcpy(entry.bytes, block, kBlock);
        entry.start = state;
        entry.end = end;
        entry.counted = counted;
    }

    // Adds every entry's pending reads to `counts`.
    void settle(uint64_t* counts) {
        for (uint32_t i = 0; i < lives_; ++i) settle(entries_[live_[i]], counts);
    }

private:
    static void settle(Entry& entry, uint64_t* counts) {
        if (entry.pending == 0) return;
        for (uint32_t j = 0; j < entry.counted; ++j) counts[entry.index[j]] += entry.times[j] * entry.pending;
        entry.pending = 0;
    }

    static constexpr uint32_t kEmpty = ~uint32_t{0};
    static constexpr uint8_t kTopScore = 3;          // never a state: states are below 2^31
    static constexpr uint32_t kWindow = 64;          // probes per verdict
    static constexpr uint32_t kFirstRest = 1024;     // blocks: 64 KiB
    static constexpr uint32_t kLongestRest = 16384;  // blocks: 1 MiB

    // By the bytes alone, so that finding a chain's next entry waits on its data, not its
    // state; data that repeats meets a block in one state anyway. Word i and word i + 4, each
    // offset by a constant of its own, are multiplied together, so that every byte weighs on the
    // slot and blocks of one filler byte with a row at different places do not crowd into a few
    // sets.
    static size_t slot(const unsigned char* block) {
        constexpr uint64_t kOffsets[8] = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u,
                                          0x27D4EB2F165667C5u, 0xFF51AFD7ED558CCDu, 0xC4CEB9FE1A85EC53u,
                                          0x85EBCA77C2B2AE63u, 0x94D049BB133111EBu};
        uint64_t sum = 0;
        for (size_t i = 0; i < 4; ++i) {
            uint64_t low, high;
            std::memcpy(&low, block + 8 * i, 8);
            std::memcpy(&high, block + 8 * (i + 4), 8);
            sum += (low + kOffsets[i]) * (high + kOffsets[i + 4]);
        }
        return static_cast<size_t>(((sum ^ sum >> 32) * 0x9E3779B97F4A7C15u) >> (64 - std::countr_zero(kEntries / 2)));
    }
    static bool same(const unsigned char* a, const unsigned char* b) {
        using Lanes = uint64_t __attribute__((vector_size(16)));
        Lanes differ = {0, 0};
        for (size_t i = 0; i < kBlock; i += sizeof(Lanes)) {
            Lanes x, y;
            std::memcpy(&x, a + i, sizeof x);
            std::memcpy(&y, b + i, sizeof y);
            differ |= x ^ y;
        }
        return (differ[0] | differ[1]) == 0;
    }

    std::vector<Entry> entries_;
    uint8_t recent_[kEntries / 2] = {};  // per set: the way read or written last
    uint16_t live_[kEntries];            // the entries written since the memo last forgot
    uint32_t lives_ = 0;
    uint32_t probes_ = 0, hits_ = 0, resting_ = 0, rest_ = kFirstRest;
};

}  // namespace vesquor
