// The GGUF structure reader is one coroutine that reads the file front to back as if it had the
// whole file, and suspends whenever the bytes it needs have not been fed yet. Layout,
// little-endian (version 1 uses 32-bit counts and lengths where later versions use 64):
//
//     "GGUF"  u32 version  u64 tensor_count  u64 kv_count
//     kv_count x { string key, u32 value_type, value }       string = u64 length + bytes
//     tensor_count x { string name, u32 n_dims, u64 dims[n_dims], u32 ggml_type, u64 offset }
//     padding to `general.alignment` (default 32), then the tensor data; offsets count from there.
//
// An item the coroutine needs whole (a number, a key, a name) is served straight from the chunk
// when the chunk holds all of it, else gathered in a buffer across chunks: a key of 5 bytes fed
// as "ab" + "cde" is read once "cde" arrives. String values are skipped by counting, never copied,
// except the chat templates and two short labels kept for the report. Every length is checked
// against the declared file size before it is read or skipped, so a forged length stops the read
// at once with the offset and the bytes left, without waiting for the bytes.
//
// Problems that stop the read (a wrong magic, a length past the end, an unknown value type) end
// the coroutine; the others are collected. Per-tensor problems are reported after the whole table
// has been read, since whether a tensor's data ends inside the file depends on where the data
// starts, which is known only at the end of the table.
#include "formats/gguf_layout.hpp"

#include <algorithm>
#include <coroutine>
#include <cstring>
#include <numeric>

namespace vesquor {

namespace {

using u128 = uint128;

// Limits of the format's reference reader: keys are at most 65535 bytes, tensor names at most 64,
// tensors have at most 4 dimensions. Arrays nested deeper than this are not written by any
// converter, and the bound keeps the walk's stack small.
constexpr std::uint64_t MAX_KEY = 65535;
constexpr std::uint64_t MAX_NAME = 64;
constexpr std::uint32_t MAX_DIMS = 4;
constexpr int MAX_ARRAY_DEPTH = 4;
constexpr std::uint32_t TYPE_UINT32 = 4;
constexpr std::uint32_t TYPE_STRING = 8;
constexpr std::uint32_t TYPE_ARRAY = 9;

// Bytes of a scalar value type, 0 for the others.
unsigned scalar_size(std::uint32_t type) {
    switch (type) {
        case 0:
        case 1:
        case 7: return 1;  // u8, i8, bool
        case 2:
        case 3: return 2;  // u16, i16
        case 4:
        case 5:
        case 6: return 4;  // u32, i32, f32
        case 10:
        case 11:
        case 12: return 8;  // u64, i64, f64
        default: return 0;
    }
}

// (elements per block, bytes per block) of the ggml types in use.
constexpr GgmlBlockRow GGML_BLOCKS[] = {
    {0, {1, 4}},      {1, {1, 2}},      {2, {32, 18}},   {3, {32, 20}},    {6, {32, 22}},    {7, {32, 24}},
    {8, {32, 34}},    {9, {32, 40}},    {10, {256, 84}}, {11, {256, 110}}, {12, {256, 144}}, {13, {256, 176}},
    {14, {256, 210}}, {15, {256, 292}}, {16, {256, 66}}, {17, {256, 74}},  {18, {256, 98}},  {19, {256, 50}},
    {20, {32, 18}},   {21, {256, 110}}, {22, {256, 82}}, {23, {256, 136}}, {24, {1, 1}},     {25, {1, 2}},
    {26, {1, 4}},     {27, {1, 8}},     {28, {1, 8}},    {29, {256, 56}},  {30, {1, 2}},     {34, {256, 54}},
    {35, {256, 66}},  {39, {32, 17}},   {40, {64, 36}},  {41, {128, 18}},
};

std::uint64_t load_le(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

// 64-bit mixer (the finaliser of MurmurHash3): every input bit flips each output bit with
// probability near 1/2.
std::uint64_t fmix64(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// Two unrelated hashes of a name: FNV-1a over bytes, and a multiply-fold over 8-byte words. A
// duplicate is reported only when both agree, so a false report needs a 128-bit collision.
std::uint64_t name_hash_a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    return fmix64(h ^ s.size());
}

std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
    u128 product = static_cast<u128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t name_hash_b(std::string_view s) {
    std::uint64_t h = 0x243f6a8885a308d3ULL ^ s.size();
    for (std::size_t i = 0; i < s.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, s.data() + i, std::min<std::size_t>(8, s.size() - i));
        h = fold(h ^ word ^ 0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL);
    }
    return fold(h ^ 0x8ebc6af09c88c6e3ULL, 0x589965cc75374cc3ULL);
}

// A set of 128-bit name hashes: open addressing, linear probing, at most 7/8 full.
class NameHashSet {
public:
    // Whether the hash pair is present; inserts it when absent and `insert` is set.
    bool find_or_insert(std::uint64_t a, std::uint64_t b, bool insert) {
        a |= 1;  // 0 marks an empty slot
        if (slots_.empty()) {
            if (!insert) return false;
            slots_.assign(1024, Slot{});
        }
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = fmix64(b) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.a == 0) {
                if (!insert) return false;
                slot = {a, b};
                if (++used_ * 8 > slots_.size() * 7) grow();
                return false;
            }
            if (slot.a == a && slot.b == b) return true;
        }
    }

private:
    struct Slot {
        std::uint64_t a = 0, b = 0;
    };
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Slot{});
        std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.a == 0) continue;
            std::size_t i = fmix64(s.b) & mask;
            while (slots_[i].a != 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

struct ParseTask {
    struct promise_type {
        ParseTask get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        // Only allocation failure can get here; it reaches the caller of feed() or finish().
        void unhandled_exception() { throw; }
    };
    std::coroutine_handle<promise_type> handle;
};

// What an item is called in a truncation message: a prefix ("length of ") and a subject.
enum class Subject { magic, version, tensor_count, metadata_count, key_at, key, metadata, tensor_at, tensor };
struct What {
    const char* prefix;
    Subject subject;
    std::uint64_t index = 0;
};

// The rules of problems reported per tensor after the table, in their order within one tensor.
enum TensorSlot : std::uint8_t {
    slot_misaligned,
    slot_unknown_type,
    slot_too_large,
    slot_bad_shape,
    slot_out_of_bounds
};

struct TensorFinding {
    std::uint64_t index;
    std::uint8_t slot;
    LayoutFinding finding;
};

// A tensor's data range, relative to the start of the data: 16 bytes per tracked tensor.
struct Extent {
    std::uint64_t offset;
    std::uint64_t size;
};

// A tensor past the tracking cap that ends past the file whatever the rest of the table holds.
struct LateOutOfBounds {
    std::uint64_t index;
    std::string name;
    u128 end_relative;  // offset + size
};

}  // namespace

