// Executables and scripts anywhere in a stream: the candidate catalogue's positioned scan, and
// the structural check of each candidate on the bytes that follow it.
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

#include "bytes.hpp"
#include "executable_headers.hpp"
#include "positioned_scan.hpp"

namespace vesquor {

// One candidate: its row in `executable_candidate_patterns()`, the absolute offset of its first
// byte, and the check's verdict on it.
struct ExecutableCandidate {
    uint64_t offset = 0;
    uint32_t row = 0;
    ExecutableCheck check;
};

// The candidate catalogue, compiled once for the process (first use builds it).
const PositionedScanner& executable_candidate_scanner();

// Every candidate in `data`, checked, by offset.
std::vector<ExecutableCandidate> scan_executables(ByteView data);

// The same over a stream. Not for two threads at once.
class ExecutableScan {
public:
    ExecutableScan() : stream_(executable_candidate_scanner()) {}

    // Appends the candidates whose check could be decided with this chunk, by offset; a candidate
    // near the chunk's end waits for the next chunks or `finish`.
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
