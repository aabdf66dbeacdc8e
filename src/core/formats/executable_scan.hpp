// Executables and scripts anywhere in a stream: the candidate catalogue's positioned scan, and
// the structural check of each candidate on the bytes that follow it.
//
// Any table can take the candidate catalogue's place: every occurrence of every row is checked
// (a row whose bytes open no executable gets the verdict "no executable magic"). A table of the
// candidate rows followed by another catalogue's rows (the malware catalogue's, say) reads the
// data once for both: the other rows' occurrences come with their offsets and verdicts, and one
// of them at the offset of a verified candidate is that executable.
//
// A candidate needs up to `kExecutableWindowBytes` bytes from its first byte. When those lie in
// the chunk at hand (nearly always: candidates are rare and chunks are large), the check reads
// the chunk in place; otherwise the candidate waits, its window filled from the next chunks,
// and is checked once the window is full or the stream ends. Example, an ELF header whose first
// 10 bytes end one chunk: its window starts with the 3 carried bytes ("\x7fEL" of the magic, when
// the magic itself is cut), takes the rest of that chunk, then 4086 bytes of the next, and is
// checked during the second call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/positioned_scan.hpp"
#include "formats/executable_headers.hpp"

namespace vesquor {

// One candidate: its row in the table (`executable_candidate_patterns()` unless another was
// given), the absolute offset of its first byte, and the check's verdict on it.
struct ExecutableCandidate {
    uint64_t offset = 0;
    uint32_t row = 0;
    ExecutableCheck check;
};

// The candidate catalogue, compiled once for the process (first use builds it).
const PositionedScanner& executable_candidate_scanner();

// Every occurrence of the table's rows in `data`, checked, by offset (then by row).
std::vector<ExecutableCandidate> scan_executables(ByteView data,
                                                  const PositionedScanner& table = executable_candidate_scanner());

// The same over a stream. Not for two threads at once.
class ExecutableScan {
public:
    explicit ExecutableScan(PositionedScanner table = executable_candidate_scanner()) : stream_(std::move(table)) {}

    // Appends the candidates whose check could be decided with this chunk; a candidate near the
    // chunk's end waits for the next chunks or `finish`. A window ends later than any window that
    // starts before it, so candidates come out by offset (then by row) over the whole stream.
    void feed(ByteView chunk, std::vector<ExecutableCandidate>& out);
    // Checks the waiting candidates on what the stream held (their windows end with the data),
    // appends them by offset, and starts a new stream at offset 0.
    void finish(std::vector<ExecutableCandidate>& out);

    // The bytes fed since the start or `finish`.
    uint64_t offset() const { return stream_.offset(); }

private:
    struct Waiting {
        uint64_t offset;
        uint32_t row;
        std::string window;
    };
    PositionedStream stream_;
    std::vector<Waiting> waiting_;
};

}  // namespace vesquor
