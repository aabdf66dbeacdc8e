// Whether bytes that start with an executable's magic number really begin an executable or a
// script, judged by the structure that follows the magic.
//
// Four-byte magics turn up by chance in tensor data: `FE ED FA CE` read as int8 is -2, -19, -6,
// -50, near the centre of a weight distribution, and the float32 -0.3652251 is `CA FE BA BE`. A
// real header is far more than its magic: an ELF header names its class, byte order, version,
// ABI, type and machine and has seven zero bytes of padding; a Mach-O header names a known CPU, a
// file type in a short range and load commands whose sizes agree; a PE file points from its DOS
// header to "PE\0\0" followed by a known machine and an optional-header magic; a script line
// names a known interpreter by an absolute path and ends within a line's length. Chance bytes
// pass all of that about as often as they would spell a string of eight or more given bytes:
// never in practice (bench/bench_positioned_scan.cpp counts 359,331 candidates in 4 GiB each of
// random bytes, int8 and float32 weights, and none verifies).
//
// The caller finds candidates (positioned_scan.hpp finds them with their offsets) and hands over
// a window that starts at the candidate's first byte and holds the `kExecutableWindowBytes`
// bytes from there, or every byte to the end of the data when fewer remain. A window shorter than
// the header it needs is therefore a header cut off by the end of the data: it fails, with
// "truncated" in the reason.
//
// Example: "\x7f" "ELF" 02 01 01 00 then eight zero bytes, e_type 3, e_machine 0x3e ... at offset
// 0 of /bin/ls verifies as "ELF 64-bit LSB x86-64 shared object"; the same first 32 bytes followed
// by the end of the data fail as "ELF header truncated (32 of 64 bytes)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/pattern_matching.hpp"

namespace vesquor {

// How far past a candidate the check reads, at most. A PE file's DOS header points to its PE
// header with a 32-bit `e_lfanew`; real ones put it within the first few hundred bytes (0x80 to
// 0x200 from the common linkers, 0x40 at the least, about 0xF8 for the launchers that ship in
// Python packages), so 4 KiB reaches every one seen while staying one page to copy. The other
// headers need at most a universal binary's table of `kMaxFatArchitectures` (8 + 16 * 32 bytes)
// or a script's first line of `kShebangLineBytes`.
inline constexpr size_t kExecutableWindowBytes = 4096;

// A script's first line, "#!" included, must end (newline or end of data) within this many bytes:
// Linux reads 256 bytes of it (older kernels 128), so a longer line never runs as a script.
inline constexpr size_t kShebangLineBytes = 256;

// A universal binary holds one slice per architecture: real ones have two to five (ppc, i386,
// x86_64, arm64, arm64e). The limit stays below 45, the smallest count a Java class file would
// give: it shares the magic `CA FE BA BE` and has its version (minor, then major >= 45) where
// the count is, so a class file never reads as a universal binary.
inline constexpr uint32_t kMaxFatArchitectures = 16;

// The family a candidate's magic belongs to; `none` for a window that opens with no known magic.
enum class ExecutableKind : uint8_t { none, elf, pe, mach_o, universal, script };

// The outcome of the check. `kind` is the family the magic names (also when the check fails);
// `description` says what a verified candidate is ("ELF 64-bit LSB x86-64 executable", "PE32+
// x86-64 DLL", "Mach-O 64-bit arm64 dylib", "Mach-O universal binary with 2 architectures
// (x86_64, arm64)", "shell script (#!/bin/sh)"); `reason` says why an unverified one is not
// ("ELF e_machine 0x1234 is not a known machine", "no executable magic").
struct ExecutableCheck {
    bool verified = false;
    ExecutableKind kind = ExecutableKind::none;
    std::string description;
    std::string reason;
};

// Checks the window (see above). Never fails otherwise: any bytes give a verdict.
//
// A Java class file (`CA FE BA BE`, then its minor and major version) is bytecode for a virtual
// machine, not a native executable that a loader would run from inside a model file; it fails
// the universal-binary check with the reason "Java class file (version 52.0), not a native
// executable", so a report lists it among unverified signatures and names what it is.
ExecutableCheck verify_executable(std::span<const uint8_t> window);

// The family's name in reports: "none", "elf", "pe", "mach_o", "universal", "script".
const char* executable_kind_name(ExecutableKind kind);

// The candidate catalogue: every magic that opens an executable or a script, in the byte order
// each is really written (Mach-O by both, since arm64 and x86-64 Macs write it little-endian),
// one row per magic. Its labels are `executable:<family>_<detail>`; weights are 1 and mean nothing
// (a candidate counts only once verified). A new list on every call.
std::vector<Pattern> executable_candidate_patterns();

}  // namespace vesquor
