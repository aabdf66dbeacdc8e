// Reading the header. nlohmann's parser walks the text without recursion and hands each token
// to `HeaderReader` below, which keeps only what the checks read: per member of the top object
// its name, whether the value is an object with members, and the shape of its "data_offsets"
// (with "dtype" and "shape" when the tensor table is wanted). A header of a million tensors thus
// costs one small record per tensor, not a tree of every value in it.
//
// The reader keeps one frame per open container. Only the first three levels mean anything:
//
//   {"w": {"data_offsets": [0, 4], "x": {"y": [1]}}, "__metadata__": {"k": "v"}}
//   Root  Tensor           Offsets      Skip  Skip   Metadata
//
// Deeper containers are Skip frames; the 129th open container stops the parse.
#include "formats/safetensors_header.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vesquor {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kMetadataKey = "__metadata__";

// The parser's messages quote the token it stopped in; a token can be a 100 MB string. The
// message is cut here (at a character boundary) so that a warning stays readable.
constexpr size_t kMaxParseErrorBytes = 1024;

// ---------------------------------------------------------------------------------------------
// Error texts

// "parse error at line L, column C: " for the position `consumed` bytes into `text`, counted as
// the parser counts: lines by '\n', the column in bytes read on the current line.
std::string position_text(ByteView text, size_t consumed) {
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < consumed && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(consumed - line_start) + ": ";
}

// The message as a warning can carry it: valid UTF-8 (each byte that is not becomes U+FFFD, as
// the parser echoes the bytes it read) and at most kMaxParseErrorBytes long.
std::string printable(std::string_view message) {
    std::string out;
    out.reserve(std::min(message.size(), kMaxParseErrorBytes) + 3);
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(message.data());
    for (size_t i = 0; i < message.size();) {
        utf8proc_int32_t code_point = 0;
        utf8proc_ssize_t length =
            utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(message.size() - i), &code_point);
        std::string_view piece = length > 0 ? message.substr(i, static_cast<size_t>(length)) : "\xEF\xBF\xBD";
        if (out.size() + piece.size() > kMaxParseErrorBytes) {
            out += "...";
            break;
        }
        out += piece;
        i += length > 0 ? static_cast<size_t>(length) : 1;
    }
    return out;
}

// nlohmann's text without its "[json.exception.parse_error.101] " prefix. Its parse errors
// already start with the position; the others ("number overflow parsing '1e400'") get one.
std::string parser_error_text(ByteView text, size_t position, const std::string& what) {
    std::string_view message = what;
    if (!message.empty() && message.front() == '[') {
        size_t close = message.find("] ");
        if (close != std::string_view::npos) {
            message.remove_prefix(close + 2);
        }
    }
    if (message.substr(0, 12) == "parse error ") {
        return printable(message);
    }
    return printable(position_text(text, position) + std::string(message));
}

// The offset of the first '[' or '{' that opens a container deeper than kMaxHeaderDepth.
// Strings are skipped by their quotes and escapes, which is exact for text that is valid JSON up
// to that bracket: the parser stops there too, having accepted everything before it.
size_t first_too_deep(ByteView text) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxHeaderDepth) {
                return i;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();  // not reached when the parser saw the depth exceeded
}

// ---------------------------------------------------------------------------------------------
// The reader

enum class Frame : uint8_t { Skip, Root, Tensor, Metadata, Shape, Offsets };
enum class Field : uint8_t { Other, Dtype, Shape, Offsets };
enum class Keep : uint8_t { Nothing, Entries, Details };

// The kind of a value as the checks see it.
enum class Kind : uint8_t { Object, Array, String, Unsigned, Other };

class HeaderReader {
public:
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;

    explicit HeaderReader(Keep keep) : keep_(keep) {}

