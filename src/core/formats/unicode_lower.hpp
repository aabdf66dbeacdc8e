// Lower-casing tensor names before they are screened.
#pragma once

#include <string>
#include <string_view>

namespace vesquor {

// The full Unicode lower-case of UTF-8 text, as the interpreter's str.lower() maps it:
// KELVIN SIGN U+212A becomes "k", U+0130 becomes "i" + U+0307. Bytes that are not UTF-8 are kept.
std::string lowercase_full(std::string_view utf8);

}  // namespace vesquor
