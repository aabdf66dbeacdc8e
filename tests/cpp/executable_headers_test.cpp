/*
 * Tests the executable-header check on hand-built headers and on generated data, and, when they
 * are available, on real binaries. Builders write one well-formed ELF, PE, Mach-O or universal
 * header each, and `with` changes one field of a copy; `header_cases` pairs each buffer with the
 * kind and verdict the check must return. The same table drives the cut-every-byte test, and the
 * scanner is run over data with a known binary hidden in it and over data that must give no
 * verified hit.
 */
#include "formats/executable_headers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats/executable_scan.hpp"

using namespace std::string_literals;
using vesquor::ExecutableCheck;
using vesquor::ExecutableKind;
using vesquor::kExecutableWindowBytes;
using vesquor::verify_executable;

namespace {

using Bytes = std::string;

// Runs the check on the whole buffer, viewed as unsigned bytes without a copy.
ExecutableCheck check(const Bytes& bytes) {
    return verify_executable({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Writes the low `width` bytes of `value` at `at`, growing the buffer with zero bytes as needed,
// so fields can be written out of order or past the current end.
void put(Bytes& b, size_t at, uint64_t value, size_t width, bool big) {
    if (b.size() < at + width) b.resize(at + width, '\0');
    for (size_t i = 0; i < width; ++i) {
        // Little-endian puts byte i of the value at at+i; big-endian reverses that. Example: value
        // 0x8000, width 4, big gives 00 00 80 00.
        b[at + i] = static_cast<char>(value >> (8 * (big ? width - 1 - i : i)));
    }
}

// A complete header of each family, as a linker writes it; each case then changes one field.

Bytes elf64_x86_64() {
    // The literal is split so that "\x7f" is not read together with the "E" after it as one hex
    // escape; the `s` suffix keeps the embedded zero byte. Bytes 4 to 7 are class, data encoding,
    // identification version and OS ABI, as the cases that change them show, and 8 zero bytes
    // complete the 16-byte identification.
    Bytes b =
        "\x7f"
        "ELF\x02\x01\x01\x00"s +
        Bytes(8, '\0');
    put(b, 16, 3, 2, false);       // e_type: shared object
    put(b, 18, 62, 2, false);      // e_machine: x86-64
    put(b, 20, 1, 4, false);       // e_version
    put(b, 24, 0x1040, 8, false);  // e_entry
    put(b, 32, 64, 8, false);      // e_phoff
    put(b, 40, 0x3a00, 8, false);  // e_shoff
    put(b, 48, 0, 4, false);       // e_flags
    put(b, 52, 64, 2, false);      // e_ehsize
    put(b, 54, 56, 2, false);      // e_phentsize
    put(b, 56, 13, 2, false);      // e_phnum
    put(b, 58, 64, 2, false);      // e_shentsize
    put(b, 60, 30, 2, false);      // e_shnum
    put(b, 62, 29, 2, false);      // e_shstrndx
    // The 64-byte header is followed by 64 filler bytes, so the fixture is 128 bytes long and the
    // cut test stops before it reaches the filler.
    return b + Bytes(64, 'x');
}

Bytes elf32_arm_big_endian_executable() {
    // The class byte 1 and encoding byte 2 make this a 32-bit big-endian header, so every field
    // below is written big-endian and with the 32-bit layout, ending at byte 52.
    Bytes b =
        "\x7f"
        "ELF\x01\x02\x01\x61"s +
        Bytes(8, '\0');  // OS ABI 97: ARM
    put(b, 16, 2, 2, true);
    put(b, 18, 40, 2, true);
    put(b, 20, 1, 4, true);
    put(b, 24, 0x8000, 4, true);
    put(b, 28, 52, 4, true);
    put(b, 32, 0x1000, 4, true);
    put(b, 40, 52, 2, true);
    put(b, 42, 32, 2, true);
    put(b, 44, 4, 2, true);
    put(b, 46, 40, 2, true);
    put(b, 48, 10, 2, true);
    put(b, 50, 9, 2, true);
    return b;
}

// Builds a DOS stub whose e_lfanew field at 0x3c points to the PE signature, then the file header
// and the optional header's magic. `lfanew` lets a case move the PE header away from 0x80.
Bytes pe(uint16_t machine, uint16_t magic, uint16_t optional_size, uint16_t characteristics, uint32_t lfanew = 0x80) {
    // 4 bytes plus 0x3c - 4 zero bytes put the buffer end exactly at the e_lfanew field.
    Bytes b = "MZ\x90\x00"s + Bytes(0x3c - 4, '\0');
    put(b, 0x3c, lfanew, 4, false);
    // Pads with zeros up to the PE header. With the default 0x80 the signature starts at 0x80 and
    // the machine field at 0x84.
    b.resize(lfanew, '\0');
    b += "PE\0\0"s;
    put(b, lfanew + 4, machine, 2, false);
    put(b, lfanew + 6, 5, 2, false);  // NumberOfSections
    put(b, lfanew + 20, optional_size, 2, false);
    put(b, lfanew + 22, characteristics, 2, false);
    put(b, lfanew + 24, magic, 2, false);
    // The optional header is sized as declared. Example: lfanew 0x80 and optional_size 240 give
    // 0x80 + 24 + 240 = 392 bytes.
    b.resize(lfanew + 24 + optional_size, '\0');
    return b;
}

// Builds a Mach-O header in either width and byte order, followed by one segment load command
// whose region fills `sizeofcmds`, so `ncmds` and the first command can be tested against it.
Bytes mach_o(bool wide, bool big, uint32_t cputype, uint32_t filetype) {
    Bytes b;
    put(b, 0, wide ? 0xfeedfacf : 0xfeedface, 4, big);
    put(b, 4, cputype, 4, big);
    put(b, 8, 0, 4, big);  // cpusubtype
    put(b, 12, filetype, 4, big);
    put(b, 16, 2, 4, big);     // ncmds
    put(b, 20, 0x98, 4, big);  // sizeofcmds
    put(b, 24, 0x85, 4, big);  // flags
    // The 64-bit header is 32 bytes and the 32-bit one 28, so the first load command starts at
    // either offset.
    size_t at = wide ? 32 : 28;
    put(b, at, wide ? 0x19 : 0x1, 4, big);  // LC_SEGMENT_64 / LC_SEGMENT
    put(b, at + 4, 0x48, 4, big);
    // The commands region is exactly 0x98 bytes after the header. For the 64-bit header this makes
    // 32 + 152 = 184 bytes.
    b.resize(at + 0x98, '\0');
    return b;
}

// One architecture entry of a universal binary's table.
struct Slice {
    uint32_t cputype, subtype;
    uint64_t offset, size;
    uint32_t align;
};

// Writes the always big-endian table header and its entries, 20 bytes each, or 32 in the wide form
// with 64-bit offset and size. Two narrow slices give 8 + 40 = 48 bytes, the length the cut case
// reports.
Bytes universal(const std::vector<Slice>& slices, bool wide = false) {
    Bytes b;
    put(b, 0, wide ? 0xcafebabf : 0xcafebabe, 4, true);
    put(b, 4, slices.size(), 4, true);
    size_t at = 8;
    for (const Slice& s : slices) {
        put(b, at, s.cputype, 4, true);
        put(b, at + 4, s.subtype, 4, true);
        if (wide) {
            put(b, at + 8, s.offset, 8, true);
            put(b, at + 16, s.size, 8, true);
            put(b, at + 24, s.align, 4, true);
            at += 32;
        } else {
            put(b, at + 8, s.offset, 4, true);
            put(b, at + 12, s.size, 4, true);
            put(b, at + 16, s.align, 4, true);
            at += 20;
        }
    }
    // 64 zero bytes follow the table, so a verified universal fixture has padding left over after
    // the last cut the cut test needs.
    return b + Bytes(64, '\0');
}

// Mach-O cputype values used by the Mach-O and universal cases.
constexpr uint32_t X86_64 = 0x01000007, ARM64 = 0x0100000c;

// Takes the buffer by value and returns the changed copy, so calls nest and a builder's result is
// never shared between cases. The default byte order is little-endian.
Bytes with(Bytes b, size_t at, uint64_t value, size_t width, bool big = false) {
    put(b, at, value, width, big);
    return b;
}

struct HeaderCase {
    const char* name;
    Bytes bytes;
    ExecutableKind kind;
    // A verified case must match this text exactly, while an unverified one only needs it
    // somewhere in the reason.
    const char* expected;  // the description when verified, else a piece of the reason
    bool verified;
};

// Built once on first use, because two tests walk the same table.
const std::vector<HeaderCase>& header_cases() {
    static const std::vector<HeaderCase> cases = {
        // ELF
        {"elf64_shared_object", elf64_x86_64(), ExecutableKind::elf, "ELF 64-bit LSB x86-64 shared object", true},
        {"elf32_msb_arm_executable", elf32_arm_big_endian_executable(), ExecutableKind::elf,
         "ELF 32-bit MSB ARM executable", true},
        {"elf_object_without_program_headers", with(with(with(elf64_x86_64(), 16, 1, 2), 32, 0, 8), 54, 0, 4),
         ExecutableKind::elf, "ELF 64-bit LSB x86-64 relocatable", true},
        {"elf_class_3", with(elf64_x86_64(), 4, 3, 1), ExecutableKind::elf, "class 3", false},
        {"elf_encoding_0", with(elf64_x86_64(), 5, 0, 1), ExecutableKind::elf, "data encoding 0", false},
        {"elf_ident_version_2", with(elf64_x86_64(), 6, 2, 1), ExecutableKind::elf, "identification version", false},
        {"elf_unknown_os_abi", with(elf64_x86_64(), 7, 200, 1), ExecutableKind::elf, "OS ABI 200", false},
        {"elf_padding_not_zero", with(elf64_x86_64(), 12, 1, 1), ExecutableKind::elf, "padding", false},
        {"elf_type_none", with(elf64_x86_64(), 16, 0, 2), ExecutableKind::elf, "e_type 0x0", false},
        {"elf_unknown_machine", with(elf64_x86_64(), 18, 0x1234, 2), ExecutableKind::elf, "e_machine 0x1234", false},
        {"elf_e_version_0", with(elf64_x86_64(), 20, 0, 4), ExecutableKind::elf, "e_version 0", false},
        {"elf_ehsize_of_32_bit", with(elf64_x86_64(), 52, 52, 2), ExecutableKind::elf, "e_ehsize 52", false},
        {"elf_phentsize_of_32_bit", with(elf64_x86_64(), 54, 32, 2), ExecutableKind::elf, "e_phentsize 32", false},
        {"elf_shentsize_wrong", with(elf64_x86_64(), 58, 40, 2), ExecutableKind::elf, "e_shentsize 40", false},
        {"elf_phoff_inside_header", with(elf64_x86_64(), 32, 8, 8), ExecutableKind::elf, "e_phoff 0x8", false},
        {"elf_phoff_past_a_tebibyte", with(elf64_x86_64(), 32, uint64_t{1} << 50, 8), ExecutableKind::elf, "e_phoff",
         false},
        {"elf_shstrndx_past_sections", with(elf64_x86_64(), 62, 30, 2), ExecutableKind::elf, "e_shstrndx 30", false},
        {"elf_no_tables", with(with(with(elf64_x86_64(), 56, 0, 2), 60, 0, 2), 40, 0, 8), ExecutableKind::elf,
         "neither", false},
        {"elf_half_header", elf64_x86_64().substr(0, 32), ExecutableKind::elf, "truncated (32 of 64", false},
        {"elf_magic_alone",
         "\x7f"
         "ELF"s,
         ExecutableKind::elf, "truncated (4 of 16", false},
        // PE
        {"pe32_plus_x86_64_executable", pe(0x8664, 0x20b, 240, 0x22), ExecutableKind::pe, "PE32+ x86-64 executable",
         true},
        {"pe32_i386_dll", pe(0x14c, 0x10b, 224, 0x2102), ExecutableKind::pe, "PE32 i386 DLL", true},
        {"pe32_plus_arm64", pe(0xaa64, 0x20b, 240, 0x22, 0xf8), ExecutableKind::pe, "PE32+ arm64 executable", true},
        {"pe_far_header_still_in_reach", pe(0x8664, 0x20b, 240, 0x22, 0xf00), ExecutableKind::pe,
         "PE32+ x86-64 executable", true},
        {"pe_lfanew_beyond_reach", pe(0x8664, 0x20b, 240, 0x22, 0x1000), ExecutableKind::pe, "beyond reach", false},
        {"pe_lfanew_huge", with(pe(0x8664, 0x20b, 240, 0x22), 0x3c, 0xfffffff0, 4), ExecutableKind::pe, "beyond reach",
         false},
        {"pe_no_signature", with(pe(0x8664, 0x20b, 240, 0x22), 0x81, 'X', 1), ExecutableKind::pe, "no PE signature",
         false},
        {"pe_unknown_machine", pe(0x1234, 0x20b, 240, 0x22), ExecutableKind::pe, "machine 0x1234", false},
        {"pe_rom_magic", pe(0x8664, 0x107, 240, 0x22), ExecutableKind::pe, "optional header magic 0x107", false},
        {"pe32_plus_optional_header_too_small", pe(0x8664, 0x20b, 96, 0x22), ExecutableKind::pe,
         "SizeOfOptionalHeader 96", false},
        {"pe_dos_header_truncated", "MZ\x90\x00"s + Bytes(20, '\0'), ExecutableKind::pe, "DOS header truncated", false},
        {"pe_header_cut_by_end_of_data", pe(0x8664, 0x20b, 240, 0x22).substr(0, 0x90), ExecutableKind::pe,
         "PE header truncated", false},
        // Mach-O, every byte order and width
        {"mach_o_64_le_arm64_dylib", mach_o(true, false, ARM64, 6), ExecutableKind::mach_o, "Mach-O 64-bit arm64 dylib",
         true},
        {"mach_o_64_le_x86_64_executable", mach_o(true, false, X86_64, 2), ExecutableKind::mach_o,
         "Mach-O 64-bit x86_64 executable", true},
        {"mach_o_32_le_i386_bundle", mach_o(false, false, 7, 8), ExecutableKind::mach_o, "Mach-O 32-bit i386 bundle",
         true},
        {"mach_o_32_be_ppc_executable", mach_o(false, true, 18, 2), ExecutableKind::mach_o,
         "Mach-O 32-bit ppc executable", true},
        {"mach_o_64_be_ppc64_object", mach_o(true, true, 0x01000012, 1), ExecutableKind::mach_o,
         "Mach-O 64-bit ppc64 object", true},
        {"mach_o_arm64e", with(mach_o(true, false, ARM64, 2), 8, 0x80000002, 4), ExecutableKind::mach_o,
         "Mach-O 64-bit arm64e executable", true},
        {"mach_o_unknown_cpu", mach_o(true, false, 0x01000099, 6), ExecutableKind::mach_o, "cputype 0x1000099", false},
        {"mach_o_32_bit_cpu_in_64_bit_header", mach_o(true, false, 7, 6), ExecutableKind::mach_o,
         "does not match the 64-bit header", false},
        {"mach_o_filetype_0", mach_o(true, false, ARM64, 0), ExecutableKind::mach_o, "filetype 0", false},
        {"mach_o_filetype_13", mach_o(true, false, ARM64, 13), ExecutableKind::mach_o, "filetype 13", false},
        {"mach_o_no_load_commands", with(mach_o(true, false, ARM64, 6), 16, 0, 4), ExecutableKind::mach_o, "ncmds 0",
         false},
        {"mach_o_commands_larger_than_their_size", with(mach_o(true, false, ARM64, 6), 16, 100, 4),
         ExecutableKind::mach_o, "ncmds 100", false},
        {"mach_o_first_command_zero", with(mach_o(true, false, ARM64, 6), 32, 0, 4), ExecutableKind::mach_o,
         "first load command 0x0", false},
        {"mach_o_first_command_too_large", with(mach_o(true, false, ARM64, 6), 36, 0x1000, 4), ExecutableKind::mach_o,
         "size 4096", false},
        {"mach_o_subtype_implausible", with(mach_o(true, false, ARM64, 6), 8, 0x123456, 4), ExecutableKind::mach_o,
         "cpusubtype", false},
        {"mach_o_header_cut", mach_o(true, false, ARM64, 6).substr(0, 30), ExecutableKind::mach_o,
         "truncated (30 of 40", false},
        // Universal binaries and Java class files
        {"universal_two_slices", universal({{X86_64, 3, 0x4000, 0x8000, 14}, {ARM64, 0, 0xc000, 0x9000, 14}}),
         ExecutableKind::universal, "Mach-O universal binary with 2 architectures (x86_64, arm64)", true},
        {"universal_64_bit_table", universal({{ARM64, 2, 0x4000, 0x100, 14}}, true), ExecutableKind::universal,
         "Mach-O universal binary with 1 architecture (arm64e)", true},
        {"java_class_file", "\xca\xfe\xba\xbe\x00\x00\x00\x34\x00\x1d\x0a"s, ExecutableKind::universal,
         "Java class file (version 52.0), not a native executable", false},
        {"universal_no_slices", universal({}), ExecutableKind::universal, "nfat_arch 0", false},
        {"universal_unknown_cpu", universal({{0x77, 0, 0x4000, 0x100, 14}}), ExecutableKind::universal,
         "unknown cputype", false},
        {"universal_slice_inside_table", universal({{ARM64, 0, 0x10, 0x100, 0}}), ExecutableKind::universal,
         "implausible offset", false},
        {"universal_slice_misaligned", universal({{ARM64, 0, 0x4010, 0x100, 14}}), ExecutableKind::universal,
         "implausible offset", false},
        {"universal_slices_overlap", universal({{X86_64, 3, 0x4000, 0x8000, 14}, {ARM64, 0, 0x8000, 0x100, 14}}),
         ExecutableKind::universal, "overlap", false},
        {"universal_table_cut",
         universal({{X86_64, 3, 0x4000, 0x8000, 14}, {ARM64, 0, 0xc000, 0x9000, 14}}).substr(0, 20),
         ExecutableKind::universal, "truncated (20 of 48", false},
        // Scripts
        {"sh", "#!/bin/sh\necho hi\n", ExecutableKind::script, "shell script (#!/bin/sh)", true},
        {"env_python_with_space", "#! /usr/bin/env python3\n", ExecutableKind::script,
         "Python script (#! /usr/bin/env python3)", true},
        {"env_split_option", "#!/usr/bin/env -S LANG=C perl -w\n", ExecutableKind::script,
         "Perl script (#!/usr/bin/env -S LANG=C perl -w)", true},
        {"versioned_python", "#!/usr/local/bin/python3.11 -u\r\nimport os\n", ExecutableKind::script,
         "Python script (#!/usr/local/bin/python3.11 -u)", true},
        {"line_ends_with_data", "#!/bin/bash", ExecutableKind::script, "shell script (#!/bin/bash)", true},
        {"relative_interpreter", "#!python\n", ExecutableKind::script, "not an absolute path", false},
        {"unknown_interpreter", "#!/opt/tool/frobnicate\n", ExecutableKind::script, "'frobnicate'", false},
        {"env_without_program", "#!/usr/bin/env -S\n", ExecutableKind::script, "without a program", false},
        {"unprintable_line", "#!/bin/sh\x01\n", ExecutableKind::script, "unprintable", false},
        {"odd_byte_in_path", "#!/bin/s$h\n", ExecutableKind::script, "path holds the byte 0x24", false},
        {"line_too_long", "#!/bin/sh " + Bytes(300, 'a') + "\n", ExecutableKind::script, "within 256 bytes", false},
        {"markdown_heading", "#!important\n", ExecutableKind::script, "not an absolute path", false},
        // No magic at all
        {"no_magic", "hello world", ExecutableKind::none, "no executable magic", false},
        {"empty", "", ExecutableKind::none, "no executable magic", false},
    };
    return cases;
}

// Each case must give its kind and verdict. A verified case has an exact description and no
// reason, an unverified one a matching reason and no description.
TEST(ExecutableHeaders, CraftedHeaders) {
    std::set<std::string> names;
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.name);
        // Case names label SCOPED_TRACE output, so a repeated name would make failures ambiguous.
        EXPECT_TRUE(names.insert(c.name).second) << "duplicate case name";
        ExecutableCheck result = check(c.bytes);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.verified, c.verified) << result.reason;
        if (c.verified) {
            EXPECT_EQ(result.description, c.expected);
            EXPECT_EQ(result.reason, "");
        } else {
            EXPECT_NE(result.reason.find(c.expected), std::string::npos) << result.reason;
            EXPECT_EQ(result.description, "");
        }
    }
}

// A header cut anywhere by the end of the data fails as truncated, never with another reason
// read from beyond the cut (the window is an exact-size buffer, so the sanitizer build catches a
// read past it).
TEST(ExecutableHeaders, EveryCutOfAVerifiedHeaderIsTruncated) {
    // Only verified binary fixtures are cut. Script cases are left out, since a shebang line may
    // end with the data, as "line_ends_with_data" shows.
    for (const HeaderCase& c : header_cases()) {
        if (!c.verified || c.kind == ExecutableKind::script) continue;
        SCOPED_TRACE(c.name);
        for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
            // Copies the first `cut` bytes into a buffer of exactly that size, starting from the
            // empty buffer at cut 0.
            std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            ExecutableCheck result = verify_executable(exact);
            // The first prefix that verifies ends the loop, because every longer prefix only adds
            // filler. Example: elf64_x86_64 is expected to verify at 64 of its 128 bytes.
            if (result.verified) break;  // the rest of the fixture is padding
            // Before the magic is complete, the check finds no magic at all rather than a
            // truncated header, so both texts count as a short read.
            bool short_reason =
                result.reason.find("truncated") != std::string::npos || result.reason == "no executable magic";
            EXPECT_TRUE(short_reason) << cut << ": " << result.reason;
        }
    }
}