struct GgufReader::State {
    // Tracked tensors are numbered in 32 bits and their names' ends too.
    static GgufOptions clamped(GgufOptions o) {
        o.max_tracked_tensors = std::min<std::uint64_t>(o.max_tracked_tensors, UINT32_MAX - 1);
        o.max_name_pool_bytes = std::min<std::size_t>(o.max_name_pool_bytes, UINT32_MAX - 1);
        return o;
    }
    State(std::uint64_t file_size, GgufOptions opts)
        : size(file_size),
          options(clamped(opts)),
          findings(opts.max_listed_per_rule),
          tensor_list(opts.max_listed_per_rule) {
        task = run();
    }
    ~State() {
        if (task.handle) task.handle.destroy();
    }

    // ---- input ---------------------------------------------------------------------------
    enum class Need { none, take, skip, append };

    const std::uint64_t size;
    const GgufOptions options;
    ParseTask task;
    bool finished = false;  // the coroutine has returned
    bool ended = false;     // finish() was called: no more bytes will come
    std::uint64_t pos = 0;  // file offset of the next byte the coroutine reads
    std::uint64_t fed = 0;  // bytes fed so far (beyond `pos` while a chunk is being consumed)
    std::string_view chunk;
    std::size_t used = 0;  // bytes of `chunk` consumed

    Need need = Need::none;
    std::uint64_t need_left = 0;  // take: bytes wanted; skip/append: bytes still to pass
    std::uint64_t need_pos = 0;   // where the pending item starts, for "ended early"
    What need_what{"", Subject::magic};
    std::string* append_to = nullptr;
    std::string buffer;  // a take gathered across chunks
    std::string_view result;
    bool met = false;

