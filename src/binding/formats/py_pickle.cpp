// PickleAnalyser and pickle_import_lists: the streaming pickle analyser of the core, fed chunk by
// chunk from Python, its report handed back as plain dicts and lists.
#include <optional>
#include <string>
#include <vector>

#include "binding/common/py.hpp"
#include "binding/common/stream_object.hpp"
#include "binding/formats/subjects.hpp"
#include "formats/pickle.hpp"
#include "formats/pickle_imports.hpp"

namespace vesquor::py {

namespace {

// Holds one analyser per Python object. `borrow` is the flag that feed and finish take before they
// touch `analyser`; a second thread that calls either one on the same object gets "Already
// borrowed". Once finish has run, the optional is empty: feed then raises ValueError, and `done`
// reads True.
struct PickleStream {
    BorrowFlag borrow;
    std::optional<PickleAnalyser> analyser;  // present from construction until finish
};

// Filled in by add_type when add_pickle_analyser registers the class; stays null until then.
PyTypeObject* PICKLE_ANALYSER = nullptr;

// Names and messages come from the file: a module name need not be UTF-8, so undecodable bytes
// are written as \xNN rather than failing the whole report.
PyObject* file_text(std::string_view bytes) {
    // With backslashreplace, a module name whose bytes are "os" followed by 0xff decodes to the
    // text os\xff, so undecodable bytes alone never make decoding fail. If it still fails,
    // panic_from_pending's result is returned in place of the text.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
    return text != nullptr ? text : panic_from_pending();
}

// Builds one row of the report's "imports" list. The || chain stops at the first put that fails,
// so the values after it are never created. A nullptr return goes up through list_of and
// report_dict to the caller.
PyObject* import_dict(const PickleImport& row) {
    Ref dict = Ref::steal(new_dict());
    if (!dict || !put(dict.get(), "module", file_text(row.module)) || !put(dict.get(), "name", file_text(row.name)) ||
        !put(dict.get(), "access", new_str(to_string(row.access))) ||
        !put(dict.get(), "verdict", new_str(to_string(row.verdict))) ||
        !put(dict.get(), "count", new_uint(row.count)) ||
        !put(dict.get(), "first_offset", new_uint(row.first_offset))) {
        // The partly filled dict is dropped with `dict`; only the failure leaves this function.
        return nullptr;
    }
    // Passes the dict's reference on to the caller, so the Ref no longer drops it.
    return dict.release();
}

// One row of "findings". Severity goes through to_string and the rule is stored as given. Message,
// module and name go through file_text, since they can hold bytes taken from the pickle.
PyObject* finding_dict(const PickleFinding& row) {
    Ref dict = Ref::steal(new_dict());
    if (!dict || !put(dict.get(), "severity", new_str(to_string(row.severity))) ||
        !put(dict.get(), "rule", new_str(row.rule)) || !put(dict.get(), "message", file_text(row.message)) ||
        !put(dict.get(), "offset", new_uint(row.offset)) || !put(dict.get(), "module", file_text(row.module)) ||
        !put(dict.get(), "name", file_text(row.name))) {
        return nullptr;
    }
    return dict.release();
}

// ("storage", "torch.FloatStorage", "0", "cpu", 4) comes out as
// [{"kind": "string", "value": "storage"}, {"kind": "global", "value": "torch.FloatStorage"}, ...].
PyObject* persistent_item(const PicklePersistentItem& item) {
    Ref dict = Ref::steal(new_dict());
    if (!dict) {
        return nullptr;
    }
    // Each kind gives a "kind" string plus a value: file text for string and global, a Python int
    // for integer, None for other.
    switch (item.kind) {
        case PicklePersistentItem::Kind::string:
            if (!put(dict.get(), "kind", new_str("string")) || !put(dict.get(), "value", file_text(item.text))) {
                return nullptr;
            }
            break;
        case PicklePersistentItem::Kind::integer:
            if (!put(dict.get(), "kind", new_str("integer")) || !put(dict.get(), "value", new_int(item.integer))) {
                return nullptr;
            }
            break;
        case PicklePersistentItem::Kind::global:
            if (!put(dict.get(), "kind", new_str("global")) || !put(dict.get(), "value", file_text(item.text))) {
                return nullptr;
            }
            break;
        case PicklePersistentItem::Kind::other:
            // Each put here receives a new object from its constructor, and Py_None is borrowed.
            // The extra reference makes Py_None match the new objects; it is taken before the put
            // chain runs.
            Py_INCREF(Py_None);
            if (!put(dict.get(), "kind", new_str("other")) || !put(dict.get(), "value", Py_None)) {
                return nullptr;
            }
            break;
    }
    return dict.release();
}

// One row of "persistent_ids". `items` becomes a list built element by element through
// persistent_item; a failure in any item fails the whole row.
PyObject* persistent_dict(const PicklePersistentId& row) {
    Ref dict = Ref::steal(new_dict());
    if (!dict || !put(dict.get(), "offset", new_uint(row.offset)) ||
        !put(dict.get(), "literal", new_bool(row.literal)) ||
        !put(dict.get(), "items", list_of(row.items, persistent_item))) {
        return nullptr;
    }
    return dict.release();
}

// One row of "trace". The opcode name is stored as given; the argument goes through file_text,
// since it can hold bytes from the stream.
PyObject* trace_dict(const PickleTraceEntry& row) {
    Ref dict = Ref::steal(new_dict());
    if (!dict || !put(dict.get(), "offset", new_uint(row.offset)) || !put(dict.get(), "opcode", new_str(row.opcode)) ||
        !put(dict.get(), "argument", file_text(row.argument))) {
        return nullptr;
    }
    return dict.release();
}

// Builds the dict that finish returns, with the ten keys its docstring lists. The four row lists
// come first; any failed list or value makes the whole report fail.
PyObject* report_dict(const PickleReport& report) {
    Ref dict = Ref::steal(new_dict());
    if (!dict || !put(dict.get(), "imports", list_of(report.imports, import_dict)) ||
        !put(dict.get(), "findings", list_of(report.findings, finding_dict)) ||
        !put(dict.get(), "persistent_ids", list_of(report.persistent_ids, persistent_dict)) ||
        !put(dict.get(), "trace", list_of(report.trace, trace_dict)) ||
        !put(dict.get(), "pickles", new_uint(report.pickles)) ||
        !put(dict.get(), "opcodes", new_uint(report.opcodes)) || !put(dict.get(), "bytes", new_uint(report.bytes)) ||
        !put(dict.get(), "end_offset", new_uint(report.end_offset)) ||
        !put(dict.get(), "protocol", new_int(report.protocol)) ||
        !put(dict.get(), "complete", new_bool(report.complete))) {
        return nullptr;
    }
    return dict.release();
}

// Uses Python truthiness, so 1, "x" and True all turn the flag on. If PyObject_IsTrue returns -1
// (an error from the object's __bool__), the function returns false with that error pending, and
// `out` is left unchanged.
bool to_flag(PyObject* value, bool& out) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) {
        return false;
    }
    out = truth == 1;
    return true;
}

