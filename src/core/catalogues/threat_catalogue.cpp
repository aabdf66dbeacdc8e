/*
 * Implements the catalogue, its per-category sets and the construction of streams. The catalogue
 * constructor resolves each row, once, into a category index and an entry index within that
 * category. CategorySets sizes its flag vectors from those counts, so it must only be fed row ids
 * of the catalogue it was built with. ThreatStream::build takes the catalogue's lazily compiled
 * table and wraps it in a parallel streaming scanner of the requested group count.
 */
#include "catalogues/threat_catalogue.hpp"

#include <stdexcept>

namespace vesquor {

// With no ':', find returns npos, and substr(0, npos) yields the whole label.
std::string_view label_category(std::string_view label) { return label.substr(0, label.find(':')); }

std::string_view label_name(std::string_view label) {
    size_t colon = label.find(':');
    return colon == std::string_view::npos ? label : label.substr(colon + 1);
}

// Category lookup is a linear search over the category list. It is done once per row here, never
// per match.
ThreatCatalogue::ThreatCatalogue(std::vector<CatalogueRow> rows, std::vector<std::string_view> categories,
                                 SetEntry entry, std::optional<size_t> fallback)
    : rows_(std::move(rows)), entries_(categories.size()) {
    for (const CatalogueRow& row : rows_) {
        std::string_view category = label_category(row.label);
        size_t index = categories.size();
        for (size_t c = 0; c < categories.size(); ++c) {
            if (categories[c] == category) {
                index = c;
                break;
            }
        }
        if (index == categories.size()) {
            if (!fallback) {
                // Without a fallback, a row of an unlisted category stops construction with this
                // exception.
                throw std::logic_error("catalogue row of no category: " + std::string(row.label));
            }
            index = *fallback;
        }
        // In name mode, equal names merge only within one category, because each category keeps
        // its own list in entries_.
        std::string text(entry == SetEntry::whole_label ? row.label : label_name(row.label));
        std::vector<std::string>& known = entries_[index];
        size_t position = 0;
        // The linear search keeps entries in first-seen order, which is the order list() reports.
        // Its cost grows quadratically with the rows per category, but it is paid only at
        // construction.
        while (position < known.size() && known[position] != text) {
            ++position;
        }
        if (position == known.size()) {
            known.push_back(std::move(text));
        }
        // Rows are pushed in rows_ order, the same order patterns() hands them to the scanner, so
        // both vectors are indexed by that row position.
        row_category_.push_back(static_cast<uint32_t>(index));
        row_entry_.push_back(static_cast<uint32_t>(position));
    }
}

std::vector<Pattern> ThreatCatalogue::patterns() const {
    std::vector<Pattern> out;
    out.reserve(rows_.size());
    for (const CatalogueRow& row : rows_) {
        out.push_back(Pattern{std::string(row.bytes), std::string(row.label), row.weight});
    }
    return out;
}

CategorySets::CategorySets(const ThreatCatalogue& catalogue)
    : catalogue_(&catalogue),
      seen_(catalogue.category_count()),
      row_seen_(catalogue.row_count(), 0),
      distinct_(catalogue.category_count(), 0) {
    // Each category's flags are sized to its distinct entries, not to its rows.
    for (size_t c = 0; c < seen_.size(); ++c) {
        seen_[c].assign(catalogue.entries(c).size(), false);
    }
}

// Keeps every vector's size, so the same sets can be reused for another scan over the same
// catalogue.
void CategorySets::clear() {
    for (std::vector<bool>& seen : seen_) {
        seen.assign(seen.size(), false);
    }
    row_seen_.assign(row_seen_.size(), 0);
    distinct_.assign(distinct_.size(), 0);
    total_matches_ = 0;
}

// Walks the entries in catalogue order, so the output does not depend on the order in which
// matches arrived.
std::vector<std::string> CategorySets::list(size_t category) const {
    std::vector<std::string> out;
    out.reserve(distinct_[category]);
    for (size_t e = 0; e < seen_[category].size(); ++e) {
        if (seen_[category][e]) {
            out.push_back(catalogue_->entries(category)[e]);
        }
    }
    return out;
}

const Result<PatternScanner>& ThreatCatalogue::scanner() const {
    // call_once compiles the table once even when several threads call this at the same time. A
    // build error is stored the same way, so it is returned again and never retried.
    std::call_once(built_, [this] { scanner_.emplace(PatternScanner::build(patterns())); });
    return *scanner_;
}

Result<ThreatStream> ThreatStream::build(const ThreatCatalogue& catalogue, uint64_t num_groups) {
    if (num_groups == 0) {
        return Error{"num_groups must be at least 1"};  // before any build work, as for a bare scanner
    }
    const Result<PatternScanner>& table = catalogue.scanner();
    // The shared table's error text is copied into this result, and the cached failure stays in
    // place.
    if (!table) {
        return Error{table.error()};
    }
    Result<ParallelStreamingScanner> scanner = ParallelStreamingScanner::build(table.value(), num_groups);
    if (!scanner) {
        return Error{scanner.error()};
    }
    return ThreatStream(std::move(scanner).value(), catalogue);
}

}  // namespace vesquor
