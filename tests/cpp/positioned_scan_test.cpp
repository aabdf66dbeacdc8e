#include "engine/positioned_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "catalogues/malware_patterns.hpp"
#include "formats/executable_scan.hpp"

using namespace std::string_literals;
using vesquor::Pattern;
using vesquor::PositionedMatch;
using vesquor::PositionedScanner;
using vesquor::PositionedStream;

namespace {

std::vector<Pattern> rows_of(const std::vector<std::string>& patterns) {
    std::vector<Pattern> rows;
    for (size_t i = 0; i < patterns.size(); ++i) rows.push_back(Pattern{patterns[i], "row " + std::to_string(i), 1});
    return rows;
}

// Every occurrence of every row, the slow way, sorted by (offset, row).
std::vector<PositionedMatch> find_all(const std::vector<std::string>& patterns, const std::string& data) {
    std::vector<PositionedMatch> out;
    for (size_t at = 0; at < data.size(); ++at) {
        for (size_t row = 0; row < patterns.size(); ++row) {
            if (data.compare(at, patterns[row].size(), patterns[row]) == 0) {
                out.push_back(PositionedMatch{static_cast<uint32_t>(row), at});
            }
        }
    }
    return out;
}

void sort_matches(std::vector<PositionedMatch>& matches) {
    std::sort(matches.begin(), matches.end(), [](const PositionedMatch& a, const PositionedMatch& b) {
        return std::tie(a.offset, a.row) < std::tie(b.offset, b.row);
    });
}

// The stream's reports for `data` cut into the given chunk sizes (the last repeated to the end).
std::vector<PositionedMatch> streamed(const PositionedScanner& scanner, const std::string& data,
                                      const std::vector<size_t>& sizes) {
    PositionedStream stream(scanner);
    std::vector<PositionedMatch> out;
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        size_t size = std::max<size_t>(1, sizes[std::min(i, sizes.size() - 1)]);
        stream.feed(std::string_view(data).substr(at, size), out);
        at += size;
    }
    EXPECT_EQ(stream.offset(), data.size());
    stream.finish();
    return out;
}

struct PositionCase {
    const char* name;
    std::vector<std::string> rows;
    std::string data;
    std::vector<PositionedMatch> expected;  // (row, offset), sorted by offset then row
};

const PositionCase POSITION_CASES[] = {
    // name                       rows                   data            (row, offset)
    {"overlapping_self", {"aa"}, "aaaa", {{0, 0}, {0, 1}, {0, 2}}},
    {"nested_rows_both", {"abcd", "bc"}, "xabcdx", {{0, 1}, {1, 2}}},
    {"shared_end", {"abc", "bc", "c"}, "abc", {{0, 0}, {1, 1}, {2, 2}}},
    {"at_both_ends", {"ab"}, "abxab", {{0, 0}, {0, 3}}},
    {"nul_and_high_bytes", {"\0\xff"s, "\xff"s}, "\xff\0\xff"s, {{1, 0}, {0, 1}, {1, 2}}},
    {"longer_than_data", {"abcdef"}, "abc", {}},
    {"one_byte_rows", {"a", "b"}, "abba", {{0, 0}, {1, 1}, {1, 2}, {0, 3}}},
};

TEST(PositionedScan, EveryOccurrenceOnce) {
    for (const PositionCase& c : POSITION_CASES) {
        SCOPED_TRACE(c.name);
        auto built = PositionedScanner::build(rows_of(c.rows));
        ASSERT_TRUE(built.ok()) << built.error();
        std::vector<PositionedMatch> whole = built.value().scan_all(c.data);
        sort_matches(whole);
        EXPECT_EQ(whole, c.expected);
        for (size_t size = 1; size <= c.data.size(); ++size) {
            std::vector<PositionedMatch> chunked = streamed(built.value(), c.data, {size});
            sort_matches(chunked);
            EXPECT_EQ(chunked, c.expected) << "chunks of " << size;
        }
    }
}

