// The analyser reads a pickle as the C unpickler does: one opcode byte, then the opcode's fixed
// argument bytes, then (for strings, bytes and long integers) a counted payload, or (protocol 0)
// text up to a newline. Each of these may be cut by a chunk boundary, so the reader is a small
// state machine: `phase` says which of the four it is in, and the bytes read so far of a fixed
// argument wait in `head`. Payloads and lines are never held whole: only their first `keep` bytes
// are kept, enough for a module or attribute name; the rest is counted and dropped.
//
// Example, chunks "\x80\x04\x95\x10" + "\x00..." : PROTO 4 is read whole from the first chunk,
// FRAME's eight length bytes start in it (one byte in `head`) and end in the next.
//
// Each opcode then runs on an abstract machine: a stack and a memo of small values (None, bools,
// ints, floats, string prefixes, imports, tuples and dicts of a few items, objects made by a call
// with the call's arguments and BUILD state), and the C unpickler's marks with its fence (items
// below the innermost mark cannot be popped). An import is judged when it is made; a call is
// reported by what is called; anything called that is not an import is itself a finding.
#include "formats/pickle.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "formats/pickle_imports.hpp"

namespace vesquor {

const char* to_string(PickleSeverity severity) {
    switch (severity) {
        case PickleSeverity::low: return "low";
        case PickleSeverity::medium: return "medium";
        case PickleSeverity::high: return "high";
    }
    return "high";
}

const char* to_string(PickleVerdict verdict) {
    switch (verdict) {
        case PickleVerdict::allow: return "allow";
        case PickleVerdict::deny: return "deny";
        case PickleVerdict::unknown: return "unknown";
    }
    return "unknown";
}

const char* to_string(PickleAccess access) {
    switch (access) {
        case PickleAccess::global: return "global";
        case PickleAccess::reduce: return "reduce";
        case PickleAccess::build: return "build";
        case PickleAccess::obj: return "obj";
        case PickleAccess::inst: return "inst";
        case PickleAccess::newobj: return "newobj";
        case PickleAccess::ext: return "ext";
    }
    return "global";
}

namespace {

// ---------------------------------------------------------------------------------------------
// Opcodes

// What follows an opcode byte: nothing, a fixed little-endian integer (u1 .. u8, i4 signed), a
// big-endian double, one or two lines, or a length (of 1, 4 or 8 bytes) and that many bytes.
enum class Arg : uint8_t { invalid, none, u1, u2, i4, u4, u8, f8, line, two_lines, len_u1, len_i4, len_u4, len_u8 };

struct OpInfo {
    const char* name = nullptr;
    Arg arg = Arg::invalid;
};

constexpr size_t head_size(Arg arg) {
    switch (arg) {
        case Arg::u1:
        case Arg::len_u1: return 1;
        case Arg::u2: return 2;
        case Arg::i4:
        case Arg::u4:
        case Arg::len_i4:
        case Arg::len_u4: return 4;
        case Arg::u8:
        case Arg::f8:
        case Arg::len_u8: return 8;
        default: return 0;
    }
}

enum Op : uint8_t {
    MARK = '(',
    STOP = '.',
    POP = '0',
    POP_MARK = '1',
    DUP = '2',
    FLOAT = 'F',
    INT = 'I',
    BININT = 'J',
    BININT1 = 'K',
    LONG = 'L',
    BININT2 = 'M',
    NONE = 'N',
    PERSID = 'P',
    BINPERSID = 'Q',
    REDUCE = 'R',
    STRING = 'S',
    BINSTRING = 'T',
    SHORT_BINSTRING = 'U',
    UNICODE = 'V',
    BINUNICODE = 'X',
    APPEND = 'a',
    BUILD = 'b',
    GLOBAL = 'c',
    DICT = 'd',
    EMPTY_DICT = '}',
    APPENDS = 'e',
    GET = 'g',
    BINGET = 'h',
    INST = 'i',
    LONG_BINGET = 'j',
    LIST = 'l',
    EMPTY_LIST = ']',
    OBJ = 'o',
    PUT = 'p',
    BINPUT = 'q',
    LONG_BINPUT = 'r',
    SETITEM = 's',
    TUPLE = 't',
    EMPTY_TUPLE = ')',
    SETITEMS = 'u',
    BINFLOAT = 'G',
    PROTO = 0x80,
    NEWOBJ = 0x81,
    EXT1 = 0x82,
    EXT2 = 0x83,
    EXT4 = 0x84,
    TUPLE1 = 0x85,
    TUPLE2 = 0x86,
    TUPLE3 = 0x87,
    NEWTRUE = 0x88,
    NEWFALSE = 0x89,
    LONG1 = 0x8a,
    LONG4 = 0x8b,
    BINBYTES = 'B',
    SHORT_BINBYTES = 'C',
    SHORT_BINUNICODE = 0x8c,
    BINUNICODE8 = 0x8d,
    BINBYTES8 = 0x8e,
    EMPTY_SET = 0x8f,
    ADDITEMS = 0x90,
    FROZENSET = 0x91,
    NEWOBJ_EX = 0x92,
    STACK_GLOBAL = 0x93,
    MEMOIZE = 0x94,
    FRAME = 0x95,
    BYTEARRAY8 = 0x96,
    NEXT_BUFFER = 0x97,
    READONLY_BUFFER = 0x98,
};

struct OpTable {
    OpInfo ops[256];
    constexpr OpTable() : ops() {
        auto set = [&](uint8_t code, const char* name, Arg arg) { ops[code] = OpInfo{name, arg}; };
        set(MARK, "MARK", Arg::none);
        set(STOP, "STOP", Arg::none);
        set(POP, "POP", Arg::none);
        set(POP_MARK, "POP_MARK", Arg::none);
        set(DUP, "DUP", Arg::none);
        set(FLOAT, "FLOAT", Arg::line);
        set(INT, "INT", Arg::line);
        set(BININT, "BININT", Arg::i4);
        set(BININT1, "BININT1", Arg::u1);
        set(LONG, "LONG", Arg::line);
        set(BININT2, "BININT2", Arg::u2);
        set(NONE, "NONE", Arg::none);
        set(PERSID, "PERSID", Arg::line);
        set(BINPERSID, "BINPERSID", Arg::none);
        set(REDUCE, "REDUCE", Arg::none);
        set(STRING, "STRING", Arg::line);
        set(BINSTRING, "BINSTRING", Arg::len_i4);
        set(SHORT_BINSTRING, "SHORT_BINSTRING", Arg::len_u1);
        set(UNICODE, "UNICODE", Arg::line);
        set(BINUNICODE, "BINUNICODE", Arg::len_u4);
        set(APPEND, "APPEND", Arg::none);
        set(BUILD, "BUILD", Arg::none);
        set(GLOBAL, "GLOBAL", Arg::two_lines);
        set(DICT, "DICT", Arg::none);
        set(EMPTY_DICT, "EMPTY_DICT", Arg::none);
        set(APPENDS, "APPENDS", Arg::none);
        set(GET, "GET", Arg::line);
        set(BINGET, "BINGET", Arg::u1);
        set(INST, "INST", Arg::two_lines);
        set(LONG_BINGET, "LONG_BINGET", Arg::u4);
        set(LIST, "LIST", Arg::none);
        set(EMPTY_LIST, "EMPTY_LIST", Arg::none);
        set(OBJ, "OBJ", Arg::none);
        set(PUT, "PUT", Arg::line);
        set(BINPUT, "BINPUT", Arg::u1);
        set(LONG_BINPUT, "LONG_BINPUT", Arg::u4);
        set(SETITEM, "SETITEM", Arg::none);
        set(TUPLE, "TUPLE", Arg::none);
        set(EMPTY_TUPLE, "EMPTY_TUPLE", Arg::none);
        set(SETITEMS, "SETITEMS", Arg::none);
        set(BINFLOAT, "BINFLOAT", Arg::f8);
        set(PROTO, "PROTO", Arg::u1);
        set(NEWOBJ, "NEWOBJ", Arg::none);
        set(EXT1, "EXT1", Arg::u1);
        set(EXT2, "EXT2", Arg::u2);
        set(EXT4, "EXT4", Arg::i4);
        set(TUPLE1, "TUPLE1", Arg::none);
        set(TUPLE2, "TUPLE2", Arg::none);
        set(TUPLE3, "TUPLE3", Arg::none);
        set(NEWTRUE, "NEWTRUE", Arg::none);
        set(NEWFALSE, "NEWFALSE", Arg::none);
        set(LONG1, "LONG1", Arg::len_u1);
        set(LONG4, "LONG4", Arg::len_i4);
        set(BINBYTES, "BINBYTES", Arg::len_u4);
        set(SHORT_BINBYTES, "SHORT_BINBYTES", Arg::len_u1);
        set(SHORT_BINUNICODE, "SHORT_BINUNICODE", Arg::len_u1);
        set(BINUNICODE8, "BINUNICODE8", Arg::len_u8);
        set(BINBYTES8, "BINBYTES8", Arg::len_u8);
        set(EMPTY_SET, "EMPTY_SET", Arg::none);
        set(ADDITEMS, "ADDITEMS", Arg::none);
        set(FROZENSET, "FROZENSET", Arg::none);
        set(NEWOBJ_EX, "NEWOBJ_EX", Arg::none);
        set(STACK_GLOBAL, "STACK_GLOBAL", Arg::none);
        set(MEMOIZE, "MEMOIZE", Arg::none);
        set(FRAME, "FRAME", Arg::u8);
        set(BYTEARRAY8, "BYTEARRAY8", Arg::len_u8);
        set(NEXT_BUFFER, "NEXT_BUFFER", Arg::none);
        set(READONLY_BUFFER, "READONLY_BUFFER", Arg::none);
    }
};
constexpr OpTable OPS;

// Opcodes the dense loop runs straight from the chunk: a fixed argument or none, and nothing to
// do at the opcode's end (FRAME opens a frame, STOP and BUILD may end the pickle or skip data).
struct FastTable {
    bool fast[256];
    constexpr FastTable() : fast() {
        for (int code = 0; code < 256; ++code) {
            Arg arg = OPS.ops[code].arg;
            fast[code] = (arg == Arg::none || arg == Arg::u1 || arg == Arg::u2 || arg == Arg::i4 || arg == Arg::u4 ||
                          arg == Arg::f8) &&
                         code != FRAME && code != STOP && code != BUILD;
        }
    }
};
constexpr FastTable FAST;

// The length, opcode included, of the scalar opcodes dense data is made of; 0 for the others.
struct ScalarLengthTable {
    uint8_t length[256];
    constexpr ScalarLengthTable() : length() {
        length[BININT1] = 2;
        length[BININT2] = 3;
        length[BININT] = 5;
        length[BINFLOAT] = 9;
        length[NONE] = 1;
        length[NEWTRUE] = 1;
        length[NEWFALSE] = 1;
    }
};
constexpr ScalarLengthTable SCALAR_LENGTH;

// ---------------------------------------------------------------------------------------------
// Text of arguments: decoders for protocol 0 text and the escaped form used by the trace.

void append_escaped_code_point(std::string& out, uint32_t cp) {
    static const char HEX[] = "0123456789abcdef";
    if (cp >= 0x20 && cp < 0x7f && cp != '\\') {
        out.push_back(static_cast<char>(cp));
        return;
    }
    int digits = cp < 0x100 ? 2 : cp < 0x10000 ? 4 : 8;
    out.push_back('\\');
    out.push_back(digits == 2 ? 'x' : digits == 4 ? 'u' : 'U');
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HEX[(cp >> shift) & 0xf]);
}

std::string escape_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) append_escaped_code_point(out, c);
    return out;
}

