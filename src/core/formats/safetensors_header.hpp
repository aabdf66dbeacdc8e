// The SafeTensors container as read: an 8-byte little-endian header length N, N bytes of JSON
// header, then the data region that the tensors' offsets count from.
//
//   28 00 00 00 00 00 00 00  {"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}}  00 00 80 3f
//   N = 40 (0x28)             the header, 40 bytes                                     data region
//
// The header is read once per call into a flat list of tensor entries: the members of the top
// object in ascending byte-wise order of their names, one entry per name holding the value
// written last. Text that is not a header is an error message here, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/result.hpp"

namespace vesquor {

// The 8-byte little-endian length N that opens the file.
inline constexpr size_t kHeaderPrefixBytes = 8;

// The deepest nesting of arrays and objects a header may use. Deeper text is refused as a parse
// error, so `[[[[...` of any length costs neither stack nor memory proportional to its length.
inline constexpr size_t kMaxHeaderDepth = 128;

// One member of the top object other than "__metadata__", reduced to what the checks read.
struct HeaderEntry {
    std::string name;
    uint64_t order = 0;  // position among the tensor entries as written; indexes `details`
    bool is_object = false;
    bool has_members = false;
    bool offsets_is_array = false;  // "data_offsets" is an array...
    uint8_t offsets_count = 0;      // ...of this many elements (2 stands for 2, 3 for "more")
    bool start_is_unsigned = false;
    bool end_is_unsigned = false;
    uint64_t start = 0;
    uint64_t end = 0;
};

// "dtype" and "shape" of an entry, kept only for the tensor table.
struct HeaderDetails {
    bool dtype_is_string = false;
    std::string dtype;
    std::vector<uint64_t> shape;  // the elements that are unsigned integers
};

struct SafeTensorsHeader {
    bool is_object = false;              // false: the header is JSON but not an object
    std::vector<HeaderEntry> tensors;    // ascending byte-wise name order, one per name: the last written
    std::vector<HeaderDetails> details;  // in written order, by `HeaderEntry::order`; empty unless asked for
    std::optional<std::map<std::string, std::string>> metadata;  // string members of "__metadata__"
};

// Parses `text` as exactly one JSON value (whitespace may follow it) and reads it as a header.
// Fails with the parser's error text (line and column included) for text that is not JSON, that
// nests deeper than kMaxHeaderDepth, or that holds a byte order mark or a NUL byte outside the
// value. `with_details` keeps "dtype" and "shape" for `read_tensor_infos`.
Result<SafeTensorsHeader> parse_header_json(ByteView text, bool with_details);

// N as the prefix of `data` declares it; `data` holds at least kHeaderPrefixBytes bytes.
uint64_t read_header_length(ByteView data);

// Whether `text` is exactly one JSON value of any kind (whitespace may follow it), under the same
// rules as parse_header_json, keeping nothing.
bool is_json_value(ByteView text);

}  // namespace vesquor
