#include "engine/positioned_scan.hpp"

#include <algorithm>

namespace vesquor {

Result<PositionedScanner> PositionedScanner::build(std::vector<Pattern> rows) {
    Result<PatternScanner> table = PatternScanner::build(std::move(rows));
    if (!table) {
        return Error{table.error()};
    }
    return PositionedScanner(std::move(table).value());
}

std::vector<PositionedMatch> PositionedScanner::scan_all(ByteView data) const {
    std::vector<PositionedMatch> out;
    table_.find_occurrences(data, 0, data.size(), [&](const Occurrence* occurrences, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            out.push_back(PositionedMatch{occurrences[i].id, occurrences[i].end - table_.length(occurrences[i].id)});
        }
    });
    return out;
}

void PositionedStream::feed(ByteView chunk, Sink sink) {
    if (chunk.empty()) {
        return;
    }
    const PatternScanner& table = scanner_.table();
    const size_t back = table.max_length() > 0 ? table.max_length() - 1 : 0;
    // Occurrences ending in the chunk's first `back` bytes may start in the carried bytes: they
    // are found in the joint buffer, tail + those bytes, where the tail's `tail_.size()` bytes
    // sit before the chunk's offset 0. `find_occurrences` reads back `back` bytes from where
    // ends start to count, which stays inside each buffer.
    const size_t head = std::min(chunk.size(), back);
    if (head > 0) {
        joint_.assign(tail_);
        joint_.append(chunk.substr(0, head));
        const uint64_t joint_start = offset_ - tail_.size();
        table.find_occurrences(joint_, tail_.size(), joint_.size(), [&](const Occurrence* occurrences, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                sink(PositionedMatch{occurrences[i].id,
                                     joint_start + occurrences[i].end - table.length(occurrences[i].id)});
            }
        });
    }
    // The rest end beyond the chunk's first `back` bytes and lie wholly inside it.
    table.find_occurrences(chunk, head, chunk.size(), [&](const Occurrence* occurrences, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            sink(PositionedMatch{occurrences[i].id, offset_ + occurrences[i].end - table.length(occurrences[i].id)});
        }
    });
    // The new tail: the last `back` bytes of tail + chunk.
    if (chunk.size() >= back) {
        tail_.assign(chunk.substr(chunk.size() - back));
    } else {
        tail_.append(chunk);
        tail_.erase(0, tail_.size() - std::min(tail_.size(), back));
    }
    offset_ += chunk.size();
}

void PositionedStream::feed(ByteView chunk, std::vector<PositionedMatch>& out) {
    feed(chunk, [&](const PositionedMatch& match) { out.push_back(match); });
}

}  // namespace vesquor
