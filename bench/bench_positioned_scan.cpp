// Figures for the positioned scan and the executable check, one thread:
//   bench_positioned_scan [GiB for throughput, default 1] [GiB of each kind for the counts, default the same]
// 1. Throughput on random bytes: the positioned scan over the malware catalogue and over the
//    executable candidate catalogue (whole buffer and streamed in 8 MiB chunks), Hyperscan's own
//    stream mode over the candidate catalogue, and the model-integrity one-shot scan of the same
//    bytes.
// 2. Candidates against verified executables in generated random, int8-like and float32-like data,
//    for the candidate catalogue and for the malware catalogue's rows (each hit checked the same
//    way). Verified chance candidates must be 0: the program exits 1 otherwise, and when the
//    streamed scans disagree with the whole-buffer ones.
#include <hs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "catalogues/malware_patterns.hpp"
#include "engine/positioned_scan.hpp"
#include "formats/executable_scan.hpp"
#include "formats/model_integrity.hpp"

using namespace vesquor;

namespace {

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// The normal distribution's quantiles at 65536 evenly spaced probabilities: a table lookup per
// value gives weights of a realistic bell shape at the speed of the random generator.
std::vector<double> normal_quantiles() {
    std::vector<double> table(65536);
    for (size_t i = 0; i < table.size(); ++i) {
        double p = (i + 0.5) / table.size();
        // Acklam's rational approximation is more than enough here; bisection on erfc is simpler.
        double lo = -10, hi = 10;
        for (int k = 0; k < 60; ++k) {
            double mid = (lo + hi) / 2;
            (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
        }
        table[i] = (lo + hi) / 2;
    }
    return table;
}

// `size` bytes of the kind: "random", "int8" (normal, standard deviation 24, clamped) or
// "float32" (normal, standard deviation 0.05, the low mantissa bits random).
void generate(const std::string& kind, std::string& data, uint64_t seed) {
    static const std::vector<double> QUANTILES = normal_quantiles();
    uint64_t state = seed;
    char* out = data.data();
    const size_t size = data.size();
    if (kind == "random") {
        for (size_t i = 0; i + 8 <= size; i += 8) {
            uint64_t word = splitmix(state);
            std::memcpy(out + i, &word, 8);
        }
    } else if (kind == "int8") {
        int8_t table[65536];
        for (size_t i = 0; i < 65536; ++i)
            table[i] = static_cast<int8_t>(std::clamp(std::lround(QUANTILES[i] * 24), -128L, 127L));
        for (size_t i = 0; i + 4 <= size; i += 4) {
            uint64_t word = splitmix(state);
            for (int k = 0; k < 4; ++k) out[i + k] = table[(word >> (16 * k)) & 0xffff];
        }
    } else {
        for (size_t i = 0; i + 4 <= size; i += 4) {
            uint64_t word = splitmix(state);
            float value = static_cast<float>(QUANTILES[word & 0xffff] * 0.05);
            uint32_t bits;
            std::memcpy(&bits, &value, 4);
            bits ^= static_cast<uint32_t>(word >> 16) & 0xff;  // the last 8 mantissa bits vary too
            std::memcpy(out + i, &bits, 4);
        }
    }
}

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

// Best of three runs, in GB/s of the thread's CPU time: the machine is shared, and wall time
// counts the other programs' turns too.
template <class F>
double throughput(size_t bytes, F&& run) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        double start = thread_seconds();
        run();
        best = std::min(best, thread_seconds() - start);
    }
    return bytes / best / 1e9;
}

