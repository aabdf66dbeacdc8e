/*
 * Validates SafeTensors buffers: `read_header` checks the 8-byte length prefix and the JSON
 * header, and `screen_header` moves the metadata and tensor names into the record while screening
 * each name. The one-shot validator runs the offset checks on the parsed header, then scans the
 * data region with the shared malware scanner only when the header checks produced no warnings.
 * `parse_safetensors_header` builds the tensor table from a detailed parse. `SafeTensorsStream`
 * holds a header record between `validate_header` and `take_header`; its scanner consumes the data
 * chunks, and the static `finish` scores only the flushed matches.
 */
#include "formats/safetensors.hpp"

#include <utility>

#include "catalogues/malware_scanner.hpp"
#include "formats/unicode_lower.hpp"

namespace vesquor {

namespace {

// ---------------------------------------------------------------------------------------------
// The header checks

// The prefix and JSON steps of the header check. Returns the parsed header, or nothing with the
// one warning that stopped the check in `record`.
std::optional<SafeTensorsHeader> read_header(ByteView data, SafeTensorsValidation& record) {
    // Below 8 bytes no length can be read, so `header_size` keeps its default of 0.
    if (data.size() < kHeaderPrefixBytes) {
        record.warnings.push_back("File too small to be valid safetensors");
        return std::nullopt;
    }
    const uint64_t header_size = read_header_length(data);
    record.header_size = header_size;
    // Before the comparison with the buffer: an oversized N is reported as such however short
    // the buffer is.
    if (header_size > MAX_HEADER_SIZE) {
        record.warnings.push_back("Header size " + std::to_string(header_size) + " exceeds maximum allowed " +
                                  std::to_string(MAX_HEADER_SIZE) + " (potential DoS)");
        return std::nullopt;
    }
    // The subtraction cannot underflow, because the size check above guarantees at least 8 bytes.
    const uint64_t available = data.size() - kHeaderPrefixBytes;
    if (header_size > available) {
        record.warnings.push_back("Invalid header size: " + std::to_string(header_size) + " > file size " +
                                  std::to_string(available));
        return std::nullopt;
    }
    // Passing false parses the entries only, without dtype or shape details, since validation
    // never reads them.
    Result<SafeTensorsHeader> parsed = parse_header_json(data.substr(kHeaderPrefixBytes, header_size), false);
    if (!parsed) {
        record.warnings.push_back("Failed to parse JSON header: " + parsed.error());
        return std::nullopt;
    }
    // A well-formed array or number parses without error but is rejected here.
    if (!parsed.value().is_object) {
        record.warnings.push_back("Header must be a JSON object");
        return std::nullopt;
    }
    return std::move(parsed).value();
}

// Screens one name: a warning per suspicious pattern in its lower-case, one for unusual
// characters in it as written; the name is listed as suspicious once if either applies.
void screen_name(const std::string& name, SafeTensorsValidation& record) {
    // Patterns are matched in the full Unicode lower case, so "Backdoor_w" still matches
    // "backdoor_".
    const std::string lower = lowercase_full(name);
    bool suspicious = false;
    for (std::string_view pattern : SUSPICIOUS_NAME_PATTERNS) {
        if (lower.find(pattern) != std::string::npos) {
            record.warnings.push_back("Suspicious tensor name '" + name + "' contains pattern '" +
                                      std::string(pattern) + "'");
            suspicious = true;
        }
    }
    // A name such as "a<b>" holds two of the listed characters but gets one warning.
    if (name.find_first_of(std::string_view(UNUSUAL_NAME_CHARACTERS.data(), UNUSUAL_NAME_CHARACTERS.size())) !=
        std::string::npos) {
        record.warnings.push_back("Tensor name '" + name + "' contains unusual special characters");
        suspicious = true;
    }
    // A name like "x..y<" draws two warnings and is still listed only once.
    if (suspicious) {
        record.suspicious_tensor_names.push_back(name);
    }
}

// The steps after a usable header: metadata and name screening. Takes the names out of `header`.
void screen_header(SafeTensorsHeader& header, SafeTensorsValidation& record) {
    // This moves the names and the metadata out of `header`, so any check that needs names must
    // run before this call.
    record.metadata = std::move(header.metadata);
    record.tensor_names.reserve(header.tensors.size());
    for (HeaderEntry& tensor : header.tensors) {
        screen_name(tensor.name, record);
        record.tensor_names.push_back(std::move(tensor.name));
    }
    record.tensor_count = record.tensor_names.size();
}

// The decimal text of a + b, which may exceed 64 bits.
std::string decimal_sum(uint64_t a, uint64_t b) {
    // The 128-bit sum cannot wrap: for a = 2^64 - 1 and b = 48 it gives 18446744073709551663.
    __extension__ using Wide = unsigned __int128;
    Wide sum = static_cast<Wide>(a) + b;
    std::string digits;
    // The do-while writes "0" for a zero sum.
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(sum % 10)));
        sum /= 10;
    } while (sum != 0);
    // Digits are produced least significant first, so they are reversed here.
    return std::string(digits.rbegin(), digits.rend());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SafeTensorsValidation validate_header_common(ByteView data) {
    SafeTensorsValidation record;
    // On failure, `record` already holds the single warning that stopped the check.
    if (std::optional<SafeTensorsHeader> header = read_header(data, record)) {
        screen_header(*header, record);
    }
    return record;
}