TEST(PositionedScan, BuildErrors) {
    auto empty_row = PositionedScanner::build({Pattern{"", "empty:row", 1}});
    ASSERT_FALSE(empty_row.ok());
    EXPECT_EQ(empty_row.error(), "Failed to build pattern automaton: pattern 'empty:row' is empty");

    auto no_rows = PositionedScanner::build({});
    ASSERT_TRUE(no_rows.ok());
    EXPECT_TRUE(streamed(no_rows.value(), "anything", {3}).empty());
}

// Rows planted at random offsets in random data, found at their offsets however the data is cut:
// at 1 byte, at the longest row's length - 1, exactly, + 1, and at random sizes.
TEST(PositionedScan, PlantedRowsAgainstFindAll) {
    std::mt19937 random(3);
    const std::vector<std::string> patterns = {
        "\x7f"
        "ELF"s,
        "MZ",
        "\xcf\xfa\xed\xfe"s,
        "#!",
        "\0\0\0\0\0\0"s,
        "UPX!",
        "x",
        "\xca\xfe\xba\xbe"s,
        "\xfe\xba"s,  // the second overlaps the first
    };
    auto built = PositionedScanner::build(rows_of(patterns));
    ASSERT_TRUE(built.ok());
    const size_t longest = 6;
    for (int round = 0; round < 20; ++round) {
        std::string data(2000 + random() % 3000, '\0');
        for (char& c : data) c = static_cast<char>(random() % 7 == 0 ? 0 : random());
        for (int i = 0; i < 40; ++i) {
            const std::string& row = patterns[random() % patterns.size()];
            size_t at = random() % (data.size() - row.size());
            data.replace(at, row.size(), row);
        }
        std::vector<PositionedMatch> expected = find_all(patterns, data);
        std::vector<std::vector<size_t>> cuts = {{1}, {longest - 1}, {longest}, {longest + 1}, {data.size()}};
        std::vector<size_t> random_sizes;
        for (int i = 0; i < 200; ++i) random_sizes.push_back(1 + random() % 40);
        cuts.push_back(random_sizes);
        for (const auto& sizes : cuts) {
            std::vector<PositionedMatch> got = streamed(built.value(), data, sizes);
            sort_matches(got);
            ASSERT_EQ(got, expected) << "round " << round << ", first chunk " << sizes[0];
        }
        std::vector<PositionedMatch> whole = built.value().scan_all(data);
        sort_matches(whole);
        ASSERT_EQ(whole, expected);
    }
}

// The large chunks the scan cuts into pieces for Hyperscan (256 KiB), with the start filter on:
// a row on each side of a piece boundary and across it.
TEST(PositionedScan, LargeChunksAcrossPieces) {
    auto built = PositionedScanner::build(vesquor::all_malware_patterns());
    ASSERT_TRUE(built.ok());
    std::vector<std::string> patterns;
    for (const Pattern& row : built.value().rows()) patterns.push_back(row.pattern);
    std::mt19937 random(9);
    std::string data(size_t{3} << 20, '\0');
    for (char& c : data) c = static_cast<char>(random());
    // One row per piece boundary, starting on it, just before it, across it, or ending on it.
    for (size_t i = 0; i < 8; ++i) {
        const std::string& row = patterns[i % patterns.size()];
        const size_t shifts[] = {0, 1, row.size() - 1, row.size(), row.size() / 2, row.size() + 1, 2, 3};
        data.replace(((i + 1) << 18) - shifts[i], row.size(), row);
    }
    std::vector<PositionedMatch> expected = find_all(patterns, data);
    ASSERT_GE(expected.size(), 8u);
    for (size_t chunk : {size_t{1} << 20, size_t{3} << 20, size_t{65537}}) {
        std::vector<PositionedMatch> got = streamed(built.value(), data, {chunk});
        sort_matches(got);
        EXPECT_EQ(got, expected) << "chunks of " << chunk;
    }
}

