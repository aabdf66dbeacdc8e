/*
 * Finds executable and script magics in data and verifies each candidate on a window of up to
 * kExecutableWindowBytes from its first byte. scan_executables works on a whole buffer.
 * ExecutableScan takes the data in chunks: a candidate whose window fits in one chunk is verified
 * at once, and any other waits in waiting_ while later chunks fill it. finish then verifies
 * whatever still waits on the shorter window it holds. Each call sorts only the candidates it
 * appended.
 */
#include "formats/executable_scan.hpp"

#include <algorithm>
#include <stdexcept>

namespace vesquor {

namespace {

std::span<const uint8_t> as_window(ByteView bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Sorting only from `from` onward leaves entries appended by earlier calls in place. Ties at one
// offset go by catalogue row.
void sort_by_offset(std::vector<ExecutableCandidate>& out, size_t from) {
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                     [](const ExecutableCandidate& a, const ExecutableCandidate& b) {
                         return a.offset != b.offset ? a.offset < b.offset : a.row < b.row;
                     });
}

}  // namespace

const PositionedScanner& executable_candidate_scanner() {
    // A function-local static is initialised once, under the compiler's guard, on first use.
    static const PositionedScanner EXECUTABLE_CANDIDATES = [] {
        Result<PositionedScanner> built = PositionedScanner::build(executable_candidate_patterns());
        if (!built) {
            // A fixed table of non-empty literals: only a broken Hyperscan refuses it.
            throw std::runtime_error("Failed to initialize executable candidate scanner: " + built.error());
        }
        return std::move(built).value();
    }();
    return EXECUTABLE_CANDIDATES;
}

std::vector<ExecutableCandidate> scan_executables(ByteView data, const PositionedScanner& table) {
    std::vector<ExecutableCandidate> out;
    for (const PositionedMatch& match : table.scan_all(data)) {
        // substr clamps the length at the end of the data, so a candidate at offset 100 of 1,000
        // bytes gets a 900-byte window.
        ByteView window = data.substr(match.offset, kExecutableWindowBytes);
        out.push_back(ExecutableCandidate{match.offset, match.row, verify_executable(as_window(window))});
    }
    sort_by_offset(out, 0);
    return out;
}

void ExecutableScan::feed(ByteView chunk, std::vector<ExecutableCandidate>& out) {
    const size_t first_new = out.size();
    const uint64_t chunk_start = stream_.offset();
    // Windows already waiting take their next bytes first.
    for (Waiting& waiting : waiting_) {
        // Each waiting window is shorter than the full length, so missing is positive. A window of
        // 4,000 bytes takes at most 96, fewer if the chunk is shorter.
        size_t missing = kExecutableWindowBytes - waiting.window.size();
        waiting.window.append(chunk.substr(0, missing));
    }
    // Windows now at full length are verified and dropped; shorter ones keep waiting for the next
    // chunk.
    std::erase_if(waiting_, [&](const Waiting& waiting) {
        if (waiting.window.size() < kExecutableWindowBytes) {
            return false;
        }
        out.push_back(ExecutableCandidate{waiting.offset, waiting.row, verify_executable(as_window(waiting.window))});
        return true;
    });
    stream_.feed(chunk, [&](const PositionedMatch& match) {
        // The offset test comes first so that the subtraction never wraps for a match that began
        // in carried bytes.
        if (match.offset >= chunk_start && match.offset - chunk_start + kExecutableWindowBytes <= chunk.size()) {
            ByteView window = chunk.substr(match.offset - chunk_start, kExecutableWindowBytes);
            out.push_back(ExecutableCandidate{match.offset, match.row, verify_executable(as_window(window))});
            return;
        }
        // It began in the carried bytes, or its window runs past the chunk: it waits.
        Waiting waiting{match.offset, match.row, {}};
        if (match.offset < chunk_start) {
            ByteView carried = stream_.carried();
            // A match 3 bytes before the chunk starts its window with the last 3 carried bytes.
            waiting.window.assign(carried.substr(carried.size() - (chunk_start - match.offset)));
        }
        // A match that began before the chunk continues from the chunk's first byte.
        size_t from = match.offset > chunk_start ? match.offset - chunk_start : 0;
        waiting.window.append(chunk.substr(from, kExecutableWindowBytes - waiting.window.size()));
        if (waiting.window.size() == kExecutableWindowBytes) {
            out.push_back(ExecutableCandidate{match.offset, match.row, verify_executable(as_window(waiting.window))});
        } else {
            waiting_.push_back(std::move(waiting));
        }
    });
    sort_by_offset(out, first_new);
}

// Call this after the last feed. Windows still waiting end with the data, so each is verified as
// it stands.
void ExecutableScan::finish(std::vector<ExecutableCandidate>& out) {
    const size_t first_new = out.size();
    for (const Waiting& waiting : waiting_) {
        out.push_back(ExecutableCandidate{waiting.offset, waiting.row, verify_executable(as_window(waiting.window))});
    }
    waiting_.clear();
    stream_.finish();
    sort_by_offset(out, first_new);
}

}  // namespace vesquor
