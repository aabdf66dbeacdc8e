// The streaming GGUF structure reader: the same layout whatever the chunking, the problems and
// messages of the Python reader it replaces (cases in tests/fixtures/layouts/gguf_cases.json,
// written by make_cases.py there), and the checks that reader lacks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "formats/gguf_layout.hpp"

using namespace vesquor;
using namespace std::string_literals;

namespace {

// Checks a streaming GGUF structure reader by building small GGUF files in memory, feeding them to
// GgufReader whole, in fixed-size chunks or at random cuts, and comparing the resulting
// GgufLayout. Fixture cases from gguf_cases.json give the rule/message pairs and header fields
// that the reader must reproduce, apart from the rules listed in is_new_rule. Hand-built cases
// cover those extra rules, the per-rule listing cap, the tracking and name-pool limits, and where
// feeding stops. Every stream passes through GgufReader in the same order: construct with the
// declared size, feed zero or more times, then finish once.
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// A string is a 64-bit length followed by its raw bytes, with no terminator.
std::string str(const std::string& s) { return u64(s.size()) + s; }

// Fields are written by gguf in this order: name, dimension count, dimensions, type id, offset.
// The offset counts from the start of the data section, not from the start of the file.
struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t type;
    std::uint64_t offset;
};
// raw must already hold the encoded value for type, for example str(...) for type 8, since gguf
// appends it unchanged.
struct Kv {
    std::string key;
    std::uint32_t type;
    std::string raw;
};

// A version 3 file with 32-byte alignment, then `data`.
std::string gguf(const std::vector<Kv>& kvs, const std::vector<Tensor>& tensors, const std::string& data = "") {
    std::string out = "GGUF" + u32(3) + u64(tensors.size()) + u64(kvs.size());
    for (const auto& kv : kvs) out += str(kv.key) + u32(kv.type) + kv.raw;
    for (const auto& t : tensors) {
        out += str(t.name) + u32(static_cast<std::uint32_t>(t.dims.size()));
        for (auto d : t.dims) out += u64(d);
        out += u32(t.type) + u64(t.offset);
    }
    // Pads the header and tables with zeros to the next multiple of 32 so the data section starts
    // aligned. One float32 tensor named "w" ends its table at byte 57, which is padded to 64.
    out.resize((out.size() + 31) / 32 * 32, '\0');
    return out + data;
}

// Feeds `file` in chunks of `chunk` bytes (0: all at once); checks that the reader takes every
// byte until it is done and none after.
GgufLayout read(const std::string& file, std::size_t chunk = 0, GgufOptions options = {}) {
    GgufReader reader(file.size(), options);
    std::size_t at = 0;
    while (at < file.size()) {
        std::size_t n = chunk == 0 ? file.size() - at : std::min(chunk, file.size() - at);
        bool was_done = reader.done();
        std::size_t used = reader.feed(std::string_view(file).substr(at, n));
        // Once the reader is done, every later feed must take nothing.
        if (was_done) {
            EXPECT_EQ(used, 0u);
        } else if (!reader.done()) {
            EXPECT_EQ(used, n);
        }
        at += n;
    }
    return reader.finish();
}

// cuts must be sorted and no larger than the file size, because each feed covers [previous cut,
// cut). Equal cuts give empty feeds, and the return values are ignored.
GgufLayout read_split(const std::string& file, const std::vector<std::size_t>& cuts, GgufOptions options = {}) {
    GgufReader reader(file.size(), options);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        reader.feed(std::string_view(file).substr(at, cut - at));
        at = cut;
    }
    reader.feed(std::string_view(file).substr(at));
    return reader.finish();
}

std::vector<std::pair<std::string, std::string>> pairs(const GgufLayout& layout) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : layout.findings) out.emplace_back(f.rule, f.message);
    return out;
}