// All four arguments are optional, so given[i] stays null for each one that is omitted. An omitted
// argument leaves the default that PickleOptions set for it.
PyObject* PickleAnalyser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("PickleAnalyser.__new__",
                                         {"allow_imports", "max_pickles", "joblib_arrays", "trace"}, 0, true);
        PyObject* given[4];
        if (!signature.parse(args, kwargs, given)) {
            return nullptr;
        }
        PickleOptions options;
        // The arguments are checked in order, and the first conversion that fails ends the call
        // with its exception. The options built so far are then dropped with no object created.
        if ((given[0] != nullptr && !to_str_list(given[0], "allow_imports", options.allow_imports)) ||
            (given[1] != nullptr && !to_count(given[1], "max_pickles", options.max_pickles)) ||
            (given[2] != nullptr && !to_flag(given[2], options.joblib_arrays)) ||
            (given[3] != nullptr && !to_flag(given[3], options.trace))) {
            return nullptr;
        }
        // The options move into the analyser, and the analyser into the new object's state, so the
        // optional starts out present.
        return new_instance(type, PickleStream{BorrowFlag{}, PickleAnalyser(std::move(options))});
    });
}

PyObject* PickleAnalyser_feed(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("PickleAnalyser.feed", {"chunk"}, 1, true);
        // The first lambda rejects a finished stream, so the second one never dereferences an
        // empty `analyser`. The third turns the count of bytes the analyser consumed into a Python
        // int.
        return feed_released<PickleStream>(
            self, args, kwargs, signature, "chunk",
            [](const PickleStream& state) { return state.analyser ? nullptr : "PickleAnalyser is finished"; },
            [](PickleStream& state, ByteView chunk) { return state.analyser->feed(chunk); },
            [](size_t consumed) { return new_uint(consumed); });
    });
}

// The borrow is taken before `analyser` is tested or moved. A feed on another thread can therefore
// never see the stream in the middle of being given up.
PyObject* PickleAnalyser_finish(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("PickleAnalyser.finish", {}, 0, true);
        PickleStream& state = unbox<PickleStream>(self);
        ExclusiveBorrow borrow = parse_none_and_borrow(signature, args, kwargs, state.borrow);
        if (!borrow) {
            return nullptr;
        }
        if (!state.analyser) {
            return raise_value_error("PickleAnalyser is finished");
        }
        // Given up first: whatever happens next, the object is spent.
        std::optional<PickleAnalyser> analyser = std::move(state.analyser);
        // Moving out of an optional leaves it holding a moved-from analyser. The reset is what
        // empties it, so that a later feed or finish raises ValueError and `done` reads True.
        state.analyser.reset();
        PickleReport report;
        {
            GilRelease nogil;  // `analyser` is local; nothing else can reach it
            report = analyser->finish();
        }
        // Runs after `nogil` has gone out of scope, so the lock is held again while Python objects
        // are built. If building fails, the analyser is already spent, and a retry of finish
        // raises ValueError.
        return report_dict(report);
    });
}

