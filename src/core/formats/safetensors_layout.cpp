// The SafeTensors header is a JSON object: "__metadata__" maps to an object of strings, every
// other key is a tensor name mapping to {"dtype": "F32", "shape": [2, 3], "data_offsets": [b, e]}
// with [b, e) counted from the start of the data region. Example, header
//     {"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"b":{"dtype":"U8","shape":[1],"data_offsets":[4,5]}}
// followed by 6 data bytes: bytes [2, 4) belong to no tensor (a hole) and byte 5 is past the last
// tensor (trailing bytes: a second file can hide there).
//
// What the format's reference loader (the `safetensors` package, 0.8) rejects, and is reported
// here as a finding: offsets that are not two unsigned 64-bit integers (it wants a pair of
// usize), a dtype it does not know, a shape whose element count times the dtype's size is not the
// offsets' span (sub-byte dtypes must end on a byte boundary), tensors that overlap or leave a
// hole, bytes after the last tensor, and metadata that is not a map of strings. Like it, unknown
// fields of an entry are ignored, and a repeated tensor name is not an error.
#include "formats/safetensors_layout.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>

namespace vesquor {

namespace {

using u128 = uint128;
using json = nlohmann::json;

struct DtypeRow {
    std::string_view name;
    unsigned bits;
};
// Every dtype the reference loader accepts, with its bits per element.
constexpr DtypeRow DTYPES[] = {
    {"BOOL", 8},    {"F4", 4},      {"F6_E2M3", 6}, {"F6_E3M2", 6},     {"U8", 8},          {"I8", 8},
    {"F8_E5M2", 8}, {"F8_E4M3", 8}, {"F8_E8M0", 8}, {"F8_E4M3FNUZ", 8}, {"F8_E5M2FNUZ", 8}, {"I16", 16},
    {"U16", 16},    {"F16", 16},    {"BF16", 16},   {"I32", 32},        {"U32", 32},        {"F32", 32},
    {"C64", 64},    {"F64", 64},    {"I64", 64},    {"U64", 64},
};

// A tensor's data range relative to the data region: 16 bytes per entry.
struct Extent {
    std::uint64_t begin;
    std::uint64_t end;
};

// The two long-standing rules are listed in tensor-name order, which is known only at the end:
// each keeps its `cap` smallest names in a max-heap and counts the rest.
struct NamedFinding {
    std::string name;
    std::uint8_t slot;  // 0: data past the end, 1: start after end (their order within one tensor)
    std::string message;
};
struct ByName {
    bool operator()(const NamedFinding& a, const NamedFinding& b) const { return a.name < b.name; }
};
class SmallestNames {
public:
    explicit SmallestNames(std::size_t cap) : cap_(cap) {}
    void offer(NamedFinding f) {
        ++total_;
        if (cap_ == 0) return;
        if (heap_.size() < cap_) {
            heap_.push(std::move(f));
        } else if (f.name < heap_.top().name) {
            heap_.pop();
            heap_.push(std::move(f));
        }
    }
    std::vector<NamedFinding> take() {
        std::vector<NamedFinding> out;
        while (!heap_.empty()) {
            out.push_back(std::move(const_cast<NamedFinding&>(heap_.top())));
            heap_.pop();
        }
        return out;
    }
    std::uint64_t total() const { return total_; }

private:
    std::size_t cap_;
    std::uint64_t total_ = 0;
    std::priority_queue<NamedFinding, std::vector<NamedFinding>, ByName> heap_;
};

std::string shape_text(const std::vector<std::uint64_t>& dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
    return out + "]";
}

class HeaderHandler {
public:
    HeaderHandler(std::uint64_t data_start, std::uint64_t file_size, std::size_t cap)
        : data_start_(data_start),
          file_size_(file_size),
          data_size_(file_size > data_start ? file_size - data_start : 0),
          entries_(cap),
          past_end_(cap),
          start_after_end_(cap) {}

