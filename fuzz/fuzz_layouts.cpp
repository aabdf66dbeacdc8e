// The container layout readers on arbitrary bytes: the GGUF reader fed in random chunks must give
// the layout it gives when fed the whole file at once, and the SafeTensors header check must not
// crash and must not depend on anything but its input (run twice, same findings).
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/gguf_layout.hpp"
#include "formats/safetensors_layout.hpp"
#include "fuzz_input.hpp"

using namespace vesquor;
using vesquor::fuzz::FuzzInput;

namespace {

std::string summary(const GgufLayout& l) {
    std::string out;
    auto line = [&](std::string_view a, std::string_view b) { out.append(a).append("|").append(b).append("\n"); };
    for (const auto& f : l.findings) line(f.rule, f.message);
    for (std::uint64_t n : {std::uint64_t{l.version.value_or(0)}, l.tensor_count.value_or(0),
                            l.metadata_count.value_or(0), std::uint64_t{l.alignment}, l.data_start.value_or(~0ull)})
        line("n", std::to_string(n));
    for (const auto& t : l.chat_templates) line(t.key, t.value);
    line("architecture", l.architecture.value_or("-"));
    line("name", l.name.value_or("-"));
    return out;
}

GgufLayout read_gguf(std::string_view file, std::uint64_t declared, const std::vector<std::size_t>& chunks,
                     const GgufOptions& options) {
    GgufReader reader(declared, options);
    std::size_t at = 0, i = 0;
    while (at < file.size()) {
        std::size_t n = chunks.empty() ? file.size() : std::max<std::size_t>(1, chunks[i++ % chunks.size()]);
        n = std::min(n, file.size() - at);
        reader.feed(file.substr(at, n));
        at += n;
    }
    return reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    std::uint8_t mode = in.byte();
    if (mode & 1) {
        std::size_t data_bytes = in.below(64);
        std::string header(in.rest());
        SafetensorsLayout a = check_safetensors_layout(header, 8 + header.size() + data_bytes);
        SafetensorsLayout b = check_safetensors_layout(header, 8 + header.size() + data_bytes);
        if (a.error != b.error || a.findings.size() != b.findings.size()) std::abort();
        for (std::size_t i = 0; i < a.findings.size(); ++i)
            if (a.findings[i].message != b.findings[i].message) std::abort();
        return 0;
    }
    GgufOptions options;
    options.max_tracked_tensors = 1 + in.below(8);
    options.max_listed_per_rule = 1 + in.below(4);
    options.max_name_pool_bytes = in.below(64);
    options.max_template_bytes = in.below(64);
    options.max_templates = in.below(3);
    std::vector<std::size_t> chunks;
    for (std::size_t n = in.below(6); n > 0; --n) chunks.push_back(1 + in.below(40));
    // Sometimes the bytes stop short of the declared size, as when a file shrinks while read.
    std::size_t missing = (mode & 2) ? in.below(16) : 0;
    std::string_view file = in.rest();
    std::uint64_t declared = file.size() + missing;
    std::string whole = summary(read_gguf(file, declared, {}, options));
    std::string chunked = summary(read_gguf(file, declared, chunks, options));
    if (whole != chunked) std::abort();
    return 0;
}