// Data of each kind that a model holds, generated: uniform bytes, int8 weights of a narrow
// spread (the Mach-O magic FE ED FA CE reads as -2, -19, -6, -50 there) and float32 weights.
Bytes generated(const std::string& kind, size_t size, uint32_t seed) {
    // Seeded generators make every run produce the same bytes.
    std::mt19937_64 random(seed);
    Bytes data(size, '\0');
    if (kind == "random") {
        // Fills whole 8-byte words only. When size is not a multiple of 8, the last size % 8 bytes
        // stay zero, and the float branch does the same with 4-byte words.
        for (size_t i = 0; i + 8 <= size; i += 8) {
            uint64_t word = random();
            std::memcpy(&data[i], &word, 8);
        }
    } else if (kind == "int8") {
        std::normal_distribution<float> weight(0.0f, 24.0f);
        for (char& c : data)
            c = static_cast<char>(static_cast<int8_t>(std::clamp(std::lround(weight(random)), -128L, 127L)));
    } else {
        std::normal_distribution<float> weight(0.0f, 0.5f);
        for (size_t i = 0; i + 4 <= size; i += 4) {
            float value = weight(random);
            std::memcpy(&data[i], &value, 4);
        }
    }
    return data;
}

// Returns an empty string when the file cannot be opened, so callers cannot tell a missing file
// from an empty one. The default limit keeps the whole file.
Bytes read_file(const std::string& path, size_t limit = size_t(-1)) {
    std::ifstream in(path, std::ios::binary);
    Bytes data;
    if (!in) return data;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return data.substr(0, limit);
}