    // ---- SAX events ----
    bool null() { return scalar("null"); }
    bool boolean(bool value) { return scalar(value ? "true" : "false"); }
    bool number_integer(json::number_integer_t value) {
        // Only numbers written with a minus sign arrive here, -0 included.
        return scalar(value == 0 ? "-0" : std::to_string(value));
    }
    bool number_unsigned(json::number_unsigned_t value) {
        if (skipping()) return true;
        if (depth_ == 3 && in_entry_) {
            if (array_ == Field::shape) {
                entry_.dims.push_back(value);
                return true;
            }
            if (array_ == Field::data_offsets) {
                if (entry_.offset_count < 2) entry_.offsets[entry_.offset_count] = value;
                ++entry_.offset_count;
                return true;
            }
        }
        return scalar(std::to_string(value));
    }
    // Floats, and integers of 2**64 or more, which the parser can only hold as doubles: the text
    // as written is kept for the message.
    bool number_float(json::number_float_t, const std::string& text) { return scalar(text); }
    bool string(std::string& value) {
        if (!skipping() && depth_ == 2 && in_entry_ && field_ == Field::dtype) {
            entry_.dtype = std::move(value);
            entry_.dtype_state = DtypeState::string;
            return true;
        }
        return scalar("a string", true);
    }
    bool binary(json::binary_t&) { return scalar("binary"); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        if (skipping()) return true;
        if (depth_ == 1) {
            name_ = std::move(k);
        } else if (depth_ == 2 && in_entry_) {
            field_ = k == "dtype"          ? Field::dtype
                     : k == "shape"        ? Field::shape
                     : k == "data_offsets" ? Field::data_offsets
                                           : Field::other;
        } else if (depth_ == 2) {
            meta_key_ = std::move(k);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = std::string("invalid JSON: ") + e.what();
        return false;
    }

    SafetensorsLayout result();
    std::string error_;

private:
    enum class Field { other, dtype, shape, data_offsets };
    enum class DtypeState { missing, string, not_string };
    struct Entry {
        DtypeState dtype_state = DtypeState::missing;
        std::string dtype;
        bool has_shape = false, shape_ok = true;
        std::vector<std::uint64_t> dims;
        bool has_offsets = false;
        std::string offsets_problem;  // why the offsets are not two unsigned 64-bit integers
        std::uint64_t offsets[2] = {0, 0};
        std::uint64_t offset_count = 0;
    };

    bool skipping() const { return skip_base_ >= 0; }
    bool is_metadata() const { return name_ == "__metadata__"; }

    bool open(bool object) {
        if (skipping()) {
            ++depth_;
            return true;
        }
        if (depth_ == 0) {
            if (!object) return not_an_object();
            depth_ = 1;
            return true;
        }
        if (depth_ == 1) {
            if (object) {
                in_entry_ = !is_metadata();
                if (in_entry_) entry_ = Entry{};
                field_ = Field::other;
                depth_ = 2;
                return true;
            }
            value_at_top("an array");
            return skip_container();
        }
        if (depth_ == 2 && in_entry_ && !object && (field_ == Field::shape || field_ == Field::data_offsets)) {
            array_ = field_;
            (field_ == Field::shape ? entry_.has_shape : entry_.has_offsets) = true;
            depth_ = 3;
            return true;
        }
        scalar(object ? "an object" : "an array");
        return skip_container();
    }
    bool skip_container() {
        skip_base_ = depth_;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (skipping()) {
            if (depth_ == skip_base_) skip_base_ = -1;
            return true;
        }
        if (depth_ == 1 && in_entry_) {
            finish_entry();
            in_entry_ = false;
        } else if (depth_ == 2) {
            array_ = Field::other;
        }
        return true;
    }
    bool not_an_object() {
        error_ = "header is not a JSON object";
        return false;
    }

    // A value other than the expected one, where it occurs; `text` describes it.
    bool scalar(const std::string& text, bool is_string = false) {
        if (skipping()) return true;
        switch (depth_) {
            case 0: return not_an_object();
            case 1: value_at_top(text); return true;
            case 2:
                if (!in_entry_) {
                    if (!is_string && entries_.admit("metadata:not_strings"))
                        entries_.push("metadata:not_strings",
                                      "__metadata__ value of '" + meta_key_ + "' is " + text + ", not a string");
                    return true;
                }
                if (field_ == Field::dtype) entry_.dtype_state = DtypeState::not_string;
                if (field_ == Field::shape) entry_.has_shape = true, entry_.shape_ok = false;
                if (field_ == Field::data_offsets) {
                    entry_.has_offsets = true;
                    entry_.offsets_problem = text + ", not a list";
                }
                return true;
            default:
                if (array_ == Field::shape) entry_.shape_ok = false;
                if (array_ == Field::data_offsets) {
                    if (entry_.offsets_problem.empty())
                        entry_.offsets_problem = text + " is not an unsigned 64-bit integer";
                    ++entry_.offset_count;
                }
                return true;
        }
    }
    void value_at_top(const std::string& text) {
        if (is_metadata()) {
            entries_.add("metadata:not_strings", "__metadata__ is " + text + ", not an object of strings");
        } else {
            ++tensor_count_;
            complete_ = false;
            if (entries_.admit("offsets:malformed"))
                entries_.push("offsets:malformed", "Tensor '" + name_ + "' is " + text + ", not an object");
        }
    }

    void finish_entry();

    const std::uint64_t data_start_, file_size_, data_size_;
    int depth_ = 0;
    int skip_base_ = -1;  // while >= 0, events are ignored until depth returns to it
    bool in_entry_ = false;
    Field field_ = Field::other;  // the entry's field whose value comes next
    Field array_ = Field::other;  // the entry's field whose array is open
    std::string name_, meta_key_;
    Entry entry_;
    FindingList entries_;
    SmallestNames past_end_, start_after_end_;
    std::vector<Extent> extents_;
    bool complete_ = true;  // every entry has a usable range inside the data
    std::uint64_t tensor_count_ = 0;
};

void HeaderHandler::finish_entry() {
    ++tensor_count_;
    const std::string quoted = "Tensor '" + name_ + "'";
    bool offsets_ok = false;
    if (!entry_.has_offsets) {
        entries_.add("offsets:malformed", quoted + " has no data_offsets");
    } else if (!entry_.offsets_problem.empty()) {
        entries_.add("offsets:malformed", quoted + " has malformed data_offsets: " + entry_.offsets_problem);
    } else if (entry_.offset_count != 2) {
        entries_.add("offsets:malformed",
                     quoted + " has " + std::to_string(entry_.offset_count) + " data_offsets, not 2");
    } else {
        offsets_ok = true;
    }
    const std::uint64_t begin = entry_.offsets[0], end = entry_.offsets[1];
    if (offsets_ok) {
        // The long-standing messages, unchanged: the end as an offset in the file.
        if (static_cast<u128>(end) + data_start_ > file_size_)
            past_end_.offer({name_, 0,
                             quoted + " data offset " + decimal(static_cast<u128>(end) + data_start_) +
                                 " exceeds file size " + std::to_string(file_size_)});
        if (begin > end)
            start_after_end_.offer(
                {name_, 1,
                 quoted + " has invalid offsets: start " + std::to_string(begin) + " > end " + std::to_string(end)});
    }
    unsigned bits = 0;
    if (entry_.dtype_state == DtypeState::missing) {
        entries_.add("dtype:unknown", quoted + " has no dtype");
    } else if (entry_.dtype_state == DtypeState::not_string) {
        entries_.add("dtype:unknown", quoted + " has a dtype that is not a string");
    } else if ((bits = safetensors_dtype_bits(entry_.dtype)) == 0) {
        entries_.add("dtype:unknown", quoted + " has unknown dtype '" + entry_.dtype + "'");
    }
    if (!entry_.has_shape) {
        entries_.add("shape:malformed", quoted + " has no shape");
    } else if (!entry_.shape_ok) {
        entries_.add("shape:malformed", quoted + " has a shape that is not a list of unsigned 64-bit integers");
    } else if (bits != 0 && offsets_ok && begin <= end) {
        std::uint64_t elements = 1;
        bool overflow = false;
        for (std::uint64_t d : entry_.dims) overflow |= __builtin_mul_overflow(elements, d, &elements);
        u128 total_bits = static_cast<u128>(elements) * bits;
        if (overflow) {
            entries_.add("shape:size_mismatch",
                         quoted + " has shape " + shape_text(entry_.dims) + ", more elements than 64 bits can count");
        } else if (total_bits % 8 != 0) {
            entries_.add("shape:size_mismatch", quoted + " of dtype " + entry_.dtype + " and shape " +
                                                    shape_text(entry_.dims) + " does not end on a byte boundary");
        } else if (total_bits / 8 != end - begin) {
            entries_.add("shape:size_mismatch", quoted + " of dtype " + entry_.dtype + " and shape " +
                                                    shape_text(entry_.dims) + " needs " + decimal(total_bits / 8) +
                                                    " bytes; its data_offsets span " + std::to_string(end - begin));
        }
    }
    if (offsets_ok && begin <= end && end <= data_size_)
        extents_.push_back({begin, end});
    else
        complete_ = false;
}

SafetensorsLayout HeaderHandler::result() {
    SafetensorsLayout out;
    out.tensor_count = tensor_count_;
    // The long-standing rules first, by name; within one tensor, past the end before start > end.
    std::vector<NamedFinding> named = past_end_.take();
    for (auto& f : start_after_end_.take()) named.push_back(std::move(f));
    std::sort(named.begin(), named.end(), [](const NamedFinding& a, const NamedFinding& b) {
        return a.name != b.name ? a.name < b.name : a.slot < b.slot;
    });
    for (auto& f : named)
        out.findings.push_back({f.slot == 0 ? "offsets:past_end" : "offsets:start_after_end", std::move(f.message)});
    for (auto& f : entries_.take_listed()) out.findings.push_back(std::move(f));

    // Overlaps, holes and trailing bytes, in offset order. Holes and trailing bytes are judged
    // only when every entry has a usable range: a range left out would show as a false hole.
    std::sort(extents_.begin(), extents_.end(),
              [](const Extent& a, const Extent& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
    std::uint64_t furthest = 0;
    std::optional<Extent> holder;
    for (const Extent& e : extents_) {
        if (e.begin < furthest) {
            if (entries_.admit("offsets:overlap"))
                entries_.push("offsets:overlap", "tensor data [" + std::to_string(e.begin) + ", " +
                                                     std::to_string(e.end) + ") overlaps tensor data [" +
                                                     std::to_string(holder->begin) + ", " +
                                                     std::to_string(holder->end) + ")");
        } else if (e.begin > furthest && complete_) {
            if (entries_.admit("offsets:hole"))
                entries_.push("offsets:hole", "no tensor holds data bytes [" + std::to_string(furthest) + ", " +
                                                  std::to_string(e.begin) + ")");
        }
        if (!holder || e.end > furthest) {
            furthest = std::max(furthest, e.end);
            holder = e;
        }
    }
    if (complete_ && furthest < data_size_)
        entries_.add("offsets:trailing_bytes", std::to_string(data_size_ - furthest) +
                                                   " bytes follow the last tensor's data, from file offset " +
                                                   decimal(static_cast<u128>(data_start_) + furthest));
    for (auto& f : entries_.take_listed()) out.findings.push_back(std::move(f));

    out.omitted = entries_.omitted();
    auto add_omitted = [&](const char* rule, std::uint64_t n) {
        if (n) out.omitted.insert(out.omitted.begin(), OmittedFindings{rule, n});
    };
    add_omitted("offsets:start_after_end",
                start_after_end_.total() - std::min<std::uint64_t>(start_after_end_.total(), entries_.cap()));
    add_omitted("offsets:past_end", past_end_.total() - std::min<std::uint64_t>(past_end_.total(), entries_.cap()));
    for (const auto& om : out.omitted)
        out.findings.push_back({om.rule, std::to_string(om.count) + " more " + om.rule + " findings are not listed"});
    return out;
}

}  // namespace

unsigned safetensors_dtype_bits(std::string_view dtype) {
    for (const auto& row : DTYPES)
        if (row.name == dtype) return row.bits;
    return 0;
}

SafetensorsLayout check_safetensors_layout(std::string_view header_json, std::uint64_t file_size,
                                           SafetensorsLayoutOptions options) {
    HeaderHandler handler(8 + static_cast<std::uint64_t>(header_json.size()), file_size, options.max_listed_per_rule);
    bool ok = json::sax_parse(header_json.begin(), header_json.end(), &handler);
    if (!ok || !handler.error_.empty()) {
        SafetensorsLayout out;
        out.error = handler.error_.empty() ? "invalid JSON" : handler.error_;
        return out;
    }
    return handler.result();
}

}  // namespace vesquor
