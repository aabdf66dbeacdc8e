// Byte-at-a-time automata that apply the standard non-overlapping rule directly, one per group of
// a grouped table, for data so dense with matches that handing every occurrence from Hyperscan to
// a filter costs far more than reading the bytes (1 GiB of "%n" holds 537 million of them).
//
// Each automaton is the Aho-Corasick automaton of its group's rows, made deterministic, with one
// change that gives the standard rule: a state in which some row ends (a match state) reports
// that row and moves on as the start state would. A state stands for the longest suffix of the
// bytes read since the last match that is a prefix of a row; the row a match state reports is the
// longest row that is a suffix of it, the lowest among rows of equal bytes, which is what the
// filter over Hyperscan's occurrences reports at that end. So the automaton and the filter give
// the same matches, and a scan may hand over from one to the other at any position:
//   - filter to automaton: once every occurrence ending by position p has reached the filter and
//     it has settled, its resume point r is where the automaton starts, in the start state, fed
//     from max(r, p - (overlap - 1)): the state at p depends on no earlier byte, and no row ends
//     in between (the filter would have reported it);
//   - automaton to filter: in a state of depth d at p, no row starting before p - d can still
//     end after p, so a filter resuming at p - d (or at p after a match) goes on exactly.
//
// States are numbered so that the match states come last, and premultiplied by the stride of a
// row of the transition table: a step is one load, `next[state + byte_class[byte]]`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/pattern_matching.hpp"

namespace vesquor {

class GroupAutomata {
public:
    // The automata of groups 0 .. groups-1, row i being in group row_group[i]; null when their
    // tables would pass `kMaxTableBytes` (such a table is always scanned through Hyperscan).
    static std::shared_ptr<const GroupAutomata> build(const PatternScanner& scanner,
                                                      const std::vector<uint32_t>& row_group, size_t groups);

    static constexpr size_t kMaxTableBytes = size_t{8} << 20;

    struct Automaton {
        std::vector<uint32_t> next;       // by state + byte class: the next state
        std::vector<uint32_t> match_row;  // by match index (see below): the row reported
        std::vector<uint32_t> depth;      // by state index: bytes of a row read so far; 0 for a match state
        uint32_t first_match = 0;         // states from this one on are match states
    };

    static constexpr uint32_t kStart = 0;  // the start state of every automaton

    const Automaton& group(size_t g) const { return groups_[g]; }
    const uint8_t* byte_class() const { return byte_class_; }
    uint32_t index(uint32_t state) const { return state >> shift_; }
    uint32_t shift() const { return shift_; }
    uint32_t classes() const { return classes_; }
    size_t states(const Automaton& automaton) const { return automaton.depth.size(); }
    uint32_t match_index(const Automaton& automaton, uint32_t state) const {
        return (state - automaton.first_match) >> shift_;
    }
    size_t match_states(const Automaton& automaton) const { return automaton.match_row.size(); }

private:
    uint8_t byte_class_[256] = {};
    uint32_t classes_ = 0;
    uint32_t shift_ = 0;  // log2 of the stride
    std::vector<Automaton> groups_;
};

}  // namespace vesquor
