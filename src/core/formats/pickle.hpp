// A streaming analyser of pickle streams: it reads the opcodes as the C unpickler reads them,
// executes nothing, and reports every import and call that loading would reach, judged against an
// allowlist and a denylist (pickle_imports.hpp).
//
// Fed chunk by chunk, it keeps only what the analysis needs: an abstract stack and memo of small
// values (strings cut to a short prefix, tuples and dicts cut to a few items), the opcode being
// read, and counters. A chunk boundary may fall anywhere, inside an opcode's argument too:
//
//   feed("\x80\x04\x8c\x02o")  feed("s\x94")  ...   reads SHORT_BINUNICODE 'os' across the cut.
//
// Everything it cannot follow is a finding, never silence: an unknown opcode, a stack underflow, a
// missing memo key, a truncated stream, a frame whose length disagrees with its content, a cap
// reached. After a fault it decodes on (with unknown values where it lost track), so a payload
// further on is still reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesquor {

enum class PickleSeverity : uint8_t { low, medium, high };
enum class PickleVerdict : uint8_t { allow, deny, unknown };

// How loading reaches an import: the import itself (GLOBAL, STACK_GLOBAL), a call through REDUCE,
// a __setstate__ or __dict__ update through BUILD on an object made by it, OBJ, INST (import and
// call at once), NEWOBJ or NEWOBJ_EX (cls.__new__), or an extension code (EXT1/2/4).
enum class PickleAccess : uint8_t { global, reduce, build, obj, inst, newobj, ext };

const char* to_string(PickleSeverity severity);
const char* to_string(PickleVerdict verdict);
const char* to_string(PickleAccess access);

// Limits keep memory bounded whatever the stream; reaching one is a `pickle:limit` finding.
struct PickleOptions {
    // More imports to allow, each "module.name" (exact) or "module.*" (the module and everything
    // under it). Never overrides the denylist.
    std::vector<std::string> allow_imports;
    // Stop after this many pickles (0: read every pickle to the end of the stream). A container
    // whose pickles are followed by raw data (legacy PyTorch files) reads only its pickles.
    uint64_t max_pickles = 0;
    // Skip the array bytes joblib writes after a NumpyArrayWrapper is built.
    bool joblib_arrays = true;
    // Record every opcode read (PickleReport::trace); for tests: the trace grows with the stream,
    // and with it on, dense data takes the general path.
    bool trace = false;

    // A real state dict holds a few entries per tensor; a million is far beyond any model's.
    size_t max_stack = size_t{1} << 20;
    size_t max_memo = size_t{1} << 20;
    // Marks nest one level per open container; pickle writers never nest deeper than data does.
    size_t max_marks = size_t{1} << 16;
    size_t max_imports = 4096;
    // One per storage in a PyTorch file; models have thousands, not millions.
    size_t max_persistent_ids = size_t{1} << 20;
    // Bytes of strings kept for module and attribute names; a longer string is "unknown".
    size_t max_name_bytes = 256;
    // Bytes held by tracked values (tuples, dicts, strings, objects) together.
    size_t max_value_bytes = size_t{64} << 20;
    // With `trace`, the argument bytes kept per opcode (a longer argument ends with "...").
    size_t trace_argument_limit = size_t{1} << 16;
};

struct PickleImport {
    std::string module;
    std::string name;
    PickleAccess access = PickleAccess::global;
    PickleVerdict verdict = PickleVerdict::unknown;
    uint64_t count = 0;
    uint64_t first_offset = 0;
};

struct PickleFinding {
    PickleSeverity severity = PickleSeverity::high;
    std::string rule;  // pickle:denied_import, pickle:unknown_import, pickle:unresolved_callable,
                       // pickle:malformed, pickle:limit
    std::string message;
    uint64_t offset = 0;  // of the opcode that raised it
    std::string module;   // the import judged, for the two import rules
    std::string name;
};

// One item of a persistent id tuple, as PyTorch writes ('storage', <storage class>, key, location,
// numel): a string, an integer, an import (text "module.name"), or anything else.
struct PicklePersistentItem {
    enum class Kind : uint8_t { string, integer, global, other };
    Kind kind = Kind::other;
    std::string text;
    int64_t integer = 0;
};

struct PicklePersistentId {
    uint64_t offset = 0;
    // PERSID: one string item. BINPERSID: the tuple's items when the id is a tuple of literals
    // (`literal` true); otherwise no items.
    bool literal = false;
    std::vector<PicklePersistentItem> items;
};

// One opcode as pickletools.genops yields it: `argument` is empty when genops gives None;
// `repr(arg)` for ints, bools and floats; for str and bytes arguments each character (each byte
// for bytes) printable ASCII other than backslash as itself, any other as \xNN, \uNNNN or
// \UNNNNNNNN by code point. GLOBAL and INST give "module name". Arguments cut at
// `trace_argument_limit` end with "...".
struct PickleTraceEntry {
    uint64_t offset = 0;
    std::string opcode;
    std::string argument;
};

struct PickleReport {
    std::vector<PickleImport> imports;
    std::vector<PickleFinding> findings;
    std::vector<PicklePersistentId> persistent_ids;
    std::vector<PickleTraceEntry> trace;
    uint64_t pickles = 0;  // complete top-level pickles (a STOP read)
    uint64_t opcodes = 0;
    uint64_t bytes = 0;       // bytes read, up to where the analyser stopped
    uint64_t end_offset = 0;  // just after the last top-level STOP
    int protocol = 0;         // the highest PROTO seen
    bool complete = false;    // the stream ended on a pickle boundary with no fault
};

class PickleAnalyser {
public:
    explicit PickleAnalyser(PickleOptions options = {});
    ~PickleAnalyser();
    PickleAnalyser(PickleAnalyser&&) noexcept;
    PickleAnalyser& operator=(PickleAnalyser&&) noexcept;

    // Reads the next chunk; returns the bytes consumed, fewer than given only once `max_pickles`
    // pickles are read (the rest is not pickle data).
    size_t feed(std::span<const uint8_t> chunk);
    size_t feed(std::string_view chunk);
    // True once `max_pickles` pickles are read.
    bool done() const;
    // The report; a stream that ends inside a pickle or an opcode is a `pickle:malformed` finding.
    // Call it once: the analyser is spent afterwards. One analyser is used by one thread at a time.
    PickleReport finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

PickleReport analyse_pickle(std::string_view bytes, const PickleOptions& options = {});

}  // namespace vesquor
