/*
 * Judges whether the bytes at an executable magic begin a plausible executable or script, and
 * names what they are. verify_executable picks a checker by the window's first bytes; each checker
 * reads fixed header fields with read_u16, read_u32 and read_u64, only after checking that the
 * window holds them, and returns at the first implausible field with a reason, or with a
 * description once every field has passed. Codes are named through small Named tables, and a code
 * missing from its table rejects the candidate. executable_candidate_patterns gives the magic
 * literals to search for, one row per magic that verify_executable dispatches on.
 */
#include "formats/executable_headers.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace vesquor {

namespace {

// Header tables and universal slices may lie anywhere in a file of up to this size (1 TiB): an
// offset past it is a chance value, not a table.
constexpr uint64_t kMaxFileExtent = uint64_t{1} << 40;

using Window = std::span<const uint8_t>;

// Reads of fixed-width integers; every caller has checked that the bytes are in the window.
uint16_t read_u16(Window w, size_t at, bool big) {
    // The int promotion of w[at] << 8 is cast back to 16 bits. Bytes 0x12 0x34 give 0x1234 when
    // big is set and 0x3412 when it is not.
    return big ? static_cast<uint16_t>(w[at] << 8 | w[at + 1]) : static_cast<uint16_t>(w[at + 1] << 8 | w[at]);
}
uint32_t read_u32(Window w, size_t at, bool big) {
    // Each byte is shifted to its place by the byte order: bytes 01 02 03 04 give 0x01020304
    // big-endian and 0x04030201 little-endian.
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= uint32_t{w[at + i]} << (big ? 8 * (3 - i) : 8 * i);
    }
    return value;
}
uint64_t read_u64(Window w, size_t at, bool big) {
    // In big-endian order the first four bytes are the high half, so the low half is read from at
    // + 4; in little-endian order the low half comes first.
    uint64_t low = read_u32(w, at + (big ? 4 : 0), big);
    uint64_t high = read_u32(w, at + (big ? 0 : 4), big);
    return high << 32 | low;
}