// Flattens findings and header fields into one string so that layouts from different chunkings
// compare with a single EXPECT_EQ. Templates appear only as key and byte size.
std::string summary(const GgufLayout& l) {
    std::ostringstream out;
    for (const auto& f : l.findings) out << f.rule << " | " << f.message << "\n";
    out << "version " << (l.version ? std::to_string(*l.version) : "-") << " tensors "
        << (l.tensor_count ? std::to_string(*l.tensor_count) : "-") << " kvs "
        << (l.metadata_count ? std::to_string(*l.metadata_count) : "-") << " alignment " << l.alignment << " data "
        << (l.data_start ? std::to_string(*l.data_start) : "-") << " templates " << l.chat_templates.size();
    for (const auto& t : l.chat_templates) out << " " << t.key << "=" << t.value.size();
    out << " arch " << l.architecture.value_or("-") << " name " << l.name.value_or("-");
    return out.str();
}

// Rules the Python reader does not have.
bool is_new_rule(const std::string& rule) {
    return rule == "tensor:unknown_type" || rule == "tensor:too_large" || rule == "tensor:overlap" ||
           rule == "metadata:template_too_large" || rule == "metadata:too_many_templates" ||
           rule == "tensor:checks_limited";
}

// Each pair of hex digits becomes one byte. A trailing odd digit is dropped, and a non-hex pair
// makes std::stoi throw.
std::string from_hex(const std::string& hex) {
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

nlohmann::json load_cases(const char* file) {
    // VESQUOR_FIXTURES is a path prefix the build must define.
    std::ifstream in(std::string(VESQUOR_FIXTURES) + "/layouts/" + file);
    return nlohmann::json::parse(in);
}

}  // namespace

// ---- against the Python reader ----------------------------------------------------------------

TEST(GgufLayout, agrees_with_the_python_reader) {
    auto cases = load_cases("gguf_cases.json");
    // Stops the test early if the fixture file is missing or nearly empty, where the loop below
    // would pass vacuously.
    ASSERT_GT(cases.size(), 100u);
    for (auto& [name, c] : cases.items()) {
        SCOPED_TRACE(name);
        std::string file = from_hex(c["hex"]);
        GgufLayout layout = read(file);
        std::vector<std::pair<std::string, std::string>> ours, theirs;
        bool too_large = false;
        for (const auto& f : layout.findings) {
            too_large |= f.rule == "tensor:too_large";
            // Only the rules both readers share take part in the comparison. The extra ones are
            // checked in new_rules.
            if (!is_new_rule(f.rule)) ours.emplace_back(f.rule, f.message);
        }
        // A tensor whose element count overflows 64 bits is reported for that alone; the Python
        // reader's big integers call it out of bounds instead.
        if (too_large) continue;
        for (const auto& p : c["problems"]) theirs.emplace_back(p[0], p[1]);
        EXPECT_EQ(ours, theirs);
        auto opt = [](const nlohmann::json& v) {
            return v.is_null() ? std::optional<std::uint64_t>() : v.get<std::uint64_t>();
        };
        // version is converted to a uint64 optional so it compares with the JSON number the same
        // way as the other counts.
        EXPECT_EQ(layout.version ? std::optional<std::uint64_t>(*layout.version) : std::nullopt, opt(c["version"]));
        EXPECT_EQ(layout.tensor_count, opt(c["tensor_count"]));
        EXPECT_EQ(layout.metadata_count, opt(c["metadata_count"]));
        EXPECT_EQ(layout.alignment, c["alignment"].get<std::uint32_t>());
        EXPECT_EQ(layout.data_start, opt(c["data_start"]));
    }
}