void check_tensor_offsets(const SafeTensorsHeader& header, uint64_t header_size, uint64_t file_size,
                          std::vector<std::string>& warnings) {
    const uint64_t data_start = kHeaderPrefixBytes + header_size;
    for (const HeaderEntry& tensor : header.tensors) {
        // Entries without two unsigned offsets are left for other checks; they get no offset
        // warning here.
        if (!tensor.is_object || !tensor.has_members || !tensor.offsets_is_array || tensor.offsets_count != 2 ||
            !tensor.start_is_unsigned || !tensor.end_is_unsigned) {
            continue;
        }
        // An end so large that end + 8 + N passes 2^64 - 1 lies past any buffer: it is reported
        // with its true sum, never wrapped into a small offset that would pass.
        const bool past_any_buffer = tensor.end > UINT64_MAX - data_start;
        // Short-circuit evaluation means the addition runs only when it cannot overflow.
        if (past_any_buffer || tensor.end + data_start > file_size) {
            warnings.push_back("Tensor '" + tensor.name + "' data offset " + decimal_sum(tensor.end, data_start) +
                               " exceeds file size " + std::to_string(file_size));
        }
        // This test is independent of the one above, so one tensor can draw two warnings.
        if (tensor.start > tensor.end) {
            warnings.push_back("Tensor '" + tensor.name + "' has invalid offsets: start " +
                               std::to_string(tensor.start) + " > end " + std::to_string(tensor.end));
        }
    }
}

std::vector<TensorInfo> read_tensor_infos(SafeTensorsHeader&& header) {
    std::vector<TensorInfo> infos;
    infos.reserve(header.tensors.size());
    for (HeaderEntry& tensor : header.tensors) {
        if (!tensor.is_object) {
            continue;
        }
        TensorInfo info;
        info.name = std::move(tensor.name);
        // `details` is in written order and `order` is the entry's written index, so the lookup
        // still pairs correctly after the name sort.
        HeaderDetails& more = header.details[tensor.order];
        info.dtype = more.dtype_is_string ? std::move(more.dtype) : std::string("unknown");
        info.shape = std::move(more.shape);
        // With any count other than two, both offsets stay 0.
        if (tensor.offsets_is_array && tensor.offsets_count == 2) {
            info.start = tensor.start_is_unsigned ? tensor.start : 0;
            info.end = tensor.end_is_unsigned ? tensor.end : 0;
        }
        infos.push_back(std::move(info));
    }
    return infos;
}