// "0x" and lowercase digits, written by hand: chance candidates ("MZ" comes about 16000 times per
// GiB of random bytes) are rejected with a number, and formatting it must cost little.
std::string hex(uint64_t value) {
    // 18 bytes hold the most a 64-bit value needs: 16 hex digits and "0x". Digits are written
    // backwards from the end.
    char text[18];
    char* end = text + sizeof text;
    char* at = end;
    // do-while, so that 0 still writes one digit and gives "0x0"; 255 gives "0xff".
    do {
        *--at = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    *--at = 'x';
    *--at = '0';
    return std::string(at, end);
}

// Aggregate order is verified flag, kind, description, reason: a verified check carries no reason
// and a rejected one no description.
ExecutableCheck verified(ExecutableKind kind, std::string description) {
    return ExecutableCheck{true, kind, std::move(description), {}};
}
ExecutableCheck rejected(ExecutableKind kind, std::string reason) {
    return ExecutableCheck{false, kind, {}, std::move(reason)};
}
// Gives reasons such as "ELF header truncated (40 of 64 bytes)".
ExecutableCheck truncated(ExecutableKind kind, const char* what, size_t have, size_t need) {
    return rejected(
        kind, std::string(what) + " truncated (" + std::to_string(have) + " of " + std::to_string(need) + " bytes)");
}

// One row of a code-to-name table.
template <class Key>
struct Named {
    Key key;
    const char* name;
};

template <class Key, size_t N>
const char* lookup(const std::array<Named<Key>, N>& table, Key key) {
    for (const Named<Key>& row : table) {
        if (row.key == key) {
            return row.name;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------------------------------------
// ELF

// The machines an ELF file is built for in practice, named as in reports.
constexpr std::array<Named<uint16_t>, 36> ELF_MACHINES{{
    {2, "SPARC"},           {3, "i386"},        {4, "m68k"},         {8, "MIPS"},
    {10, "MIPS RS3000 LE"}, {15, "PA-RISC"},    {18, "SPARC32PLUS"}, {20, "PowerPC"},
    {21, "PowerPC64"},      {22, "S/390"},      {40, "ARM"},         {42, "SuperH"},
    {43, "SPARC V9"},       {45, "ARC"},        {46, "H8/300"},      {50, "IA-64"},
    {62, "x86-64"},         {83, "AVR"},        {88, "M32R"},        {92, "OpenRISC"},
    {93, "ARC Compact"},    {94, "Xtensa"},     {105, "MSP430"},     {113, "Nios II"},
    {140, "TI C6000"},      {164, "Hexagon"},   {183, "AArch64"},    {189, "MicroBlaze"},
    {191, "TILE-Gx"},       {195, "ARCv2"},     {243, "RISC-V"},     {247, "BPF"},
    {252, "C-SKY"},         {258, "LoongArch"}, {0x9026, "Alpha"},   {0x9041, "M32R (old)"},
}};

// OS ABI bytes in use: System V, HP-UX, NetBSD, GNU/Linux, Solaris, AIX, IRIX, FreeBSD, Tru64,
// Modesto, OpenBSD, OpenVMS, NonStop, AROS, FenixOS, CloudABI, OpenVOS, ARM EABI, ARM,
// standalone.
constexpr std::array<uint8_t, 20> ELF_OS_ABIS{0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 64, 97, 255};

// Any other e_type is rejected.
constexpr std::array<Named<uint16_t>, 4> ELF_TYPES{{
    {1, "relocatable"},
    {2, "executable"},
    {3, "shared object"},
    {4, "core file"},
}};

// Checks run in the order the fields lie: the 16 identification bytes first, since their class and
// encoding fix the header size (52 or 64) and the byte order of every later field. Example: class
// 2, encoding 1 gives a 64-byte little-endian header, and no field past byte 16 is read until the
// window is known to hold 64 bytes.
ExecutableCheck check_elf(Window w) {
    constexpr auto kind = ExecutableKind::elf;
    if (w.size() < 16) {
        return truncated(kind, "ELF identification", w.size(), 16);
    }
    const uint8_t elf_class = w[4], encoding = w[5];
    if (elf_class != 1 && elf_class != 2) {
        return rejected(kind, "ELF class " + std::to_string(elf_class) + " is neither 32-bit nor 64-bit");
    }
    if (encoding != 1 && encoding != 2) {
        return rejected(kind, "ELF data encoding " + std::to_string(encoding) + " is neither LSB nor MSB");
    }
    if (w[6] != 1) {
        return rejected(kind, "ELF identification version " + std::to_string(w[6]) + " is not 1");
    }
    if (std::find(ELF_OS_ABIS.begin(), ELF_OS_ABIS.end(), w[7]) == ELF_OS_ABIS.end()) {
        return rejected(kind, "ELF OS ABI " + std::to_string(w[7]) + " is not a known ABI");
    }
    // The ABI version is 0 for nearly every ABI; a few count up from there.
    if (w[8] > 15) {
        return rejected(kind, "ELF ABI version " + std::to_string(w[8]) + " is not plausible");
    }
    // Bytes 9 to 15 of the identification must all be zero; one stray byte rejects.
    if (std::any_of(w.begin() + 9, w.begin() + 16, [](uint8_t b) { return b != 0; })) {
        return rejected(kind, "ELF identification padding is not zero");
    }
    const bool wide = elf_class == 2, big = encoding == 2;
    const size_t header = wide ? 64 : 52;
    if (w.size() < header) {
        return truncated(kind, "ELF header", w.size(), header);
    }
    const uint16_t type = read_u16(w, 16, big), machine = read_u16(w, 18, big);
    const char* type_name = lookup(ELF_TYPES, type);
    if (type_name == nullptr) {
        return rejected(kind, "ELF e_type " + hex(type) + " is not a known type");
    }
    const char* machine_name = lookup(ELF_MACHINES, machine);
    if (machine_name == nullptr) {
        return rejected(kind, "ELF e_machine " + hex(machine) + " is not a known machine");
    }
    if (uint32_t version = read_u32(w, 20, big); version != 1) {
        return rejected(kind, "ELF e_version " + std::to_string(version) + " is not 1");
    }
    // The offsets sit at different places and widths per class: 64-bit at 32 and 40 as 8 bytes,
    // 32-bit at 28 and 32 as 4 bytes.
    const uint64_t phoff = wide ? read_u64(w, 32, big) : read_u32(w, 28, big);
    const uint64_t shoff = wide ? read_u64(w, 40, big) : read_u32(w, 32, big);
    // The six 16-bit fields from e_ehsize on end at fields + 12, which is exactly the header size
    // (64 or 52), so all lie in the checked window.
    const size_t fields = wide ? 52 : 40;  // e_ehsize and the table sizes that follow it
    const uint16_t ehsize = read_u16(w, fields, big), phentsize = read_u16(w, fields + 2, big);
    const uint16_t phnum = read_u16(w, fields + 4, big), shentsize = read_u16(w, fields + 6, big);
    const uint16_t shnum = read_u16(w, fields + 8, big), shstrndx = read_u16(w, fields + 10, big);
    const uint16_t ph_entry = wide ? 56 : 32, sh_entry = wide ? 64 : 40;
    // The header must declare its own class's size, e.g. 64 for a 64-bit file.
    if (ehsize != header) {
        return rejected(kind, "ELF e_ehsize " + std::to_string(ehsize) + " does not match the class");
    }
    // A table's entry size may be 0 when it has no entries (objects often leave it so).
    if (phentsize != ph_entry && !(phnum == 0 && phentsize == 0)) {
        return rejected(kind, "ELF e_phentsize " + std::to_string(phentsize) + " does not match the class");
    }
    if (shentsize != sh_entry && !(shnum == 0 && shentsize == 0)) {
        return rejected(kind, "ELF e_shentsize " + std::to_string(shentsize) + " does not match the class");
    }
    // Something must describe the file's contents; a section offset alone is accepted for the
    // large-count case below.
    if (phnum == 0 && shnum == 0 && shoff == 0) {
        return rejected(kind, "ELF has neither program headers nor sections");
    }
    // With program headers the offset must lie past the ELF header and within 1 TiB; without them
    // it must be 0. Example: phnum 0 with phoff 0x40 is rejected.
    if (phnum > 0 ? (phoff < header || phoff > kMaxFileExtent) : phoff != 0) {
        return rejected(kind,
                        "ELF e_phoff " + hex(phoff) + " does not fit " + std::to_string(phnum) + " program headers");
    }
    // With 0 sections and a section offset, the count is kept in section 0 (more than 65279).
    if (shoff != 0 && (shoff < header || shoff > kMaxFileExtent)) {
        return rejected(kind, "ELF e_shoff " + hex(shoff) + " is not a plausible offset");
    }
    if (shnum > 0 && shoff == 0) {
        return rejected(kind, "ELF has " + std::to_string(shnum) + " sections but no e_shoff");
    }
    // 0 (SHN_UNDEF): no section names; 0xffff (SHN_XINDEX): the index is kept in section 0.
    if (shnum > 0 && shstrndx != 0 && shstrndx != 0xffff && shstrndx >= shnum) {
        return rejected(kind, "ELF e_shstrndx " + std::to_string(shstrndx) + " is past the sections");
    }
    // For example "ELF 64-bit LSB x86-64 executable".
    return verified(kind, std::string("ELF ") + (wide ? "64" : "32") + "-bit " + (big ? "MSB " : "LSB ") +
                              machine_name + " " + type_name);
}

// ------------------------------------------------------------------------------------------
// PE

constexpr std::array<Named<uint16_t>, 27> PE_MACHINES{{
    {0x14c, "i386"},         {0x8664, "x86-64"},      {0xaa64, "arm64"},        {0xa641, "arm64ec"},
    {0xa64e, "arm64x"},      {0x1c0, "ARM"},          {0x1c2, "ARM Thumb"},     {0x1c4, "ARM Thumb-2"},
    {0x200, "IA-64"},        {0x5032, "RISC-V 32"},   {0x5064, "RISC-V 64"},    {0x5128, "RISC-V 128"},
    {0x6232, "LoongArch32"}, {0x6264, "LoongArch64"}, {0xebc, "EFI byte code"}, {0x162, "MIPS R3000"},
    {0x166, "MIPS R4000"},   {0x168, "MIPS R10000"},  {0x169, "MIPS WCE v2"},   {0x266, "MIPS16"},
    {0x366, "MIPS FPU"},     {0x1f0, "PowerPC"},      {0x1f1, "PowerPC FP"},    {0x1a2, "SH3"},
    {0x1a6, "SH4"},          {0x184, "Alpha"},        {0x284, "Alpha64"},
}};

constexpr size_t kDosHeaderBytes = 64;
constexpr size_t kPeSignatureAndCoff = 24;  // "PE\0\0" and the 20-byte file header
// An optional header holds its standard and Windows fields (96 bytes in PE32, 112 in PE32+) and
// normally 16 data directories of 8 bytes; more than a kilobyte is no linker's output.
constexpr uint16_t kMaxOptionalHeader = 1024;

// e_lfanew, read little-endian at 0x3c, locates the PE signature; the check needs through the
// optional header's 2-byte magic at lfanew + 24. Example: lfanew 0x80 needs 154 bytes.
ExecutableCheck check_pe(Window w) {
    constexpr auto kind = ExecutableKind::pe;
    if (w.size() < kDosHeaderBytes) {
        return truncated(kind, "DOS header", w.size(), kDosHeaderBytes);
    }
    const uint32_t lfanew = read_u32(w, 0x3c, false);
    // Computed in 64 bits, so an lfanew near 2^32 cannot wrap to a small need.
    const uint64_t need = uint64_t{lfanew} + kPeSignatureAndCoff + 2;
    // An offset that could never fit a window of kExecutableWindowBytes is rejected outright,
    // while one that fits that limit but not this shorter window reports truncation instead.
    if (need > kExecutableWindowBytes) {
        std::string reason = "DOS e_lfanew ";
        reason += hex(lfanew);
        reason += " is beyond reach";
        return rejected(kind, std::move(reason));
    }
    if (need > w.size()) {
        return truncated(kind, "PE header", w.size(), need);
    }
    if (w[lfanew] != 'P' || w[lfanew + 1] != 'E' || w[lfanew + 2] != 0 || w[lfanew + 3] != 0) {
        return rejected(kind, "no PE signature at e_lfanew " + hex(lfanew));
    }
    const uint16_t machine = read_u16(w, lfanew + 4, false);
    const char* machine_name = lookup(PE_MACHINES, machine);
    if (machine_name == nullptr) {
        return rejected(kind, "PE machine " + hex(machine) + " is not a known machine");
    }
    // The COFF header's fields relative to the signature: SizeOfOptionalHeader at +20,
    // Characteristics at +22, and the optional header's magic right after the 24 bytes, at +24.
    const uint16_t optional_size = read_u16(w, lfanew + 20, false);
    const uint16_t characteristics = read_u16(w, lfanew + 22, false);
    const uint16_t magic = read_u16(w, lfanew + 24, false);
    if (magic != 0x10b && magic != 0x20b) {
        return rejected(kind, "PE optional header magic " + hex(magic) + " is neither PE32 nor PE32+");
    }
    const bool plus = magic == 0x20b;
    const uint16_t least = plus ? 112 : 96;
    // The declared size must cover at least the standard and Windows fields of its format (96 or
    // 112) and stay within kMaxOptionalHeader.
    if (optional_size < least || optional_size > kMaxOptionalHeader) {
        return rejected(kind, "PE SizeOfOptionalHeader " + std::to_string(optional_size) + " is not plausible");
    }
    // Bit 0x2000 of the characteristics is what the description reports as a DLL.
    const bool dll = (characteristics & 0x2000) != 0;
    return verified(kind, std::string(plus ? "PE32+ " : "PE32 ") + machine_name + (dll ? " DLL" : " executable"));
}

// ------------------------------------------------------------------------------------------
// Mach-O and universal binaries

constexpr uint32_t kAbi64 = 0x01000000;     // CPU_ARCH_ABI64: a 64-bit CPU type
constexpr uint32_t kAbi64_32 = 0x02000000;  // a 64-bit CPU running 32-bit pointers (arm64_32)

// A cputype must equal one of these rows exactly, the kAbi64 and kAbi64_32 variants included.
constexpr std::array<Named<uint32_t>, 13> MACH_CPUS{{
    {7, "i386"},
    {7 | kAbi64, "x86_64"},
    {12, "arm"},
    {12 | kAbi64, "arm64"},
    {12 | kAbi64_32, "arm64_32"},
    {18, "ppc"},
    {18 | kAbi64, "ppc64"},
    {6, "m68k"},
    {10, "m98k"},
    {11, "hppa"},
    {13, "m88k"},
    {14, "sparc"},
    {15, "i860"},
}};

// Any filetype outside these twelve is rejected.
constexpr std::array<Named<uint32_t>, 12> MACH_FILE_TYPES{{
    {1, "object"},
    {2, "executable"},
    {3, "fixed VM library"},
    {4, "core"},
    {5, "preload"},
    {6, "dylib"},
    {7, "dynamic linker"},
    {8, "bundle"},
    {9, "dylib stub"},
    {10, "dSYM companion"},
    {11, "kext bundle"},
    {12, "fileset"},
}};

// Subtypes are small numbers; the top byte holds capability bits (LIB64, arm64e's pointer
// authentication version).
bool plausible_subtype(uint32_t subtype) { return (subtype & 0x00ffffff) < 64; }

// Callers have already found cputype in MACH_CPUS, so the lookup here always yields a name. arm64
// with subtype 2 (capability bits masked off) is reported as arm64e.
std::string cpu_name(uint32_t cputype, uint32_t subtype) {
    if (cputype == (12 | kAbi64) && (subtype & 0x00ffffff) == 2) {
        return "arm64e";
    }
    return lookup(MACH_CPUS, cputype);
}

// Load commands of real binaries add up to a few hundred kilobytes at most.
constexpr uint32_t kMaxLoadCommandBytes = 16u << 20;
constexpr uint32_t kLoadCommandRequiredByDyld = 0x80000000;
constexpr uint32_t kMaxLoadCommand = 0x100;  // today's commands go up to about 0x60

// The header is 28 bytes (32-bit) or 32 (64-bit); 8 more are required so that the first load
// command's cmd and cmdsize, which follow the header, can be read.
ExecutableCheck check_mach_o(Window w, bool wide, bool big) {
    constexpr auto kind = ExecutableKind::mach_o;
    const size_t header = wide ? 32 : 28;
    if (w.size() < header + 8) {
        return truncated(kind, "Mach-O header", w.size(), header + 8);
    }
    const uint32_t cputype = read_u32(w, 4, big), subtype = read_u32(w, 8, big);
    const uint32_t filetype = read_u32(w, 12, big), ncmds = read_u32(w, 16, big);
    const uint32_t sizeofcmds = read_u32(w, 20, big);
    if (lookup(MACH_CPUS, cputype) == nullptr) {
        return rejected(kind, "Mach-O cputype " + hex(cputype) + " is not a known CPU");
    }
    // The ABI64 bit of cputype must agree with the header's width: x86_64 (7 | kAbi64) in a 32-bit
    // header is rejected.
    if (((cputype & kAbi64) != 0) != wide) {
        return rejected(
            kind, "Mach-O cputype " + hex(cputype) + " does not match the " + (wide ? "64" : "32") + "-bit header");
    }
    if (!plausible_subtype(subtype)) {
        return rejected(kind, "Mach-O cpusubtype " + hex(subtype) + " is not plausible");
    }
    const char* type_name = lookup(MACH_FILE_TYPES, filetype);
    if (type_name == nullptr) {
        return rejected(kind, "Mach-O filetype " + std::to_string(filetype) + " is out of range");
    }
    // At least one command, commands totalling at most 16 MiB in whole 4-byte words, and at least
    // 8 bytes per command: ncmds 10 needs sizeofcmds of at least 80.
    if (ncmds == 0 || sizeofcmds > kMaxLoadCommandBytes || sizeofcmds % 4 != 0 || uint64_t{ncmds} * 8 > sizeofcmds) {
        return rejected(kind, "Mach-O ncmds " + std::to_string(ncmds) + " and sizeofcmds " +
                                  std::to_string(sizeofcmds) + " do not fit together");
    }
    // The required-by-dyld flag is cleared first, so a flagged command is judged by its base
    // number against kMaxLoadCommand.
    const uint32_t command = read_u32(w, header, big) & ~kLoadCommandRequiredByDyld;
    const uint32_t command_size = read_u32(w, header + 4, big);
    if (command == 0 || command > kMaxLoadCommand) {
        return rejected(kind, "Mach-O first load command " + hex(command) + " is not a known command");
    }
    // A command holds at least its own cmd and cmdsize (8 bytes), stays word-aligned and cannot be
    // larger than all commands together.
    if (command_size < 8 || command_size % 4 != 0 || command_size > sizeofcmds) {
        return rejected(kind, "Mach-O first load command size " + std::to_string(command_size) + " is not plausible");
    }
    return verified(
        kind, std::string("Mach-O ") + (wide ? "64" : "32") + "-bit " + cpu_name(cputype, subtype) + " " + type_name);
}

// A Java class file's version sits where a universal binary keeps its architecture count.
std::optional<std::string> java_class_version(uint32_t count) {
    const uint32_t minor = count >> 16, major = count & 0xffff;
    if (major >= 45 && major <= 100) {
        return std::to_string(major) + "." + std::to_string(minor);
    }
    return std::nullopt;
}

// The count and every table field are read big-endian. A count of 0 or above kMaxFatArchitectures
// is rejected before the table is touched, which also bounds the slices array below.
ExecutableCheck check_universal(Window w, bool wide) {
    constexpr auto kind = ExecutableKind::universal;
    if (w.size() < 8) {
        return truncated(kind, "universal header", w.size(), 8);
    }
    const uint32_t count = read_u32(w, 4, true);
    if (count == 0 || count > kMaxFatArchitectures) {
        // The Java reading is offered only for the 32-bit magic.
        if (std::optional<std::string> version = java_class_version(count); version && !wide) {
            return rejected(kind, "Java class file (version " + *version + "), not a native executable");
        }
        return rejected(kind, "universal nfat_arch " + std::to_string(count) + " is not plausible");
    }
    const size_t entry = wide ? 32 : 20;
    // Each entry is 20 bytes (32-bit) or 32 (64-bit): 2 architectures of the 32-bit form end at 8
    // + 40 = 48.
    const size_t table_end = 8 + count * entry;
    if (w.size() < table_end) {
        return truncated(kind, "universal architecture table", w.size(), table_end);
    }
    struct Slice {
        uint64_t offset, size;
    };
    // Filled only up to count, which the check above keeps within the array.
    std::array<Slice, kMaxFatArchitectures> slices{};
    std::string names;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 8 + i * entry;
        const uint32_t cputype = read_u32(w, at, true), subtype = read_u32(w, at + 4, true);
        const uint64_t offset = wide ? read_u64(w, at + 8, true) : read_u32(w, at + 8, true);
        const uint64_t size = wide ? read_u64(w, at + 16, true) : read_u32(w, at + 12, true);
        const uint32_t align = read_u32(w, at + (wide ? 24 : 16), true);
        const std::string slice = "universal architecture " + std::to_string(i) + " ";
        if (lookup(MACH_CPUS, cputype) == nullptr || !plausible_subtype(subtype)) {
            return rejected(kind, slice + "has an unknown cputype " + hex(cputype));
        }
        // Slices are page-aligned (2^12 or 2^14) by every tool; align is a power of two's exponent.
        if (align > 16 || offset < table_end || offset % (uint64_t{1} << align) != 0 || size < 28 ||
            offset > kMaxFileExtent || size > kMaxFileExtent) {
            return rejected(kind, slice + "has an implausible offset " + hex(offset) + ", size " + hex(size) +
                                      " or align " + std::to_string(align));
        }
        slices[i] = Slice{offset, size};
        names += (i == 0 ? "" : ", ") + cpu_name(cputype, subtype);
    }
    // Sorted by offset so that only neighbours need comparing; each offset and size is at most
    // 2^40, so their sum cannot overflow.
    std::sort(slices.begin(), slices.begin() + count, [](Slice a, Slice b) { return a.offset < b.offset; });
    for (uint32_t i = 1; i < count; ++i) {
        // A slice must end at or before the next begins: {0x1000, size 0x2000} and a slice at
        // 0x2800 overlap, since 0x3000 > 0x2800.
        if (slices[i - 1].offset + slices[i - 1].size > slices[i].offset) {
            return rejected(kind, "universal architectures overlap");
        }
    }
    return verified(kind, "Mach-O universal binary with " + std::to_string(count) +
                              (count == 1 ? " architecture (" : " architectures (") + names + ")");
}

// ------------------------------------------------------------------------------------------
// Scripts

// Interpreters a script line names, by the program's name with any version suffix removed
// ("python3.11" -> "python"), and how a report names the script.
constexpr std::array<Named<std::string_view>, 42> INTERPRETERS{{
    {"sh", "shell"},        {"bash", "shell"},
    {"dash", "shell"},      {"zsh", "shell"},
    {"ksh", "shell"},       {"mksh", "shell"},
    {"ash", "shell"},       {"csh", "shell"},
    {"tcsh", "shell"},      {"fish", "shell"},
    {"busybox", "shell"},   {"python", "Python"},
    {"pypy", "Python"},     {"perl", "Perl"},
    {"ruby", "Ruby"},       {"node", "Node.js"},
    {"nodejs", "Node.js"},  {"deno", "Deno"},
    {"bun", "Bun"},         {"php", "PHP"},
    {"lua", "Lua"},         {"luajit", "Lua"},
    {"tclsh", "Tcl"},       {"wish", "Tcl"},
    {"expect", "Expect"},   {"awk", "awk"},
    {"gawk", "awk"},        {"mawk", "awk"},
    {"nawk", "awk"},        {"sed", "sed"},
    {"make", "make"},       {"Rscript", "R"},
    {"julia", "Julia"},     {"osascript", "AppleScript"},
    {"pwsh", "PowerShell"}, {"swift", "Swift"},
    {"guile", "Guile"},     {"racket", "Racket"},
    {"sbcl", "Lisp"},       {"groovy", "Groovy"},
    {"scala", "Scala"},     {"runghc", "Haskell"},
}};

// The bytes accepted in an interpreter path; any other byte must be a space or tab ending the
// path.
bool path_char(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+';
}

const char* interpreter_family(std::string_view program) {
    // Trailing digits and dots are stripped: "python3.11" becomes "python" and "lua5.4" "lua"; a
    // name of digits only becomes empty and is found in no row.
    while (!program.empty() && ((program.back() >= '0' && program.back() <= '9') || program.back() == '.')) {
        program.remove_suffix(1);
    }
    return lookup(INTERPRETERS, program);
}

// Reads at most kShebangLineBytes. The cheap test for an absolute path runs before the line is
// scanned, so most chance "#!" pairs are rejected within a few bytes.
ExecutableCheck check_script(Window w) {
    constexpr auto kind = ExecutableKind::script;
    const size_t limit = std::min(w.size(), kShebangLineBytes);
    // The interpreter's path first: chance "#!" pairs fail here, before the line is read.
    size_t first = 2;
    while (first < limit && (w[first] == ' ' || w[first] == '\t')) {
        ++first;
    }
    if (first == limit || w[first] != '/') {
        return rejected(kind, "script interpreter is not an absolute path");
    }
    // The line: "#!" up to the newline (a carriage return before it is allowed), or the end of
    // the data when that comes first.
    size_t end = 2;
    while (end < limit && w[end] != '\n') {
        ++end;
    }
    // Without a newline in a full kShebangLineBytes the line is rejected; when the window itself
    // ends sooner, the line runs to the end of the data.
    if (end == limit && limit == kShebangLineBytes) {
        return rejected(kind, "script line does not end within " + std::to_string(kShebangLineBytes) + " bytes");
    }
    size_t line_end = end > 2 && w[end - 1] == '\r' ? end - 1 : end;
    // Between "#!" and the line's end only printable ASCII and tabs are allowed; the "#!" bytes
    // themselves are not rechecked.
    for (size_t i = 2; i < line_end; ++i) {
        if ((w[i] < 0x20 || w[i] > 0x7e) && w[i] != '\t') {
            return rejected(kind, "script line holds the unprintable byte " + hex(w[i]));
        }
    }
    const std::string_view line(reinterpret_cast<const char*>(w.data()), line_end);
    size_t at = line.find_first_not_of(" \t", 2);
    if (at == std::string_view::npos || line[at] != '/') {
        return rejected(kind, "script interpreter is not an absolute path");
    }
    size_t path_end = at;
    // Example: "#!/usr/bin/python3 -u" gives the path "/usr/bin/python3" and the program
    // "python3".
    while (path_end < line.size() && path_char(static_cast<uint8_t>(line[path_end]))) {
        ++path_end;
    }
    if (path_end < line.size() && line[path_end] != ' ' && line[path_end] != '\t') {
        return rejected(kind, "script interpreter path holds the byte " + hex(static_cast<uint8_t>(line[path_end])));
    }
    std::string_view path = line.substr(at, path_end - at);
    // The path starts with '/', so rfind never fails and the program is whatever follows the last
    // slash.
    std::string_view program = path.substr(path.rfind('/') + 1);
    if (program == "env") {
        // "/usr/bin/env [-S] [NAME=value ...] program ...": the program is the first word that is
        // neither an option nor an assignment.
        size_t word = path_end;
        // Example: "#!/usr/bin/env -S FOO=1 node --x" skips "-S" and "FOO=1" and takes "node". A
        // line with only options and assignments ends in rejection.
        while (true) {
            word = line.find_first_not_of(" \t", word);
            if (word == std::string_view::npos) {
                return rejected(kind, "script runs env without a program");
            }
            // find_first_of gives npos for the last word; min turns that into the line's end. The
            // token is never empty, since word starts on a non-blank.
            size_t word_end = std::min(line.find_first_of(" \t", word), line.size());
            std::string_view token = line.substr(word, word_end - word);
            if (token[0] != '-' && token.find('=') == std::string_view::npos) {
                program = token.substr(token.rfind('/') + 1);
                break;
            }
            word = word_end;
        }
    }
    const char* family = interpreter_family(program);
    if (family == nullptr) {
        return rejected(kind, "script interpreter '" + std::string(program) + "' is not a known program");
    }
    // The description quotes the whole line, e.g. "Python script (#!/usr/bin/python3 -u)".
    return verified(kind, std::string(family) + " script (" + std::string(line) + ")");
}

}  // namespace

// The two-byte magics are tested first, since they need only two bytes. The other magics are the
// first four bytes read big-endian, so each case value spells the candidate row's bytes in order,
// and the byte-swapped Mach-O values pick the little-endian checks: ce fa ed fe reads as
// 0xcefaedfe, a 32-bit little-endian Mach-O.
ExecutableCheck verify_executable(std::span<const uint8_t> window) {
    if (window.size() >= 2 && window[0] == '#' && window[1] == '!') {
        return check_script(window);
    }
    if (window.size() >= 2 && window[0] == 'M' && window[1] == 'Z') {
        return check_pe(window);
    }
    if (window.size() < 4) {
        return rejected(ExecutableKind::none, "no executable magic");
    }
    switch (read_u32(window, 0, true)) {
        case 0x7f454c46: return check_elf(window);
        case 0xfeedface: return check_mach_o(window, false, true);
        case 0xfeedfacf: return check_mach_o(window, true, true);
        case 0xcefaedfe: return check_mach_o(window, false, false);
        case 0xcffaedfe: return check_mach_o(window, true, false);
        case 0xcafebabe: return check_universal(window, false);
        case 0xcafebabf: return check_universal(window, true);
        default: return rejected(ExecutableKind::none, "no executable magic");
    }
}

const char* executable_kind_name(ExecutableKind kind) {
    switch (kind) {
        case ExecutableKind::none: return "none";
        case ExecutableKind::elf: return "elf";
        case ExecutableKind::pe: return "pe";
        case ExecutableKind::mach_o: return "mach_o";
        case ExecutableKind::universal: return "universal";
        case ExecutableKind::script: return "script";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "none";  // unreachable: every enumerator is listed
}

// Every row has weight 1, and each magic here has a branch in verify_executable. The "\x7f" and
// "ELF" pieces are separate literals because a hex escape would otherwise also consume the hex
// digit E; the s suffix makes each a std::string.
std::vector<Pattern> executable_candidate_patterns() {
    using namespace std::string_literals;
    return {
        {"\x7f"
         "ELF"s,
         "executable:elf", 1},
        {"MZ"s, "executable:pe", 1},
        {"\xfe\xed\xfa\xce"s, "executable:mach_o_32_big_endian", 1},
        {"\xfe\xed\xfa\xcf"s, "executable:mach_o_64_big_endian", 1},
        {"\xce\xfa\xed\xfe"s, "executable:mach_o_32_little_endian", 1},
        {"\xcf\xfa\xed\xfe"s, "executable:mach_o_64_little_endian", 1},
        {"\xca\xfe\xba\xbe"s, "executable:universal", 1},
        {"\xca\xfe\xba\xbf"s, "executable:universal_64", 1},
        {"#!"s, "executable:script", 1},
    };
}

}  // namespace vesquor