// Every split of the file gives the same layout: chunks of 1, 2, 3, 7 and 64 bytes, and random cuts.
TEST(GgufLayout, chunking_never_changes_the_layout) {
    auto cases = load_cases("gguf_cases.json");
    // A fixed seed keeps the random cuts the same from run to run.
    std::mt19937_64 rng(7);
    for (auto& [name, c] : cases.items()) {
        SCOPED_TRACE(name);
        std::string file = from_hex(c["hex"]);
        if (file.size() > 4096) continue;  // the long-key case: chunk size 1 over 64 KiB adds nothing
        std::string whole = summary(read(file));
        for (std::size_t chunk : {1, 2, 3, 7, 64}) EXPECT_EQ(summary(read(file, chunk)), whole) << "chunk " << chunk;
        std::vector<std::size_t> cuts;
        // Up to four cuts, each anywhere in [0, size]. A cut at 0 or at the end gives an empty
        // feed.
        for (int i = 0; i < 4 && !file.empty(); ++i) cuts.push_back(rng() % (file.size() + 1));
        // Sorting is required by read_split.
        std::sort(cuts.begin(), cuts.end());
        EXPECT_EQ(summary(read_split(file, cuts)), whole);
    }
}

// ---- what the Python reader lacks -------------------------------------------------------------

struct RuleCase {
    const char* name;
    std::string file;
    std::vector<std::pair<std::string, std::string>> findings;
};