    // Serves the pending need from the current chunk; true once it is met.
    bool satisfy() {
        met = serve();
        return met;
    }
    bool serve() {
        std::string_view avail = chunk.substr(used);
        switch (need) {
            case Need::none: return true;
            case Need::take: {
                if (buffer.empty() && avail.size() >= need_left) {
                    result = avail.substr(0, need_left);
                    used += need_left;
                    pos += need_left;
                    return true;
                }
                std::size_t k = std::min<std::uint64_t>(need_left - buffer.size(), avail.size());
                buffer.append(avail.data(), k);
                used += k;
                if (buffer.size() < need_left) return false;
                result = buffer;
                pos += need_left;
                return true;
            }
            case Need::skip:
            case Need::append: {
                std::size_t k = std::min<std::uint64_t>(need_left, avail.size());
                if (need == Need::append) append_to->append(avail.data(), k);
                used += k;
                pos += k;
                need_left -= k;
                return need_left == 0;
            }
        }
        return false;
    }

    // Awaitable read of `n` bytes (take), or of passing them (skip, append). When the declared
    // file size cannot hold them, the truncation is recorded and the result is empty at once.
    struct Read {
        State* s;
        bool fits;
        bool await_ready() { return !fits || s->satisfy() || s->ended; }
        void await_suspend(std::coroutine_handle<>) {}
        // The bytes taken (or an empty view after skip/append), or none when the read failed.
        std::optional<std::string_view> await_resume() {
            if (!fits) return std::nullopt;
            if (!s->met) {
                s->stop_truncated(s->describe(s->need_what) + " at offset " + std::to_string(s->need_pos) +
                                  ": the file ended early");
                return std::nullopt;
            }
            s->need = Need::none;
            return s->result;
        }
    };
    struct Number : Read {
        std::optional<std::uint64_t> await_resume() {
            auto bytes = Read::await_resume();
            if (!bytes) return std::nullopt;
            return load_le(*bytes);
        }
    };

    bool check_fits(u128 n, const What& what) {
        if (n <= size - pos) return true;
        stop_truncated(describe(what) + " at offset " + std::to_string(pos) + " needs " + decimal(n) +
                       " bytes, the file has " + std::to_string(size - pos) + " left");
        return false;
    }
    Read start(Need kind, u128 n, const What& what, std::string* target = nullptr) {
        if (!check_fits(n, what)) return Read{this, false};
        need = kind;
        need_left = static_cast<std::uint64_t>(n);
        need_pos = pos;
        need_what = what;
        append_to = target;
        buffer.clear();
        result = {};
        return Read{this, true};
    }
    Read take(std::uint64_t n, const What& what) { return start(Need::take, n, what); }
    Read skip(u128 n, const What& what) { return start(Need::skip, n, what); }
    Read append(std::uint64_t n, std::string* target, const What& what) { return start(Need::append, n, what, target); }
    Number number(unsigned width, const What& what) { return Number{start(Need::take, width, what)}; }
    Number u32(const What& what) { return number(4, what); }
    Number u64(const What& what) { return number(8, what); }
    Number count(const What& what) { return number(count_width, what); }

    // ---- what is read ----------------------------------------------------------------------
    FindingList findings;     // problems found while reading, in file order
    FindingList tensor_list;  // admission counts of the per-tensor rules
    std::vector<TensorFinding> tensor_findings;
    GgufLayout layout;
    unsigned count_width = 8;
    std::string key;   // the current metadata key, raw
    std::string name;  // the current tensor name, raw ("#<index>" when too long)

    NameHashSet name_hashes;
    std::vector<Extent> extents;           // tracked tensors, in index order
    std::vector<bool> sized;               // whether the tensor's size is known (not too large)
    std::string name_pool;                 // tracked names, back to back
    std::vector<std::uint32_t> name_ends;  // where each tracked name ends in the pool; NOT_KEPT if it did not fit
    static constexpr std::uint32_t NOT_KEPT = UINT32_MAX;
    bool pool_full = false;
    bool table_read = false;  // the per-tensor findings have been reported
    std::vector<LateOutOfBounds> late_out_of_bounds;