// UTF-8 as Python's 'surrogatepass' reads it (encoded surrogates are code points like others).
// A byte that starts no valid sequence stands for itself (the stream was not valid UTF-8).
std::vector<uint32_t> decode_utf8(std::string_view text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        uint32_t cp = length == 1 ? c : length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
        bool valid = length != 0 && i + length <= n;
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (s[i + k] & 0xc0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        static constexpr uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (cp < MIN[length] || cp > 0x10ffff)) valid = false;
        if (!valid) {
            out.push_back(c);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

std::string escape_code_points(const std::vector<uint32_t>& cps) {
    std::string out;
    out.reserve(cps.size());
    for (uint32_t cp : cps) append_escaped_code_point(out, cp);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Protocol 0 UNICODE: 'raw-unicode-escape', where only \uXXXX and \UXXXXXXXX after an odd run
// of backslashes are escapes and every other byte is its own code point. Returns false on a bad
// escape (the unpickler raises there).
bool decode_raw_unicode_escape(std::string_view text, std::vector<uint32_t>& out) {
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out.push_back(static_cast<unsigned char>(text[i++]));
            continue;
        }
        size_t run = 0;
        while (i < text.size() && text[i] == '\\') {
            out.push_back('\\');
            ++run;
            ++i;
        }
        if (run % 2 == 0 || i >= text.size() || (text[i] != 'u' && text[i] != 'U')) continue;
        out.pop_back();
        size_t count = text[i] == 'u' ? 4 : 8;
        ++i;
        uint32_t cp = 0;
        for (size_t k = 0; k < count; ++k, ++i) {
            int digit = i < text.size() ? hex_value(text[i]) : -1;
            if (digit < 0) return false;
            cp = cp * 16 + static_cast<uint32_t>(digit);
        }
        if (cp > 0x10ffff) return false;
        out.push_back(cp);
    }
    return true;
}

// Protocol 0 STRING: the quoted text with Python's bytes escapes. Returns false when the quotes
// are missing or an escape is bad (the unpickler raises there).
bool decode_quoted_string(std::string_view text, std::string& out) {
    if (text.size() < 2 || text.front() != text.back() || (text.front() != '\'' && text.front() != '"')) return false;
    text = text.substr(1, text.size() - 2);
    for (size_t i = 0; i < text.size();) {
        char c = text[i++];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i >= text.size()) return false;  // a trailing backslash
        char e = text[i++];
        switch (e) {
            case '\n': break;
            case '\\': out.push_back('\\'); break;
            case '\'': out.push_back('\''); break;
            case '"': out.push_back('"'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 't': out.push_back('\t'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 'v': out.push_back('\v'); break;
            case 'a': out.push_back('\a'); break;
            case 'x': {
                int high = i < text.size() ? hex_value(text[i]) : -1;
                int low = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
                if (high < 0 || low < 0) return false;
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    int value = e - '0';
                    for (int k = 0; k < 2 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++k)
                        value = value * 8 + (text[i++] - '0');
                    out.push_back(static_cast<char>(value & 0xff));
                } else {
                    out.push_back('\\');
                    out.push_back(e);
                }
        }
    }
    return true;
}

// A decimal integer as Python's int() reads it (spaces around, a sign, underscores between
// digits), in canonical form; nullopt when it is not one.
std::optional<std::string> canonical_decimal(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_' && i > 0 && i + 1 < text.size() && text[i - 1] != '_') continue;
        if (c < '0' || c > '9') return std::nullopt;
        digits.push_back(c);
    }
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::string("0");
    return (negative ? "-" : "") + digits.substr(first);
}

std::optional<int64_t> to_int64(const std::string& canonical) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
    if (error != std::errc() || end != canonical.data() + canonical.size()) return std::nullopt;
    return value;
}

