#include "formats/unicode_lower.hpp"

#include <utf8proc.h>

namespace vesquor {

std::string lowercase_full(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    for (size_t i = 0; i < utf8.size();) {
        unsigned char byte = bytes[i];
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
            ++i;
            continue;
        }
        utf8proc_int32_t code_point = 0;
        utf8proc_ssize_t length =
            utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(utf8.size() - i), &code_point);
        if (length <= 0) {
            out.push_back(static_cast<char>(byte));  // not UTF-8: kept as written
            ++i;
            continue;
        }
        i += static_cast<size_t>(length);
        // The one unconditional multi-character lower-case mapping (SpecialCasing.txt); the simple
        // mapping utf8proc gives would be a plain "i". Every other code point lower-cases to one
        // code point, as utf8proc_tolower gives it. The conditional mappings (final sigma, the
        // Lithuanian and Turkic ones) only ever give non-ASCII letters, which no pattern holds.
        if (code_point == 0x130) {
            out += "i\xCC\x87";
            continue;
        }
        utf8proc_uint8_t encoded[4];
        utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(code_point), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
    }
    return out;
}

}  // namespace vesquor
