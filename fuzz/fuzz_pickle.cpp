// The pickle analyser on arbitrary bytes, whole and cut into random chunks: the two reports must
// be the same (a chunk boundary may fall anywhere, inside an argument too), and what the report
// holds stays within the caps whatever the input. Small caps, taken from the input, reach the
// limit paths.
#include <cstdlib>
#include <vector>

#include "formats/pickle.hpp"
#include "fuzz_input.hpp"

using namespace vesquor;
using vesquor::fuzz::FuzzInput;

namespace {

// Compares two reports field by field; the counts and list sizes are checked first, so the indexed
// loops below never read past either list.
bool same(const PickleReport& a, const PickleReport& b) {
    if (a.pickles != b.pickles || a.opcodes != b.opcodes || a.bytes != b.bytes || a.end_offset != b.end_offset ||
        a.protocol != b.protocol || a.complete != b.complete || a.findings.size() != b.findings.size() ||
        a.imports.size() != b.imports.size() || a.persistent_ids.size() != b.persistent_ids.size() ||
        a.trace.size() != b.trace.size()) {
        return false;
    }
    for (size_t i = 0; i < a.findings.size(); ++i) {
        const PickleFinding &x = a.findings[i], &y = b.findings[i];
        if (x.rule != y.rule || x.message != y.message || x.offset != y.offset || x.severity != y.severity)
            return false;
    }
    for (size_t i = 0; i < a.imports.size(); ++i) {
        const PickleImport &x = a.imports[i], &y = b.imports[i];
        if (x.module != y.module || x.name != y.name || x.access != y.access || x.count != y.count ||
            x.first_offset != y.first_offset || x.verdict != y.verdict) {
            return false;
        }
    }
    for (size_t i = 0; i < a.persistent_ids.size(); ++i) {
        const PicklePersistentId &x = a.persistent_ids[i], &y = b.persistent_ids[i];
        if (x.offset != y.offset || x.literal != y.literal || x.items.size() != y.items.size()) return false;
        // Each item of a persistent id must match in kind, text and integer, in the same order.
        for (size_t k = 0; k < x.items.size(); ++k) {
            if (x.items[k].kind != y.items[k].kind || x.items[k].text != y.items[k].text ||
                x.items[k].integer != y.items[k].integer) {
                return false;
            }
        }
    }
    for (size_t i = 0; i < a.trace.size(); ++i) {
        if (a.trace[i].offset != b.trace[i].offset || a.trace[i].opcode != b.trace[i].opcode ||
            a.trace[i].argument != b.trace[i].argument) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    PickleOptions options;
    // Each bit of this byte is one switch: 1 sets small caps, 2 turns tracing on, 4 limits the
    // pickle count, 8 turns joblib arrays off and 16 adds an allow list.
    const uint8_t knobs = input.byte();
    if (knobs & 1) {
        options.max_stack = 1 + input.below(64);
        options.max_memo = 1 + input.below(64);
        options.max_marks = 1 + input.below(16);
        options.max_imports = 1 + input.below(8);
        options.max_name_bytes = 1 + input.below(32);
        options.max_value_bytes = 1 + input.below(1 << 14);
    }
    options.trace = knobs & 2;
    options.trace_argument_limit = 1 + input.below(64);
    options.max_pickles = knobs & 4 ? 1 + input.below(3) : 0;
    options.joblib_arrays = !(knobs & 8);
    if (knobs & 16) options.allow_imports = {"os.*", "builtins.eval"};
    // The chunking seed comes from the input itself, so a kept input always cuts the same way.
    const uint32_t seed = input.byte();
    std::string_view stream = input.rest();

    PickleAnalyser whole_analyser(options);
    size_t whole_consumed = whole_analyser.feed(stream);
    PickleReport whole = whole_analyser.finish();

    PickleAnalyser chunked_analyser(options);
    size_t consumed = 0;
    // A linear congruential generator picks each chunk's length: when bit 0x100 of the state is
    // set the length is 1 to 3 bytes, otherwise 1 to 40, and it is clamped to what remains, e.g. 2
    // bytes left and a draw of 40 gives 2.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t at = 0; at < stream.size();) {
        state = state * 1103515245u + 12345u;
        size_t length = std::min<size_t>(stream.size() - at, 1 + (state >> 16) % (state & 0x100 ? 3 : 40));
        size_t used = chunked_analyser.feed(stream.substr(at, length));
        consumed += used;
        // A chunk the analyser takes only in part ends the feeding, so the chunked run offers no
        // bytes after the point where it stopped taking them.
        if (used < length) break;
        at += length;
    }
    PickleReport chunked = chunked_analyser.finish();
    // Both the bytes taken and the whole report must match the single-feed run, whatever the chunk
    // boundaries.
    if (consumed != whole_consumed || !same(whole, chunked)) std::abort();

    // Bounds: one import row per distinct import and way, a bounded number of faults.
    if (whole.imports.size() > 7 * options.max_imports) std::abort();
    // Findings under the rule "pickle:malformed" are counted, and more than 64 of them aborts.
    size_t faults = 0;
    for (const PickleFinding& finding : whole.findings) faults += finding.rule == "pickle:malformed";
    if (faults > 64) std::abort();
    return 0;
}
