// The structural check of a SafeTensors header's JSON, read with a SAX parser: no document is
// built and no tensor name is kept beyond those in listed messages. Memory: 16 bytes per tensor
// entry with usable offsets (its data range), plus the listed findings, plus the dimensions of
// the one entry being read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/layout_findings.hpp"

namespace vesquor {

struct SafetensorsLayoutOptions {
    std::size_t max_listed_per_rule = 1000;  // findings listed per rule; the rest are counted
};

struct SafetensorsLayout {
    // Empty when the header is a JSON object; else why not (a syntax error, another JSON value),
    // and nothing else is reported.
    std::string error;
    // First the two long-standing rules in tensor-name order (UTF-8 bytes), each tensor's end
    // past the file before its start after its end; then, entry by entry in header order, the
    // malformed offsets, unknown dtypes, shapes that disagree with their offsets and metadata that
    // is not string to string; then overlaps, holes and trailing bytes in offset order; then one
    // line per rule whose list was capped.
    std::vector<LayoutFinding> findings;
    std::vector<OmittedFindings> omitted;
    std::uint64_t tensor_count = 0;  // entries other than __metadata__
};

// Checks the header `header_json` (the N bytes after the 8-byte length) of a file of
// `file_size` bytes; the data region is the file_size - 8 - N bytes after the header.
SafetensorsLayout check_safetensors_layout(std::string_view header_json, std::uint64_t file_size,
                                           SafetensorsLayoutOptions options = {});

// Bits per element of a SafeTensors dtype, or 0 for a name the format does not define.
unsigned safetensors_dtype_bits(std::string_view dtype);

}  // namespace vesquor