// An empty optional means finish has run, which counts as done. Otherwise the answer comes from
// the analyser's own done().
PyObject* PickleAnalyser_done(PyObject* self, void*) {
    return read_state<PickleStream>(
        self, [](const PickleStream& state) { return new_bool(!state.analyser || state.analyser->done()); });
}

PyMethodDef PICKLE_ANALYSER_METHODS[] = {
    {"feed", VESQUOR_METHOD(PickleAnalyser_feed),
     "feed($self, chunk)\n--\n\nRead the next chunk of the stream (bytes); returns the bytes consumed, fewer than "
     "given only once `max_pickles` pickles are read. The interpreter lock is released while it reads.\n\nRaises "
     "ValueError after finish, RuntimeError \"Already borrowed\" while another thread feeds the same object."},
    {"finish", VESQUOR_METHOD(PickleAnalyser_finish),
     "finish($self)\n--\n\nEnd the stream and return the report: a dict with imports, findings, persistent_ids, "
     "trace, pickles, opcodes, bytes, end_offset, protocol, complete. A stream that ends inside a pickle is a "
     "pickle:malformed finding. Call it once: the analyser is spent afterwards."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef PICKLE_ANALYSER_GETSET[] = {
    {"done", PickleAnalyser_done, nullptr,
     "True once `max_pickles` pickles are read, or once bytes that begin no opcode follow a complete pickle (or after "
     "finish).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot PICKLE_ANALYSER_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>("PickleAnalyser(allow_imports=(), max_pickles=0, joblib_arrays=True, trace=False)\n--\n\n"
                       "A streaming analyser of pickle streams: reads the opcodes as the unpickler would, executes "
                       "nothing, and reports every import and call that loading would reach, judged against the "
                       "allowlist and the denylist.\n\n`allow_imports`: more imports to allow, \"module.name\" or "
                       "\"module.*\" (never overriding the denylist); `max_pickles`: stop after this many pickles (0: "
                       "read to the end); `joblib_arrays`: skip the array bytes joblib writes after its array "
                       "wrappers; `trace`: record every opcode (for tests: the trace grows with the stream).")},
    {Py_tp_new, reinterpret_cast<void*>(PickleAnalyser_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PickleStream>)},
    {Py_tp_methods, PICKLE_ANALYSER_METHODS},
    {Py_tp_getset, PICKLE_ANALYSER_GETSET},
    {0, nullptr},
};

// Gives the type a state of type PickleStream. Its dealloc slot is dealloc<PickleStream>, which
// matches that state.
PyType_Spec PICKLE_ANALYSER_SPEC = box_spec<PickleStream>("vesquor._formats.PickleAnalyser", PICKLE_ANALYSER_SLOTS);

// ---------------------------------------------------------------------------------------------
// pickle_import_lists

PyObject* rule_row(const PickleImportRule& rule) {
    // One row per rule, with pattern, why and classes_only. Both lists from pickle_import_lists
    // use it.
    Ref dict = Ref::steal(new_dict());
    if (!dict || !put(dict.get(), "pattern", new_str(rule.pattern)) || !put(dict.get(), "why", new_str(rule.why)) ||
        !put(dict.get(), "classes_only", new_bool(rule.classes_only))) {
        return nullptr;
    }
    return dict.release();
}

PyObject* pickle_import_lists(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("pickle_import_lists", {}, 0, false);
        if (!signature.parse_none(args, kwargs)) {
            return nullptr;
        }
        // Two lists, allowlist first and denylist second, each built with rule_row and kept in the
        // analyser's order.
        return new_tuple({list_of(pickle_allowlist(), rule_row), list_of(pickle_denylist(), rule_row)});
    });
}

PyMethodDef PICKLE_FUNCTIONS[] = {
    {"pickle_import_lists", VESQUOR_METHOD(pickle_import_lists),
     "pickle_import_lists()\n--\n\nThe analyser's (allowlist, denylist): two lists of rows {pattern, why, "
     "classes_only}, in the order the analyser holds them."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Registers the class first, then the module function. A failure adding the class skips the
// function and returns -1.
int add_pickle_analyser(PyObject* module) {
    if (add_type(module, &PICKLE_ANALYSER_SPEC, &PICKLE_ANALYSER) != 0) {
        return -1;
    }
    return PyModule_AddFunctions(module, PICKLE_FUNCTIONS);
}

}  // namespace vesquor::py
