// Every occurrence of every row of a literal table, each reported once with the absolute offset
// of its first byte in the stream, however the stream is cut into chunks.
//
// The stream carries its last `longest row - 1` bytes into the next chunk, and each occurrence is
// reported by the call that receives its last byte, so an occurrence is reported once: never
// again from the carried bytes. Example, rows "evil" and "vi", chunks "xxev" + "ilyy": the first
// call reports nothing (neither row has ended), the second reports "vi" at offset 3 and "evil" at
// offset 2, whose first byte came with the first chunk.
//
// Unlike the standard matches of pattern_matching.hpp, occurrences are all reported, overlapping
// ones included: rows "aa" over "aaaa" give offsets 0, 1 and 2; rows "abcd" and "bc" over "abcd"
// give both. A caller that wants to look at each hit (the executable check reads the bytes after
// each candidate) needs every one.
//
// The scan is the table's own `find_occurrences`, start filter included, so data without
// occurrences goes at the speed of the one-shot scans. Each chunk is scanned in place; only the
// bytes where the carried tail meets the chunk (the tail and the chunk's first `longest - 1`
// bytes) are copied to a small buffer and scanned there for the occurrences that end in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/function_ref.hpp"
#include "engine/pattern_matching.hpp"
#include "engine/result.hpp"

namespace vesquor {

// One occurrence: the row's index in its table and the absolute offset of its first byte.
struct PositionedMatch {
    uint32_t row = 0;
    uint64_t offset = 0;

    friend bool operator==(const PositionedMatch&, const PositionedMatch&) = default;
};

// A compiled table; immutable, cheap to copy, safe to share between threads and streams.
class PositionedScanner {
public:
    // Returns the scanner, or the table's build error unchanged ("Failed to build pattern
    // automaton: ..."): an empty row is refused. An empty table builds and never matches.
    static Result<PositionedScanner> build(std::vector<Pattern> rows);
    // The same over an already built table, shared with its other users.
    explicit PositionedScanner(PatternScanner table) : table_(std::move(table)) {}

    // Every occurrence in `data`, in the order of their ends (those sharing an end in any order).
    std::vector<PositionedMatch> scan_all(ByteView data) const;

    const PatternScanner& table() const { return table_; }
    const std::vector<Pattern>& rows() const { return table_.rows(); }

private:
    PatternScanner table_;
};

// One stream over a table. Not for two threads at once; give each stream its own object.
class PositionedStream {
public:
    using Sink = FunctionRef<void(const PositionedMatch&)>;

    explicit PositionedStream(PositionedScanner scanner) : scanner_(std::move(scanner)) {}

    // Scans the next chunk: `sink` receives every occurrence whose last byte lies in it, in the
    // order of their ends. While the sink runs, `carried()` still holds the bytes before the
    // chunk, so a sink can read an occurrence that began in an earlier chunk. An empty chunk
    // changes nothing.
    void feed(ByteView chunk, Sink sink);
    // The same, appended to `out`.
    void feed(ByteView chunk, std::vector<PositionedMatch>& out);

    // Ends the stream: occurrences were all reported by `feed`, so this only empties the carried
    // bytes and the offset, and the stream can start again at offset 0.
    void finish() {
        tail_.clear();
        offset_ = 0;
    }

    // The last bytes of the stream before the next chunk (at most `longest row - 1`).
    ByteView carried() const { return tail_; }
    // The offset of the next chunk's first byte: the bytes fed since the start or `finish`.
    uint64_t offset() const { return offset_; }
    const PositionedScanner& scanner() const { return scanner_; }

private:
    PositionedScanner scanner_;
    std::string tail_;
    std::string joint_;  // the carried bytes and the chunk's first bytes, reused from call to call
    uint64_t offset_ = 0;
};

}  // namespace vesquor
