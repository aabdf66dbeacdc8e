// ExecutableScan and verify_executable: the candidate catalogue's positioned scan over a stream,
// each candidate judged by the structure that follows its magic (formats/executable_scan.hpp).
//
// A candidate comes out as a plain tuple (offset, row label, verified, kind, text): `text` is
// the description of a verified candidate ("ELF 64-bit LSB x86-64 executable") and the reason
// an unverified one fails ("ELF header truncated (32 of 64 bytes)"). Candidates are rare (a
// quarter per GiB of random data per four-byte row, more for "MZ" and "#!"), so tuples cost
// nothing next to the scan.
#include <span>
#include <string>
#include <vector>

#include "binding/common/py.hpp"
#include "binding/common/stream_object.hpp"
#include "binding/formats/subjects.hpp"
#include "formats/executable_scan.hpp"

namespace vesquor::py {

namespace {

PyTypeObject* PY_EXECUTABLE_SCAN = nullptr;

struct ExecutableScanState {
    BorrowFlag borrow;
    ExecutableScan scan;
};

const std::string& verdict_text(const ExecutableCheck& check) {
    return check.verified ? check.description : check.reason;
}

// The candidates as a list of (offset, label, verified, kind, description or reason). The labels
// are the candidate catalogue's: the scan runs over no other table here.
PyObject* new_candidate_list(const std::vector<ExecutableCandidate>& found) {
    const std::vector<Pattern>& rows = executable_candidate_scanner().rows();
    return list_of(found, [&](const ExecutableCandidate& candidate) {
        return new_tuple({new_uint(candidate.offset), new_str(rows.at(candidate.row).label),
                          new_bool(candidate.check.verified), new_str(executable_kind_name(candidate.check.kind)),
                          new_str(verdict_text(candidate.check))});
    });
}

// ---------------------------------------------------------------------------------------------
// verify_executable

PyObject* verify_executable_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("verify_executable", {"window"}, 1, false);
        PyObject* given[1];
        ByteView window;
        if (!signature.parse(args, kwargs, given) || !to_bytes(given[0], "window", window)) {
            return nullptr;
        }
        // Bytes past the window are never read by the check; a caller may pass the rest of a
        // file and have its first bytes judged.
        window = window.substr(0, kExecutableWindowBytes);
        ExecutableCheck check;
        {
            GilRelease nogil;  // `window` lives in `args`; only C++ runs here
            check = verify_executable(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(window.data()), window.size()));
        }
        return new_tuple({new_bool(check.verified), new_str(executable_kind_name(check.kind)),
                          new_str(check.description), new_str(check.reason)});
    });
}

// ---------------------------------------------------------------------------------------------
// ExecutableScan

PyObject* ExecutableScan_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("ExecutableScan.__new__", {}, 0, true);
        if (!signature.parse_none(args, kwargs)) {
            return nullptr;
        }
        // The stream shares the process-wide compiled catalogue and has its own carried bytes.
        return new_instance(type, ExecutableScanState{BorrowFlag{}, ExecutableScan()});
    });
}

PyObject* ExecutableScan_feed(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("ExecutableScan.feed", {"chunk"}, 1, true);
        return feed_released<ExecutableScanState>(
            self, args, kwargs, signature, "chunk", always_open,
            [](ExecutableScanState& state, ByteView chunk) {
                std::vector<ExecutableCandidate> found;
                state.scan.feed(chunk, found);
                return found;
            },
            [](const std::vector<ExecutableCandidate>& found) { return new_candidate_list(found); });
    });
}

PyObject* ExecutableScan_finish(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("ExecutableScan.finish", {}, 0, true);
        ExecutableScanState& state = unbox<ExecutableScanState>(self);
        ExclusiveBorrow borrow = parse_none_and_borrow(signature, args, kwargs, state.borrow);
        if (!borrow) {
            return nullptr;
        }
        std::vector<ExecutableCandidate> found;
        {
            GilRelease nogil;  // the waiting windows are the scan's own copies
            state.scan.finish(found);
        }
        return new_candidate_list(found);
    });
}

PyObject* ExecutableScan_offset(PyObject* self, void*) {
    return read_state<ExecutableScanState>(
        self, [](const ExecutableScanState& state) { return new_uint(state.scan.offset()); });
}

PyMethodDef EXECUTABLE_SCAN_METHODS[] = {
    {"feed", VESQUOR_METHOD(ExecutableScan_feed),
     "feed($self, chunk)\n--\n\nScan the next chunk of the stream. Returns the candidates decided with it, by "
     "offset: (offset, label, verified, kind, description or reason) each. A candidate near the chunk's end waits "
     "for the bytes after it and comes out of a later call. Releases the interpreter lock while it scans."},
    {"finish", VESQUOR_METHOD(ExecutableScan_finish),
     "finish($self)\n--\n\nJudge the candidates still waiting on the bytes the stream held, return them as feed "
     "does, and start a new stream at offset 0."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef EXECUTABLE_SCAN_GETSET[] = {
    {"offset", ExecutableScan_offset, nullptr, "The bytes fed since the start or the last finish.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot EXECUTABLE_SCAN_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>("ExecutableScan()\n--\n\n"
                       "Executables and scripts anywhere in a stream: every occurrence of a magic that opens one "
                       "(ELF, PE's MZ, Mach-O in both byte orders, universal binaries, #!), with its offset and "
                       "the verdict of the structural check on the bytes that follow it. Chance bytes of tensor "
                       "data turn up magics but never verify. Not for two threads at once.")},
    {Py_tp_new, reinterpret_cast<void*>(ExecutableScan_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ExecutableScanState>)},
    {Py_tp_methods, EXECUTABLE_SCAN_METHODS},
    {Py_tp_getset, EXECUTABLE_SCAN_GETSET},
    {0, nullptr},
};

PyType_Spec EXECUTABLE_SCAN_SPEC =
    box_spec<ExecutableScanState>("vesquor._formats.ExecutableScan", EXECUTABLE_SCAN_SLOTS);

PyMethodDef FUNCTIONS[] = {
    {"verify_executable", VESQUOR_METHOD(verify_executable_function),
     "verify_executable(window)\n--\n\nWhether `window`, the bytes from a candidate's first byte (at most 4096 "
     "are read; fewer when the data ends sooner), begins a real executable or script. Returns (verified, kind, "
     "description, reason): kind is \"elf\", \"pe\", \"mach_o\", \"universal\", \"script\" or \"none\"; "
     "description says what a verified one is, reason why an unverified one is not."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_executable_scan(PyObject* module) {
    if (PyModule_AddFunctions(module, FUNCTIONS) != 0) {
        return -1;
    }
    return add_type(module, &EXECUTABLE_SCAN_SPEC, &PY_EXECUTABLE_SCAN);
}

}  // namespace vesquor::py
