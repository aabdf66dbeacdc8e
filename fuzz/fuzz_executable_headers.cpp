// The executable check on any window, and the positioned scans (the data scan's too) cut into
// chunks against the same scans over the whole input: a crash, a read past a window, or any
// difference aborts.
//
// Input: two bytes choosing the chunk sizes' bound, one choosing a positioned table among a few
// built once (compiling a table per input would leave little time for the rest), then the data.
// Seeds hold real headers, so mutations reach deep fields.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/positioned_scan.hpp"
#include "formats/data_scan.hpp"
#include "formats/executable_headers.hpp"
#include "formats/executable_scan.hpp"
#include "fuzz_input.hpp"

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
    static const std::vector<PositionedScanner> TABLES = [] {
        using namespace std::string_literals;
        const std::vector<std::vector<std::string>> tables = {
            {"a"},                                // one byte: nothing is carried
            {"aa", "aaa", "ab"},                  // overlapping occurrences of each other
            {"0123456789abcdefghij", "j", "ij"},  // a long row carried over many chunks
            {"\x7f"
             "ELF"s,
             "LF", "\0\0"s, "MZ\x90\0"s},  // NUL, bytes above 0x7f, shared suffixes
        };
        std::vector<PositionedScanner> built;
        for (const auto& table : tables) {
            std::vector<Pattern> rows;
            for (const std::string& row : table) rows.push_back(Pattern{row, "row", 1});
            Result<PositionedScanner> scanner = PositionedScanner::build(rows);
            if (!scanner) std::abort();
            built.push_back(std::move(scanner).value());
        }
        built.push_back(executable_candidate_scanner());
        return built;
    }();
    const PositionedScanner& table = TABLES[input.byte() % TABLES.size()];
    const std::string_view data = input.rest();
    const std::vector<size_t> sizes = chunk_sizes(data, bound);

    // The positioned scan: chunked == whole.
    std::vector<PositionedMatch> whole = table.scan_all(data), chunked;
    PositionedStream stream(table);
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

    // The data scan with the malware catalogue and two regions cut inside the data: chunked ==
    // whole, count for count and entry for entry.
    const std::vector<DataRegion> regions{{0, data.size()}, {data.size() / 3, data.size() - data.size() / 5}};
    DataScan one(DataScanTable::malware(), regions, DataScanLimits{4, {"executable:pe"}});
    one.feed(data);
    DataScanSummary all = one.finish();
    DataScan cut(DataScanTable::malware(), regions, DataScanLimits{4, {"executable:pe"}});
    for (size_t at = 0, i = 0; at < data.size(); at += sizes[i++]) cut.feed(data.substr(at, sizes[i]));
    DataScanSummary parts = cut.finish();
    auto same_candidates = [](const std::vector<DataCandidate>& a, const std::vector<DataCandidate>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const DataCandidate& x, const DataCandidate& y) {
            return x.offset == y.offset && x.row == y.row && x.check.reason == y.check.reason &&
                   x.check.description == y.check.description;
        });
    };
    if (all.bytes != parts.bytes || all.verified_counts != parts.verified_counts ||
        all.unverified_counts != parts.unverified_counts || !same_candidates(all.verified, parts.verified) ||
        !same_candidates(all.unverified, parts.unverified)) {
        std::abort();
    }
    for (size_t r = 0; r < regions.size(); ++r) {
        if (all.regions[r].counts != parts.regions[r].counts ||
            all.regions[r].zero_bytes != parts.regions[r].zero_bytes ||
            all.regions[r].listed != parts.regions[r].listed) {
            std::abort();
        }
        const auto region = data.substr(regions[r].begin, regions[r].end - regions[r].begin);
        if (all.regions[r].zero_bytes != static_cast<uint64_t>(std::count(region.begin(), region.end(), '\0'))) {
            std::abort();
        }
    }
    return 0;
}