TEST(GgufLayout, new_rules) {
    // A tensor of shape 2^40 x 2^40 has 2^80 elements, past 64 bits.
    const std::uint64_t big = 1ull << 40;
    const RuleCase CASES[] = {
        {"elements_overflow",
         gguf({}, {{"w", {big, big}, 0, 0}}, std::string(32, '\0')),
         {{"tensor:too_large",
           "tensor 'w' of shape 1099511627776 x 1099511627776 has more elements or data bytes than 64 bits can "
           "count"}}},
        {"bytes_overflow",  // 2**62 float32 elements: the count fits, the byte size does not
         gguf({}, {{"w", {1ull << 62}, 0, 0}}, std::string(32, '\0')),
         {{"tensor:too_large",
           "tensor 'w' of shape 4611686018427387904 has more elements or data bytes than 64 bits can count"}}},
        {"end_past_64_bits_is_exact",  // offset + size overflow 64 bits; the message's end is exact
         gguf({}, {{"w", {1ull << 61}, 0, ~0ull - 31}}, ""),
         {{"tensor:out_of_bounds",
           "tensor 'w' data ends at offset 27670116110564327456, past the end of the 64-byte file"}}},
        {"unknown_type_far_out",
         gguf({}, {{"w", {4}, 1000, 0}}, std::string(32, '\0')),
         {{"tensor:unknown_type", "tensor 'w' has type 1000, not a ggml type (ids below 64 are accepted)"}}},
        {"unknown_type_near_is_accepted", gguf({}, {{"w", {4}, 50, 0}}, std::string(32, '\0')), {}},
        {"overlap",
         gguf({}, {{"a", {16}, 0, 0}, {"b", {8}, 0, 32}, {"c", {8}, 0, 64}}, std::string(96, '\0')),
         {{"tensor:overlap", "tensor 'b' data [32, 64) overlaps tensor 'a' data [0, 64)"}}},
        {"touching_is_not_overlap",
         gguf({}, {{"b", {8}, 0, 32}, {"a", {8}, 0, 0}, {"z", {0}, 0, 32}}, std::string(64, '\0')),
         {}},
        {"same_range_twice",
         gguf({}, {{"a", {8}, 0, 0}, {"b", {8}, 0, 0}}, std::string(32, '\0')),
         {{"tensor:overlap", "tensor 'b' data [0, 32) overlaps tensor 'a' data [0, 32)"}}},
        {"template_too_large",
         gguf({{"tokenizer.chat_template.tool_use", 8, u64((1u << 20) + 1) + std::string((1u << 20) + 1, 'x')}}, {}),
         {{"metadata:template_too_large",
           "chat template 'tokenizer.chat_template.tool_use' is 1048577 bytes long; templates longer than 1048576 "
           "bytes are not kept"}}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Each case must give the same findings read whole and in 5-byte chunks.
        EXPECT_EQ(pairs(read(c.file)), c.findings);
        EXPECT_EQ(pairs(read(c.file, 5)), c.findings);
    }
}

TEST(GgufLayout, keeps_chat_templates_and_labels) {
    std::string long_name(300, 'n');
    // Only tokenizer.chat_template and tokenizer.chat_template.<name> are kept as templates.
    // "tokenizer.chat_templates" and the key with an empty name after the dot are not, so two
    // remain.
    std::string file = gguf({{"general.architecture", 8, str("llama")},
                             {"general.name", 8, str(long_name)},
                             {"tokenizer.chat_template", 8, str("{{ messages }}")},
                             {"tokenizer.chat_template.rag", 8, str("rag\0bytes"s)},
                             {"tokenizer.chat_templates", 8, str("not a template")},
                             {"tokenizer.chat_template.", 8, str("no name")}},
                            {{"w", {4}, 0, 0}}, std::string(16, '\0'));
    for (std::size_t chunk : {0, 1, 3}) {
        GgufLayout layout = read(file, chunk);
        EXPECT_TRUE(layout.findings.empty()) << summary(layout);
        ASSERT_EQ(layout.chat_templates.size(), 2u);
        EXPECT_EQ(layout.chat_templates[0].key, "tokenizer.chat_template");
        EXPECT_EQ(layout.chat_templates[0].value, "{{ messages }}");
        // The NUL inside the value survives, so template values are held as byte strings and not
        // as C strings.
        EXPECT_EQ(layout.chat_templates[1].value, "rag\0bytes"s);
        EXPECT_EQ(layout.architecture, "llama");
        // A 300-byte name is cut to its first 256 bytes.
        EXPECT_EQ(layout.name, long_name.substr(0, 256));
    }
    GgufOptions two;
    two.max_templates = 1;
    // With room for one template, the second one kept under default options is reported instead.
    auto layout = read(file, 0, two);
    EXPECT_EQ(pairs(layout),
              (std::vector<std::pair<std::string, std::string>>{
                  {"metadata:too_many_templates",
                   "chat template 'tokenizer.chat_template.rag' is not kept: at most 1 templates are"}}));
}

// Each rule lists its first findings in file order and counts the rest.
TEST(GgufLayout, listing_is_capped_per_rule) {
    std::vector<Tensor> tensors;
    // Six tensors share the name t, so five repeat it. Each sits at odd offset 8i + 1 and ends
    // past the 8-byte data section.
    for (int i = 0; i < 6; ++i) tensors.push_back({"t", {33}, 2, 8u * i + 1});  // duplicate, misaligned, bad shape
    GgufOptions options;
    options.max_listed_per_rule = 2;
    GgufLayout layout = read(gguf({}, tensors, std::string(8, '\0')), 0, options);
    std::vector<std::string> rules;
    for (const auto& f : layout.findings) rules.push_back(f.rule);
    // The last four findings are the "more ... not listed" lines, one per rule in the same order
    // as the listed findings.
    EXPECT_EQ(rules, (std::vector<std::string>{"tensor:duplicate_name", "tensor:duplicate_name", "tensor:misaligned",
                                               "tensor:bad_shape", "tensor:out_of_bounds", "tensor:misaligned",
                                               "tensor:bad_shape", "tensor:out_of_bounds", "tensor:duplicate_name",
                                               "tensor:misaligned", "tensor:bad_shape", "tensor:out_of_bounds"}));
    EXPECT_EQ(layout.findings.back().message, "4 more tensor:out_of_bounds findings are not listed");
    ASSERT_EQ(layout.omitted.size(), 4u);
    EXPECT_EQ(layout.omitted[0].rule, "tensor:duplicate_name");
    // Five duplicates with two listed leave three unlisted.
    EXPECT_EQ(layout.omitted[0].count, 3u);
}

// Past the tracking cap, a tensor that ends past the file whatever the rest of the table is
// still reported, and the limit is stated.
TEST(GgufLayout, past_the_tracking_cap) {
    GgufOptions options;
    options.max_tracked_tensors = 3;
    // Header 24 bytes plus five 33-byte entries gives 189, padded to 192. Adding the 64-byte data
    // section gives a 256-byte file. c ends at 192 + 4096 + 32 = 4320.
    std::string file =
        gguf({}, {{"a", {8}, 0, 0}, {"b", {8}, 0, 0}, {"a", {8}, 0, 32}, {"c", {8}, 0, 4096}, {"a", {8}, 0, 0}},
             std::string(64, '\0'));
    auto findings = pairs(read(file, 0, options));
    // The fifth tensor, a second repeat of 'a', lies past the cap, so 'a' is named as a duplicate
    // only once.
    EXPECT_EQ(findings,
              (std::vector<std::pair<std::string, std::string>>{
                  {"tensor:duplicate_name", "tensor name 'a' occurs more than once"},
                  {"tensor:out_of_bounds", "tensor 'c' data ends at offset 4320, past the end of the 256-byte file"},
                  {"tensor:overlap", "tensor 'b' data [0, 32) overlaps tensor 'a' data [0, 32)"},
                  {"tensor:checks_limited",
                   "the file declares 5 tensors; past the first 3, names are not checked for duplicates nor data for "
                   "overlaps, and bounds only against the smallest possible table"}}));
}

// The names of tensors reported once the table is read come from a bounded pool.
TEST(GgufLayout, names_past_the_pool_show_their_index) {
    GgufOptions options;
    options.max_name_pool_bytes = 3;
    // "ab" fits in the 3-byte pool but "cd" does not, so the second tensor is named by its index.
    // Its data ends at 96 + 64 + 32 = 192 in a 128-byte file.
    auto findings = pairs(read(gguf({}, {{"ab", {8}, 0, 0}, {"cd", {8}, 0, 64}}, std::string(32, '\0')), 0, options));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].second, "tensor '#1' data ends at offset 192, past the end of the 128-byte file");
}

