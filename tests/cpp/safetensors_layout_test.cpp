// The SafeTensors header's structural check: the long-standing offset messages of the Python
// check it replaces, the format's reference loader's verdict on the same files (cases in
// tests/fixtures/layouts/safetensors_cases.json, written by make_cases.py there), and a table of
// the new rules with their messages.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "formats/safetensors_layout.hpp"

using namespace vesquor;

namespace {

using Findings = std::vector<std::pair<std::string, std::string>>;

// The header and the data length of a file: 8 + header + data bytes.
SafetensorsLayout check(const std::string& header, std::uint64_t data_length, SafetensorsLayoutOptions options = {}) {
    // The file size passed on is the header plus the data plus 8; for the trailing_bytes case a
    // 53-byte header and 6 data bytes give 67, with data starting at file offset 61.
    return check_safetensors_layout(header, 8 + header.size() + data_length, options);
}

// Keeps only each finding's rule and message, in the order the check produced them, so comparisons
// against expected lists also check order.
Findings pairs(const SafetensorsLayout& layout) {
    Findings out;
    for (const auto& f : layout.findings) out.emplace_back(f.rule, f.message);
    return out;
}

std::string text(const SafetensorsLayout& layout) {
    std::ostringstream out;
    out << layout.error << "\n";
    // The error line is written first even when empty, so a failure message shows both the error
    // and every finding.
    for (const auto& f : layout.findings) out << f.rule << " | " << f.message << "\n";
    return out.str();
}

nlohmann::json load_cases() {
    // VESQUOR_FIXTURES supplies the fixtures directory; if the file is missing or not valid JSON,
    // nlohmann::json::parse throws and the test fails with an exception.
    std::ifstream in(std::string(VESQUOR_FIXTURES) + "/layouts/safetensors_cases.json");
    return nlohmann::json::parse(in);
}

}  // namespace

TEST(SafetensorsLayout, keeps_the_python_checks_messages_and_order) {
    const nlohmann::json cases = load_cases();
    // Each case is keyed by its name and holds the header text, the data length, and the expected
    // results.
    for (auto& [name, c] : cases.items()) {
        SCOPED_TRACE(name);
        // The JSON values convert implicitly to the header string and the 64-bit data length.
        SafetensorsLayout layout = check(c["header"], c["data_length"]);
        EXPECT_EQ(!layout.error.empty(), c["error"].get<bool>()) << layout.error;
        std::vector<std::string> ours;
        // Only the two long-standing offset rules are compared, so rules added later cannot
        // disturb agreement with the Python messages or their order.
        for (const auto& f : layout.findings)
            if (f.rule == "offsets:past_end" || f.rule == "offsets:start_after_end") ours.push_back(f.message);
        EXPECT_EQ(ours, c["problems"].get<std::vector<std::string>>());
    }
}

// A file the reference loader opens has no finding; one it refuses has at least one.
TEST(SafetensorsLayout, agrees_with_the_reference_loader) {
    const nlohmann::json cases = load_cases();
    for (auto& [name, c] : cases.items()) {
        SCOPED_TRACE(name);
        SafetensorsLayout layout = check(c["header"], c["data_length"]);
        // Clean means no structural error and no finding of any rule; the fixture's reference_ok
        // flag must match it exactly.
        bool clean = layout.error.empty() && layout.findings.empty();
        // On a mismatch the header and every finding are printed, so the disagreeing case can be
        // read directly from the log.
        EXPECT_EQ(clean, c["reference_ok"].get<bool>()) << c["header"].get<std::string>() << "\n" << text(layout);
    }
}

// One row of the rule table: the header, the data byte count after it, and the findings expected,
// in their exact order.
struct RuleCase {
    const char* name;
    std::string header;
    std::uint64_t data_length;
    Findings findings;
};