    bool null() { return scalar(Kind::Other); }
    bool boolean(bool) { return scalar(Kind::Other); }
    bool number_integer(number_integer_t) { return scalar(Kind::Other); }  // has a minus sign
    bool number_unsigned(number_unsigned_t value) { return scalar(Kind::Unsigned, value); }
    bool number_float(number_float_t, const string_t&) { return scalar(Kind::Other); }
    bool string(string_t& value) { return scalar(Kind::String, 0, &value); }
    bool binary(binary_t&) { return scalar(Kind::Other); }  // binary formats only

    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Keys and strings are copied, not moved, out of the parser's buffer: taking it would make
    // the parser grow a new one byte by byte for the next token.
    bool key(string_t& name) {
        switch (frames_[depth_ - 1]) {
            case Frame::Root:
                in_metadata_ = name == kMetadataKey;
                if (!in_metadata_) {
                    header_.tensors.push_back(HeaderEntry{name, header_.tensors.size()});
                    if (keep_ == Keep::Details) {
                        header_.details.emplace_back();
                    }
                }
                break;
            case Frame::Tensor: start_field(name); break;
            case Frame::Metadata: metadata_key_ = name; break;
            default: break;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        error_position_ = position;
        error_ = error.what();
        return false;
    }

    bool depth_exceeded() const { return depth_exceeded_; }
    size_t error_position() const { return error_position_; }
    const std::string& error() const { return error_; }
    SafeTensorsHeader take() { return std::move(header_); }

private:
    bool open(Kind kind) {
        if (depth_ == kMaxHeaderDepth) {
            depth_exceeded_ = true;
            return false;  // stops the parse at once
        }
        frames_[depth_++] = value(kind, 0, nullptr);
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    bool scalar(Kind kind, uint64_t number = 0, const string_t* text = nullptr) {
        value(kind, number, text);
        return true;
    }

    HeaderEntry& entry() { return header_.tensors.back(); }
    HeaderDetails* details() { return keep_ == Keep::Details ? &header_.details.back() : nullptr; }

    // A repeated member replaces the earlier one: its field starts over.
    void start_field(const string_t& name) {
        HeaderEntry& tensor = entry();
        tensor.has_members = true;
        if (name == "data_offsets") {
            field_ = Field::Offsets;
            tensor.offsets_is_array = false;
            tensor.offsets_count = 0;
            tensor.start_is_unsigned = tensor.end_is_unsigned = false;
            tensor.start = tensor.end = 0;
        } else if (name == "dtype") {
            field_ = Field::Dtype;
            if (HeaderDetails* more = details()) {
                more->dtype_is_string = false;
                more->dtype.clear();
            }
        } else if (name == "shape") {
            field_ = Field::Shape;
            if (HeaderDetails* more = details()) {
                more->shape.clear();
            }
        } else {
            field_ = Field::Other;
        }
    }

    // Records one value (a scalar, or the start of a container) in its parent's terms and
    // returns the frame a container opens.
    Frame value(Kind kind, uint64_t number, const string_t* text) {
        if (depth_ == 0) {
            header_.is_object = kind == Kind::Object;
            return header_.is_object && keep_ != Keep::Nothing ? Frame::Root : Frame::Skip;
        }
        switch (frames_[depth_ - 1]) {
            case Frame::Root:
                if (in_metadata_) {
                    // A later "__metadata__" replaces an earlier one, also by a non-object.
                    if (kind == Kind::Object) {
                        header_.metadata.emplace();
                        return Frame::Metadata;
                    }
                    header_.metadata.reset();
                    return Frame::Skip;
                }
                entry().is_object = kind == Kind::Object;
                return kind == Kind::Object ? Frame::Tensor : Frame::Skip;
            case Frame::Tensor: return field_value(kind, text);
            case Frame::Metadata:
                if (kind == Kind::String) {
                    (*header_.metadata)[metadata_key_] = *text;
                } else {
                    header_.metadata->erase(metadata_key_);  // the later value decides
                }
                return Frame::Skip;
            case Frame::Shape:
                if (kind == Kind::Unsigned) {
                    details()->shape.push_back(number);
                }
                return Frame::Skip;
            case Frame::Offsets: {
                HeaderEntry& tensor = entry();
                if (tensor.offsets_count == 0) {
                    tensor.start_is_unsigned = kind == Kind::Unsigned;
                    tensor.start = number;
                } else if (tensor.offsets_count == 1) {
                    tensor.end_is_unsigned = kind == Kind::Unsigned;
                    tensor.end = number;
                }
                if (tensor.offsets_count < 3) {
                    ++tensor.offsets_count;  // 3 stands for any count above 2
                }
                return Frame::Skip;
            }
            case Frame::Skip: return Frame::Skip;
        }
        return Frame::Skip;
    }

    Frame field_value(Kind kind, const string_t* text) {
        switch (field_) {
            case Field::Offsets:
                entry().offsets_is_array = kind == Kind::Array;
                return kind == Kind::Array ? Frame::Offsets : Frame::Skip;
            case Field::Dtype:
                if (HeaderDetails* more = details(); more != nullptr && kind == Kind::String) {
                    more->dtype_is_string = true;
                    more->dtype = *text;
                }
                return Frame::Skip;
            case Field::Shape: return kind == Kind::Array && keep_ == Keep::Details ? Frame::Shape : Frame::Skip;
            case Field::Other: return Frame::Skip;
        }
        return Frame::Skip;
    }

    Keep keep_;
    SafeTensorsHeader header_;
    Frame frames_[kMaxHeaderDepth] = {};
    size_t depth_ = 0;
    bool in_metadata_ = false;
    Field field_ = Field::Other;
    string_t metadata_key_;
    bool depth_exceeded_ = false;
    size_t error_position_ = 0;
    std::string error_;
};

// Orders the entries by name, byte-wise, and keeps the last written of each name. Headers are
// usually written in order already, which the first test finds in one pass.
void sort_keep_last(std::vector<HeaderEntry>& tensors) {
    auto before = [](const HeaderEntry& a, const HeaderEntry& b) {
        int order = a.name.compare(b.name);  // char_traits<char> compares as unsigned char
        return order < 0 || (order == 0 && a.order < b.order);
    };
    if (!std::is_sorted(tensors.begin(), tensors.end(), before)) {
        std::sort(tensors.begin(), tensors.end(), before);
    }
    size_t kept = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        if (i + 1 < tensors.size() && tensors[i + 1].name == tensors[i].name) {
            continue;  // a later member of the same name follows
        }
        if (kept != i) {
            tensors[kept] = std::move(tensors[i]);
        }
        ++kept;
    }
    tensors.resize(kept);
}

// Parses `text` with `reader`; the error text when it is not one JSON value.
std::optional<std::string> run_parser(ByteView text, HeaderReader& reader) {
    // The parser skips a leading byte order mark; JSON text has none, and loaders refuse it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        return std::string(
            "parse error at line 1, column 1: syntax error while parsing value - unexpected byte order mark; "
            "expected '[', '{', or a literal");
    }
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &reader)) {
        if (reader.depth_exceeded()) {
            size_t at = first_too_deep(text);
            return position_text(text, at + 1) + "nesting depth exceeds the limit of " +
                   std::to_string(kMaxHeaderDepth);
        }
        return parser_error_text(text, reader.error_position(), reader.error());
    }
    // The parser takes a NUL byte for the end of its input. Inside a value or a string that is
    // already an error; one that follows a complete value would hide what comes after it.
    if (const void* nul = std::memchr(text.data(), 0, text.size()); nul != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
        return position_text(text, at + 1) +
               "syntax error while parsing value - unexpected NUL byte; expected end of input";
    }
    return std::nullopt;
}

}  // namespace

uint64_t read_header_length(ByteView data) {
    uint64_t length = 0;
    for (size_t i = 0; i < kHeaderPrefixBytes; ++i) {
        length |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    }
    return length;
}

Result<SafeTensorsHeader> parse_header_json(ByteView text, bool with_details) {
    HeaderReader reader(with_details ? Keep::Details : Keep::Entries);
    if (std::optional<std::string> error = run_parser(text, reader)) {
        return Error{std::move(*error)};
    }
    SafeTensorsHeader header = reader.take();
    sort_keep_last(header.tensors);
    return header;
}

bool is_json_value(ByteView text) {
    HeaderReader reader(Keep::Nothing);  // a well-formedness check: nothing is kept
    return !run_parser(text, reader).has_value();
}

}  // namespace vesquor