// Hyperscan's stream mode over a literal table: every occurrence by its end, the stream state
// carrying partial matches between chunks.
struct HyperscanStream {
    hs_database_t* database = nullptr;
    hs_scratch_t* scratch = nullptr;
    explicit HyperscanStream(const std::vector<Pattern>& rows) {
        std::vector<const char*> expressions;
        std::vector<size_t> lengths;
        std::vector<unsigned> flags(rows.size(), 0), ids;
        for (size_t i = 0; i < rows.size(); ++i) {
            expressions.push_back(rows[i].pattern.data());
            lengths.push_back(rows[i].pattern.size());
            ids.push_back(static_cast<unsigned>(i));
        }
        hs_compile_error_t* error = nullptr;
        if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                                 static_cast<unsigned>(rows.size()), HS_MODE_STREAM, nullptr, &database,
                                 &error) != HS_SUCCESS ||
            hs_alloc_scratch(database, &scratch) != HS_SUCCESS) {
            std::fprintf(stderr, "Hyperscan stream mode refused the table\n");
            std::exit(2);
        }
    }
    ~HyperscanStream() {
        hs_free_scratch(scratch);
        hs_free_database(database);
    }
    size_t count(const std::string& data, size_t chunk) const {
        size_t found = 0;
        hs_stream_t* stream = nullptr;
        hs_open_stream(database, 0, &stream);
        auto on_match = [](unsigned, unsigned long long, unsigned long long, unsigned, void* context) {
            ++*static_cast<size_t*>(context);
            return 0;
        };
        for (size_t at = 0; at < data.size(); at += chunk) {
            hs_scan_stream(stream, data.data() + at, static_cast<unsigned>(std::min(chunk, data.size() - at)), 0,
                           scratch, on_match, &found);
        }
        hs_close_stream(stream, scratch, on_match, &found);
        return found;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
    const size_t size = static_cast<size_t>(gib * (size_t{1} << 30)) & ~size_t{7};
    constexpr size_t kChunk = size_t{8} << 20;
    int status = 0;

    Result<PositionedScanner> malware = PositionedScanner::build(all_malware_patterns());
    if (!malware) return 2;
    const PositionedScanner& candidates = executable_candidate_scanner();
    auto streamed_count = [&](const PositionedScanner& scanner, const std::string& data) {
        PositionedStream stream(scanner);
        size_t found = 0;
        for (size_t at = 0; at < data.size(); at += kChunk) {
            stream.feed(std::string_view(data).substr(at, kChunk), [&](const PositionedMatch&) { ++found; });
        }
        return found;
    };

    std::string data(size, '\0');
    generate("random", data, 1);
    std::printf("throughput on %.2f GiB of random bytes, one thread (CPU time, best of 3)\n", gib);
    size_t whole = 0, streamed = 0, hyperscan = 0;
    double t = throughput(size, [&] { whole = malware.value().scan_all(data).size(); });
    std::printf("  positioned scan, malware catalogue, whole buffer     %6.2f GB/s  %zu occurrences\n", t, whole);
    t = throughput(size, [&] { streamed = streamed_count(malware.value(), data); });
    std::printf("  positioned scan, malware catalogue, 8 MiB chunks     %6.2f GB/s  %zu occurrences\n", t, streamed);
    status |= whole != streamed;
    t = throughput(size, [&] { whole = candidates.scan_all(data).size(); });
    std::printf("  positioned scan, candidate catalogue, whole buffer   %6.2f GB/s  %zu occurrences\n", t, whole);
    t = throughput(size, [&] { streamed = streamed_count(candidates, data); });
    std::printf("  positioned scan, candidate catalogue, 8 MiB chunks   %6.2f GB/s  %zu occurrences\n", t, streamed);
    status |= whole != streamed;
    HyperscanStream baseline(executable_candidate_patterns());
    t = throughput(size, [&] { hyperscan = baseline.count(data, kChunk); });
    std::printf("  Hyperscan stream mode, candidate catalogue, 8 MiB    %6.2f GB/s  %zu occurrences\n", t, hyperscan);
    status |= hyperscan != whole;
    size_t checked = 0;
    t = throughput(size, [&] {
        ExecutableScan scan;
        std::vector<ExecutableCandidate> out;
        for (size_t at = 0; at < data.size(); at += kChunk) scan.feed(std::string_view(data).substr(at, kChunk), out);
        scan.finish(out);
        checked = out.size();
    });
    std::printf("  executable scan and checks, 8 MiB chunks             %6.2f GB/s  %zu candidates\n", t, checked);
    size_t findings = 0;
    t = throughput(size, [&] { findings = scan_for_malware_patterns(data).size(); });
    std::printf("  model-integrity one-shot scan                        %6.2f GB/s  %zu findings\n", t, findings);

    // The counts: `count_gib` of each kind, made and scanned a buffer of `size` bytes at a time.
    const double count_gib = argc > 2 ? std::atof(argv[2]) : gib;
    const size_t rounds = std::max<size_t>(1, static_cast<size_t>(std::ceil(count_gib / gib)));
    std::printf("\ncandidates and verified executables in %.2f GiB of each kind\n", rounds * gib);
    std::printf("  %-8s %-22s %12s %10s\n", "data", "catalogue", "candidates", "verified");
    for (const char* kind : {"random", "int8", "float32"}) {
        for (const PositionedScanner* scanner :
             {&candidates, static_cast<const PositionedScanner*>(&malware.value())}) {
            size_t found = 0, verified = 0;
            for (size_t round = 0; round < rounds; ++round) {
                generate(kind, data, 7 + round);
                for (const PositionedMatch& match : scanner->scan_all(data)) {
                    ++found;
                    std::string_view window = std::string_view(data).substr(match.offset, kExecutableWindowBytes);
                    ExecutableCheck check =
                        verify_executable({reinterpret_cast<const uint8_t*>(window.data()), window.size()});
                    if (check.verified) {
                        ++verified;
                        std::printf("    verified by chance at %zu: %s\n", static_cast<size_t>(match.offset),
                                    check.description.c_str());
                    }
                }
            }
            std::printf("  %-8s %-22s %12zu %10zu\n", kind,
                        scanner == &candidates ? "executable candidates" : "malware", found, verified);
            status |= verified != 0;
        }
    }
    return status;
}
