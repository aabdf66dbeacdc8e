// A streaming reader of a GGUF file's structure (header, metadata, tensor table) fed the file's
// bytes from offset 0 in chunks of any size; a chunk boundary may fall anywhere, inside a number
// or a string. It stops consuming once the tensor table has been read.
//
// Memory, for T tensors of which K = min(T, max_tracked_tensors) are tracked:
//   the largest item held whole (a metadata key, at most 65,535 bytes)
//   + the kept chat templates (at most max_templates x max_template_bytes, 16 MiB by default)
//   + per tracked tensor: 16 bytes for its (offset, size) pair, 4 for where its name ends in the
//     name pool, 16 x 8/7 to 16 x 16/7 bytes of name-hash table (kept 7/16 to 7/8 full; the
//     old table lives on while a grown one is filled), and 4 more while the overlaps are sorted
//   + the name pool (at most max_name_pool_bytes) + the listed findings (max_listed_per_rule per
//     rule, each a message of at most a few hundred bytes).
// With the defaults (K <= 1.5 M): about 30 MB of rows + 32 MiB of hash table (48 MiB while it
// grows) + 16 MiB of names + 16 MiB of templates at most, however many tensors the file
// declares; 91 MB measured for 7.5 M tensors with 8-byte names. Time is linear in the table's
// size; string values are skipped without being copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/layout_findings.hpp"

namespace vesquor {

struct GgufOptions {
    // Tensors kept for the duplicate, overlap and bounds checks. Past this many, the remaining
    // tensors are checked for bounds only where they end past the file however short the rest of
    // the table is, and not for duplicate names or overlaps; a finding says so. 1.5 M is many
    // times the tensor count of any model published so far.
    std::uint64_t max_tracked_tensors = 1'500'000;
    // Bytes of tracked tensor names kept for messages that can only be written once the table has
    // been read (a tensor past the end of the file). A name not kept is shown as #<index>.
    std::size_t max_name_pool_bytes = 16u << 20;
    // Findings listed per rule; the rest are counted.
    std::size_t max_listed_per_rule = 1000;
    std::size_t max_template_bytes = 1u << 20;
    std::size_t max_templates = 16;
    // general.architecture and general.name are kept up to this many bytes.
    std::size_t max_label_bytes = 256;
};

struct GgufChatTemplate {
    std::string key;    // "tokenizer.chat_template" or "tokenizer.chat_template.<name>"
    std::string value;  // raw bytes, not checked for UTF-8
};

struct GgufLayout {
    // Problems in file order: metadata, the tensor table, then per tensor (its alignment, type,
    // size, shape, bounds), then overlaps, then one line per rule whose list was capped.
    std::vector<LayoutFinding> findings;
    std::vector<OmittedFindings> omitted;
    std::optional<std::uint32_t> version;
    std::optional<std::uint64_t> tensor_count;
    std::optional<std::uint64_t> metadata_count;
    std::uint32_t alignment = 32;
    // Where the tensor data starts (aligned), or none when the structure could not be read that far.
    std::optional<std::uint64_t> data_start;
    std::vector<GgufChatTemplate> chat_templates;
    std::optional<std::string> architecture;  // first max_label_bytes bytes
    std::optional<std::string> name;
};

class GgufReader {
public:
    explicit GgufReader(std::uint64_t file_size, GgufOptions options = {});
    ~GgufReader();
    GgufReader(GgufReader&&) noexcept;
    GgufReader& operator=(GgufReader&&) noexcept;

    // Consumes what the structure needs from `chunk` (the bytes following those fed before) and
    // returns how many bytes it took: all of them until the tensor table has been read, fewer in
    // the chunk where it ends, none after. Bytes past the declared file size are ignored.
    std::size_t feed(std::string_view chunk);
    // Whether the structure has been read to its end (or to the problem that stops it).
    bool done() const;
    // The layout. When the bytes fed stop before the structure ends although the file size said
    // there were more, the item being read is reported as truncated ("the file ended early").
    GgufLayout finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// ggml tensor types: elements per block and bytes per block, or none for a type not known.
struct GgmlBlock {
    std::uint32_t elements;
    std::uint32_t bytes;
};
std::optional<GgmlBlock> ggml_block(std::uint32_t type);

// Every ggml type with a known block, by id: the table `ggml_block` reads.
struct GgmlBlockRow {
    std::uint32_t type;
    GgmlBlock block;
};
std::span<const GgmlBlockRow> ggml_blocks();

// Type ids below this that are not known are accepted without a size check (new types are added
// every few months and old ones have been retired, leaving gaps); ids from here up are findings.
inline constexpr std::uint32_t GGML_TYPE_ID_LIMIT = 64;

}  // namespace vesquor
