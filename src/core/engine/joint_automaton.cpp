/*
 * Builds the product of the groups' automata on demand. Each new tuple of group states is interned
 * in a map and expanded breadth first to every tuple reachable from it. After each expansion, all
 * built tuples are renumbered, non-match states first, premultiplied by the stride. state_of
 * drives add and then number, and after one failed add it refuses all further lookups.
 */
#include "engine/joint_automaton.hpp"

#include <algorithm>
#include <utility>

namespace vesquor {

JointAutomaton::JointAutomaton(std::shared_ptr<const GroupAutomata> automata, size_t groups)
    : automata_(std::move(automata)), groups_(groups) {
    // The state returned for the start tuple is not kept; it is 0 by the numbering rule.
    uint32_t start = 0;
    std::vector<uint32_t> tuple(groups_, GroupAutomata::kStart);
    state_of(tuple.data(), start);  // first built, so numbered 0
}

bool JointAutomaton::state_of(const uint32_t* tuple, uint32_t& state) {
    // A build that passed the cap left tuples interned but never numbered (all of them, when the
    // very first build did): none may be looked up again.
    if (full_) {
        return false;
    }
    std::vector<uint32_t> key(tuple, tuple + groups_);
    auto found = index_.find(key);
    if (found == index_.end()) {
        // After a new tuple is added, number() rebuilds every state, so states and tables taken
        // from earlier calls follow the old numbering.
        if (!add(key)) {
            full_ = true;
            return false;
        }
        number();
        found = index_.find(key);
    }
    // numbered_ maps the order built to the premultiplied state.
    state = numbered_[found->second];
    return true;
}

// Builds the tuple and, breadth first, every tuple that can follow it.
bool JointAutomaton::add(const std::vector<uint32_t>& tuple) {
    const size_t stride = size_t{1} << automata_->shift();
    const uint32_t classes = automata_->classes();
    // Each new tuple gets the next build id and a zero-filled row of successors.
    auto intern = [&](const std::vector<uint32_t>& key) -> uint32_t {
        auto found = index_.find(key);
        if (found != index_.end()) {
            return found->second;
        }
        uint32_t id = static_cast<uint32_t>(built_.size());
        index_.emplace(key, id);
        built_.push_back(key);
        successors_.resize(built_.size() * stride, 0);
        return id;
    };
    // Only tuples built by this call are expanded; older ones already have all their successors
    // built.
    size_t first_new = built_.size();
    intern(tuple);
    std::vector<uint32_t> successor(groups_);
    for (size_t at = first_new; at < built_.size(); ++at) {
        // Checked before each expansion, which can add up to `classes` tuples; the final return
        // catches growth in the last expansion.
        if (built_.size() > kMaxStates) {
            return false;
        }
        // Columns from `classes` to stride - 1 stay 0 (the start tuple); no byte class reaches
        // them.
        for (uint32_t c = 0; c < classes; ++c) {
            // Group states are premultiplied, so adding the class indexes the row directly.
            for (size_t g = 0; g < groups_; ++g) successor[g] = automata_->group(g).next[built_[at][g] + c];
            uint32_t id = intern(successor);
            successors_[at * stride + c] = id;
        }
    }
    return built_.size() <= kMaxStates;
}

// Numbers the tuples built: non-match states first (the start tuple, built first, is 0).
void JointAutomaton::number() {
    const size_t stride = size_t{1} << automata_->shift();
    auto is_match = [&](const std::vector<uint32_t>& tuple) {
        for (size_t g = 0; g < groups_; ++g) {
            // A group's match states are numbered last, so one comparison finds them.
            if (tuple[g] >= automata_->group(g).first_match) return true;
        }
        return false;
    };
    std::vector<uint32_t> order(built_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    // A stable partition keeps the order built within each part, so the start tuple (build id 0,
    // never a match) stays at position 0.
    std::stable_partition(order.begin(), order.end(), [&](uint32_t id) { return !is_match(built_[id]); });
    numbered_.assign(built_.size(), 0);
    // With no match state, first_match_ is one past the last state.
    first_match_ = static_cast<uint32_t>(built_.size() * stride);
    for (size_t position = 0; position < order.size(); ++position) {
        numbered_[order[position]] = static_cast<uint32_t>(position * stride);
        if (is_match(built_[order[position]])) {
            first_match_ = std::min(first_match_, static_cast<uint32_t>(position * stride));
        }
    }
    // Rebuilt whole on every call, at a cost that grows with all the tuples built so far.
    next_.assign(built_.size() * stride, 0);
    tuples_.assign(built_.size() * groups_, 0);
    for (size_t position = 0; position < order.size(); ++position) {
        uint32_t id = order[position];
        for (size_t c = 0; c < stride; ++c) next_[position * stride + c] = numbered_[successors_[id * stride + c]];
        std::copy(built_[id].begin(), built_[id].end(),
                  tuples_.begin() + static_cast<std::ptrdiff_t>(position * groups_));
    }
}

}  // namespace vesquor