bool is_safetensors(ByteView data) {
    if (data.size() < kHeaderPrefixBytes) {
        return false;
    }
    const uint64_t header_size = read_header_length(data);
    // Unlike `read_header`, a zero N is rejected here before any parse.
    if (header_size == 0 || header_size > MAX_HEADER_SIZE || header_size > data.size() - kHeaderPrefixBytes) {
        return false;
    }
    // Any JSON value is accepted, including an array or a number.
    return is_json_value(data.substr(kHeaderPrefixBytes, header_size));
}

std::vector<TensorInfo> parse_safetensors_header(ByteView data) {
    if (data.size() < kHeaderPrefixBytes) {
        return {};
    }
    const uint64_t header_size = read_header_length(data);
    // No MAX_HEADER_SIZE check happens here, so a large N is parsed whenever the bytes are
    // present.
    if (header_size > data.size() - kHeaderPrefixBytes) {
        return {};
    }
    Result<SafeTensorsHeader> parsed = parse_header_json(data.substr(kHeaderPrefixBytes, header_size), true);
    if (!parsed || !parsed.value().is_object) {
        return {};
    }
    return read_tensor_infos(std::move(parsed).value());
}

SafeTensorsValidation validate_safetensors(ByteView data) {
    SafeTensorsValidation record;
    record.total_size = data.size();
    std::optional<SafeTensorsHeader> header = read_header(data, record);
    if (!header) {
        return record;
    }
    // The offsets are checked while the header still holds the names; their warnings count only
    // when the names pass.
    std::vector<std::string> offset_warnings;
    // The offset check must run before `screen_header` takes the names out of the header.
    check_tensor_offsets(*header, record.header_size, data.size(), offset_warnings);
    screen_header(*header, record);
    // The parsed header is released before the possibly long data scan.
    header.reset();
    // A failed name check returns without the offset warnings or the data scan.
    if (!record.is_valid()) {
        return record;
    }
    // `warnings` is empty here, since `is_valid` held, so this assignment loses nothing.
    record.warnings = std::move(offset_warnings);
    // The region may be empty when the file ends right after the header; the scan is then skipped.
    const ByteView region = data.substr(kHeaderPrefixBytes + record.header_size);
    if (!region.empty()) {
        record.data_findings = scan_malware_with_threshold(region, kTensorDataThreshold);
    }
    return record;
}

// ---------------------------------------------------------------------------------------------
// The streaming validator

int32_t streaming_label_score(std::string_view label) {
    auto has = [label](std::string_view part) { return label.find(part) != std::string_view::npos; };
    // The tests are case-sensitive and run in order, so a label holding both "ELF" and "script"
    // scores 3.
    if (has("executable") || has("Mach-O") || has("ELF")) {
        return 3;
    }
    if (has("script") || has("shebang") || has("import")) {
        return 2;
    }
    return 1;
}

Result<SafeTensorsStream> SafeTensorsStream::build(uint64_t num_groups) {
    if (num_groups == 0) {
        return Error{"num_groups must be at least 1"};
    }
    // The compiled catalogue is immutable: the stream shares the process-wide one.
    Result<ParallelStreamingScanner> scanner = ParallelStreamingScanner::build(malware_scanner(), num_groups);
    if (!scanner) {
        return Error{scanner.error()};
    }
    return SafeTensorsStream(std::move(scanner).value());
}

bool SafeTensorsStream::validate_header(ByteView header_data) {
    // Replaces any record held from an earlier call.
    header_ = validate_header_common(header_data);
    return header_->is_valid();
}

void SafeTensorsStream::finish(SafeTensorsValidation& record, const std::vector<PatternMatch>& flushed) {
    // A 64-bit sum cannot overflow however many matches are flushed.
    int64_t score = 0;
    for (const PatternMatch& match : flushed) {
        score += streaming_label_score(match.description());
    }
    record.data_patterns.clear();
    // For example, an executable label (3) plus a script label (2) reaches 5, but two script
    // labels (4) do not.
    if (score >= kTensorDataThreshold) {
        for (const PatternMatch& match : flushed) {
            record.data_patterns.push_back(match.description());
        }
    }
    // The streaming record never reports the buffer length.
    record.total_size = 0;
}

}  // namespace vesquor
