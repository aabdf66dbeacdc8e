// PyParallelStreamingScanner and PyPatternMatch: the pattern engine over the malware catalogue,
// seen from Python directly, and the shared streaming code behind ModelIntegrityStreamingValidator.
#include "binding/native/py_streaming.hpp"

#include <string>
#include <unordered_map>

#include "binding/common/py.hpp"
#include "binding/common/stream_object.hpp"
#include "binding/native/subjects.hpp"
#include "catalogues/malware_scanner.hpp"

namespace vesquor::py {

namespace {

// Both are filled by add_type in add_py_streaming_classes. new_pattern_match_list refuses to run
// while the PyPatternMatch pointer is still null.
PyTypeObject* PY_PATTERN_MATCH = nullptr;
PyTypeObject* PY_PARALLEL_STREAMING_SCANNER = nullptr;

// ---------------------------------------------------------------------------------------------
// PyPatternMatch

// A copy of the row, so that the object outlives the scanner that reported it.
struct PatternMatchRecord {
    // Copied from the match's row, so the object does not depend on the catalogue row once it is
    // built.
    std::string description;
    // Turned into a Python int by the score getter.
    int32_t score;
};

// The getters read the record boxed inside self, so neither needs any state beyond the object
// itself.
PyObject* PatternMatch_description(PyObject* self, void*) {
    return guarded([&] { return new_str(unbox<PatternMatchRecord>(self).description); });
}

PyObject* PatternMatch_score(PyObject* self, void*) {
    return guarded([&] { return new_int(unbox<PatternMatchRecord>(self).score); });
}

// The setters are null, so both attributes are read-only from Python.
PyGetSetDef PATTERN_MATCH_GETSET[] = {
    {"description", PatternMatch_description, nullptr, nullptr, nullptr},
    {"score", PatternMatch_score, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new is no_constructor. Instances are made only by new_instance in new_pattern_match_list, and
// dealloc<PatternMatchRecord> destroys the copied string.
PyType_Slot PATTERN_MATCH_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("A PyO3-compatible wrapper for PatternMatch")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PatternMatchRecord>)},
    {Py_tp_getset, PATTERN_MATCH_GETSET},
    {0, nullptr},
};

// The spec boxes a PatternMatchRecord under the module-qualified name that Python shows for the
// type.
PyType_Spec PATTERN_MATCH_SPEC = box_spec<PatternMatchRecord>("vesquor._native.PyPatternMatch", PATTERN_MATCH_SLOTS);

// ---------------------------------------------------------------------------------------------
// PyParallelStreamingScanner

PyObject* Scanner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        // The Signature is static, so it is built on the first call and reused afterwards. The
        // name "num_groups" is passed on so that count errors name this argument.
        static const Signature signature("PyParallelStreamingScanner.__new__", {"num_groups"}, 1, true);
        return malware_stream_new(type, args, kwargs, signature, "num_groups");
    });
}

PyObject* Scanner_scan_chunk(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        // Returns a new list holding only this chunk's matches; see malware_stream_scan.
        static const Signature signature("PyParallelStreamingScanner.scan_chunk", {"chunk"}, 1, true);
        return malware_stream_scan(self, args, kwargs, signature);
    });
}

PyObject* Scanner_finalize(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        // After this call the scanner is gone. scan_chunk then raises ValueError, reset does
        // nothing, and both getters read 0.
        static const Signature signature("PyParallelStreamingScanner.finalize", {}, 0, true);
        return malware_stream_finalize(self, args, kwargs, signature);
    });
}

// Empties the tails and the byte count, with the lock held: it touches no data. Nothing to do
// once the scanner is gone.
PyObject* Scanner_reset(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("PyParallelStreamingScanner.reset", {}, 0, true);
        MalwareStream& state = unbox<MalwareStream>(self);
        // Fails with the argument error, or with a borrow error while another call holds the
        // object, for example a scan_chunk running without the lock.
        ExclusiveBorrow borrow = parse_none_and_borrow(signature, args, kwargs, state.borrow);
        if (!borrow) {
            return nullptr;
        }
        if (state.scanner) {
            state.scanner->reset();
        }
        Py_RETURN_NONE;
    });
}

PyObject* Scanner_bytes_processed(PyObject* self, void*) {
    // Goes through read_state rather than a borrow. The scanner is checked for presence because
    // finalize empties it.
    return read_state<MalwareStream>(self, [](const MalwareStream& state) {
        return new_uint(state.scanner ? state.scanner->bytes_processed() : 0);
    });
}

PyObject* Scanner_num_groups(PyObject* self, void*) {
    return read_state<MalwareStream>(
        self, [](const MalwareStream& state) { return new_uint(state.scanner ? state.scanner->num_groups() : 0); });
}

