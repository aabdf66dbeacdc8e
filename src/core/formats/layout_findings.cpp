/*
 * Backs the layout readers' reports in two ways. FindingList keeps one count row per rule, and
 * findings past the cap are tallied in `omitted_`. quote_text renders names the way Python's
 * repr() shows a str. It decodes bytes with decode_one, turns invalid bytes into \xNN text, picks
 * a quote character, and then escapes whatever is_printable rejects using the ranges table.
 * decimal gives exact text for 128-bit sums.
 */
#include "formats/layout_findings.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace vesquor {

namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

// From U+0080 up; below that, repr() escapes exactly the C0 controls and DEL.
constexpr CodeRange UNPRINTABLE[] = {
#include "formats/printable_ranges.inc"
};

// upper_bound finds the first range starting above `cp`, so the range before it is the only one
// that can hold `cp`. This relies on the included ranges being sorted by `first`. For example, a
// range {0x80, 0x9F} marks 0x85 unprintable because 0x85 <= 0x9F.
bool is_printable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
    auto it = std::upper_bound(std::begin(UNPRINTABLE), std::end(UNPRINTABLE), cp,
                               [](char32_t value, const CodeRange& r) { return value < r.first; });
    return it == std::begin(UNPRINTABLE) || cp > std::prev(it)->last;
}

// Decodes one UTF-8 sequence at `s[i]`: its code point and length, or length 0 when the byte at
// `i` does not start a valid sequence. Each invalid byte is then shown alone, which gives the
// same text as Python's backslashreplace: the bytes it groups into one error are continuation
// bytes, which never start a sequence either.
std::pair<char32_t, std::size_t> decode_one(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length;
    char32_t cp;
    // Narrowing the second byte rejects overlongs (E0, F0) and surrogates or code points past
    // U+10FFFF (ED, F4) before any bits are combined.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;   // overlong
        if (b0 == 0xED) high = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;   // overlong
        if (b0 == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return {0, 0};
    }
    // A sequence cut off by the end of the text is invalid. Each of its bytes is then shown alone.
    if (i + length > s.size()) return {0, 0};
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char b = byte(i + k);
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return {0, 0};
        // Each continuation byte adds six bits. For E2 82 AC: 0x2, then 0x2<<6|0x02 = 0x82, then
        // 0x82<<6|0x2C = 0x20AC.
        cp = cp << 6 | (b & 0x3F);
    }
    return {cp, length};
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
    char buffer[16];
    // %0*x zero-pads to `digits`. The longest output, a prefix plus eight digits, fits in the
    // 16-byte buffer.
    std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
    out += buffer;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

bool FindingList::admit(std::string_view rule) {
    auto it = std::find_if(counts_.begin(), counts_.end(), [&](const Count& c) { return c.rule == rule; });
    // The first finding of a rule creates its row with zero listed.
    if (it == counts_.end()) it = counts_.insert(counts_.end(), Count{std::string(rule), 0});
    if (it->listed < cap_) {
        ++it->listed;
        return true;
    }
    // A refusal is already counted as omitted, so the caller must not count it again.
    omit(rule, 1);
    return false;
}

void FindingList::omit(std::string_view rule, std::uint64_t n) {
    // With n == 0 no omitted row is created, so the report never carries a zero count.
    if (n == 0) return;
    auto om = std::find_if(omitted_.begin(), omitted_.end(), [&](const OmittedFindings& o) { return o.rule == rule; });
    if (om == omitted_.end()) om = omitted_.insert(omitted_.end(), OmittedFindings{std::string(rule), 0});
    om->count += n;
}

void FindingList::add(std::string_view rule, std::string message) {
    if (admit(rule)) push(rule, std::move(message));
}

bool is_valid_utf8(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size();) {
        auto [cp, length] = decode_one(raw, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string quote_text(std::string_view raw) {
    // Invalid bytes become the four characters \xNN before quoting, as backslashreplace does.
    std::u32string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        auto [cp, length] = decode_one(raw, i);
        if (length == 0) {
            char hex[8];
            // The four ASCII characters pass through the escape loop below, which doubles their
            // backslash. Byte 0xFF therefore appears as \\xff in the output.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(raw[i]));
            for (const char* p = hex; *p; ++p) text += static_cast<char32_t>(*p);
            i += 1;
        } else {
            text += cp;
            i += length;
        }
    }
    bool has_single = text.find(U'\'') != std::u32string::npos;
    bool has_double = text.find(U'"') != std::u32string::npos;
    // Double quotes are used only when the text holds ' and no ". For example, it's becomes
    // "it's", while a text holding both quotes keeps ' and escapes each inner '.
    char32_t quote = has_single && !has_double ? U'"' : U'\'';
    std::string out;
    out.reserve(raw.size() + 2);
    out += static_cast<char>(quote);
    for (char32_t cp : text) {
        if (cp == quote || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (is_printable(cp)) {
            append_utf8(out, cp);
        } else if (cp <= 0xFF) {
            append_hex(out, "\\x", cp, 2);
        } else if (cp <= 0xFFFF) {
            append_hex(out, "\\u", cp, 4);
        } else {
            append_hex(out, "\\U", cp, 8);
        }
    }
    out += static_cast<char>(quote);
    return out;
}

// Digits are written backwards from the buffer's end. The 39 digits of the largest value plus the
// NUL fit in 48 bytes, and the do-while turns zero into "0".
std::string decimal(uint128 value) {
    char buffer[48];
    char* p = buffer + sizeof buffer;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return p;
}

}  // namespace vesquor
