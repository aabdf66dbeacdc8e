// Counting through the block memo: chains step their data 64 bytes at a time, a block met again
// in the same state read from the memo instead of byte by byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/automaton_chains.hpp"
#include "engine/block_memo.hpp"

namespace vesquor {

// Steps chains[which[0 .. Count-1]] over one block, storing the match states each enters.
template <size_t Count>
inline void step_block(const uint8_t* byte_class, AutomatonChain* chains, const size_t* which,
                       uint32_t (*matched)[BlockMemo::kBlock], size_t* found) {
    uint32_t state[Count];
    const uint32_t* next[Count];
    const unsigned char* data[Count];
    uint32_t first_match[Count];
    size_t n[Count];
    for (size_t k = 0; k < Count; ++k) {
        const AutomatonChain& chain = chains[which[k]];
        state[k] = chain.state;
        next[k] = chain.next;
        data[k] = chain.data;
        first_match[k] = chain.first_match;
        n[k] = 0;
    }
    for (size_t i = 0; i < BlockMemo::kBlock; ++i) {
        for (size_t k = 0; k < Count; ++k) {
            state[k] = next[k][state[k] + byte_class[data[k][i]]];
            matched[k][n[k]] = state[k];
            n[k] += state[k] >= first_match[k];
        }
    }
    for (size_t k = 0; k < Count; ++k) {
        chains[which[k]].state = state[k];
        found[k] = n[k];
    }
}

// count_chains over the whole blocks of `length` bytes, chain k looking its blocks up in
// memos[k] and remembering those it steps through.
// count_chains_fixed kept out of line: inlined into the block loop below, its states no longer
// fit in registers and it runs some 20 % slower.
template <size_t Count>
[[gnu::noinline]] void count_chains_apart(const uint8_t* byte_class, uint32_t shift, AutomatonChain* chains,
                                          size_t length, uint64_t* const* counts) {
    count_chains_fixed<Count, false>(byte_class, shift, chains, length, counts, nullptr);
}

inline constexpr size_t kPrefetchBytes = 4096;

template <size_t Count>
inline void count_blocks_fixed(const uint8_t* byte_class, uint32_t shift, AutomatonChain* chains, size_t length,
                               uint64_t* const* counts, BlockMemo* memos) {
    constexpr size_t kBlock = BlockMemo::kBlock;
    // Sized for any number stepped, so that no branch of the switch below indexes past them.
    uint32_t matched[4][kBlock];
    size_t found[4];
    for (size_t done = 0; done + kBlock <= length; done += kBlock) {
        // While every memo rests, the plain loop.
        size_t resting = (length - done) / kBlock;
        for (size_t k = 0; k < Count; ++k) resting = std::min<size_t>(resting, memos[k].resting());
        if (resting > 0) {
            count_chains_apart<Count>(byte_class, shift, chains, resting * kBlock, counts);
            for (size_t k = 0; k < Count; ++k) {
                memos[k].rest(static_cast<uint32_t>(resting));
                chains[k].data += resting * kBlock;
            }
            done += (resting - 1) * kBlock;
            continue;
        }
        size_t which[4];
        bool trying[Count];
        uint32_t start[Count];
        size_t missed = 0;
        for (size_t k = 0; k < Count; ++k) {
            start[k] = chains[k].state;
            trying[k] = memos[k].trying();
            // A block read from the memo is read in a few cycles: fetch ahead of it.
            __builtin_prefetch(chains[k].data + kPrefetchBytes);
            if (trying[k]) {
                if (BlockMemo::Entry* entry = memos[k].find(chains[k].state, chains[k].data)) {
                    ++entry->pending;
                    chains[k].state = entry->end;
                    chains[k].data += kBlock;
                    continue;
                }
            }
            which[missed++] = k;
        }
        switch (missed) {
            case 0: continue;  // every chain's block was remembered
            case 1: step_block<1>(byte_class, chains, which, matched, found); break;
            case 2: step_block<2>(byte_class, chains, which, matched, found); break;
            case 3: step_block<3>(byte_class, chains, which, matched, found); break;
            default: step_block<4>(byte_class, chains, which, matched, found); break;
        }
        for (size_t m = 0; m < missed; ++m) {
            const size_t k = which[m];
            for (size_t i = 0; i < found[m]; ++i) ++counts[k][matched[m][i] >> shift];
            if (trying[k]) {
                memos[k].remember(start[k], chains[k].data, chains[k].state, matched[m], found[m], shift, counts[k]);
            }
            chains[k].data += kBlock;
        }
    }
    for (size_t k = 0; k < Count; ++k) memos[k].settle(counts[k]);
}

// count_chains for 1 to 4 chains through their memos; unlike count_chains, moves each chain's
// data past the bytes read.
inline void count_blocks(const uint8_t* byte_class, uint32_t shift, AutomatonChain* chains, size_t count, size_t length,
                         uint64_t* const* counts, BlockMemo* memos) {
    switch (count) {
        case 1: count_blocks_fixed<1>(byte_class, shift, chains, length, counts, memos); break;
        case 2: count_blocks_fixed<2>(byte_class, shift, chains, length, counts, memos); break;
        case 3: count_blocks_fixed<3>(byte_class, shift, chains, length, counts, memos); break;
        default: count_blocks_fixed<4>(byte_class, shift, chains, length, counts, memos); break;
    }
    const size_t rest = length % BlockMemo::kBlock;
    if (rest > 0) {
        count_chains(byte_class, shift, chains, count, rest, counts);
        for (size_t k = 0; k < count; ++k) chains[k].data += rest;
    }
}

}  // namespace vesquor