TEST(SafetensorsLayout, rules) {
    const RuleCase CASES[] = {
        {"clean", R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8, {}},
        {"missing_offsets",
         R"({"t":{"dtype":"U8","shape":[1]}})",
         1,
         {{"offsets:malformed", "Tensor 't' has no data_offsets"}}},
        {"negative_offset",
         R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[-1,1]}})",
         1,
         {{"offsets:malformed", "Tensor 't' has malformed data_offsets: -1 is not an unsigned 64-bit integer"}}},
        {"negative_zero",
         R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[-0,1]}})",
         1,
         {{"offsets:malformed", "Tensor 't' has malformed data_offsets: -0 is not an unsigned 64-bit integer"}}},
        {"float_offset",
         R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1.0]}})",
         1,
         {{"offsets:malformed", "Tensor 't' has malformed data_offsets: 1.0 is not an unsigned 64-bit integer"}}},
        {"offset_of_2_64",  // once reported clean: the end wrapped around
         R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,18446744073709551616]}})",
         1,
         {{"offsets:malformed",
           "Tensor 't' has malformed data_offsets: 18446744073709551616 is not an unsigned 64-bit integer"}}},
        {"three_offsets",
         R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1,1]}})",
         1,
         {{"offsets:malformed", "Tensor 't' has 3 data_offsets, not 2"}}},
        {"offsets_not_a_list",
         R"({"t":{"dtype":"U8","shape":[1],"data_offsets":{"a":1}}})",
         1,
         {{"offsets:malformed", "Tensor 't' has malformed data_offsets: an object, not a list"}}},
        {"entry_not_an_object", R"({"t":[0,1]})", 0, {{"offsets:malformed", "Tensor 't' is an array, not an object"}}},
        {"start_after_end",
         R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[30,5]}})",
         10,
         {{"offsets:start_after_end", "Tensor 't' has invalid offsets: start 30 > end 5"}}},
        {"unknown_dtype",
         R"({"t":{"dtype":"Q4","shape":[1],"data_offsets":[0,1]}})",
         1,
         {{"dtype:unknown", "Tensor 't' has unknown dtype 'Q4'"}}},
        {"size_mismatch",
         R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})",
         8,
         {{"shape:size_mismatch", "Tensor 't' of dtype F32 and shape [3] needs 12 bytes; its data_offsets span 8"}}},
        {"sub_byte_boundary",
         R"({"t":{"dtype":"F4","shape":[3],"data_offsets":[0,2]}})",
         2,
         {{"shape:size_mismatch", "Tensor 't' of dtype F4 and shape [3] does not end on a byte boundary"}}},
        {"elements_overflow",
         R"({"t":{"dtype":"U8","shape":[4294967296,4294967296],"data_offsets":[0,1]}})",
         1,
         {{"shape:size_mismatch",
           "Tensor 't' has shape [4294967296, 4294967296], more elements than 64 bits can count"}}},
        {"overlap",
         R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[2],"data_offsets":[2,4]}})",
         4,
         {{"offsets:overlap", "tensor data [2, 4) overlaps tensor data [0, 4)"}}},
        {"hole",
         R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"b":{"dtype":"U8","shape":[1],"data_offsets":[4,5]}})",
         5,
         {{"offsets:hole", "no tensor holds data bytes [2, 4)"}}},
        {"trailing_bytes",
         R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})",
         6,
         {{"offsets:trailing_bytes", "4 bytes follow the last tensor's data, from file offset 63"}}},
        {"metadata_not_strings",
         R"({"__metadata__":{"a":1,"b":"x","c":{"d":"e"}}})",
         0,
         {{"metadata:not_strings", "__metadata__ value of 'a' is 1, not a string"},
          {"metadata:not_strings", "__metadata__ value of 'c' is an object, not a string"}}},
        {"metadata_not_an_object",
         R"({"__metadata__":"x"})",
         0,
         {{"metadata:not_strings", "__metadata__ is a string, not an object of strings"}}},
        {"unknown_fields_are_ignored",
         R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1],"x":[[{"y":[-1]}]]}})",
         1,
         {}},
    };
    // Every rule case parses as a JSON object, so a rule breach must be reported as a finding and
    // never as an error.
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        SafetensorsLayout layout = check(c.header, c.data_length);
        EXPECT_EQ(layout.error, "");
        EXPECT_EQ(pairs(layout), c.findings);
    }
}

TEST(SafetensorsLayout, header_that_is_not_an_object) {
    // The headers cover an array, a number, a string, truncated JSON, trailing text after an
    // object, and an empty header.
    for (const char* header : {"[1]", "5", "\"s\"", "{\"a\":", "{} x", ""}) {
        SCOPED_TRACE(header);
        SafetensorsLayout layout = check(header, 0);
        EXPECT_NE(layout.error, "");
        // When the header cannot be read as an object, only the error is set and no rule findings
        // are produced.
        EXPECT_TRUE(layout.findings.empty());
    }
}

// The first findings of each rule are listed (the long-standing ones by name), the rest counted.
TEST(SafetensorsLayout, listing_is_capped_per_rule) {
    // Names are written from t9 down to t0, so header order differs from name order; the expected
    // list shows that past_end findings come in name order and dtype findings in header order.
    std::string header = "{";
    for (int i = 9; i >= 0; --i) {
        if (i != 9) header += ',';
        // Each tensor is invalid twice: Q4 is an unknown dtype, and its end of 99 runs past the
        // empty data section.
        header.append("\"t").append(std::to_string(i)).append(R"(":{"dtype":"Q4","shape":[1],"data_offsets":[5,99]})");
    }
    header += "}";
    SafetensorsLayoutOptions options;
    // With a cap of 2, each rule lists two findings and summarises the remaining 8 of its 10.
    options.max_listed_per_rule = 2;
    Findings findings = pairs(check(header, 0, options));
    // The header is 541 bytes (ten 53-byte entries, nine commas, two braces), so the file size is
    // 8 + 541 + 0 = 549, and the end offset 99 is reported as file offset 8 + 541 + 99 = 648.
    Findings expected = {
        {"offsets:past_end", "Tensor 't0' data offset 648 exceeds file size 549"},
        {"offsets:past_end", "Tensor 't1' data offset 648 exceeds file size 549"},
        {"dtype:unknown", "Tensor 't9' has unknown dtype 'Q4'"},
        {"dtype:unknown", "Tensor 't8' has unknown dtype 'Q4'"},
        {"offsets:past_end", "8 more offsets:past_end findings are not listed"},
        {"dtype:unknown", "8 more dtype:unknown findings are not listed"},
    };
    // The summary lines come after all listed findings, one per rule, in the same rule order as
    // the listings.
    EXPECT_EQ(findings, expected);
}