TEST(GgufLayout, stops_at_the_end_of_the_table) {
    // The data section is filled with 0x7f bytes.
    std::string file = gguf({}, {{"w", {4}, 0, 0}}, std::string(1000, '\x7f'));
    GgufReader reader(file.size());
    EXPECT_EQ(reader.feed(std::string_view(file).substr(0, 10)), 10u);
    // Only the 47 bytes up to the end of the table are taken, not the data section.
    EXPECT_EQ(reader.feed(std::string_view(file).substr(10)), 47u);  // the table ends at byte 57
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(reader.feed("more"), 0u);
    // data_start is 64, not 57, because of the 32-byte alignment padding.
    GgufLayout layout = reader.finish();
    EXPECT_EQ(layout.data_start, 64u);
    EXPECT_TRUE(layout.findings.empty());
}

// The bytes stop before the declared size: the item being read is reported, where it starts.
TEST(GgufLayout, stream_shorter_than_the_declared_size) {
    // The header is 24 bytes and the name's 8-byte length follows, so the name's text starts at
    // offset 32.
    std::string file = gguf({}, {{"weight", {4}, 0, 0}}, std::string(16, '\0'));
    GgufReader reader(file.size());
    reader.feed(std::string_view(file).substr(0, 34));  // inside the name, which starts at 32
    EXPECT_EQ(
        pairs(reader.finish()),
        (std::vector<std::pair<std::string, std::string>>{
            {"format:truncated", "GGUF structure truncated: name of tensor 0 at offset 32: the file ended early"}}));
    // The reader expects 100 bytes but is fed none, so the first item, the magic, is the one
    // reported.
    GgufReader empty(100);
    EXPECT_EQ(pairs(empty.finish()),
              (std::vector<std::pair<std::string, std::string>>{
                  {"format:truncated", "GGUF structure truncated: magic at offset 0: the file ended early"}}));
}