    std::string describe(const What& what) const {
        std::string text = what.prefix;
        switch (what.subject) {
            case Subject::magic: return text + "magic";
            case Subject::version: return text + "version";
            case Subject::tensor_count: return text + "tensor count";
            case Subject::metadata_count: return text + "metadata count";
            case Subject::key_at: return text + "metadata key " + std::to_string(what.index);
            case Subject::key: return text + quote_text(key);
            case Subject::metadata: return text + "metadata " + quote_text(key);
            case Subject::tensor_at: return text + "name of tensor " + std::to_string(what.index);
            case Subject::tensor: return text + "tensor " + quote_text(name);
        }
        return text;
    }

    void stop_truncated(std::string detail) { findings.add("format:truncated", "GGUF structure truncated: " + detail); }

    void add_tensor_finding(std::uint64_t index, TensorSlot slot, const char* rule, std::string message) {
        tensor_findings.push_back({index, slot, {rule, std::move(message)}});
    }

    std::string tracked_name(std::uint64_t index) const {
        std::uint32_t end = name_ends[index];
        if (end == NOT_KEPT) return quote_text("#" + std::to_string(index));
        std::uint32_t begin = index == 0 ? 0 : name_ends[index - 1];
        return quote_text(std::string_view(name_pool).substr(begin, end - begin));
    }

    ParseTask run();
    void read_tensor(std::uint64_t index, std::uint64_t tensor_count, std::uint32_t ggml_type, std::uint64_t offset,
                     const std::uint64_t* dims, std::uint32_t n_dims);
    void finish_table(std::uint64_t tensor_count);
};

