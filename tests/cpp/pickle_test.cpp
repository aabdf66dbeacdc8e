/*
 * Tests the pickle analyser and the import judge on fixture files and handwritten byte strings.
 * Fixture names carry the expectation: attack files must produce a named finding, benign ones none
 * and one complete pickle, fault files a high malformed finding and an incomplete report. render
 * flattens a report into text, so a stream analysed in one call and the same bytes fed in pieces
 * through PickleAnalyser::feed and finish compare in one assertion. Other tests cover the caps in
 * PickleOptions, releasing deep memo chains on a small stack, the opcode trace, and extending the
 * allowlist.
 */
#include "formats/pickle.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/pickle_imports.hpp"

using namespace vesquor;
using namespace std::string_literals;

namespace {

const std::filesystem::path FIXTURES = std::filesystem::path(VESQUOR_FIXTURES) / "pickle";

// A missing fixture fails the test but still returns, as an empty string, so the test goes on with
// empty input.
std::string read_fixture(const std::string& name) {
    std::ifstream file(FIXTURES / name, std::ios::binary);
    EXPECT_TRUE(file.good()) << "missing fixture " << name << " (tests/fixtures/pickle/make_fixtures.py writes it)";
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Directory order is unspecified; sorting keeps test order, and with it the shared random cuts
// below, reproducible. An empty prefix selects every file with the extension.
std::vector<std::string> fixtures_named(const std::string& prefix, const std::string& extension = ".pkl") {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FIXTURES)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(extension)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The whole report as text, so that two ways of feeding the same bytes compare in one assertion.
std::string render(const PickleReport& report) {
    // Every field of the report goes in; a persistent id item is written as its kind's number,
    // then its text and integer run together.
    std::ostringstream out;
    out << "pickles " << report.pickles << " opcodes " << report.opcodes << " bytes " << report.bytes << " end "
        << report.end_offset << " protocol " << report.protocol << " complete " << report.complete << "\n";
    for (const PickleImport& row : report.imports) {
        out << "import " << row.module << "." << row.name << " " << to_string(row.access) << " "
            << to_string(row.verdict) << " x" << row.count << " @" << row.first_offset << "\n";
    }
    for (const PickleFinding& finding : report.findings) {
        out << to_string(finding.severity) << " " << finding.rule << " @" << finding.offset << " " << finding.message
            << "\n";
    }
    for (const PicklePersistentId& id : report.persistent_ids) {
        out << "pid @" << id.offset << (id.literal ? " literal" : "");
        for (const PicklePersistentItem& item : id.items)
            out << " " << static_cast<int>(item.kind) << ":" << item.text << item.integer;
        out << "\n";
    }
    for (const PickleTraceEntry& entry : report.trace)
        out << entry.offset << "\t" << entry.opcode << "\t" << entry.argument << "\n";
    return out.str();
}

// Cuts must be ascending offsets within the stream: each feed gets the bytes from the previous cut
// to this one and the last feed the rest, so no cuts means one feed. What feed returns is not
// checked here.
PickleReport analyse_in_chunks(std::string_view bytes, const std::vector<size_t>& cuts,
                               const PickleOptions& options = {}) {
    PickleAnalyser analyser(options);
    size_t at = 0;
    for (size_t cut : cuts) {
        analyser.feed(bytes.substr(at, cut - at));
        at = cut;
    }
    analyser.feed(bytes.substr(at));
    return analyser.finish();
}

// The rule must match exactly but the text only as a substring, so an empty text accepts any
// finding of that rule.
bool has_finding(const PickleReport& report, std::string_view rule, std::string_view text) {
    return std::any_of(report.findings.begin(), report.findings.end(), [&](const PickleFinding& finding) {
        return finding.rule == rule && finding.message.find(text) != std::string::npos;
    });
}

// ---------------------------------------------------------------------------------------------
// Attacks: each file names the rule and what the finding must name.

struct AttackCase {
    const char* file;
    const char* rule;
    const char* names;  // text the finding's message holds
};

// A file listed in several rows must hold every one of those findings, for instance both the
// denied call and the missing memo key.
const AttackCase ATTACKS[] = {
    // file                                  rule                            named in the finding
    {"attack_global_reduce_p0", "pickle:denied_import", "os.system"},
    {"attack_eval", "pickle:denied_import", "builtins.eval"},
    {"attack_inst", "pickle:denied_import", "os.system"},
    {"attack_obj", "pickle:denied_import", "subprocess.Popen"},
    {"attack_newobj", "pickle:denied_import", "subprocess.Popen"},
    {"attack_newobj_ex", "pickle:denied_import", "subprocess.Popen"},
    {"attack_memo_callable", "pickle:denied_import", "os.system"},
    {"attack_stack_global_memo", "pickle:denied_import", "os.system"},
    {"attack_nested_loads", "pickle:denied_import", "pickle.loads"},
    {"attack_attrgetter_import", "pickle:denied_import", "operator.attrgetter"},
    {"attack_attrgetter_import", "pickle:denied_import", "builtins.__import__"},
    {"attack_attrgetter_import", "pickle:unresolved_callable",
     "REDUCE calls the result of a call of operator.attrgetter"},
    {"attack_importlib_getattr", "pickle:denied_import", "importlib.import_module"},
    {"attack_importlib_getattr", "pickle:denied_import", "builtins.getattr"},
    {"attack_pkgutil_resolve_name", "pickle:denied_import", "pkgutil.resolve_name"},
    {"attack_marshal_function", "pickle:denied_import", "marshal.loads"},
    {"attack_marshal_function", "pickle:denied_import", "types.FunctionType"},
    {"attack_missing_memo_after_payload", "pickle:denied_import", "os.system"},
    {"attack_missing_memo_after_payload", "pickle:malformed", "memo key 99 not found"},
    {"attack_second_pickle", "pickle:denied_import", "os.system"},
    {"attack_collect_env", "pickle:denied_import", "torch.utils.collect_env.run"},
    {"attack_dotted_name", "pickle:denied_import", "os.path.os.system"},
    {"attack_stack_global_computed", "pickle:unresolved_callable", "STACK_GLOBAL of the result of a call"},
    {"attack_py2_builtin_eval", "pickle:denied_import", "__builtin__.eval"},
    {"attack_unknown_import", "pickle:unknown_import", "import not on the allowlist: mypackage.tools.helper"},
    {"attack_ext", "pickle:unresolved_callable", "extension code 1"},
    {"attack_call_persistent", "pickle:unresolved_callable", "REDUCE calls a persistent object"},
    {"attack_joblib_object_array", "pickle:denied_import", "posix.system"},
};

// Adding ".pkl"s yields a std::string, so the const char* name joins it; on failure the whole
// report is printed.
TEST(PickleAttacks, EachTechniqueIsReported) {
    for (const AttackCase& row : ATTACKS) {
        PickleReport report = analyse_pickle(read_fixture(row.file + ".pkl"s));
        EXPECT_TRUE(has_finding(report, row.rule, row.names))
            << row.file << " lacks " << row.rule << " " << row.names << "\n"
            << render(report);
    }
}

// The eval fixture's first finding is expected to be the one for builtins.eval; the unknown-import
// fixture must give exactly one finding, at medium.
TEST(PickleAttacks, DeniedImportsAreHighAndUnknownOnesMedium) {
    PickleReport denied = analyse_pickle(read_fixture("attack_eval.pkl"));
    ASSERT_FALSE(denied.findings.empty());
    EXPECT_EQ(denied.findings[0].severity, PickleSeverity::high);
    EXPECT_EQ(denied.findings[0].module, "builtins");
    EXPECT_EQ(denied.findings[0].name, "eval");
    PickleReport unknown = analyse_pickle(read_fixture("attack_unknown_import.pkl"));
    ASSERT_EQ(unknown.findings.size(), 1u) << render(unknown);
    EXPECT_EQ(unknown.findings[0].severity, PickleSeverity::medium);
}

// The inventory says how each import is reached, how often, and where first.
TEST(PickleAttacks, InventoryNamesTheWayEachImportIsReached) {
    struct Row {
        const char* file;
        const char* path;
        PickleAccess access;
    };
    // ".extension code 1" means an empty module and a name holding the extension text, since the
    // check joins module and name with a dot.
    const Row rows[] = {
        {"attack_global_reduce_p0", "os.system", PickleAccess::global},
        {"attack_global_reduce_p0", "os.system", PickleAccess::reduce},
        {"attack_inst", "os.system", PickleAccess::inst},
        {"attack_obj", "subprocess.Popen", PickleAccess::obj},
        {"attack_newobj", "subprocess.Popen", PickleAccess::newobj},
        {"attack_ext", ".extension code 1", PickleAccess::ext},
        {"benign_estimator_p4", "sklearn.linear_model._base.LinearRegression", PickleAccess::build},
    };
    for (const Row& row : rows) {
        PickleReport report = analyse_pickle(read_fixture(row.file + ".pkl"s));
        bool found = std::any_of(report.imports.begin(), report.imports.end(), [&](const PickleImport& import) {
            return import.module + "." + import.name == row.path && import.access == row.access;
        });
        EXPECT_TRUE(found) << row.file << " " << row.path << " " << to_string(row.access) << "\n" << render(report);
    }
    // first_offset is the byte offset where that import first appears in the stream.
    PickleReport memo = analyse_pickle(read_fixture("attack_memo_callable.pkl"));
    ASSERT_EQ(memo.imports.size(), 2u) << render(memo);
    EXPECT_EQ(memo.imports[0].first_offset, 2u);
    EXPECT_EQ(memo.imports[0].verdict, PickleVerdict::deny);
}

// ---------------------------------------------------------------------------------------------
// Benign files: no finding at all.

TEST(PickleBenign, RealisticFilesGiveNoFinding) {
    std::vector<std::string> files = fixtures_named("benign_");
    ASSERT_GE(files.size(), 10u);
    for (const std::string& file : files) {
        PickleReport report = analyse_pickle(read_fixture(file));
        EXPECT_TRUE(report.findings.empty()) << file << "\n" << render(report);
        EXPECT_TRUE(report.complete) << file;
        EXPECT_EQ(report.pickles, 1u) << file;
    }
}

// The first id is a literal tuple read item by item in stream order: a string, a global, two
// strings and an integer.
TEST(PickleBenign, StateDictListsStoragesAsPersistentIds) {
    PickleReport report = analyse_pickle(read_fixture("benign_state_dict.pkl"));
    ASSERT_EQ(report.persistent_ids.size(), 4u) << render(report);
    const PicklePersistentId& first = report.persistent_ids[0];
    ASSERT_TRUE(first.literal);
    ASSERT_EQ(first.items.size(), 5u);
    EXPECT_EQ(first.items[0].text, "storage");
    EXPECT_EQ(first.items[1].kind, PicklePersistentItem::Kind::global);
    EXPECT_EQ(first.items[1].text, "torch.FloatStorage");
    EXPECT_EQ(first.items[2].text, "0");
    EXPECT_EQ(first.items[3].text, "cpu");
    EXPECT_EQ(first.items[4].kind, PicklePersistentItem::Kind::integer);
    EXPECT_EQ(first.items[4].integer, 12);
    // The shared storage comes back from the memo the second time, so it is listed once as a
    // tuple and once more from the memo.
    EXPECT_EQ(report.persistent_ids[1].items[1].text, "torch.HalfStorage");
    EXPECT_EQ(report.persistent_ids[3].items[2].text, "1");
    EXPECT_EQ(report.protocol, 2);
}

// joblib's array bytes sit between opcodes: read as opcodes they would be faults.
TEST(PickleBenign, JoblibArrayBytesAreSkipped) {
    // end_offset equal to the file size shows the analyser read to the last byte. With
    // joblib_arrays off any malformed finding will do, hence the empty text.
    std::string bytes = read_fixture("benign_joblib_arrays.pkl");
    PickleReport report = analyse_pickle(bytes);
    EXPECT_TRUE(report.findings.empty()) << render(report);
    EXPECT_EQ(report.end_offset, bytes.size());
    PickleOptions plain;
    plain.joblib_arrays = false;
    EXPECT_TRUE(has_finding(analyse_pickle(bytes, plain), "pickle:malformed", ""));
}

// Protocol 4: the wrapper class comes from two SHORT_BINUNICODE strings and STACK_GLOBAL, is
// created by EMPTY_TUPLE and NEWOBJ, and gets its state through EMPTY_DICT, MARK, the keys shape
// (a one-tuple of 3) and dtype (the integer 1), SETITEMS and BUILD before STOP. The literal is
// split before dtype because d and e are hex digits that the \x05 escape would take in.
TEST(PickleBenign, JoblibArrayThatCannotBeSizedIsAFault) {
    // A wrapper whose dtype is an int: the bytes that follow cannot be skipped.
    std::string bytes =
        "\x80\x04\x8c\x13joblib.numpy_pickle\x8c\x11NumpyArrayWrapper\x93)\x81}(\x8c\x05shape"
        "K\x03\x85\x8c\x05"
        "dtypeK\x01ub."s;
    EXPECT_TRUE(has_finding(analyse_pickle(bytes), "pickle:malformed", "cannot be sized"));
}

// ---------------------------------------------------------------------------------------------
// Faults: never silent.

struct FaultCase {
    const char* file;
    const char* rule;
    const char* message;
};

// fault_underflow must report both the underflow and a REDUCE whose callable is unresolved.
const FaultCase FAULTS[] = {
    {"fault_truncated", "pickle:malformed", "the stream ends inside BINUNICODE"},
    {"fault_bad_opcode", "pickle:malformed", "unknown opcode 0xff"},
    {"fault_bad_opcode", "pickle:denied_import", "os.system"},  // the payload after the fault
    {"fault_underflow", "pickle:malformed", "stack underflow"},
    {"fault_underflow", "pickle:unresolved_callable", "REDUCE calls"},
    {"fault_lying_frame_short", "pickle:malformed", "a frame declares 62 bytes more than the stream holds"},
    {"fault_frame_crossed", "pickle:malformed", "an opcode crosses the end of its frame"},
    {"fault_frame_inside_frame", "pickle:malformed", "a frame begins before the previous one ends"},
    {"fault_no_stop", "pickle:malformed", "the stream ends before STOP"},
    {"fault_empty", "pickle:malformed", "the stream is empty"},
    {"fault_protocol", "pickle:malformed", "unsupported protocol 9"},
    {"fault_no_mark", "pickle:malformed", "MARK not found"},
};

// Every malformed finding of a fault file, not only the expected one, must be high and carry the
// shared prefix, and the report must be incomplete.
TEST(PickleFaults, EachFaultIsAFinding) {
    for (const FaultCase& row : FAULTS) {
        PickleReport report = analyse_pickle(read_fixture(row.file + ".pkl"s));
        EXPECT_TRUE(has_finding(report, row.rule, row.message)) << row.file << "\n" << render(report);
        EXPECT_FALSE(report.complete) << row.file;
        for (const PickleFinding& finding : report.findings) {
            if (finding.rule == "pickle:malformed") {
                EXPECT_EQ(finding.severity, PickleSeverity::high);
                EXPECT_TRUE(finding.message.starts_with("pickle could not be fully analysed: ")) << finding.message;
            }
        }
    }
}

TEST(PickleFaults, CapsReachedAreFindings) {
    struct Row {
        const char* name;
        PickleOptions options;
        std::string bytes;
        const char* message;
    };
    // Copies default options and applies one change, so each row differs from the defaults in a
    // single cap.
    auto with = [](auto change) {
        PickleOptions options;
        change(options);
        return options;
    };
    // Each stream just passes its lowered cap: five Nones under a MARK against 3 stack items, two
    // BINPUT stores against 1 memo entry, two MARKs against 1, GLOBALs of builtins.set and
    // builtins.slice against 1 import, two BINPERSID against 1 id. The values literal is split
    // because a, the string's one character, is a hex digit.
    const Row rows[] = {
        {"stack", with([](PickleOptions& o) { o.max_stack = 3; }), "\x80\x02(NNNNNl."s, "stack items"},
        {"memo", with([](PickleOptions& o) { o.max_memo = 1; }), "\x80\x02Nq\x00q\x01."s, "memo entries"},
        {"marks", with([](PickleOptions& o) { o.max_marks = 1; }), "\x80\x02((ll."s, "marks"},
        {"imports", with([](PickleOptions& o) { o.max_imports = 1; }),
         "\x80\x02"
         "cbuiltins\nset\n0cbuiltins\nslice\n0N."s,
         "distinct imports"},
        {"persistent_ids", with([](PickleOptions& o) { o.max_persistent_ids = 1; }), "\x80\x02NQNQ0."s,
         "persistent ids"},
        {"values", with([](PickleOptions& o) { o.max_value_bytes = 100; }),
         "\x80\x02X\x01\x00\x00\x00"
         "a0N."s,
         "bytes of tracked values"},
    };
    for (const Row& row : rows) {
        PickleReport report = analyse_pickle(row.bytes, row.options);
        EXPECT_TRUE(has_finding(report, "pickle:limit", row.message)) << row.name << "\n" << render(report);
    }
    // Past the stack cap the items are unknown, not lost: a callable pushed there is unresolved.
    PickleOptions small;
    small.max_stack = 2;
    // Two NONEs fill the cap, so GLOBAL, MARK, BINUNICODE "id", TUPLE and REDUCE all run past it;
    // the denial still appears, so the import is judged as GLOBAL is read, while REDUCE finds only
    // an unknown item.
    PickleReport report = analyse_pickle("\x80\x02NNcos\nsystem\n(X\x02\x00\x00\x00idtR."s, small);
    EXPECT_TRUE(has_finding(report, "pickle:denied_import", "os.system"));
    EXPECT_TRUE(has_finding(report, "pickle:unresolved_callable", "REDUCE"));
}

// Dicts filled after they were stored chain deeper than any one node's height: dict k gets dict
// k + 1, top down, while each lower dict is still empty. Releasing that chain by nested
// destructors overflowed the call stack; run on a 256 KiB stack, 20000 dicts showed it.
TEST(PickleFaults, DeepChainsAreReleasedWithoutRecursion) {
    // The lambda captures nothing, so it converts to the function pointer pthread_create takes;
    // its EXPECT checks the result on that thread.
    auto run = [](void*) -> void* {
        const uint32_t levels = 20000;
        // The four bytes of value as they lie in memory, used as the argument of LONG_BINPUT (r)
        // and LONG_BINGET (j).
        auto u4 = [](uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
        std::string bytes = "\x80\x02"s;
        auto add = [&](std::initializer_list<std::string> parts) {
            for (const std::string& part : parts) bytes += part;
        };
        // First pass: EMPTY_DICT, store in slot k, POP, so each dict lives only in the memo.
        // Second pass: get dict k, push key "k", get dict k + 1, SETITEM, POP, so dict 0 reaches
        // the last dict through 19999 links.
        for (uint32_t k = 0; k < levels; ++k) add({"}r", u4(k), "0"});
        for (uint32_t k = 0; k + 1 < levels; ++k) add({"j", u4(k), "\x8c\x01kj", u4(k + 1), "s0"});
        // Only the first dict stays: every memo entry is overwritten with None.
        add({"j", u4(0), "N"});
        // Storing the None into every slot drops all memo references; the final POP removes the
        // None and STOP leaves dict 0 on the stack.
        for (uint32_t k = 0; k < levels; ++k) add({"r", u4(k)});
        bytes += "0.";
        PickleReport report = analyse_pickle(bytes);
        EXPECT_TRUE(report.findings.empty()) << render(report);
        return nullptr;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    // join waits for the thread so its EXPECT results are recorded within this test.
    ASSERT_EQ(pthread_create(&thread, &attributes, run, nullptr), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// A long module name is kept only in part: unresolved, not a guessed import.
TEST(PickleFaults, LongNamesAreUnresolved) {
    // GLOBAL's module, verylongmodule, is 14 bytes against a cap of 8, so no import row may be
    // added.
    PickleOptions options;
    options.max_name_bytes = 8;
    PickleReport report = analyse_pickle(
        "\x80\x02"
        "cverylongmodule\nname\n."s,
        options);
    EXPECT_TRUE(has_finding(report, "pickle:unresolved_callable", "longer than 8 bytes")) << render(report);
    EXPECT_TRUE(report.imports.empty());
    // SHORT_BINUNICODE has length 15, so the module string is verylongmodule0, the 0 belonging to
    // it and not a POP; the name and STACK_GLOBAL follow.
    report = analyse_pickle("\x80\x04\x8c\x0fverylongmodule0\x8c\x04name\x93."s, options);
    EXPECT_TRUE(
        has_finding(report, "pickle:unresolved_callable", "STACK_GLOBAL of a module or name longer than 8 bytes"))
        << render(report);
}

// ---------------------------------------------------------------------------------------------
// Streaming: the same report whatever the chunks.

// Whole chunks also take the dense path (runs of scalars read straight from the chunk), which a
// byte at a time never does; with the trace on, neither does.
TEST(PickleStreaming, EveryChunkingGivesTheSameReport) {
    // Every .pkl fixture, with default options and with the trace on, must render identically
    // however it is cut.
    std::mt19937 random(7);
    PickleOptions traced;
    traced.trace = true;
    for (const std::string& file : fixtures_named("")) {
        std::string bytes = read_fixture(file);
        for (const PickleOptions& options : {PickleOptions{}, traced}) {
            std::string whole = render(analyse_pickle(bytes, options));
            std::vector<size_t> every_byte;
            for (size_t i = 1; i < bytes.size(); ++i) every_byte.push_back(i);
            EXPECT_EQ(render(analyse_in_chunks(bytes, every_byte, options)), whole)
                << file << " fed one byte at a time";
            // Up to eight random cuts in 1 .. size - 1, sorted and deduplicated since
            // analyse_in_chunks needs them ascending; streams of one byte or less are skipped,
            // which also keeps the modulo from dividing by zero.
            for (int round = 0; round < 3 && bytes.size() > 1; ++round) {
                std::vector<size_t> cuts;
                for (size_t i = 0; i < 8; ++i) cuts.push_back(1 + random() % (bytes.size() - 1));
                std::sort(cuts.begin(), cuts.end());
                cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
                EXPECT_EQ(render(analyse_in_chunks(bytes, cuts, options)), whole) << file << " round " << round;
            }
        }
    }
}

// A batch of scalars between MARK and APPENDS is read over without pushing them; it must count
// and fault as the general path does, also when no list lies under the MARK.
TEST(PickleStreaming, DenseBatchesReadAsTheGeneralPath) {
    // Thirty scalars in a cycle: BININT1, BININT2, and BINFLOAT 1.0 followed by NONE and NEWTRUE,
    // fifty items in all between MARK and the closing opcode.
    std::string items;
    for (int i = 0; i < 30; ++i)
        items += i % 3 == 0 ? "K\x07"s : i % 3 == 1 ? "M\x01\x02"s : "G\x3f\xf0\x00\x00\x00\x00\x00\x00N\x88"s;
    const std::string tail = "NNNNNNNNNN0000000000."s;
    struct Row {
        const char* name;
        std::string bytes;
        bool fault;
    };
    // APPENDS onto an empty list, APPENDS with nothing under the MARK, which must underflow, and
    // TUPLE then POP, which needs no list.
    const Row rows[] = {
        {"list", "\x80\x02]("s + items + "e" + tail, false},
        {"no_list_under_mark", "\x80\x02("s + items + "e" + tail, true},
        {"tuple_not_appends", "\x80\x02]("s + items + "t0" + tail, false},
    };
    for (const Row& row : rows) {
        std::vector<size_t> every_byte;
        for (size_t i = 1; i < row.bytes.size(); ++i) every_byte.push_back(i);
        PickleReport whole = analyse_pickle(row.bytes);
        EXPECT_EQ(render(whole), render(analyse_in_chunks(row.bytes, every_byte))) << row.name;
        EXPECT_EQ(has_finding(whole, "pickle:malformed", "stack underflow"), row.fault) << row.name << "\n"
                                                                                        << render(whole);
    }
}

// The analyser stops after the pickles a container asks for; the rest is not consumed.
TEST(PickleStreaming, StopsAfterMaxPickles) {
    // Each pickle is PROTO 2, BININT1 and STOP, five bytes, so the first feed holds exactly the
    // first one. Together the feeds must report ten bytes consumed, leaving the raw bytes unread,
    // with end_offset at ten too.
    std::string first = "\x80\x02K\x01."s;
    std::string bytes = first + "\x80\x02K\x02." + "raw storage bytes";
    PickleOptions options;
    options.max_pickles = 2;
    PickleAnalyser analyser(options);
    size_t used = analyser.feed(std::string_view(bytes).substr(0, 5));
    used += analyser.feed(std::string_view(bytes).substr(5));
    EXPECT_EQ(used, 2 * first.size());
    EXPECT_TRUE(analyser.done());
    PickleReport report = analyser.finish();
    EXPECT_TRUE(report.findings.empty()) << render(report);
    EXPECT_EQ(report.pickles, 2u);
    EXPECT_EQ(report.end_offset, 2 * first.size());
}

// ---------------------------------------------------------------------------------------------
// The trace reads every opcode and argument as pickletools.genops does.

TEST(PickleTrace, MatchesGenops) {
    // Each .trace file pairs with the .pkl of the same stem, found by cutting the six characters
    // of ".trace"; at least fifty pairs keep an empty directory from passing.
    std::vector<std::string> files = fixtures_named("trace_", ".trace");
    ASSERT_GE(files.size(), 50u);
    PickleOptions options;
    options.trace = true;
    for (const std::string& file : files) {
        std::string stem = file.substr(0, file.size() - 6);
        PickleReport report = analyse_pickle(read_fixture(stem + ".pkl"), options);
        std::string got;
        for (const PickleTraceEntry& entry : report.trace) {
            got += std::to_string(entry.offset) + "\t" + entry.opcode + "\t" + entry.argument + "\n";
        }
        EXPECT_EQ(got, read_fixture(file)) << stem;
        EXPECT_TRUE(report.findings.empty()) << stem << "\n" << render(report);
    }
}

// ---------------------------------------------------------------------------------------------
// Judging imports.

TEST(PickleImports, JudgesByPathAndPrefix) {
    struct Row {
        const char* module;
        const char* name;
        PickleVerdict verdict;
    };
    // Deny rows cover a module and everything under it, while allow rows match exact paths, and a
    // dotted name is judged by every module it walks into.
    const Row rows[] = {
        {"os", "system", PickleVerdict::deny},
        {"posix", "system", PickleVerdict::deny},
        {"nt", "spawnv", PickleVerdict::deny},
        {"os", "execvp", PickleVerdict::deny},
        {"os.path", "join", PickleVerdict::unknown},  // os.path is not os
        {"os", "path", PickleVerdict::unknown},
        {"subprocess", "Popen", PickleVerdict::deny},    // anything under subprocess
        {"subprocessx", "run", PickleVerdict::unknown},  // a prefix of the name is not the module
        {"commands", "getoutput", PickleVerdict::deny},  // Python 2 name of subprocess
        {"__builtin__", "getattr", PickleVerdict::deny},
        {"builtins", "set", PickleVerdict::allow},
        {"__builtin__", "set", PickleVerdict::allow},
        {"__builtin__", "xrange", PickleVerdict::allow},  // builtins.range under its Python 2 name
        {"__builtin__", "intern", PickleVerdict::deny},   // sys.intern
        {"codecs", "encode", PickleVerdict::allow},
        {"code", "interact", PickleVerdict::deny},
        {"torch", "hub.load", PickleVerdict::deny},  // a dotted name walks into torch.hub
        {"torch._utils", "_rebuild_tensor_v2", PickleVerdict::allow},
        {"torch", "load", PickleVerdict::deny},
        {"torch.jit._pickle", "build_intlist", PickleVerdict::allow},  // TorchScript's typed lists
        {"torch.jit._pickle", "build_intlist.__globals__", PickleVerdict::deny},
        {"torch.jit", "load", PickleVerdict::deny},
        {"torch.jit._pickle", "_load", PickleVerdict::deny},
        {"torch", "FloatStorage", PickleVerdict::allow},
        {"numpy.core.multiarray", "_reconstruct", PickleVerdict::allow},
        {"numpy._core.multiarray", "_reconstruct", PickleVerdict::allow},
        {"numpy", "load", PickleVerdict::deny},
        {"numpy.testing._private.utils", "runstring", PickleVerdict::deny},
        {"collections", "OrderedDict", PickleVerdict::allow},
        {"collections", "OrderedDict.fromkeys", PickleVerdict::unknown},  // allow rows match exactly
        {"sklearn.linear_model._base", "LinearRegression", PickleVerdict::allow},
        {"sklearn.utils", "load_function", PickleVerdict::unknown},               // functions stay off
        {"sklearn.base", "BaseEstimator.__init__.Code", PickleVerdict::unknown},  // no attribute walk
        {"sklearnx", "Thing", PickleVerdict::unknown},
        {"joblib.numpy_pickle", "NumpyArrayWrapper", PickleVerdict::allow},
        {"collections", "os.system", PickleVerdict::deny},  // the tail of a dotted name
    };
    for (const Row& row : rows) {
        EXPECT_EQ(judge_pickle_import(row.module, row.name).verdict, row.verdict) << row.module << "." << row.name;
    }
}

TEST(PickleImports, CallerExtendsTheAllowlistButNotOverTheDenylist) {
    // An extra entry is an exact path or a prefix ending in .*; other.* matches other.deep but not
    // otherwise, and listing os.system leaves it denied.
    const std::vector<std::string> extra = {"mypackage.tools.helper", "other.*", "os.system"};
    EXPECT_EQ(judge_pickle_import("mypackage.tools", "helper", extra).verdict, PickleVerdict::allow);
    EXPECT_EQ(judge_pickle_import("mypackage.tools", "helper2", extra).verdict, PickleVerdict::unknown);
    EXPECT_EQ(judge_pickle_import("other.deep", "Thing", extra).verdict, PickleVerdict::allow);
    EXPECT_EQ(judge_pickle_import("otherwise", "Thing", extra).verdict, PickleVerdict::unknown);
    EXPECT_EQ(judge_pickle_import("os", "system", extra).verdict, PickleVerdict::deny);

    // Given through allow_imports, the prefix entry leaves the unknown-import fixture with no
    // finding.
    PickleOptions options;
    options.allow_imports = {"mypackage.*"};
    EXPECT_TRUE(analyse_pickle(read_fixture("attack_unknown_import.pkl"), options).findings.empty());
}

}  // namespace