// The decimal text of a little-endian two's-complement integer (LONG1, LONG4).
std::string decimal_of_le_bytes(std::string_view bytes) {
    if (bytes.empty()) return "0";
    bool negative = static_cast<unsigned char>(bytes.back()) & 0x80;
    std::vector<uint32_t> words;  // base 2^8 digits, most significant first, of the magnitude
    words.reserve(bytes.size());
    for (size_t i = bytes.size(); i-- > 0;) words.push_back(static_cast<unsigned char>(bytes[i]));
    if (negative) {  // magnitude = ~x + 1
        for (uint32_t& w : words) w = ~w & 0xff;
        for (size_t i = words.size(); i-- > 0;) {
            if (++words[i] <= 0xff) break;
            words[i] = 0;
        }
    }
    std::string digits;
    while (true) {
        size_t first = 0;
        while (first < words.size() && words[first] == 0) ++first;
        if (first == words.size()) break;
        uint32_t remainder = 0;
        for (size_t i = first; i < words.size(); ++i) {
            uint32_t current = remainder * 256 + words[i];
            words[i] = current / 10;
            remainder = current % 10;
        }
        digits.push_back(static_cast<char>('0' + remainder));
    }
    if (digits.empty()) digits = "0";
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// repr() of a float: the shortest digits that read back the same, written fixed when the
// decimal exponent is in [-4, 16), else as d.ddde+XX.
std::string python_float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    size_t e = text.find('e');
    int exponent = std::atoi(text.c_str() + e + 1);
    std::string mantissa = text.substr(0, e);
    bool negative = mantissa.front() == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    int point = exponent + 1;  // digits = 0.d1d2... x 10^point
    if (point <= -4 || point > 16) return text;
    std::string out = negative ? "-" : "";
    int count = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= count) {
        out += digits + std::string(static_cast<size_t>(point - count), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
}

std::optional<double> parse_float(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Python reads an overflowing literal as inf and an underflowing one as 0.
        size_t e = text.find_first_of("eE");
        value = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-' ? 0.0 : HUGE_VAL;
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

uint64_t read_le(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// ---------------------------------------------------------------------------------------------
// Abstract values

enum class Kind : uint8_t {
    unknown,
    none,
    boolean,
    integer,
    floating,
    str,
    bytes,
    tuple,
    list,
    dict,
    set,
    global,
    object,
    persistent,
    unresolved,  // a callable already reported as unresolved: calling it reports nothing more
};

struct Node;

struct Value {
    Kind kind = Kind::unknown;
    int64_t integer = 0;
    std::shared_ptr<Node> node;  // str (text), global and object (module, name), tuple, dict
};

struct Budget {
    size_t used = 0;
    size_t limit = 0;
};

// Items of tuples and dicts kept per node, and how deep nodes nest: enough for shapes, dtype
// states and persistent ids, and a bound on the recursion of destructors and searches.
constexpr size_t MAX_ITEMS = 64;
constexpr uint32_t MAX_HEIGHT = 32;

struct Node {
    Budget* budget = nullptr;
    size_t charged = 0;
    uint32_t height = 1;
    bool complete = true;      // str: the whole text kept; tuple, dict: every item kept
    std::string text;          // str: the text; global, object: the module
    std::string name;          // global, object: the name
    std::vector<Value> items;  // tuple: items; dict: key, value, key, value ... (str keys only)
    Value args;                // object: the arguments it was called with
    Value state;               // object: the state BUILD gave it

    // Children are released one after another from a list, not by recursion: a dict filled after
    // it was put in a tuple makes chains deeper than `height` tells, deep enough to overflow the
    // call stack if destructors nested.
    ~Node() {
        budget->used -= charged;
        static thread_local std::vector<Value>* releasing = nullptr;
        std::vector<Value> local;
        std::vector<Value>& list = releasing ? *releasing : local;
        for (Value* value : {&args, &state}) {
            if (value->node) list.push_back(std::move(*value));
        }
        for (Value& item : items) {
            if (item.node) list.push_back(std::move(item));
        }
        if (releasing) return;
        releasing = &local;
        while (!local.empty()) {
            Value last = std::move(local.back());
            local.pop_back();
        }
        releasing = nullptr;
    }
    // Charged by what a node holds, not by what its strings and vectors reserved: a capacity
    // depends on how the text arrived (in one chunk or pieced together across chunk boundaries),
    // and the cap must be reached at the same opcode however the stream was cut. What is
    // allocated stays within about twice the charge.
    void recharge() {
        size_t now = sizeof(Node) + text.size() + name.size() + items.size() * sizeof(Value);
        budget->used = budget->used - charged + now;
        charged = now;
    }
};

uint32_t height_of(const Value& value) { return value.node ? value.node->height : 0; }

// Whether `value` reaches `target` through nodes; also true when the search is cut short, so a
// mutation that could close a cycle (shared pointers would never free it) is refused.
bool reaches(const Value& value, const Node* target, int& visits) {
    const Node* node = value.node.get();
    if (!node) return false;
    if (node == target || --visits < 0) return true;
    for (const Value& item : node->items) {
        if (reaches(item, target, visits)) return true;
    }
    return reaches(node->args, target, visits) || reaches(node->state, target, visits);
}

const Value* dict_get(const Value& dict, std::string_view key) {
    if (dict.kind != Kind::dict || !dict.node) return nullptr;
    const auto& items = dict.node->items;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (items[i].node && items[i].node->text == key) return &items[i + 1];
    }
    return nullptr;
}

const Value* tuple_item(const Value& tuple, size_t index) {
    if (tuple.kind != Kind::tuple || !tuple.node || index >= tuple.node->items.size()) return nullptr;
    return &tuple.node->items[index];
}

const char* describe(Kind kind) {
    switch (kind) {
        case Kind::unknown: return "a value that cannot be known";
        case Kind::none: return "None";
        case Kind::boolean: return "a bool";
        case Kind::integer: return "an int";
        case Kind::floating: return "a float";
        case Kind::str: return "a str";
        case Kind::bytes: return "bytes";
        case Kind::tuple: return "a tuple";
        case Kind::list: return "a list";
        case Kind::dict: return "a dict";
        case Kind::set: return "a set";
        case Kind::global: return "an import";
        case Kind::object: return "the result of a call";
        case Kind::persistent: return "a persistent object";
        case Kind::unresolved: return "an unresolved callable";
    }
    return "a value";
}

enum class Phase : uint8_t { opcode, head, payload, line, raw_padding, raw, stopped };

// joblib writes an array's bytes after the pickle's BUILD of its wrapper. Returns the bytes to
// skip, whether the array holds objects (then a nested pickle follows instead), and whether a
// padding-length byte comes first; nullopt when the wrapper's state does not size the array.
struct JoblibArray {
    uint64_t bytes = 0;
    bool objects = false;
    bool padded = false;
};

std::optional<uint64_t> dtype_itemsize(const Value& dtype, bool& objects) {
    if (dtype.kind != Kind::object || !dtype.node || dtype.node->text != "numpy" || dtype.node->name != "dtype") {
        return std::nullopt;
    }
    const Value* type = tuple_item(dtype.node->args, 0);
    if (!type || type->kind != Kind::str || !type->node) return std::nullopt;
    std::string_view code = type->node->text;
    if (!code.empty() && (code[0] == '<' || code[0] == '>' || code[0] == '|' || code[0] == '=')) code.remove_prefix(1);
    if (code.empty()) return std::nullopt;
    const char letter = code[0];
    uint64_t number = 0;
    bool has_number = code.size() > 1;
    if (has_number) {
        auto [end, error] = std::from_chars(code.data() + 1, code.data() + code.size(), number);
        if (error != std::errc() || end != code.data() + code.size()) return std::nullopt;
    }
    objects = letter == 'O';
    // The BUILD state (version, byte order, subarray, names, fields, elsize, alignment, flags):
    // flags bit 0 marks a dtype holding objects, elsize > 0 sizes strings, voids and records.
    const Value& state = dtype.node->state;
    if (const Value* flags = tuple_item(state, 7); flags && flags->kind == Kind::integer)
        objects = objects || (flags->integer & 1);
    if (const Value* elsize = tuple_item(state, 5); elsize && elsize->kind == Kind::integer && elsize->integer > 0) {
        return static_cast<uint64_t>(elsize->integer);
    }
    switch (letter) {
        case '?': return 1;
        case 'b':
        case 'i':
        case 'u':
        case 'f':
        case 'c':
        case 'm':
        case 'M':
        case 'S':
        case 'V':
        case 'a':
            if (!has_number) return letter == 'b' ? std::optional<uint64_t>(1) : std::nullopt;
            return number;
        case 'U': return has_number ? std::optional<uint64_t>(number * 4) : std::nullopt;
        case 'O': return 8;
        default: return std::nullopt;
    }
}

std::optional<JoblibArray> size_joblib_array(const Value& state) {
    const Value* shape = dict_get(state, "shape");
    const Value* dtype = dict_get(state, "dtype");
    if (!shape || !dtype || shape->kind != Kind::tuple || !shape->node || !shape->node->complete) return std::nullopt;
    JoblibArray array;
    auto itemsize = dtype_itemsize(*dtype, array.objects);
    if (!itemsize) return std::nullopt;
    uint64_t count = 1;
    for (const Value& extent : shape->node->items) {
        if (extent.kind != Kind::integer || extent.integer < 0) return std::nullopt;
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(extent.integer), &count)) return std::nullopt;
    }
    if (__builtin_mul_overflow(count, *itemsize, &array.bytes)) return std::nullopt;
    const Value* alignment = dict_get(state, "numpy_array_alignment_bytes");
    array.padded = alignment && alignment->kind != Kind::none;
    return array;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct PickleAnalyser::State {
    PickleOptions options;
    PickleReport report;
    size_t keep = 0;  // argument bytes kept

    // The reader.
    Phase phase = Phase::opcode;
    uint8_t op = 0;
    Arg arg = Arg::none;
    uint64_t op_offset = 0;
    uint64_t position = 0;  // offset of the next byte
    uint8_t head[8] = {};
    size_t head_have = 0;
    size_t head_need = 0;
    uint64_t payload_size = 0;
    uint64_t payload_left = 0;
    std::string text;  // payload or line read so far, cut at `keep`
    bool text_complete = true;
    std::string first_line;  // GLOBAL and INST: the module line
    bool first_line_complete = true;
    bool on_second_line = false;
    uint64_t raw_left = 0;       // joblib array bytes still to skip
    uint64_t frame_end = 0;      // end of the current frame; 0 outside frames
    bool frame_at_stop = false;  // a STOP read with the frame still open
    bool inside_pickle = false;

    // The abstract machine.
    std::vector<Value> stack;
    uint64_t stack_overflow = 0;  // items above the cap, all unknown
    std::vector<uint64_t> marks;
    uint64_t marks_overflow = 0;
    std::unordered_map<uint64_t, Value> memo;
    bool memo_full = false;
    struct Saved {
        std::vector<Value> stack;
        uint64_t stack_overflow;
        std::vector<uint64_t> marks;
        uint64_t marks_overflow;
        std::unordered_map<uint64_t, Value> memo;
        bool memo_full;
    };
    std::vector<Saved> outer;  // pickles around a joblib object array's nested pickle
    Budget budget;

    // The report's bookkeeping.
    std::unordered_map<std::string, size_t> import_rows;    // module \0 name \0 access -> imports row
    std::unordered_map<std::string, PickleVerdict> judged;  // module \0 name -> verdict
    std::unordered_set<std::string> limits_reported;
    size_t malformed = 0;
    size_t unresolved = 0;
    size_t unlisted_findings = 0;

    explicit State(PickleOptions given) : options(std::move(given)) {
        keep = options.max_name_bytes;
        if (options.trace) keep = std::max(keep, options.trace_argument_limit);
        budget.limit = options.max_value_bytes;
    }

    // ---- findings

    // Faults and unresolved calls are listed up to a cap each: a stream of garbage read as
    // opcodes would otherwise list one per byte. Imports are listed once each.
    static constexpr size_t MAX_MALFORMED = 64;
    static constexpr size_t MAX_UNRESOLVED = 256;

    void add_finding(PickleSeverity severity, const char* rule, std::string message, uint64_t offset,
                     std::string module = {}, std::string name = {}) {
        report.findings.push_back(
            PickleFinding{severity, rule, std::move(message), offset, std::move(module), std::move(name)});
    }
    void fault(const std::string& what) {
        if (++malformed > MAX_MALFORMED) {
            limit("faults listed", MAX_MALFORMED);
            return;
        }
        add_finding(PickleSeverity::high, "pickle:malformed", "pickle could not be fully analysed: " + what, op_offset);
    }
    void limit(const std::string& what, uint64_t cap) {
        if (!limits_reported.insert(what).second) return;
        add_finding(PickleSeverity::high, "pickle:limit",
                    "pickle could not be fully analysed: cap of " + std::to_string(cap) + " " + what + " reached",
                    op_offset);
    }
    void unresolved_call(const std::string& what) {
        if (++unresolved > MAX_UNRESOLVED) {
            limit("unresolved callables listed", MAX_UNRESOLVED);
            return;
        }
        add_finding(PickleSeverity::high, "pickle:unresolved_callable", "callable cannot be resolved: " + what,
                    op_offset);
    }

    // Judges module.name once, lists it in the inventory under `access`, and returns the verdict.
    PickleVerdict note_import(const std::string& module, const std::string& name, PickleAccess access) {
        std::string key = module;
        key.push_back('\0');
        key += name;
        PickleVerdict verdict;
        auto found = judged.find(key);
        if (found != judged.end()) {
            verdict = found->second;
        } else {
            PickleJudgement judgement = judge_pickle_import(module, name, options.allow_imports);
            verdict = judgement.verdict;
            bool listed = judged.size() < options.max_imports;
            if (listed) {
                judged.emplace(key, verdict);
            } else {
                limit("distinct imports", options.max_imports);
            }
            // Beyond the cap an import is judged each time it is met and its finding raised again,
            // up to a cap of its own (the limit finding already marks the file).
            if (!listed && ++unlisted_findings > MAX_UNRESOLVED) return verdict;
            std::string path = module + "." + name;
            if (verdict == PickleVerdict::deny) {
                add_finding(PickleSeverity::high, "pickle:denied_import",
                            "import on the denylist: " + path + " (" + std::string(judgement.why) + ")", op_offset,
                            module, name);
            } else if (verdict == PickleVerdict::unknown) {
                add_finding(PickleSeverity::medium, "pickle:unknown_import", "import not on the allowlist: " + path,
                            op_offset, module, name);
            }
            if (!listed) return verdict;
        }
        key.push_back('\0');
        key.push_back(static_cast<char>('0' + static_cast<int>(access)));
        auto row = import_rows.find(key);
        if (row != import_rows.end()) {
            ++report.imports[row->second].count;
        } else {
            import_rows.emplace(std::move(key), report.imports.size());
            report.imports.push_back(PickleImport{module, name, access, verdict, 1, op_offset});
        }
        return verdict;
    }

    // ---- values

    std::shared_ptr<Node> new_node() {
        if (budget.used + sizeof(Node) > budget.limit) {
            limit("bytes of tracked values", budget.limit);
            return nullptr;
        }
        auto node = std::make_shared<Node>();
        node->budget = &budget;
        node->recharge();
        return node;
    }
    Value make_str(std::string_view content, bool complete) {
        Value value{Kind::str};
        value.node = new_node();
        if (!value.node) return Value{};
        value.node->text.assign(content.substr(0, options.max_name_bytes));
        value.node->complete = complete && content.size() <= options.max_name_bytes;
        value.node->recharge();
        return value;
    }
    Value make_named(Kind kind, const std::string& module, const std::string& name) {
        Value value{kind};
        value.node = new_node();
        if (!value.node) return Value{Kind::unresolved};
        value.node->text = module;
        value.node->name = name;
        value.node->recharge();
        return value;
    }
    Value make_sequence(Kind kind, std::vector<Value> items) {
        Value value{kind};
        value.node = new_node();
        if (!value.node) return Value{kind};
        Node& node = *value.node;
        if (items.size() > MAX_ITEMS) {
            items.resize(MAX_ITEMS);
            node.complete = false;
        }
        for (Value& item : items) {
            if (height_of(item) + 1 > MAX_HEIGHT) {
                item = Value{};
                node.complete = false;
            }
            node.height = std::max(node.height, height_of(item) + 1);
        }
        node.items = std::move(items);
        node.recharge();
        return value;
    }
    // dict[key] = item, kept when the key is a str, there is room, and no cycle can form.
    void dict_set(Value& dict, const Value& key, const Value& item) {
        if (dict.kind != Kind::dict || !dict.node) return;
        Node& node = *dict.node;
        int visits = 256;
        if (key.kind != Kind::str || !key.node || height_of(item) + 1 > MAX_HEIGHT || reaches(item, &node, visits)) {
            node.complete = false;
            return;
        }
        for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
            if (node.items[i].node->text == key.node->text) {
                node.items[i + 1] = item;
                return;
            }
        }
        if (node.items.size() >= 2 * MAX_ITEMS) {
            node.complete = false;
            return;
        }
        node.items.push_back(key);
        node.items.push_back(item);
        node.height = std::max(node.height, std::max(height_of(key), height_of(item)) + 1);
        node.recharge();
    }

    // ---- stack, marks and memo

    uint64_t depth() const { return stack.size() + stack_overflow; }
    uint64_t fence() const { return marks.empty() ? 0 : marks.back(); }
    void push(Value value) {
        if (stack_overflow || stack.size() >= options.max_stack) [[unlikely]] {
            limit("stack items", options.max_stack);
            ++stack_overflow;
            return;
        }
        stack.push_back(std::move(value));
    }
    Value pop() {
        if (stack_overflow) {
            --stack_overflow;
            return Value{};
        }
        if (stack.empty()) return Value{};
        Value value = std::move(stack.back());
        stack.pop_back();
        return value;
    }
    Value* top() { return stack_overflow || stack.empty() ? nullptr : &stack.back(); }
    // Makes sure `count` items lie above the fence, as the opcode needs; when they do not (the
    // C unpickler raises), reports it and puts unknown values there so the opcode can go on.
    void need(uint64_t count) {
        if (depth() >= fence() + count) return;
        fault(marks.empty() ? "stack underflow" : "unexpected MARK found (stack underflow)");
        while (depth() < fence() + count) push(Value{});
    }
    void truncate_to(uint64_t size) {
        while (depth() > size && stack_overflow) --stack_overflow;
        if (stack.size() > size) stack.resize(size);
    }
    std::vector<Value> take_from(uint64_t start) {
        std::vector<Value> items;
        uint64_t count = depth() > start ? depth() - start : 0;
        items.reserve(std::min<uint64_t>(count, MAX_ITEMS + 1));
        for (uint64_t i = start; i < depth() && items.size() <= MAX_ITEMS; ++i) {
            items.push_back(i < stack.size() ? std::move(stack[i]) : Value{});
        }
        truncate_to(start);
        return items;
    }
    void push_mark() {
        if (marks_overflow || marks.size() >= options.max_marks) {
            limit("marks", options.max_marks);
            ++marks_overflow;
            return;
        }
        marks.push_back(depth());
    }
    // Pops the innermost mark and returns where it was; a missing mark is a fault, read as a mark
    // on the top of the stack.
    uint64_t pop_mark() {
        if (marks_overflow) {
            --marks_overflow;
            return depth();
        }
        if (marks.empty()) {
            fault("MARK not found");
            return depth();
        }
        uint64_t mark = std::min(marks.back(), depth());
        marks.pop_back();
        return mark;
    }
    void memo_put(uint64_t key) {
        need(1);
        if (memo.size() >= options.max_memo && !memo.contains(key)) {
            limit("memo entries", options.max_memo);
            memo_full = true;
            return;
        }
        Value* value = top();
        memo[key] = value ? *value : Value{};
    }
    void memo_get(uint64_t key) {
        auto found = memo.find(key);
        if (found != memo.end()) {
            push(found->second);
            return;
        }
        if (!memo_full) fault("memo key " + std::to_string(key) + " not found");
        push(Value{});
    }

    // ---- calls

    // The value a call of `callable` gives, reporting what is called and how.
    Value call(const Value& callable, Value args, PickleAccess access, const char* opcode) {
        if (callable.kind == Kind::global && callable.node) {
            note_import(callable.node->text, callable.node->name, access);
            Value result = make_named(Kind::object, callable.node->text, callable.node->name);
            if (result.node && height_of(args) + 1 <= MAX_HEIGHT) {
                result.node->args = std::move(args);
                result.node->height = height_of(result.node->args) + 1;
            }
            return result;
        }
        if (callable.kind != Kind::unresolved) {
            std::string what = std::string(opcode) + " calls " + describe(callable.kind);
            if (callable.kind == Kind::object && callable.node)
                what += " of " + callable.node->text + "." + callable.node->name;
            unresolved_call(what);
        }
        return Value{};
    }

    // ---- persistent ids

    void record_persistent(const Value& pid) {
        if (report.persistent_ids.size() >= options.max_persistent_ids) {
            limit("persistent ids", options.max_persistent_ids);
            return;
        }
        PicklePersistentId id;
        id.offset = op_offset;
        if (pid.kind == Kind::tuple && pid.node && pid.node->complete) {
            id.literal = true;
            for (const Value& item : pid.node->items) {
                PicklePersistentItem out;
                if (item.kind == Kind::str && item.node && item.node->complete) {
                    out.kind = PicklePersistentItem::Kind::string;
                    out.text = item.node->text;
                } else if (item.kind == Kind::integer) {
                    out.kind = PicklePersistentItem::Kind::integer;
                    out.integer = item.integer;
                } else if (item.kind == Kind::global && item.node) {
                    out.kind = PicklePersistentItem::Kind::global;
                    out.text = item.node->text + "." + item.node->name;
                } else {
                    id.literal = false;
                }
                id.items.push_back(std::move(out));
            }
            if (!id.literal) id.items.clear();
        } else if (pid.kind == Kind::str && pid.node) {
            id.literal = pid.node->complete;
            id.items.push_back(PicklePersistentItem{PicklePersistentItem::Kind::string, pid.node->text, 0});
        }
        report.persistent_ids.push_back(std::move(id));
    }

    // ---- the opcodes

    uint64_t head_unsigned() const { return read_le(head, head_size(arg)); }
    int64_t head_signed4() const { return static_cast<int32_t>(static_cast<uint32_t>(read_le(head, 4))); }
    double head_double() const {
        uint64_t bits = 0;
        for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | head[i];
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    void trace_opcode() {
        std::string argument;
        switch (arg) {
            case Arg::none: break;
            case Arg::u1:
            case Arg::u2:
            case Arg::u4:
            case Arg::u8: argument = std::to_string(head_unsigned()); break;
            case Arg::i4: argument = std::to_string(head_signed4()); break;
            case Arg::f8: argument = python_float_repr(head_double()); break;
            case Arg::line: argument = line_argument_text(); break;
            case Arg::two_lines:
                argument = escape_code_points(decode_utf8(first_line)) + " " + escape_code_points(decode_utf8(text));
                break;
            default: argument = payload_argument_text(); break;
        }
        if (!text_complete) argument += "...";
        report.trace.push_back(PickleTraceEntry{op_offset, OPS.ops[op].name, std::move(argument)});
    }
    std::string line_argument_text() const {
        switch (op) {
            case INT:
                if (text == "00") return "False";
                if (text == "01") return "True";
                [[fallthrough]];
            case GET:
            case PUT: {
                auto number = canonical_decimal(text);
                return number ? *number : escape_bytes(text);
            }
            case LONG: {
                std::string_view digits = text;
                if (digits.ends_with('L')) digits.remove_suffix(1);
                auto number = canonical_decimal(digits);
                return number ? *number : escape_bytes(text);
            }
            case FLOAT: {
                auto value = parse_float(text);
                return value ? python_float_repr(*value) : escape_bytes(text);
            }
            case STRING: {
                std::string decoded;
                return decode_quoted_string(text, decoded) ? escape_bytes(decoded) : escape_bytes(text);
            }
            case UNICODE: {
                std::vector<uint32_t> decoded;
                return decode_raw_unicode_escape(text, decoded) ? escape_code_points(decoded) : escape_bytes(text);
            }
            default: return escape_code_points(decode_utf8(text));  // PERSID
        }
    }
    std::string payload_argument_text() const {
        switch (op) {
            case LONG1:
            case LONG4: return text_complete ? decimal_of_le_bytes(text) : std::string();
            case BINUNICODE:
            case SHORT_BINUNICODE:
            case BINUNICODE8: return escape_code_points(decode_utf8(text));
            default: return escape_bytes(text);  // bytes, and BINSTRING's latin-1 text
        }
    }

    void execute() {
        ++report.opcodes;
        inside_pickle = true;
        if (options.trace) trace_opcode();
        switch (op) {
            case MARK: push_mark(); break;
            case STOP: stop(); break;
            case POP:
                if (!marks.empty() && marks.back() == depth() && !marks_overflow) {
                    marks.pop_back();  // the C unpickler pops a mark that sits on the top
                } else {
                    need(1);
                    pop();
                }
                break;
            case POP_MARK: truncate_to(pop_mark()); break;
            case DUP: {
                need(1);
                Value* value = top();
                push(value ? *value : Value{});
                break;
            }
            case FLOAT: {
                auto value = parse_float(text);
                if (!value) fault("FLOAT argument is not a number");
                push(Value{Kind::floating});
                break;
            }
            case BINFLOAT: push(Value{Kind::floating}); break;
            case INT:
            case LONG: {
                std::string_view digits = text;
                if (op == LONG && digits.ends_with('L')) digits.remove_suffix(1);
                auto number = text_complete ? canonical_decimal(digits) : std::nullopt;
                if (op == INT && (text == "00" || text == "01")) {
                    push(Value{Kind::boolean, text == "01"});
                    break;
                }
                auto small = number ? to_int64(*number) : std::nullopt;
                // Other bases (strtol's 0x and leading-zero octal) are ints too; only the value is unknown.
                push(small ? Value{Kind::integer, *small} : Value{});
                break;
            }
            case BININT: push(Value{Kind::integer, head_signed4()}); break;
            case BININT1:
            case BININT2: push(Value{Kind::integer, static_cast<int64_t>(head_unsigned())}); break;
            case LONG1:
            case LONG4: {
                if (text_complete && text.size() <= 8 && !text.empty()) {
                    uint64_t raw = read_le(reinterpret_cast<const uint8_t*>(text.data()), text.size());
                    int shift = 64 - 8 * static_cast<int>(text.size());
                    int64_t value =
                        shift == 0 ? static_cast<int64_t>(raw) : static_cast<int64_t>(raw << shift) >> shift;
                    push(Value{Kind::integer, value});
                } else {
                    push(text.empty() && text_complete ? Value{Kind::integer, 0} : Value{});
                }
                break;
            }
            case NONE: push(Value{Kind::none}); break;
            case NEWTRUE: push(Value{Kind::boolean, 1}); break;
            case NEWFALSE: push(Value{Kind::boolean, 0}); break;
            case PERSID: {
                record_persistent(make_str(text, text_complete));
                push(Value{Kind::persistent});
                break;
            }
            case BINPERSID: {
                need(1);
                record_persistent(pop());
                push(Value{Kind::persistent});
                break;
            }
            case REDUCE: {
                need(2);
                Value args = pop();
                Value callable = pop();
                push(call(callable, std::move(args), PickleAccess::reduce, "REDUCE"));
                break;
            }
            case STRING: {
                std::string decoded;
                if (!decode_quoted_string(text, decoded)) {
                    if (text_complete) fault("STRING argument is not a quoted string");
                    push(Value{Kind::str});
                } else {
                    push(make_str(decoded, text_complete));
                }
                break;
            }
            case UNICODE: {
                std::vector<uint32_t> decoded;
                if (!decode_raw_unicode_escape(text, decoded) && text_complete)
                    fault("UNICODE argument has a bad escape");
                std::string utf8;
                for (uint32_t cp : decoded) append_utf8(utf8, cp);
                push(make_str(utf8, text_complete));
                break;
            }
            case BINSTRING:
            case SHORT_BINSTRING:
            case BINUNICODE:
            case SHORT_BINUNICODE:
            case BINUNICODE8: push(make_str(text, text_complete)); break;
            case BINBYTES:
            case SHORT_BINBYTES:
            case BINBYTES8:
            case BYTEARRAY8: push(Value{Kind::bytes}); break;
            case APPEND:
                need(2);
                pop();
                break;
            case APPENDS:
            case ADDITEMS: {
                uint64_t mark = pop_mark();
                if (mark <= fence()) {
                    fault(std::string(OPS.ops[op].name) + " without a container under its MARK (stack underflow)");
                    mark = fence();
                }
                truncate_to(mark);
                break;
            }
            case BUILD: build(); break;
            case GLOBAL: global(first_line, first_line_complete, text, text_complete, PickleAccess::global); break;
            case INST: {
                uint64_t mark = pop_mark();
                Value args = make_sequence(Kind::tuple, take_from(mark));
                Value cls = global_value(first_line, first_line_complete, text, text_complete, PickleAccess::inst);
                if (cls.kind == Kind::global) {
                    Value result = make_named(Kind::object, cls.node->text, cls.node->name);
                    if (result.node) result.node->args = std::move(args);
                    push(std::move(result));
                } else {
                    push(Value{});
                }
                break;
            }
            case DICT: {
                uint64_t mark = pop_mark();
                std::vector<Value> items;
                if ((depth() - mark) % 2 != 0) fault("odd number of items for DICT");
                Value dict{Kind::dict};
                dict.node = new_node();
                for (uint64_t i = mark; i + 1 < depth() && i + 1 < stack.size(); i += 2)
                    dict_set(dict, stack[i], stack[i + 1]);
                truncate_to(mark);
                push(std::move(dict));
                break;
            }
            case EMPTY_DICT: {
                Value dict{Kind::dict};
                dict.node = new_node();
                push(std::move(dict));
                break;
            }
            case SETITEM: {
                need(3);
                Value item = pop();
                Value key = pop();
                if (Value* dict = top()) dict_set(*dict, key, item);
                break;
            }
            case SETITEMS: {
                uint64_t mark = pop_mark();
                if (mark <= fence()) {
                    fault("SETITEMS without a dict under its MARK (stack underflow)");
                    truncate_to(std::max(mark, fence()));
                    break;
                }
                if ((depth() - mark) % 2 != 0) fault("odd number of items for SETITEMS");
                if (mark - 1 < stack.size()) {
                    Value& dict = stack[mark - 1];
                    for (uint64_t i = mark; i + 1 < stack.size(); i += 2) dict_set(dict, stack[i], stack[i + 1]);
                }
                truncate_to(mark);
                break;
            }
            case LIST:
                truncate_to(pop_mark());
                push(Value{Kind::list});
                break;
            case EMPTY_LIST: push(Value{Kind::list}); break;
            case TUPLE: push(make_sequence(Kind::tuple, take_from(pop_mark()))); break;
            case EMPTY_TUPLE: push(make_sequence(Kind::tuple, {})); break;
            case TUPLE1:
            case TUPLE2:
            case TUPLE3: {
                uint64_t count = op - TUPLE1 + 1;
                need(count);
                push(make_sequence(Kind::tuple, take_from(depth() - count)));
                break;
            }
            case EMPTY_SET: push(Value{Kind::set}); break;
            case FROZENSET:
                truncate_to(pop_mark());
                push(Value{Kind::set});
                break;
            case OBJ: {
                uint64_t mark = pop_mark();
                if (depth() < mark + 1) {
                    fault("OBJ without a class (stack underflow)");
                    push(Value{});
                    break;
                }
                std::vector<Value> items = take_from(mark);
                Value cls = std::move(items.front());
                items.erase(items.begin());
                push(call(cls, make_sequence(Kind::tuple, std::move(items)), PickleAccess::obj, "OBJ"));
                break;
            }
            case NEWOBJ:
            case NEWOBJ_EX: {
                need(op == NEWOBJ ? 2 : 3);
                if (op == NEWOBJ_EX) pop();  // keyword arguments
                Value args = pop();
                Value cls = pop();
                push(call(cls, std::move(args), PickleAccess::newobj, OPS.ops[op].name));
                break;
            }
            case STACK_GLOBAL: {
                need(2);
                Value name = pop();
                Value module = pop();
                if (module.kind == Kind::str && name.kind == Kind::str && module.node && name.node &&
                    module.node->complete && name.node->complete) {
                    note_import(module.node->text, name.node->text, PickleAccess::global);
                    push(make_named(Kind::global, module.node->text, name.node->text));
                } else if (module.kind == Kind::str && name.kind == Kind::str) {
                    unresolved_call("STACK_GLOBAL of a module or name longer than " +
                                    std::to_string(options.max_name_bytes) + " bytes");
                    push(Value{Kind::unresolved});
                } else {
                    unresolved_call(std::string("STACK_GLOBAL of ") + describe(module.kind) + " and " +
                                    describe(name.kind) + " (module and name must be known strings)");
                    push(Value{Kind::unresolved});
                }
                break;
            }
            case EXT1:
            case EXT2:
            case EXT4: {
                int64_t code = op == EXT4 ? head_signed4() : static_cast<int64_t>(head_unsigned());
                std::string name = "extension code " + std::to_string(code);
                note_import("", name, PickleAccess::ext);
                unresolved_call(name + " (the extension registry belongs to the loading process)");
                push(Value{Kind::unresolved});
                break;
            }
            case GET:
            case PUT: {
                auto number = text_complete ? canonical_decimal(text) : std::nullopt;
                auto key = number ? to_int64(*number) : std::nullopt;
                if (!key || *key < 0) {
                    fault(std::string(OPS.ops[op].name) + " argument is not a memo key");
                    if (op == GET) push(Value{});
                    break;
                }
                if (op == GET) {
                    memo_get(static_cast<uint64_t>(*key));
                } else {
                    memo_put(static_cast<uint64_t>(*key));
                }
                break;
            }
            case BINGET:
            case LONG_BINGET: memo_get(head_unsigned()); break;
            case BINPUT:
            case LONG_BINPUT: memo_put(head_unsigned()); break;
            case MEMOIZE: memo_put(memo.size()); break;
            case PROTO:
                if (head_unsigned() > 5) fault("unsupported protocol " + std::to_string(head_unsigned()));
                report.protocol = std::max(report.protocol, static_cast<int>(head_unsigned()));
                break;
            case FRAME: break;  // handled when the opcode ends
            case NEXT_BUFFER: push(Value{Kind::bytes}); break;
            case READONLY_BUFFER: need(1); break;
            default: break;
        }
    }

    Value global_value(const std::string& module, bool module_complete, const std::string& name, bool name_complete,
                       PickleAccess access) {
        if (!module_complete || !name_complete) {
            unresolved_call(std::string(OPS.ops[op].name) + " of a module or name longer than " +
                            std::to_string(options.max_name_bytes) + " bytes");
            return Value{Kind::unresolved};
        }
        note_import(module, name, access);
        return make_named(Kind::global, module, name);
    }
    void global(const std::string& module, bool module_complete, const std::string& name, bool name_complete,
                PickleAccess access) {
        push(global_value(module, module_complete, name, name_complete, access));
    }

    void build() {
        need(2);
        Value state = pop();
        Value* instance = top();
        if (!instance || instance->kind != Kind::object || !instance->node) return;
        Node& node = *instance->node;
        note_import(node.text, node.name, PickleAccess::build);
        int visits = 256;
        if (height_of(state) + 1 <= MAX_HEIGHT && !reaches(state, &node, visits)) {
            node.state = state;
            node.height = std::max(node.height, height_of(state) + 1);
        }
        if (!options.joblib_arrays || !outer.empty()) return;
        if (node.name != "NumpyArrayWrapper" ||
            (node.text != "joblib.numpy_pickle" && node.text != "sklearn.externals.joblib.numpy_pickle")) {
            return;
        }
        // The wrapper's BUILD reads the array from the stream and leaves the array in its place.
        std::optional<JoblibArray> array = size_joblib_array(state);
        pop();
        push(make_named(Kind::object, "numpy", "ndarray"));
        if (!array) {
            fault("the array data after a joblib NumpyArrayWrapper cannot be sized from its shape and dtype");
            return;
        }
        if (array->objects) {
            // An array of objects is a whole pickle of its own, read by a fresh unpickler.
            outer.push_back(
                Saved{std::move(stack), stack_overflow, std::move(marks), marks_overflow, std::move(memo), memo_full});
            stack.clear();
            marks.clear();
            memo.clear();
            stack_overflow = marks_overflow = 0;
            memo_full = false;
            return;
        }
        raw_left = array->bytes;
        phase = array->padded ? Phase::raw_padding : (raw_left ? Phase::raw : Phase::opcode);
    }

    void stop() {
        need(1);
        pop();
        if (!outer.empty()) {
            Saved saved = std::move(outer.back());
            outer.pop_back();
            stack = std::move(saved.stack);
            stack_overflow = saved.stack_overflow;
            marks = std::move(saved.marks);
            marks_overflow = saved.marks_overflow;
            memo = std::move(saved.memo);
            memo_full = saved.memo_full;
            return;
        }
        stack.clear();
        marks.clear();
        stack_overflow = marks_overflow = 0;
        inside_pickle = false;
        ++report.pickles;
        if (options.max_pickles && report.pickles >= options.max_pickles) phase = Phase::stopped;
    }

    // Runs once an opcode and its argument are read; `end` is the offset just after them.
    void complete_opcode(uint64_t end) {
        Phase next_phase = Phase::opcode;
        phase = next_phase;
        // Frames: the C unpickler only checks that a frame's bytes exist and reads on across
        // frame ends; the Python unpickler raises when an opcode crosses one or a frame starts
        // inside another. A stream the two read differently is a fault.
        if (frame_end && end > frame_end) {
            fault("an opcode crosses the end of its frame");
            frame_end = 0;
        }
        if (op == FRAME) {
            if (frame_end && op_offset < frame_end) fault("a frame begins before the previous one ends");
            uint64_t length = head_unsigned();
            frame_end = length > UINT64_MAX - end ? UINT64_MAX : end + length;
            if (length == 0) frame_end = 0;
        }
        bool was_stop = op == STOP && outer.empty();
        execute();
        if (was_stop) report.end_offset = end;
        if (frame_end == end) frame_end = 0;
        if (was_stop && frame_end && phase != Phase::stopped) frame_at_stop = true;
    }

    void start_opcode(uint8_t code, uint64_t offset) {
        op = code;
        op_offset = offset;
        arg = OPS.ops[code].arg;
        text.clear();
        text_complete = true;
        on_second_line = false;
        head_have = 0;
        head_need = head_size(arg);
    }

    // After the fixed argument: the opcode is complete, or a payload or a line follows.
    void after_head(uint64_t end) {
        uint64_t length = 0;
        switch (arg) {
            case Arg::line:
            case Arg::two_lines: phase = Phase::line; return;
            case Arg::len_u1:
            case Arg::len_u4:
            case Arg::len_u8: length = head_unsigned(); break;
            case Arg::len_i4: {
                int64_t signed_length = head_signed4();
                if (signed_length < 0) {
                    fault(std::string(OPS.ops[op].name) + " has a negative byte count");
                    signed_length = 0;
                }
                length = static_cast<uint64_t>(signed_length);
                break;
            }
            default: complete_opcode(end); return;
        }
        if (length == 0) {
            complete_opcode(end);
            return;
        }
        payload_size = payload_left = length;
        phase = Phase::payload;
    }

    void append_kept(const uint8_t* bytes, size_t size) {
        size_t room = keep > text.size() ? keep - text.size() : 0;
        if (size > room) text_complete = false;
        text.append(reinterpret_cast<const char*>(bytes), std::min(size, room));
    }

    // Runs opcodes of the dense kind from data[i] on while each lies wholly in the chunk and ends
    // before the current frame does (an opcode ending a frame goes the general way, which closes
    // the frame); returns where it stopped.
    size_t run_dense(const uint8_t* data, size_t i, size_t size) {
        size_t end = size;
        if (frame_end)
            end = frame_end > position + i ? static_cast<size_t>(std::min<uint64_t>(size, frame_end - position)) : 0;
        // Ten bytes of room: the longest fixed argument (8) plus its opcode, ending before `end`.
        uint64_t scalars = 0;  // scalar pushes counted here, added to the report at the end
        bool room = !stack_overflow;
        while (i + 10 <= end) {
            uint8_t code = data[i];
            // The scalars that make up dense data, pushed without the general dispatch.
            if (room && stack.size() < options.max_stack) {
                switch (code) {
                    case BININT1:
                        stack.push_back(Value{Kind::integer, data[i + 1]});
                        i += 2;
                        ++scalars;
                        continue;
                    case BININT2:
                        stack.push_back(Value{Kind::integer, data[i + 1] | data[i + 2] << 8});
                        i += 3;
                        ++scalars;
                        continue;
                    case BININT:
                        stack.push_back(Value{Kind::integer,
                                              static_cast<int32_t>(static_cast<uint32_t>(read_le(data + i + 1, 4)))});
                        i += 5;
                        ++scalars;
                        continue;
                    case BINFLOAT:
                        stack.push_back(Value{Kind::floating});
                        i += 9;
                        ++scalars;
                        continue;
                    case NONE:
                        stack.push_back(Value{Kind::none});
                        i += 1;
                        ++scalars;
                        continue;
                    case NEWTRUE:
                    case NEWFALSE:
                        stack.push_back(Value{Kind::boolean, code == NEWTRUE});
                        i += 1;
                        ++scalars;
                        continue;
                    default: break;
                }
            }
            // MARK, scalars, APPENDS: a batch of list items that APPENDS drops at once, so the
            // scalars are only read over, never pushed. Anything else after the MARK, or a list
            // that is not there (the C unpickler raises), goes the general way.
            if (code == MARK && depth() > fence() && marks.size() < options.max_marks && !marks_overflow) {
                size_t j = i + 1;
                uint64_t items = 0;
                while (j + 10 <= end) {
                    size_t length = SCALAR_LENGTH.length[data[j]];
                    if (length == 0) break;
                    j += length;
                    ++items;
                }
                // Only while the general way would push every item without reaching the stack's
                // cap: there, a batch too long for the cap is a finding, and must stay one.
                if (j + 10 <= end && data[j] == APPENDS && !stack_overflow &&
                    stack.size() + items <= options.max_stack) {
                    i = j + 1;
                    scalars += items + 2;
                    continue;
                }
            }
            if (!FAST.fast[code]) break;
            op = code;
            arg = OPS.ops[code].arg;
            op_offset = position + i;
            std::memcpy(head, data + i + 1, 8);
            i += 1 + head_size(arg);
            execute();
            room = !stack_overflow;
            if (phase != Phase::opcode) break;
        }
        if (scalars) {
            report.opcodes += scalars;
            inside_pickle = true;
        }
        return i;
    }

    size_t feed(const uint8_t* data, size_t size) {
        size_t i = 0;
        while (i < size) {
            switch (phase) {
                case Phase::stopped: return i;
                case Phase::opcode: {
                    if (!options.trace) {
                        i = run_dense(data, i, size);
                        if (i >= size || phase != Phase::opcode) break;
                    }
                    // Whole fixed-size opcodes are read straight from the chunk.
                    uint8_t code = data[i];
                    if (OPS.ops[code].arg == Arg::invalid && !inside_pickle && report.pickles > 0) {
                        // After a complete pickle, a byte that is no opcode begins nothing a loader
                        // could read on (Python 2's NumPy wrote a newline after an object array's
                        // pickle): the stream ends with the last STOP and the rest is not read.
                        phase = Phase::stopped;
                        return i;
                    }
                    start_opcode(code, position + i);
                    if (arg == Arg::invalid) {
                        ++report.opcodes;
                        inside_pickle = true;
                        static const char HEX[] = "0123456789abcdef";
                        fault(std::string("unknown opcode 0x") + HEX[code >> 4] + HEX[code & 0xf]);
                        ++i;
                        break;
                    }
                    ++i;
                    if (size - i >= head_need) {
                        std::memcpy(head, data + i, head_need);
                        i += head_need;
                        after_head(position + i);
                    } else {
                        head_have = size - i;
                        std::memcpy(head, data + i, head_have);
                        i = size;
                        phase = Phase::head;
                    }
                    break;
                }
                case Phase::head: {
                    size_t take = std::min(head_need - head_have, size - i);
                    std::memcpy(head + head_have, data + i, take);
                    head_have += take;
                    i += take;
                    if (head_have == head_need) after_head(position + i);
                    break;
                }
                case Phase::payload: {
                    size_t take = static_cast<size_t>(std::min<uint64_t>(payload_left, size - i));
                    append_kept(data + i, take);
                    i += take;
                    payload_left -= take;
                    if (payload_left == 0) complete_opcode(position + i);
                    break;
                }
                case Phase::line: {
                    const void* newline = std::memchr(data + i, '\n', size - i);
                    size_t end = newline ? static_cast<size_t>(static_cast<const uint8_t*>(newline) - data) : size;
                    append_kept(data + i, end - i);
                    i = end;
                    if (!newline) break;
                    ++i;
                    if (arg == Arg::two_lines && !on_second_line) {
                        first_line = std::move(text);
                        first_line_complete = text_complete;
                        text.clear();
                        text_complete = true;
                        on_second_line = true;
                    } else {
                        complete_opcode(position + i);
                    }
                    break;
                }
                case Phase::raw_padding:
                    raw_left += data[i++];
                    phase = raw_left ? Phase::raw : Phase::opcode;
                    break;
                case Phase::raw: {
                    size_t take = static_cast<size_t>(std::min<uint64_t>(raw_left, size - i));
                    i += take;
                    raw_left -= take;
                    if (raw_left == 0) phase = Phase::opcode;
                    break;
                }
            }
        }
        return i;
    }

    PickleReport finish() {
        switch (phase) {
            case Phase::head:
            case Phase::payload:
            case Phase::line: fault(std::string("the stream ends inside ") + OPS.ops[op].name); break;
            case Phase::raw_padding:
            case Phase::raw: fault("the stream ends inside the array data of a joblib NumpyArrayWrapper"); break;
            default:
                op_offset = position;
                if (!outer.empty()) {
                    fault("the stream ends inside the pickle of a joblib object array");
                } else if (inside_pickle) {
                    fault("the stream ends before STOP");
                } else if (report.opcodes == 0) {
                    fault("the stream is empty");
                }
        }
        op_offset = position;
        if (frame_end && frame_end > position) {
            fault("a frame declares " + std::to_string(frame_end - position) + " bytes more than the stream holds");
        }
        if (frame_at_stop) fault("a frame continues past STOP");
        report.bytes = position;
        report.complete =
            report.findings.empty() ||
            std::none_of(report.findings.begin(), report.findings.end(), [](const PickleFinding& finding) {
                return finding.rule == "pickle:malformed" || finding.rule == "pickle:limit";
            });
        return std::move(report);
    }
};

PickleAnalyser::PickleAnalyser(PickleOptions options) : state_(std::make_unique<State>(std::move(options))) {}
PickleAnalyser::~PickleAnalyser() = default;
PickleAnalyser::PickleAnalyser(PickleAnalyser&&) noexcept = default;
PickleAnalyser& PickleAnalyser::operator=(PickleAnalyser&&) noexcept = default;

size_t PickleAnalyser::feed(std::span<const uint8_t> chunk) {
    State& s = *state_;
    size_t consumed = s.feed(chunk.data(), chunk.size());
    s.position += consumed;
    return consumed;
}

size_t PickleAnalyser::feed(std::string_view chunk) {
    return feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
}

bool PickleAnalyser::done() const { return state_->phase == Phase::stopped; }

PickleReport PickleAnalyser::finish() { return state_->finish(); }

PickleReport analyse_pickle(std::string_view bytes, const PickleOptions& options) {
    PickleAnalyser analyser(options);
    analyser.feed(bytes);
    return analyser.finish();
}

}  // namespace vesquor
