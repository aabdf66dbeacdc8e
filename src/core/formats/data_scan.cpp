#include "formats/data_scan.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>

#include "catalogues/malware_patterns.hpp"
#include "engine/byte_count.hpp"
#include "engine/worker_pool.hpp"

namespace vesquor {

namespace {

// A part smaller than this is not worth a worker of its own.
constexpr size_t kMinPartBytes = size_t{1} << 20;

std::span<const uint8_t> as_window(ByteView bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

bool by_offset(uint64_t a_offset, uint32_t a_row, uint64_t b_offset, uint32_t b_row) {
    return a_offset != b_offset ? a_offset < b_offset : a_row < b_row;
}

// Appends `more` to `kept`, then keeps the first `limit` by offset.
template <class T>
void merge_first(std::vector<T>& kept, std::vector<T>& more, size_t limit) {
    if (more.empty()) {
        return;
    }
    kept.insert(kept.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    std::stable_sort(kept.begin(), kept.end(),
                     [](const T& a, const T& b) { return by_offset(a.offset, a.row, b.offset, b.row); });
    if (kept.size() > limit) {
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(limit), kept.end());
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The table

namespace {

// The candidate catalogue, with "#!" narrowed to what a script line can begin with: the check
// wants an absolute path after "#!" and any spaces or tabs. Chance "#!" pairs are common in
// quantized weights (28,000 per GiB of int8 weights: 35 and 33 are ordinary values), and each
// one that the table holds costs a scan of its window; these three rows meet 45 times fewer.
std::vector<Pattern> narrowed_candidates() {
    std::vector<Pattern> rows;
    for (Pattern& row : executable_candidate_patterns()) {
        if (row.pattern != "#!") {
            rows.push_back(std::move(row));
            continue;
        }
        for (const char* start : {"#!/", "#! ", "#!\t"}) {
            rows.push_back(Pattern{start, row.label, row.weight});
        }
    }
    return rows;
}

}  // namespace

DataScanTable::DataScanTable(std::vector<Pattern> catalogue)
    : candidates_(narrowed_candidates()),
      catalogue_(std::move(catalogue)),
      candidate_rows_(static_cast<uint32_t>(candidates_.size())),
      scanner_([this] {
          std::vector<Pattern> rows = candidates_;
          rows.insert(rows.end(), catalogue_.begin(), catalogue_.end());
          Result<PositionedScanner> built = PositionedScanner::build(std::move(rows));
          if (!built) {
              // Fixed tables of non-empty literals: only a broken Hyperscan refuses them.
              throw std::runtime_error("Failed to initialize the data scan's table: " + built.error());
          }
          return std::move(built).value();
      }()) {}

const DataScanTable& DataScanTable::malware() {
    // A function-local static is initialised once, under the compiler's guard, on first use.
    static const DataScanTable TABLE(all_malware_patterns());
    return TABLE;
}

// ---------------------------------------------------------------------------------------------
// What one part of a chunk found

struct DataScan::Part {
    std::vector<DataCandidate> verified, unverified;
    std::vector<uint64_t> verified_counts, unverified_counts;
    std::vector<RegionCount> regions;  // counts and listed occurrences; zero bytes of the part
    std::vector<Waiting> waiting;      // candidates whose window runs past the chunk

    Part(size_t candidate_rows, const std::vector<DataRegion>& given, size_t catalogue_rows)
        : verified_counts(candidate_rows), unverified_counts(candidate_rows), regions(given.size()) {
        for (size_t i = 0; i < given.size(); ++i) {
            regions[i].region = given[i];
            regions[i].counts.assign(catalogue_rows, 0);
        }
    }
};

namespace {

// Judges and records candidates and occurrences into one part; shared by the workers' parts and
// the calling thread's.
struct Recorder {
    const DataScanTable& table;
    const DataScanLimits& limits;
    const std::vector<bool>& counted_only;
    DataScan::Part& part;

    void candidate(uint64_t offset, uint32_t row, ExecutableCheck check) {
        if (check.verified) {
            ++part.verified_counts[row];
            if (part.verified.size() < limits.list_limit) {
                part.verified.push_back(DataCandidate{offset, row, std::move(check)});
            }
            return;
        }
        ++part.unverified_counts[row];
        if (!counted_only[row] && part.unverified.size() < limits.list_limit) {
            part.unverified.push_back(DataCandidate{offset, row, std::move(check)});
        }
    }

    void occurrence(uint64_t offset, uint32_t catalogue_row) {
        const uint64_t end = offset + table.catalogue()[catalogue_row].pattern.size();
        for (RegionCount& region : part.regions) {
            if (region.region.begin <= offset && end <= region.region.end) {
                ++region.counts[catalogue_row];
                if (region.listed.size() < limits.list_limit) {
                    region.listed.push_back(PositionedMatch{catalogue_row, offset});
                }
            }
        }
    }

    // A match of the table at `offset`. A candidate's window is read from `chunk` (which starts
    // at `chunk_start`) when it lies there whole; otherwise it is put together from the carried
    // bytes and the chunk, and waits when the chunk ends too soon.
    void match(uint32_t row, uint64_t offset, ByteView chunk, uint64_t chunk_start, ByteView carried) {
        if (row >= table.candidate_rows()) {
            occurrence(offset, row - table.candidate_rows());
            return;
        }
        if (offset >= chunk_start && offset - chunk_start + kExecutableWindowBytes <= chunk.size()) {
            candidate(offset, row,
                      verify_executable(as_window(chunk.substr(offset - chunk_start, kExecutableWindowBytes))));
            return;
        }
        DataScan::Waiting waiting{offset, row, {}};
        if (offset < chunk_start) {
            waiting.window.assign(carried.substr(carried.size() - (chunk_start - offset)));
        }
        const size_t from = offset > chunk_start ? offset - chunk_start : 0;
        waiting.window.append(chunk.substr(from, kExecutableWindowBytes - waiting.window.size()));
        if (waiting.window.size() == kExecutableWindowBytes) {
            candidate(offset, row, verify_executable(as_window(waiting.window)));
        } else {
            part.waiting.push_back(std::move(waiting));
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The stream

DataScan::DataScan(const DataScanTable& table, std::vector<DataRegion> regions, DataScanLimits limits)
    : table_(&table), regions_(std::move(regions)), limits_(std::move(limits)) {
    counted_only_.assign(table.candidate_rows(), false);
    for (uint32_t row = 0; row < table.candidate_rows(); ++row) {
        const std::string& label = table.candidates()[row].label;
        counted_only_[row] =
            std::find(limits_.counted_only.begin(), limits_.counted_only.end(), label) != limits_.counted_only.end();
    }
    reset();
}

void DataScan::reset() {
    tail_.clear();
    offset_ = 0;
    waiting_.clear();
    summary_ = DataScanSummary{};
    Part empty(table_->candidate_rows(), regions_, table_->catalogue().size());
    summary_.verified_counts = std::move(empty.verified_counts);
    summary_.unverified_counts = std::move(empty.unverified_counts);
    summary_.regions = std::move(empty.regions);
}

void DataScan::take(Part& part) {
    merge_first(summary_.verified, part.verified, limits_.list_limit);
    merge_first(summary_.unverified, part.unverified, limits_.list_limit);
    for (size_t row = 0; row < part.verified_counts.size(); ++row) {
        summary_.verified_counts[row] += part.verified_counts[row];
        summary_.unverified_counts[row] += part.unverified_counts[row];
    }
    for (size_t i = 0; i < part.regions.size(); ++i) {
        RegionCount& into = summary_.regions[i];
        RegionCount& from = part.regions[i];
        into.zero_bytes += from.zero_bytes;
        for (size_t row = 0; row < from.counts.size(); ++row) {
            into.counts[row] += from.counts[row];
        }
        merge_first(into.listed, from.listed, limits_.list_limit);
    }
    for (Waiting& waiting : part.waiting) {
        waiting_.push_back(std::move(waiting));
    }
}

void DataScan::feed(ByteView chunk) {
    if (chunk.empty()) {
        return;
    }
    const PatternScanner& scanner = table_->scanner().table();
    const size_t candidate_rows = table_->candidate_rows();
    const size_t catalogue_rows = table_->catalogue().size();
    const uint64_t chunk_start = offset_;
    const uint64_t chunk_end = chunk_start + chunk.size();

    // Windows already waiting take their next bytes first; they were found before this chunk's.
    Part early(candidate_rows, regions_, catalogue_rows);
    Recorder early_record{*table_, limits_, counted_only_, early};
    for (Waiting& waiting : waiting_) {
        waiting.window.append(chunk.substr(0, kExecutableWindowBytes - waiting.window.size()));
    }
    std::erase_if(waiting_, [&](Waiting& waiting) {
        if (waiting.window.size() < kExecutableWindowBytes) {
            return false;
        }
        early_record.candidate(waiting.offset, waiting.row, verify_executable(as_window(waiting.window)));
        return true;
    });

    // Occurrences ending in the chunk's first `back` bytes may begin in the carried bytes: they are
    // found in the joint buffer, tail + those bytes. Their zero bytes are counted here one by one.
    const size_t back = scanner.max_length() > 0 ? scanner.max_length() - 1 : 0;
    const size_t head = std::min(chunk.size(), back);
    if (head > 0) {
        joint_.assign(tail_);
        joint_.append(chunk.substr(0, head));
        const uint64_t joint_start = chunk_start - tail_.size();
        scanner.find_occurrences(joint_, tail_.size(), joint_.size(), [&](const Occurrence* found, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                early_record.match(found[i].id, joint_start + found[i].end - scanner.length(found[i].id), chunk,
                                   chunk_start, tail_);
            }
        });
        for (size_t i = 0; i < head; ++i) {
            if (chunk[i] != '\0') {
                continue;
            }
            for (RegionCount& region : early.regions) {
                region.zero_bytes += region.region.begin <= chunk_start + i && chunk_start + i < region.region.end;
            }
        }
    }
    take(early);

    // The rest, [head, size) of the chunk, in parts: one per worker when the chunk is large, cut
    // also where a region begins or ends, so that a part's zero bytes count for whole regions.
    std::vector<size_t> cuts{head, chunk.size()};
    const size_t rest = chunk.size() - head;
    const size_t most = limits_.workers > 0 ? std::min(limits_.workers, pool_concurrency()) : pool_concurrency();
    const size_t workers = std::clamp<size_t>(rest / kMinPartBytes, 1, std::max<size_t>(most, 1));
    for (size_t i = 1; i < workers; ++i) {
        cuts.push_back(head + rest / workers * i);
    }
    for (const DataRegion& region : regions_) {
        for (uint64_t edge : {region.begin, region.end}) {
            if (edge > chunk_start + head && edge < chunk_end) {
                cuts.push_back(static_cast<size_t>(edge - chunk_start));
            }
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // A chunk no longer than the carried bytes has no rest: no parts.
    std::vector<Part> parts;
    parts.reserve(cuts.size() - 1);
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        parts.emplace_back(candidate_rows, regions_, catalogue_rows);
    }
    const ByteView carried = tail_;
    auto scan_part = [&](size_t index) {
        Part& part = parts[index];
        Recorder record{*table_, limits_, counted_only_, part};
        uint64_t zeros = 0;
        scanner.find_occurrences(
            chunk, cuts[index], cuts[index + 1],
            [&](const Occurrence* found, size_t count) {
                for (size_t i = 0; i < count; ++i) {
                    record.match(found[i].id, chunk_start + found[i].end - scanner.length(found[i].id), chunk,
                                 chunk_start, carried);
                }
            },
            PatternScanner::kPieceBytes, &zeros);
        const uint64_t begin = chunk_start + cuts[index], end = chunk_start + cuts[index + 1];
        for (RegionCount& region : part.regions) {
            if (region.region.begin <= begin && end <= region.region.end) {
                region.zero_bytes += zeros;
            }
        }
    };
    if (parts.size() == 1) {
        scan_part(0);
    } else if (parts.size() > 1) {
        parallel_for_each_index(parts.size(), scan_part);
    }
    for (Part& part : parts) {
        take(part);
    }

    // The new tail: the last `back` bytes of tail + chunk.
    if (chunk.size() >= back) {
        tail_.assign(chunk.substr(chunk.size() - back));
    } else {
        tail_.append(chunk);
        tail_.erase(0, tail_.size() - std::min(tail_.size(), back));
    }
    offset_ = chunk_end;
}

DataScanSummary DataScan::finish() {
    Part last(table_->candidate_rows(), regions_, table_->catalogue().size());
    Recorder record{*table_, limits_, counted_only_, last};
    for (Waiting& waiting : waiting_) {
        record.candidate(waiting.offset, waiting.row, verify_executable(as_window(waiting.window)));
    }
    waiting_.clear();
    take(last);
    DataScanSummary summary = std::move(summary_);
    summary.bytes = offset_;
    reset();
    return summary;
}

}  // namespace vesquor
