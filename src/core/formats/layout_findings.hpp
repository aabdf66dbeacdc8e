// What the container layout readers report: findings with a rule id and a message, each rule's
// list capped so that a file of millions of broken entries yields a bounded report, and the
// quoting of names in messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesquor {

// Sums of a 64-bit size and offsets, exact (GCC and Clang extension).
__extension__ typedef unsigned __int128 uint128;

struct LayoutFinding {
    std::string rule;  // `category:name`, e.g. "tensor:out_of_bounds"
    std::string message;
};

// Findings of one rule beyond the listing cap: only counted.
struct OmittedFindings {
    std::string rule;
    std::uint64_t count = 0;
};

// Findings in the order they are added, at most `cap` listed per rule; the rest counted per rule.
class FindingList {
public:
    explicit FindingList(std::size_t cap) : cap_(cap) {}

    // Whether a finding of `rule` added now would be listed (so its message is worth building).
    // Counts it as omitted when it would not: call add() only after a true answer.
    bool admit(std::string_view rule);
    void add(std::string_view rule, std::string message);  // admit() + push, for rare findings
    void push(std::string_view rule, std::string message) {
        listed_.push_back({std::string(rule), std::move(message)});
    }
    // Counts `n` findings of `rule` as omitted without offering them for listing.
    void omit(std::string_view rule, std::uint64_t n);

    const std::vector<LayoutFinding>& listed() const { return listed_; }
    std::vector<LayoutFinding> take_listed() { return std::move(listed_); }
    const std::vector<OmittedFindings>& omitted() const { return omitted_; }
    std::size_t cap() const { return cap_; }

private:
    struct Count {
        std::string rule;
        std::uint64_t listed = 0;
    };
    std::size_t cap_;
    std::vector<LayoutFinding> listed_;
    std::vector<Count> counts_;  // one row per rule seen: a handful of rules, linear search
    std::vector<OmittedFindings> omitted_;
};

// The text as Python's repr() shows a str: UTF-8 decoded with each invalid byte as \xNN (so the
// backslash shows doubled), quoted with ' unless the text holds ' and no ", with control, format
// and unassigned characters escaped. Messages quote names this way, as reports always have.
std::string quote_text(std::string_view raw);

// Whether `raw` is valid UTF-8 as Python's strict decoder sees it (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view raw);

// Decimal text of a 128-bit unsigned value: sums of a 64-bit size and offsets stay exact.
std::string decimal(uint128 value);

}  // namespace vesquor
