// The executable check on any window, and the positioned scans cut into chunks against the same
// scans over the whole input: a crash, a read past a window, or any difference aborts.
//
// Input: one byte choosing the chunk sizes' bound, two rows of up to 8 bytes for a positioned
// table of its own, then the data. Seeds hold real headers, so mutations reach deep fields.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "executable_headers.hpp"
#include "executable_scan.hpp"
#include "fuzz_input.hpp"
#include "positioned_scan.hpp"

using namespace vesquor;
using vesquor::fuzz::FuzzInput;

namespace {

void sort_matches(std::vector<PositionedMatch>& matches) {
    std::sort(matches.begin(), matches.end(), [](const PositionedMatch& a, const PositionedMatch& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.row < b.row;
    });
}

// Chunk sizes drawn from the data's own bytes, so the same input always cuts the same way.
std::vector<size_t> chunk_sizes(std::string_view data, size_t bound) {
    std::vector<size_t> sizes;
    for (size_t at = 0, i = 0; at < data.size(); ++i) {
        size_t size = 1 + static_cast<uint8_t>(data[(i * 7) % data.size()]) % bound;
        sizes.push_back(size);
        at += size;
    }
    return sizes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    // The whole input as a window of its own exact size: a read past it is a heap overflow.
    std::vector<uint8_t> exact(bytes, bytes + size);
    ExecutableCheck check = verify_executable(exact);
    if (check.verified == check.description.empty() || check.verified != check.reason.empty()) {
        std::abort();
    }

    FuzzInput input(bytes, size);
    const size_t small = 1 + input.byte() % 64;
    const size_t bound = input.byte() % 4 == 0 ? small * 97 : small;  // now and then chunks of kilobytes
    std::vector<Pattern> rows;
    for (int i = 0; i < 2; ++i) {
        std::string row = input.bytes(1 + input.below(8));
        if (!row.empty()) rows.push_back(Pattern{row, "row", 1});
    }
    const std::string_view data = input.rest();
    const std::vector<size_t> sizes = chunk_sizes(data, bound);

    // A table from the input: chunked == whole.
    Result<PositionedScanner> table = PositionedScanner::build(rows);
    if (!table) std::abort();
    std::vector<PositionedMatch> whole = table.value().scan_all(data), chunked;
    PositionedStream stream(table.value());
    for (size_t at = 0, i = 0; at < data.size(); at += sizes[i++]) stream.feed(data.substr(at, sizes[i]), chunked);
    sort_matches(whole);
    sort_matches(chunked);
    if (whole != chunked) std::abort();

    // The candidate catalogue and its checks: chunked == whole, verdict for verdict.
    std::vector<ExecutableCandidate> expected = scan_executables(data), got;
    ExecutableScan scan;
    for (size_t at = 0, i = 0; at < data.size(); at += sizes[i++]) scan.feed(data.substr(at, sizes[i]), got);
    scan.finish(got);
    if (got.size() != expected.size()) std::abort();
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].offset != expected[i].offset || got[i].row != expected[i].row ||
            got[i].check.verified != expected[i].check.verified || got[i].check.reason != expected[i].check.reason ||
            got[i].check.description != expected[i].check.description) {
            std::abort();
        }
    }
    return 0;
}
