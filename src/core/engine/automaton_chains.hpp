// The byte loops that run automata over data: one to four chains interleaved, reporting or
// counting the match states they enter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesquor {

// One automaton run over one stretch of bytes, for `run_chains`.
struct AutomatonChain {
    const uint32_t* next;
    uint32_t first_match;
    uint32_t state;
    const unsigned char* data;
};

// Runs `count` (1 to 4) chains over `length` bytes each, interleaved so that the loads of the
// independent chains overlap; calls on_match(chain, state) in each chain's byte order on every
// match state entered, and, with `record` non-null, stores chain k's state after byte i at
// record[k][i]. The chains' states are updated.
template <size_t Count, bool Record, class OnMatch>
inline void run_chains_fixed(const uint8_t* byte_class, AutomatonChain* chains, size_t length, OnMatch& on_match,
                             uint32_t* const* record) {
    uint32_t state[Count];
    for (size_t k = 0; k < Count; ++k) state[k] = chains[k].state;
    for (size_t i = 0; i < length; ++i) {
        for (size_t k = 0; k < Count; ++k) {
            state[k] = chains[k].next[state[k] + byte_class[chains[k].data[i]]];
            if constexpr (Record) record[k][i] = state[k];
            if (state[k] >= chains[k].first_match) [[unlikely]] {
                on_match(k, state[k]);
            }
        }
    }
    for (size_t k = 0; k < Count; ++k) chains[k].state = state[k];
}

template <bool Record, class OnMatch>
inline void run_chains_of(const uint8_t* byte_class, AutomatonChain* chains, size_t count, size_t length,
                          OnMatch& on_match, uint32_t* const* record) {
    switch (count) {
        case 1: return run_chains_fixed<1, Record>(byte_class, chains, length, on_match, record);
        case 2: return run_chains_fixed<2, Record>(byte_class, chains, length, on_match, record);
        case 3: return run_chains_fixed<3, Record>(byte_class, chains, length, on_match, record);
        default: return run_chains_fixed<4, Record>(byte_class, chains, length, on_match, record);
    }
}

template <class OnMatch>
inline void run_chains(const uint8_t* byte_class, AutomatonChain* chains, size_t count, size_t length,
                       OnMatch&& on_match, uint32_t* const* record = nullptr) {
    if (record != nullptr) {
        run_chains_of<true>(byte_class, chains, count, length, on_match, record);
    } else {
        run_chains_of<false>(byte_class, chains, count, length, on_match, record);
    }
}

// The same for counting only: chain k adds one to counts[k][state >> shift] for every match
// state it enters (`counts[k]` holds a counter per state of its automaton).
template <size_t Count, bool Record>
inline void count_chains_fixed(const uint8_t* byte_class, uint32_t shift, AutomatonChain* chains, size_t length,
                               uint64_t* const* counts, uint32_t* const* record) {
    uint32_t state[Count];
    const uint32_t* next[Count];
    const unsigned char* data[Count];
    uint32_t first_match[Count];
    uint64_t* count[Count];
    for (size_t k = 0; k < Count; ++k) {
        state[k] = chains[k].state;
        next[k] = chains[k].next;
        data[k] = chains[k].data;
        first_match[k] = chains[k].first_match;
        count[k] = counts[k];
    }
    for (size_t i = 0; i < length; ++i) {
        for (size_t k = 0; k < Count; ++k) {
            state[k] = next[k][state[k] + byte_class[data[k][i]]];
            if constexpr (Record) record[k][i] = state[k];
            if (state[k] >= first_match[k]) {
                ++count[k][state[k] >> shift];
            }
        }
    }
    for (size_t k = 0; k < Count; ++k) chains[k].state = state[k];
}

template <bool Record>
inline void count_chains_of(const uint8_t* byte_class, uint32_t shift, AutomatonChain* chains, size_t count,
                            size_t length, uint64_t* const* counts, uint32_t* const* record) {
    switch (count) {
        case 1: return count_chains_fixed<1, Record>(byte_class, shift, chains, length, counts, record);
        case 2: return count_chains_fixed<2, Record>(byte_class, shift, chains, length, counts, record);
        case 3: return count_chains_fixed<3, Record>(byte_class, shift, chains, length, counts, record);
        default: return count_chains_fixed<4, Record>(byte_class, shift, chains, length, counts, record);
    }
}

inline void count_chains(const uint8_t* byte_class, uint32_t shift, AutomatonChain* chains, size_t count, size_t length,
                         uint64_t* const* counts, uint32_t* const* record = nullptr) {
    if (record != nullptr) {
        count_chains_of<true>(byte_class, shift, chains, count, length, counts, record);
    } else {
        count_chains_of<false>(byte_class, shift, chains, count, length, counts, record);
    }
}

}  // namespace vesquor