namespace {

std::string hex_bytes(std::string_view bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

bool is_chat_template_key(std::string_view key) {
    constexpr std::string_view BASE = "tokenizer.chat_template";
    return key == BASE ||
           (key.size() > BASE.size() + 1 && key.substr(0, BASE.size() + 1) == "tokenizer.chat_template.");
}

}  // namespace

ParseTask GgufReader::State::run() {
    if (size < 4) {
        findings.add("format:bad_magic", "GGUF magic missing: the file starts with a " + std::to_string(size) +
                                             "-byte file, not 47 47 55 46 ('GGUF')");
        co_return;
    }
    auto magic = co_await take(4, {"", Subject::magic});
    if (!magic) co_return;
    if (*magic != "GGUF") {
        findings.add("format:bad_magic",
                     "GGUF magic missing: the file starts with " + hex_bytes(*magic) + ", not 47 47 55 46 ('GGUF')");
        co_return;
    }
    auto version = co_await u32({"", Subject::version});
    if (!version) co_return;
    layout.version = static_cast<std::uint32_t>(*version);
    if (*version < 1 || *version > 3) {
        findings.add("format:unsupported_version",
                     "unsupported GGUF version " + std::to_string(*version) + " (known: 1, 2, 3)");
        co_return;
    }
    count_width = *version == 1 ? 4 : 8;
    auto tensor_count = co_await count({"", Subject::tensor_count});
    if (!tensor_count) co_return;
    auto kv_count = co_await count({"", Subject::metadata_count});
    if (!kv_count) co_return;
    layout.tensor_count = *tensor_count;
    layout.metadata_count = *kv_count;
    // The smallest metadata entry is an empty key, a type and a one-byte value (13 bytes from
    // version 2 on); the smallest tensor entry is an empty name, no dimensions, a type and an
    // offset (24 bytes). A count the rest of the file cannot hold is a forgery.
    if (static_cast<u128>(*kv_count) * 13 > size - pos) {
        findings.add("format:count_too_large", "declares " + std::to_string(*kv_count) +
                                                   " metadata entries, more than the " + std::to_string(size) +
                                                   "-byte file can hold");
        co_return;
    }
    if (static_cast<u128>(*tensor_count) * 24 > size - pos) {
        findings.add("format:count_too_large", "declares " + std::to_string(*tensor_count) +
                                                   " tensors, more than the " + std::to_string(size) +
                                                   "-byte file can hold");
        co_return;
    }

    // The tracked tensors' rows are sized once: the count is at most the bytes left / 24, so a
    // forged count costs reserved address space in proportion to the file, not touched memory.
    const std::uint64_t tracked = std::min<std::uint64_t>(*tensor_count, options.max_tracked_tensors);
    extents.reserve(tracked);
    name_ends.reserve(tracked);

    // ---- metadata ----
    std::optional<std::uint32_t> alignment_value;
    for (std::uint64_t index = 0; index < *kv_count; ++index) {
        auto key_length = co_await count({"length of ", Subject::key_at, index});
        if (!key_length) co_return;
        if (*key_length > MAX_KEY) {
            findings.add("format:bad_key", "metadata key " + std::to_string(index) + " is " +
                                               std::to_string(*key_length) + " bytes long (at most 65535)");
            co_return;
        }
        auto raw_key = co_await take(*key_length, {"", Subject::key_at, index});
        if (!raw_key) co_return;
        key.assign(*raw_key);
        if (!is_valid_utf8(key) && findings.admit("metadata:invalid_key"))
            findings.push("metadata:invalid_key", "metadata key " + quote_text(key) + " is not valid UTF-8");
        auto value_type = co_await u32({"type of ", Subject::key});
        if (!value_type) co_return;
        const What value_what{"", Subject::metadata};

        if (unsigned width = scalar_size(*value_type)) {
            auto value = co_await take(width, value_what);
            if (!value) co_return;
            if (key == "general.alignment" && *value_type == TYPE_UINT32)
                alignment_value = static_cast<std::uint32_t>(load_le(*value));
        } else if (*value_type == TYPE_STRING) {
            auto length = co_await count({"length of ", Subject::metadata});
            if (!length) co_return;
            if (!check_fits(*length, value_what)) co_return;
            std::string* keep = nullptr;
            std::uint64_t keep_bytes = 0;
            if (is_chat_template_key(key)) {
                if (*length > options.max_template_bytes) {
                    findings.add("metadata:template_too_large",
                                 "chat template " + quote_text(key) + " is " + std::to_string(*length) +
                                     " bytes long; templates longer than " +
                                     std::to_string(options.max_template_bytes) + " bytes are not kept");
                } else if (layout.chat_templates.size() >= options.max_templates) {
                    findings.add("metadata:too_many_templates",
                                 "chat template " + quote_text(key) + " is not kept: at most " +
                                     std::to_string(options.max_templates) + " templates are");
                } else {
                    layout.chat_templates.push_back({key, {}});
                    keep = &layout.chat_templates.back().value;
                    keep_bytes = *length;
                }
            } else if ((key == "general.architecture" && !layout.architecture) ||
                       (key == "general.name" && !layout.name)) {
                auto& label = key == "general.name" ? layout.name : layout.architecture;
                label.emplace();
                keep = &*label;
                keep_bytes = std::min<std::uint64_t>(*length, options.max_label_bytes);
            }
            if (keep) {
                keep->reserve(keep_bytes);
                if (!co_await append(keep_bytes, keep, value_what)) co_return;
            }
            if (!co_await skip(*length - keep_bytes, value_what)) co_return;
        } else if (*value_type == TYPE_ARRAY) {
            // Arrays of arrays are walked with an explicit stack: each frame counts the arrays
            // still to read at its level.
            struct Frame {
                std::uint64_t left;
                int depth;
            };
            std::vector<Frame> stack;
            int depth = 0;
            for (;;) {
                if (depth >= MAX_ARRAY_DEPTH) {
                    findings.add("format:bad_value", describe(value_what) + ": arrays nested deeper than " +
                                                         std::to_string(MAX_ARRAY_DEPTH));
                    co_return;
                }
                auto element_type = co_await u32({"element type of ", Subject::metadata});
                if (!element_type) co_return;
                auto n = co_await count({"length of ", Subject::metadata});
                if (!n) co_return;
                if (unsigned width = scalar_size(*element_type)) {
                    if (!co_await skip(static_cast<u128>(*n) * width, value_what)) co_return;
                } else if (*element_type == TYPE_STRING) {
                    if (static_cast<u128>(*n) * count_width > size - pos) {
                        stop_truncated(describe(value_what) + ": an array of " + std::to_string(*n) +
                                       " strings cannot fit in the rest of the file");
                        co_return;
                    }
                    for (std::uint64_t i = 0; i < *n; ++i) {
                        auto length = co_await count({"length of ", Subject::metadata});
                        if (!length) co_return;
                        if (!co_await skip(*length, value_what)) co_return;
                    }
                } else if (*element_type == TYPE_ARRAY) {
                    if (static_cast<u128>(*n) * 12 > size - pos) {
                        stop_truncated(describe(value_what) + ": an array of " + std::to_string(*n) +
                                       " arrays cannot fit in the rest of the file");
                        co_return;
                    }
                    stack.push_back({*n, depth});
                } else {
                    findings.add("format:bad_value", describe(value_what) + ": unknown array element type " +
                                                         std::to_string(*element_type));
                    co_return;
                }
                while (!stack.empty() && stack.back().left == 0) stack.pop_back();
                if (stack.empty()) break;
                --stack.back().left;
                depth = stack.back().depth + 1;
            }
        } else {
            findings.add("format:bad_value",
                         describe(value_what) + ": unknown value type " + std::to_string(*value_type));
            co_return;
        }
        if (key == "general.alignment" && *value_type != TYPE_UINT32)
            findings.add("format:bad_alignment",
                         "general.alignment has value type " + std::to_string(*value_type) + ", not uint32");
    }
    if (alignment_value) {
        if (*alignment_value == 0 || (*alignment_value & (*alignment_value - 1)) != 0)
            findings.add("format:bad_alignment",
                         "general.alignment " + std::to_string(*alignment_value) + " is not a power of two");
        else
            layout.alignment = *alignment_value;
    }

    // ---- tensor table ----
    std::uint64_t dims[MAX_DIMS];
    for (std::uint64_t index = 0; index < *tensor_count; ++index) {
        auto name_length = co_await count({"length of ", Subject::tensor_at, index});
        if (!name_length) co_return;
        if (*name_length > MAX_NAME) {
            if (findings.admit("tensor:long_name"))
                findings.push("tensor:long_name", "tensor " + std::to_string(index) + " has a " +
                                                      std::to_string(*name_length) + "-byte name (at most 64)");
            if (!co_await skip(*name_length, {"", Subject::tensor_at, index})) co_return;
            name = "#" + std::to_string(index);
        } else {
            auto raw_name = co_await take(*name_length, {"", Subject::tensor_at, index});
            if (!raw_name) co_return;
            name.assign(*raw_name);
        }
        // Past the tracking cap names are not looked up: each lookup in a table larger than the
        // cache is a miss, which would make up most of the time of a file of millions of tensors.
        if (index < options.max_tracked_tensors &&
            name_hashes.find_or_insert(name_hash_a(name), name_hash_b(name), true) &&
            findings.admit("tensor:duplicate_name"))
            findings.push("tensor:duplicate_name", "tensor name " + quote_text(name) + " occurs more than once");
        auto n_dims = co_await u32({"dimension count of ", Subject::tensor});
        if (!n_dims) co_return;
        if (*n_dims > MAX_DIMS) {
            findings.add("tensor:bad_dims", "tensor " + quote_text(name) + " declares " + std::to_string(*n_dims) +
                                                " dimensions (at most 4)");
            co_return;
        }
        for (std::uint32_t d = 0; d < *n_dims; ++d) {
            auto dim = co_await count({"dimensions of ", Subject::tensor});
            if (!dim) co_return;
            dims[d] = *dim;
        }
        auto ggml_type = co_await u32({"type of ", Subject::tensor});
        if (!ggml_type) co_return;
        auto offset = co_await u64({"offset of ", Subject::tensor});
        if (!offset) co_return;
        read_tensor(index, *tensor_count, static_cast<std::uint32_t>(*ggml_type), *offset, dims, *n_dims);
    }
    finish_table(*tensor_count);
}

// Checks one tensor entry as it is read: its alignment, type, size and shape are known now;
// whether it ends inside the file waits for the end of the table (finish_table).
void GgufReader::State::read_tensor(std::uint64_t index, std::uint64_t tensor_count, std::uint32_t ggml_type,
                                    std::uint64_t offset, const std::uint64_t* dims, std::uint32_t n_dims) {
    const std::uint32_t alignment = layout.alignment;
    if (offset % alignment != 0 && tensor_list.admit("tensor:misaligned"))
        add_tensor_finding(index, slot_misaligned, "tensor:misaligned",
                           "tensor " + quote_text(name) + " data offset " + std::to_string(offset) +
                               " is not a multiple of the alignment " + std::to_string(alignment));
    auto block = ggml_block(ggml_type);
    if (!block && ggml_type >= GGML_TYPE_ID_LIMIT && tensor_list.admit("tensor:unknown_type"))
        add_tensor_finding(index, slot_unknown_type, "tensor:unknown_type",
                           "tensor " + quote_text(name) + " has type " + std::to_string(ggml_type) +
                               ", not a ggml type (ids below " + std::to_string(GGML_TYPE_ID_LIMIT) + " are accepted)");
    // The element count and the byte size must fit in 64 bits; a tensor whose do not has no
    // meaningful shape or extent, and is reported for that alone.
    std::uint64_t elements = 1;
    bool too_large = false;
    for (std::uint32_t d = 0; d < n_dims; ++d) too_large |= __builtin_mul_overflow(elements, dims[d], &elements);
    std::uint64_t nbytes = 0;
    if (!too_large && block) {
        too_large = __builtin_mul_overflow(elements / block->elements, std::uint64_t{block->bytes}, &nbytes);
    }
    if (too_large) {
        if (tensor_list.admit("tensor:too_large")) {
            std::string shape;
            for (std::uint32_t d = 0; d < n_dims; ++d) shape += (d ? " x " : "") + std::to_string(dims[d]);
            add_tensor_finding(index, slot_too_large, "tensor:too_large",
                               "tensor " + quote_text(name) + " of shape " + shape +
                                   " has more elements or data bytes than 64 bits can count");
        }
        nbytes = 0;
    } else if (block && elements % block->elements != 0 && tensor_list.admit("tensor:bad_shape")) {
        add_tensor_finding(index, slot_bad_shape, "tensor:bad_shape",
                           "tensor " + quote_text(name) + " has " + std::to_string(elements) +
                               " elements, not a multiple of its type's block of " + std::to_string(block->elements));
    }

    if (index < options.max_tracked_tensors) {
        extents.push_back({offset, nbytes});
        sized.push_back(!too_large);
        // Once a name does not fit, no later one is kept, so a kept name's start is the end of
        // the entry before it.
        if (!pool_full && name_pool.size() + name.size() <= options.max_name_pool_bytes) {
            name_pool += name;
            name_ends.push_back(static_cast<std::uint32_t>(name_pool.size()));
        } else {
            pool_full = true;
            name_ends.push_back(NOT_KEPT);
        }
        return;
    }
    // Past the cap: the data cannot start before the rest of the table, each entry at its
    // smallest, and the padding; a tensor that ends past the file even then is out of bounds.
    if (too_large) return;
    const unsigned smallest_entry = count_width == 4 ? 20 : 24;
    u128 earliest = static_cast<u128>(pos) + static_cast<u128>(tensor_count - index - 1) * smallest_entry;
    earliest = (earliest + alignment - 1) / alignment * alignment;
    u128 end_relative = static_cast<u128>(offset) + nbytes;
    if (earliest + end_relative > size) {
        if (late_out_of_bounds.size() < options.max_listed_per_rule)
            late_out_of_bounds.push_back({index, name, end_relative});
        else
            tensor_list.omit("tensor:out_of_bounds", 1);
    }
}

// After the table: where the data starts, then each tensor's problems in table order, then the
// overlaps of the tracked tensors' data in offset order.
void GgufReader::State::finish_table(std::uint64_t tensor_count) {
    const std::uint32_t alignment = layout.alignment;
    u128 data_start = (static_cast<u128>(pos) + alignment - 1) / alignment * alignment;
    if (tensor_count > 0 && data_start > size) {
        findings.add("format:truncated", "the tensor data should start at offset " + decimal(data_start) +
                                             ", past the end of the " + std::to_string(size) + "-byte file");
        return;
    }
    layout.data_start = static_cast<std::uint64_t>(std::min<u128>(data_start, size));

    for (std::uint64_t i = 0; i < extents.size(); ++i) {
        if (!sized[i]) continue;
        u128 end = data_start + extents[i].offset + extents[i].size;
        if (end > size && tensor_list.admit("tensor:out_of_bounds"))
            add_tensor_finding(i, slot_out_of_bounds, "tensor:out_of_bounds",
                               "tensor " + tracked_name(i) + " data ends at offset " + decimal(end) +
                                   ", past the end of the " + std::to_string(size) + "-byte file");
    }
    for (const auto& late : late_out_of_bounds) {
        if (tensor_list.admit("tensor:out_of_bounds"))
            add_tensor_finding(late.index, slot_out_of_bounds, "tensor:out_of_bounds",
                               "tensor " + quote_text(late.name) + " data ends at offset " +
                                   decimal(data_start + late.end_relative) + ", past the end of the " +
                                   std::to_string(size) + "-byte file");
    }
    std::stable_sort(tensor_findings.begin(), tensor_findings.end(),
                     [](const TensorFinding& a, const TensorFinding& b) {
                         return a.index != b.index ? a.index < b.index : a.slot < b.slot;
                     });
    for (auto& f : tensor_findings) findings.push(f.finding.rule, std::move(f.finding.message));
    tensor_findings.clear();
    table_read = true;

    // Overlaps: the tracked tensors with data inside the file, by offset; each one that starts
    // before the furthest end seen so far overlaps the tensor holding that end.
    std::vector<std::uint32_t> order;
    const u128 data_bytes = size - std::min<u128>(data_start, size);
    for (std::uint64_t i = 0; i < extents.size(); ++i) {
        if (sized[i] && extents[i].size > 0 && static_cast<u128>(extents[i].offset) + extents[i].size <= data_bytes)
            order.push_back(static_cast<std::uint32_t>(i));
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return extents[a].offset != extents[b].offset ? extents[a].offset < extents[b].offset : a < b;
    });
    std::uint64_t furthest_end = 0;
    std::uint32_t furthest = 0;
    bool any = false;
    for (std::uint32_t i : order) {
        const Extent& e = extents[i];
        if (any && e.offset < furthest_end && tensor_list.admit("tensor:overlap")) {
            const Extent& f = extents[furthest];
            findings.push("tensor:overlap", "tensor " + tracked_name(i) + " data [" + std::to_string(e.offset) + ", " +
                                                std::to_string(e.offset + e.size) + ") overlaps tensor " +
                                                tracked_name(furthest) + " data [" + std::to_string(f.offset) + ", " +
                                                std::to_string(f.offset + f.size) + ")");
        }
        if (!any || e.offset + e.size > furthest_end) {
            furthest_end = e.offset + e.size;
            furthest = i;
            any = true;
        }
    }
    if (tensor_count > options.max_tracked_tensors) {
        findings.add("tensor:checks_limited",
                     "the file declares " + std::to_string(tensor_count) + " tensors; past the first " +
                         std::to_string(options.max_tracked_tensors) +
                         ", names are not checked for duplicates nor data for overlaps, and bounds only against "
                         "the smallest possible table");
    }
}