// While the sink runs, the carried bytes are those before the chunk: an occurrence that began
// in an earlier chunk can be read back from them.
TEST(PositionedScan, CarriedBytesDuringSink) {
    auto built = PositionedScanner::build(rows_of({"evil"}));
    ASSERT_TRUE(built.ok());
    PositionedStream stream(built.value());
    std::vector<PositionedMatch> none;
    stream.feed("xxev", none);
    EXPECT_TRUE(none.empty());
    std::string seen;
    stream.feed("ilyy", [&](const PositionedMatch& match) {
        EXPECT_EQ(match.offset, 2u);
        seen = std::string(stream.carried().substr(stream.carried().size() - (stream.offset() - match.offset)));
    });
    EXPECT_EQ(seen, "ev");
    EXPECT_EQ(stream.carried(), "lyy");
}

// The executable scan: a real header anywhere in a stream is checked on its whole window,
// however the stream is cut, and chance candidates are listed unverified.
TEST(ExecutableScan, ChunkedEqualsWhole) {
    std::mt19937 random(17);
    std::string data(size_t{64} << 10, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::string script = "#!/bin/sh\nrm -rf /\n";
    std::string elf =
        "\x7f"
        "ELF\x02\x01\x01"s +
        std::string(9, '\0');
    elf += "\x02\x00\x3e\x00\x01\x00\x00\x00"s + std::string(8, '\0');  // executable, x86-64, version 1
    elf += "\x40"s + std::string(7, '\0') + std::string(8, '\0') + std::string(4, '\0');  // e_phoff, e_shoff, e_flags
    elf += "\x40\x00\x38\x00\x01\x00\x00\x00\x00\x00\x00\x00"s;  // ehsize, phentsize, phnum 1, no sections
    data.replace(100, script.size(), script);
    data.replace(30000, elf.size(), elf);
    data.replace(data.size() - 30, elf.size() - 40, elf.substr(0, elf.size() - 40));  // cut by the end

    std::vector<vesquor::ExecutableCandidate> whole = vesquor::scan_executables(data);
    std::vector<std::string> verified;
    for (const auto& c : whole) {
        if (c.check.verified) verified.push_back(std::to_string(c.offset) + " " + c.check.description);
    }
    EXPECT_EQ(verified,
              (std::vector<std::string>{"100 shell script (#!/bin/sh)", "30000 ELF 64-bit LSB x86-64 executable"}));
    auto cut = std::find_if(whole.begin(), whole.end(), [&](const auto& c) { return c.offset == data.size() - 30; });
    ASSERT_NE(cut, whole.end());
    EXPECT_NE(cut->check.reason.find("truncated"), std::string::npos);

    // The candidate rows alone, and followed by the malware catalogue's rows in one table.
    std::vector<Pattern> joint_rows = vesquor::executable_candidate_patterns();
    for (Pattern& row : vesquor::all_malware_patterns()) joint_rows.push_back(row);
    auto joint = PositionedScanner::build(joint_rows);
    ASSERT_TRUE(joint.ok());
    const PositionedScanner* tables[] = {&vesquor::executable_candidate_scanner(), &joint.value()};
    for (const PositionedScanner* table : tables) {
        std::vector<vesquor::ExecutableCandidate> expected = vesquor::scan_executables(data, *table);
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{4095}, size_t{4096}, size_t{10000}}) {
            vesquor::ExecutableScan scan(*table);
            std::vector<vesquor::ExecutableCandidate> got;
            for (size_t at = 0; at < data.size(); at += chunk) scan.feed(std::string_view(data).substr(at, chunk), got);
            scan.finish(got);
            ASSERT_EQ(got.size(), expected.size()) << "chunks of " << chunk;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].offset, expected[i].offset);
                EXPECT_EQ(got[i].row, expected[i].row);
                EXPECT_EQ(got[i].check.verified, expected[i].check.verified);
                EXPECT_EQ(got[i].check.description + got[i].check.reason,
                          expected[i].check.description + expected[i].check.reason);
            }
        }
    }
}

}  // namespace
