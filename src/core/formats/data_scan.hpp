// One pass over a file's bytes for every check that reads all of them: the executable candidates
// with the structural check of each (formats/executable_scan.hpp), and the occurrences of a
// catalogue (the malware catalogue's executable magics and shebangs), counted per byte region of
// the file with the zero bytes of each region.
//
// The whole-file check and the tensor-data check of a SafeTensors file read the same catalogue
// over the file and over its data region: both are regions of one scan. Their answers are those
// of the one-shot checks over the same bytes, because no two occurrences of the catalogue can
// overlap (no row holds another, no row's end begins another or itself): every occurrence is a
// standard match.
//
// Memory stays bounded whatever the data: each part of a chunk is scanned on a worker of the
// pool into a part summary (counts, and the first `list_limit` entries of each list), and the
// parts are merged in file order. Example, a chunk of 4 MiB on two workers: [0, 2 MiB) and
// [2 MiB, 4 MiB) are scanned at once, each part's candidates judged where they lie, and the
// second part's entries come after the first's. A region boundary inside a chunk is a cut too,
// so that each part's zero bytes belong to whole regions.
//
// The scan reads the chunks it is given in place and never writes them: a chunk may be a view of
// a mapped file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/positioned_scan.hpp"
#include "formats/executable_headers.hpp"

namespace vesquor {

// A byte range [begin, end) of the stream whose catalogue occurrences and zero bytes are counted.
struct DataRegion {
    uint64_t begin = 0;
    uint64_t end = 0;
};

struct DataScanLimits {
    // Entries kept in each list (verified, unverified and each region's occurrences); the counts
    // are always complete.
    size_t list_limit = 1000;
    // Candidate rows (by label) whose unverified candidates are counted, never listed: two-byte
    // magics ("MZ", "#!") that random data holds every 64 KiB.
    std::vector<std::string> counted_only;
    // The most parts a chunk is cut into, one per worker (0: as many as the pool runs). A caller
    // that keeps a core busy with other work beside the scan (a digest) asks for fewer.
    size_t workers = 0;
};

// A candidate as kept: its offset, candidate row and the check's verdict.
struct DataCandidate {
    uint64_t offset = 0;
    uint32_t row = 0;
    ExecutableCheck check;
};

struct RegionCount {
    DataRegion region;
    uint64_t zero_bytes = 0;              // over the bytes of the region that were fed
    std::vector<uint64_t> counts;         // per catalogue row
    std::vector<PositionedMatch> listed;  // the first occurrences by offset; rows are the catalogue's
};

struct DataScanSummary {
    uint64_t bytes = 0;
    std::vector<DataCandidate> verified;    // by offset, at most list_limit
    std::vector<uint64_t> verified_counts;  // per candidate row
    std::vector<DataCandidate> unverified;  // by offset, at most list_limit, counted-only rows left out
    std::vector<uint64_t> unverified_counts;
    std::vector<RegionCount> regions;
};

// The candidate rows followed by a catalogue's, compiled once per catalogue.
class DataScanTable {
public:
    // The malware catalogue's table, built on first use.
    static const DataScanTable& malware();

    explicit DataScanTable(std::vector<Pattern> catalogue);

    const PositionedScanner& scanner() const { return scanner_; }
    uint32_t candidate_rows() const { return candidate_rows_; }
    // The catalogue's rows, in its own order (a catalogue row r is row candidate_rows() + r of the table).
    const std::vector<Pattern>& catalogue() const { return catalogue_; }
    const std::vector<Pattern>& candidates() const { return candidates_; }

private:
    std::vector<Pattern> candidates_;
    std::vector<Pattern> catalogue_;
    uint32_t candidate_rows_ = 0;
    PositionedScanner scanner_;
};

// One stream over a table. Not for two threads at once; the pool's workers are its own business.
class DataScan {
public:
    DataScan(const DataScanTable& table, std::vector<DataRegion> regions, DataScanLimits limits);

    // Scans the next chunk, in parts on the pool's workers when it is large.
    void feed(ByteView chunk);
    // Judges the candidates still waiting on what the stream held and returns the summary; the
    // scan starts again at offset 0 with empty counts.
    DataScanSummary finish();

    uint64_t offset() const { return offset_; }

    struct Waiting {
        uint64_t offset;
        uint32_t row;
        std::string window;
    };
    struct Part;  // what one part of a chunk found; defined in the .cpp

private:
    void take(Part& part);
    void reset();

    const DataScanTable* table_;
    std::vector<DataRegion> regions_;
    DataScanLimits limits_;
    std::vector<bool> counted_only_;  // per candidate row
    std::string tail_;                // the last `longest row - 1` bytes of the stream
    std::string joint_;               // the tail and the next chunk's first bytes, scanned together
    uint64_t offset_ = 0;
    std::vector<Waiting> waiting_;
    DataScanSummary summary_;
};

}  // namespace vesquor