std::span<const GgmlBlockRow> ggml_blocks() { return GGML_BLOCKS; }

std::optional<GgmlBlock> ggml_block(std::uint32_t type) {
    for (const auto& row : GGML_BLOCKS)
        if (row.type == type) return row.block;
    return std::nullopt;
}

GgufReader::GgufReader(std::uint64_t file_size, GgufOptions options)
    : state_(std::make_unique<State>(file_size, options)) {}
GgufReader::~GgufReader() = default;
GgufReader::GgufReader(GgufReader&&) noexcept = default;
GgufReader& GgufReader::operator=(GgufReader&&) noexcept = default;

std::size_t GgufReader::feed(std::string_view chunk) {
    State& s = *state_;
    if (s.finished || s.ended) return 0;
    chunk = chunk.substr(0, std::min<std::uint64_t>(chunk.size(), s.size - s.fed));
    s.chunk = chunk;
    s.used = 0;
    if (s.satisfy()) {
        s.task.handle.resume();
        if (s.task.handle.done()) s.finished = true;
    }
    std::size_t used = s.used;
    s.fed += used;
    s.chunk = {};
    return used;
}

bool GgufReader::done() const { return state_->finished; }

GgufLayout GgufReader::finish() {
    State& s = *state_;
    if (!s.finished && !s.ended) {
        s.ended = true;
        s.chunk = {};
        s.used = 0;
        s.task.handle.resume();  // the pending read reports "the file ended early"
        s.finished = s.task.handle.done();
    }
    GgufLayout out = std::move(s.layout);
    out.findings = s.findings.take_listed();
    out.omitted = s.findings.omitted();
    // Per-tensor findings are reported only when the whole table could be read.
    if (s.table_read)
        for (const auto& om : s.tensor_list.omitted()) out.omitted.push_back(om);
    for (const auto& om : out.omitted)
        out.findings.push_back({om.rule, std::to_string(om.count) + " more " + om.rule + " findings are not listed"});
    return out;
}

}  // namespace vesquor