PyMethodDef SCANNER_METHODS[] = {
    {"scan_chunk", VESQUOR_METHOD(Scanner_scan_chunk),
     "scan_chunk($self, chunk)\n--\n\nScan a chunk of data for patterns.\n\nAutomatically releases Python GIL during "
     "scanning for maximum performance."},
    {"finalize", VESQUOR_METHOD(Scanner_finalize), "finalize($self)\n--\n\nFinalize all pattern group scanners"},
    {"reset", VESQUOR_METHOD(Scanner_reset), "reset($self)\n--\n\nReset all scanners for reuse"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef SCANNER_GETSET[] = {
    {"bytes_processed", Scanner_bytes_processed, nullptr, "Get total bytes processed", nullptr},
    {"num_groups", Scanner_num_groups, nullptr, "Get number of pattern groups", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// dealloc<MalwareStream> destroys the optional scanner, if finalize has not already taken it.
PyType_Slot SCANNER_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("PyParallelStreamingScanner(num_groups)\n--\n\n"
                                  "Parallel streaming pattern scanner (Python wrapper)\n\n"
                                  "Splits patterns into groups and processes each group on a separate thread.\n"
                                  "Provides significant speedup for pattern sets with 15+ patterns.\n\n"
                                  "Example:\n"
                                  "    ```python\n"
                                  "    import os\n"
                                  "    from vesquor._native import PyParallelStreamingScanner\n\n"
                                  "    num_cores = os.cpu_count()\n"
                                  "    scanner = PyParallelStreamingScanner(num_cores)\n"
                                  "    with open(\"model.bin\", \"rb\") as f:\n"
                                  "        while chunk := f.read(1 << 20):\n"
                                  "            report(scanner.scan_chunk(chunk))\n"
                                  "    report(scanner.finalize())\n"
                                  "    ```")},
    {Py_tp_new, reinterpret_cast<void*>(Scanner_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<MalwareStream>)},
    {Py_tp_methods, SCANNER_METHODS},
    {Py_tp_getset, SCANNER_GETSET},
    {0, nullptr},
};

PyType_Spec SCANNER_SPEC = box_spec<MalwareStream>("vesquor._native.PyParallelStreamingScanner", SCANNER_SLOTS);

}  // namespace

// ---------------------------------------------------------------------------------------------
// The shared streaming code

PyObject* new_pattern_match_list(const std::vector<PatternMatch>& matches) {
    if (PY_PATTERN_MATCH == nullptr) {
        return raise_panic("PyPatternMatch is used before the module registered it");
    }
    // The list is sized up front, and each slot is then filled in order by set_item. On an early
    // return the Ref releases the list together with the items already placed in it.
    Ref list = Ref::steal(new_list(matches.size()));
    if (!list) {
        return nullptr;
    }
    // Equal matches share one immutable object: a chunk dense with one signature costs a list
    // slot per match, not an object per match.
    std::unordered_map<const Pattern*, PyObject*> made;  // borrowed from the list
    for (size_t i = 0; i < matches.size(); ++i) {
        // try_emplace inserts the null placeholder only the first time a row is seen; later
        // matches of the same row find the stored object.
        auto [at, inserted] = made.try_emplace(matches[i].row, nullptr);
        if (inserted) {
            // The new reference from new_instance goes straight into the slot. Each repeat of the
            // row adds one more reference, for its own slot.
            at->second =
                new_instance(PY_PATTERN_MATCH, PatternMatchRecord{matches[i].description(), matches[i].score()});
            // The map still holds a null placeholder here, but it is discarded along with the
            // list.
            if (at->second == nullptr) {
                return nullptr;
            }
        } else {
            Py_INCREF(at->second);
        }
        set_item(list.get(), i, at->second);
    }
    // Ownership of the list passes to the caller.
    return list.release();
}

PyObject* malware_stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, const Signature& signature,
                             const char* count_name) {
    PyObject* given[1];
    uint64_t count = 0;
    // The count is parsed first. A zero count passes to_count and is then refused by build.
    if (!signature.parse(args, kwargs, given) || !to_count(given[0], count_name, count)) {
        return nullptr;
    }
    // The groups share the process-wide compiled catalogue (it is immutable); each stream has its
    // own tail and counter.
    Result<ParallelStreamingScanner> scanner = ParallelStreamingScanner::build(malware_scanner(), count);
    if (!scanner) {
        return raise_value_error(scanner.error());
    }
    // The new object starts unborrowed, and the scanner is moved into the optional.
    return new_instance(type, MalwareStream{BorrowFlag{}, std::move(scanner).value()});
}

PyObject* malware_stream_scan(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature) {
    // The first lambda returns the ValueError message when finalize has emptied the optional. This
    // check keeps the second lambda from dereferencing an empty scanner.
    return feed_released<MalwareStream>(
        self, args, kwargs, signature, "chunk",
        [](const MalwareStream& state) { return state.scanner ? nullptr : "Scanner not initialized"; },
        [](MalwareStream& state, ByteView chunk) { return state.scanner->scan_chunk(chunk); },
        [](const std::vector<PatternMatch>& matches) { return new_pattern_match_list(matches); });
}

PyObject* malware_stream_finalize(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature) {
    MalwareStream& state = unbox<MalwareStream>(self);
    // The exclusive borrow keeps finalize from running while a scan_chunk holds the object without
    // the lock.
    ExclusiveBorrow borrow = parse_none_and_borrow(signature, args, kwargs, state.borrow);
    if (!borrow) {
        return nullptr;
    }
    if (!state.scanner) {
        // A second finalize returns an empty list instead of raising.
        return new_list(0);
    }
    // Given up before the flush: whatever happens next, the object is finished.
    std::optional<ParallelStreamingScanner> scanner = std::move(state.scanner);
    // Moving out of an optional leaves it engaged with a moved-from value. reset() empties it, so
    // every later call sees the scanner as gone.
    state.scanner.reset();
    std::vector<PatternMatch> matches;
    {
        GilRelease nogil;  // `scanner` is local; nothing else can reach it
        matches = scanner->finalize();
    }
    return new_pattern_match_list(matches);  // the matches copy their rows: the scanner may go
}

int add_py_streaming_classes(PyObject* module) {
    // The scanner type is registered first. If that fails, PyPatternMatch is never registered and
    // -1 is returned.
    if (add_type(module, &SCANNER_SPEC, &PY_PARALLEL_STREAMING_SCANNER) != 0) {
        return -1;
    }
    // Returns add_type's status for PyPatternMatch, so the caller sees 0 only when both types were
    // added.
    return add_type(module, &PATTERN_MATCH_SPEC, &PY_PATTERN_MATCH);
}

}  // namespace vesquor::py