// The system's own binaries, present on every Debian machine.
TEST(ExecutableHeaders, SystemBinaries) {
    const struct {
        const char* path;
        const char* expected;
    } files[] = {
        {"/bin/ls", "ELF 64-bit LSB "},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", "ELF 64-bit LSB x86-64 shared object"},
    };
    // GTEST_SKIP returns from the test, so a missing first file also skips the check of the
    // second.
    for (auto [path, expected] : files) {
        // Only the first window's worth of bytes is read, the amount the check is run on.
        Bytes data = read_file(path, kExecutableWindowBytes);
        if (data.empty()) {
            GTEST_SKIP() << path << " is not on this machine";
        }
        ExecutableCheck result = check(data);
        EXPECT_TRUE(result.verified) << path << ": " << result.reason;
        // `rfind(expected, 0) == 0` tests that the description starts with `expected`.
        EXPECT_EQ(result.description.rfind(expected, 0), 0u) << path << ": " << result.description;
        // Half the header, then the end of the data.
        EXPECT_FALSE(check(data.substr(0, 32)).verified);
    }
}

// Real binaries of other systems (Windows launchers, macOS wheels' libraries, universal
// binaries) are fetched by the Python tests into a cache, never kept here: they list them in a
// file named by VESQUOR_EXECUTABLE_SAMPLES, one "path<TAB>expected description prefix" a line,
// or "path<TAB>not: piece of the reason" for a file that must not verify (a Java class file).
TEST(ExecutableHeaders, SampleBinariesListed) {
    // The variable names the list file. Without it the test is skipped, not failed.
    const char* list = std::getenv("VESQUOR_EXECUTABLE_SAMPLES");
    if (list == nullptr) {
        GTEST_SKIP() << "VESQUOR_EXECUTABLE_SAMPLES is not set";
    }
    std::istringstream lines(read_file(list));
    std::string line;
    size_t checked = 0;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        // Blank lines and lines without a tab are ignored rather than failing the test.
        if (line.empty() || tab == std::string::npos) continue;
        std::string path = line.substr(0, tab), expected = line.substr(tab + 1);
        Bytes data = read_file(path);
        // A listed file that is missing or empty fails the test, unlike the system binaries, which
        // are skipped.
        ASSERT_FALSE(data.empty()) << path;
        ExecutableCheck result = check(data.substr(0, kExecutableWindowBytes));
        // A "not: " prefix marks a file that must fail, and the 5 characters of that prefix are
        // dropped to leave the reason piece.
        if (expected.rfind("not: ", 0) == 0) {
            EXPECT_FALSE(result.verified) << path << ": " << result.description;
            EXPECT_NE(result.reason.find(expected.substr(5)), std::string::npos) << path << ": " << result.reason;
        } else {
            EXPECT_TRUE(result.verified) << path << ": " << result.reason;
            EXPECT_EQ(result.description.rfind(expected, 0), 0u) << path << ": " << result.description;
        }
        std::printf("%s: %s%s\n", path.c_str(), result.description.c_str(), result.reason.c_str());
        // The same file hidden in random data, at an odd offset, is found there with the same verdict.
        Bytes noise = generated("random", 10007, static_cast<uint32_t>(checked));
        Bytes hidden = noise + data + noise;
        bool found = false;
        for (const vesquor::ExecutableCandidate& candidate : vesquor::scan_executables(hidden)) {
            // Only the candidate at the hidden file's start is compared. Candidates found in the
            // noise or inside the file are ignored.
            if (candidate.offset == noise.size()) {
                found = true;
                EXPECT_EQ(candidate.check.description, result.description) << path;
                EXPECT_EQ(candidate.check.reason, result.reason) << path;
            }
        }
        EXPECT_TRUE(found) << path;
        ++checked;
    }
    // Fails when no line of the list had a tab, so an empty or malformed list does not pass
    // unnoticed.
    EXPECT_GT(checked, 0u) << "the list names no file";
}

// Chance bytes find candidates but never verify.
TEST(ExecutableHeaders, GeneratedWeightsNeverVerify) {
    for (const char* kind : {"random", "int8", "float32"}) {
        SCOPED_TRACE(kind);
        // Each kind is 8 MiB (8 << 20 bytes), all from seed 5.
        Bytes data = generated(kind, size_t{8} << 20, 5);
        size_t verified = 0;
        std::vector<vesquor::ExecutableCandidate> candidates = vesquor::scan_executables(data);
        // Adds each bool verdict as 0 or 1 to count the candidates that verified.
        for (const auto& candidate : candidates) verified += candidate.check.verified;
        EXPECT_EQ(verified, 0u);
        // Candidates are required only for uniform random bytes. The int8 and float32 data may
        // yield none, and the test asserts only that none verify.
        if (std::string(kind) == "random") {
            EXPECT_GT(candidates.size(), 0u);  // "MZ" and "#!" come by chance
        }
    }
}

}  // namespace
