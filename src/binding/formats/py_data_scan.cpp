// DataScan: one pass over a file's bytes for the executable candidates and a catalogue's
// occurrences per region (formats/data_scan.hpp). Unlike the engine's classes it takes any
// contiguous buffer (bytes, bytearray, a memoryview of a mapped file) and reads it in place, and
// `feed` returns nothing: what it found is summed up by `finish`, so that memory stays bounded
// however many candidates the data holds.
#include <map>
#include <string>
#include <vector>

#include "binding/common/py.hpp"
#include "binding/common/stream_object.hpp"
#include "binding/formats/subjects.hpp"
#include "formats/data_scan.hpp"

namespace vesquor::py {

namespace {

// Filled by add_type in add_data_scan; it stays null until the module has registered the class.
PyTypeObject* PY_DATA_SCAN = nullptr;

// The boxed state of a DataScan: the flag that keeps a second changing call, or a getter, off the
// scan while feed or finish holds it.
struct DataScanState {
    BorrowFlag borrow;
    DataScan scan;
};

// A held buffer export, released with the object.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    // A contiguous buffer of `value`; TypeError "argument 'chunk': a bytes-like object is required,
    // not 'str'" otherwise.
    bool take(PyObject* value, const char* name) {
        // PyBUF_SIMPLE asks for one contiguous block; a str, or an object without the buffer
        // protocol, fails here. The exporter's own error is cleared so the caller sees the
        // argument's name.
        if (PyObject_GetBuffer(value, &view_, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            // PyType_GetName returns a new reference, so the Ref steals it and drops it after
            // formatting.
            Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(value)));
            PyErr_Format(PyExc_TypeError, "argument '%s': a contiguous bytes-like object is required, not '%U'", name,
                         type_name.get());
            return false;
        }
        // Only a successful export is released by the destructor; a failed take leaves view_
        // untouched and nothing to release.
        held_ = true;
        return true;
    }

    // Valid only after take returned true; view_.len of an export is never negative, so the cast
    // to size_t keeps its value.
    ByteView bytes() const { return ByteView(static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// An iterable of (begin, end) pairs of offsets, begin <= end.
bool to_regions(PyObject* value, std::vector<DataRegion>& out) {
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) {
        return false;
    }
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        // A str is rejected on its own because a two-character str such as "ab" is a sequence of
        // size 2. A failed size check returns -1, which also lands here, and its pending error is
        // replaced.
        if (PyUnicode_Check(item.get()) || PySequence_Check(item.get()) != 1 || PySequence_Size(item.get()) != 2) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "argument 'regions': each region must be a (begin, end) pair");
            return false;
        }
        Ref begin = Ref::steal(PySequence_GetItem(item.get(), 0));
        Ref end = Ref::steal(PySequence_GetItem(item.get(), 1));
        DataRegion region;
        if (!begin || !end || !to_count(begin.get(), "regions", region.begin) ||
            !to_count(end.get(), "regions", region.end)) {
            return false;
        }
        if (region.end < region.begin) {
            PyErr_SetString(PyExc_ValueError, "argument 'regions': a region ends before it begins");
            return false;
        }
        out.push_back(region);
    }
    // PyIter_Next returns null both at the end and on an error; a pending exception tells them
    // apart, so an iterator that raises midway fails the whole call.
    return PyErr_Occurred() == nullptr;
}

// A verified check carries a description, an unverified one a reason; the summary shows only the
// text that applies.
const std::string& verdict_text(const ExecutableCheck& check) {
    return check.verified ? check.description : check.reason;
}

// Counts by label: rows sharing a label (the script rows) are summed.
PyObject* counts_dict(const std::vector<uint64_t>& counts, const std::vector<Pattern>& rows) {
    std::map<std::string, uint64_t> by_label;
    for (size_t row = 0; row < counts.size(); ++row) {
        if (counts[row] > 0) {
            by_label[rows[row].label] += counts[row];
        }
    }
    Ref dict = Ref::steal(new_dict());
    if (!dict) {
        return nullptr;
    }
    for (const auto& [label, count] : by_label) {
        if (!put(dict.get(), label.c_str(), new_uint(count))) {
            return nullptr;
        }
    }
    return dict.release();
}

// Candidate rows index the candidate table and region rows index the catalogue; both tables come
// from the same `table`. An out-of-range row makes at() throw inside the guarded call.
PyObject* summary_dict(const DataScanSummary& summary, const DataScanTable& table) {
    const std::vector<Pattern>& candidates = table.candidates();
    const std::vector<Pattern>& catalogue = table.catalogue();
    auto candidate = [&](const DataCandidate& c) {
        // Unlike ExecutableScan's tuples, there is no verified flag here: the list a candidate
        // sits in says it.
        return new_tuple({new_uint(c.offset), new_str(candidates.at(c.row).label),
                          new_str(executable_kind_name(c.check.kind)), new_str(verdict_text(c.check))});
    };
    Ref dict = Ref::steal(new_dict());
    // The || chain stops at the first failed put, so the values for later keys are never built.
    if (!dict || !put(dict.get(), "bytes", new_uint(summary.bytes)) ||
        !put(dict.get(), "verified", list_of(summary.verified, candidate)) ||
        !put(dict.get(), "verified_counts", counts_dict(summary.verified_counts, candidates)) ||
        !put(dict.get(), "unverified", list_of(summary.unverified, candidate)) ||
        !put(dict.get(), "unverified_counts", counts_dict(summary.unverified_counts, candidates))) {
        return nullptr;
    }
    // Each region's dict is built the same way; a null entry makes list_of, and so this put, fail.
    PyObject* regions = list_of(summary.regions, [&](const RegionCount& region) -> PyObject* {
        Ref entry = Ref::steal(new_dict());
        if (!entry || !put(entry.get(), "begin", new_uint(region.region.begin)) ||
            !put(entry.get(), "end", new_uint(region.region.end)) ||
            !put(entry.get(), "zero_bytes", new_uint(region.zero_bytes)) ||
            !put(entry.get(), "counts", counts_dict(region.counts, catalogue)) ||
            !put(entry.get(), "listed", list_of(region.listed, [&](const PositionedMatch& match) {
                     return new_tuple({new_uint(match.offset), new_str(catalogue.at(match.row).label)});
                 }))) {
            return nullptr;
        }
        return entry.release();
    });
    if (!put(dict.get(), "regions", regions)) {
        return nullptr;
    }
    return dict.release();
}

// Every argument is optional and may be given by keyword. Each one is converted before the
// catalogue name is checked, so a TypeError for a bad argument comes before the ValueError for an
// unknown catalogue.
PyObject* DataScan_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("DataScan.__new__",
                                         {"catalogue", "regions", "list_limit", "counted_only", "workers"}, 0, true);
        PyObject* given[5];
        if (!signature.parse(args, kwargs, given)) {
            return nullptr;
        }
        std::string catalogue = "malware";
        std::vector<DataRegion> regions;
        // The defaults of list_limit and counted_only come from DataScanLimits; list_limit is read
        // into a uint64_t first so to_count can fill it.
        DataScanLimits limits;
        uint64_t list_limit = limits.list_limit;
        uint64_t workers = 0;
        if ((given[0] != nullptr && !to_str(given[0], "catalogue", catalogue)) ||
            (given[1] != nullptr && !to_regions(given[1], regions)) ||
            (given[2] != nullptr && !to_count(given[2], "list_limit", list_limit)) ||
            (given[3] != nullptr && !to_str_list(given[3], "counted_only", limits.counted_only)) ||
            (given[4] != nullptr && !to_count(given[4], "workers", workers))) {
            return nullptr;
        }
        limits.workers = static_cast<size_t>(workers);
        // "malware" is the only known catalogue, and DataScanTable::malware() is the table finish
        // later reads labels from.
        if (catalogue != "malware") {
            return raise_value_error("unknown catalogue '" + catalogue + "' (known: 'malware')");
        }
        limits.list_limit = static_cast<size_t>(list_limit);
        const DataScanTable& table = DataScanTable::malware();
        return new_instance(type, DataScanState{BorrowFlag{}, DataScan(table, std::move(regions), std::move(limits))});
    });
}

// Not built on feed_released: any contiguous buffer is accepted, not just bytes. The order of
// errors is still the call's TypeError, then the argument's, then RuntimeError "Already borrowed".
PyObject* DataScan_feed(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("DataScan.feed", {"chunk"}, 1, true);
        DataScanState& state = unbox<DataScanState>(self);
        PyObject* given[1];
        if (!signature.parse(args, kwargs, given)) {
            return nullptr;
        }
        // Declared before the borrow so that it is destroyed after it; the export is released with
        // the interpreter lock held again, once the GilRelease block has closed.
        Buffer buffer;
        if (!buffer.take(given[0], "chunk")) {
            return nullptr;
        }
        ExclusiveBorrow borrow = ExclusiveBorrow::try_take(state.borrow);
        if (!borrow) {
            return nullptr;
        }
        {
            GilRelease nogil;  // the borrow keeps other calls off the state; the buffer stays exported
            // What the scan finds stays inside it until finish; feed's answer is always None.
            state.scan.feed(buffer.bytes());
        }
        Py_RETURN_NONE;
    });
}

// Takes no arguments; the borrow is held until the dict is built, so no feed can slip in between
// the scan's reset and the summary.
PyObject* DataScan_finish(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("DataScan.finish", {}, 0, true);
        DataScanState& state = unbox<DataScanState>(self);
        ExclusiveBorrow borrow = parse_none_and_borrow(signature, args, kwargs, state.borrow);
        if (!borrow) {
            return nullptr;
        }
        DataScanSummary summary;
        {
            GilRelease nogil;  // the waiting windows are the scan's own copies
            summary = state.scan.finish();
        }
        // Labels come from the same process-wide table the scan was built on in DataScan_new.
        return summary_dict(summary, DataScanTable::malware());
    });
}

// Refused while feed or finish holds the borrow, because those calls may be changing the scan on
// another thread with the lock released.
PyObject* DataScan_offset(PyObject* self, void*) {
    return read_state<DataScanState>(self, [](const DataScanState& state) { return new_uint(state.scan.offset()); });
}

// A module function, not a method: it reads only the process-wide table, so it takes no borrow.
PyObject* data_scan_rows(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("data_scan_rows", {}, 0, false);
        if (!signature.parse_none(args, kwargs)) {
            return nullptr;
        }
        const DataScanTable& table = DataScanTable::malware();
        auto row = [](const Pattern& pattern) {
            // Pattern bytes may hold any byte value, so they are returned as bytes, not str; the
            // weight goes through new_int, not new_uint.
            return new_tuple(
                {PyBytes_FromStringAndSize(pattern.pattern.data(), static_cast<Py_ssize_t>(pattern.pattern.size())),
                 new_str(pattern.label), new_int(pattern.weight)});
        };
        return new_tuple({list_of(table.candidates(), row), list_of(table.catalogue(), row)});
    });
}

// Sentinel-terminated as CPython requires; the text before "--" is the signature inspect reports.
PyMethodDef DATA_SCAN_METHODS[] = {
    {"feed", VESQUOR_METHOD(DataScan_feed),
     "feed($self, chunk)\n--\n\nScan the next chunk of the stream, any contiguous bytes-like object, read in place "
     "and never written. Large chunks are scanned in parts on the worker pool. Releases the interpreter lock while "
     "it scans; returns None."},
    {"finish", VESQUOR_METHOD(DataScan_finish),
     "finish($self)\n--\n\nJudge the candidates still waiting on the bytes the stream held and return what the "
     "stream held: a dict with bytes, verified [(offset, label, kind, description)], verified_counts {label: n}, "
     "unverified [(offset, label, kind, reason)], unverified_counts {label: n} and regions [{begin, end, "
     "zero_bytes, counts {description: n}, listed [(offset, description)]}]. Lists keep the first list_limit "
     "entries by offset, counts are complete. The scan starts again at offset 0."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only: there is no setter.
PyGetSetDef DATA_SCAN_GETSET[] = {
    {"offset", DataScan_offset, nullptr, "The bytes fed since the start or the last finish.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot DATA_SCAN_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "DataScan(catalogue='malware', regions=(), list_limit=1000, counted_only=(), workers=0)\n--\n\n"
         "One pass over a stream for the executable candidates, each judged by the structure after its magic, and "
         "for the occurrences of a catalogue, counted with the zero bytes in each of `regions` ((begin, end) byte "
         "ranges of the stream; an occurrence counts where it lies whole). Unverified candidates of the rows "
         "labelled in `counted_only` are counted, not listed. A large chunk is scanned in parts on at most `workers` "
         "of the pool's threads (0: all of them). Not for two threads at once.")},
    {Py_tp_new, reinterpret_cast<void*>(DataScan_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<DataScanState>)},
    {Py_tp_methods, DATA_SCAN_METHODS},
    {Py_tp_getset, DATA_SCAN_GETSET},
    {0, nullptr},
};

// Instances are a Box<DataScanState>; the type is immutable and cannot be subclassed.
PyType_Spec DATA_SCAN_SPEC = box_spec<DataScanState>("vesquor._formats.DataScan", DATA_SCAN_SLOTS);

PyMethodDef FUNCTIONS[] = {
    {"data_scan_rows", VESQUOR_METHOD(data_scan_rows),
     "data_scan_rows()\n--\n\nThe rows of DataScan's table: (candidate rows, catalogue rows), each a list of "
     "(bytes, label, weight)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns -1 with an exception set on failure, which stops the module's registration steps. The
// functions are added before the type.
int add_data_scan(PyObject* module) {
    if (PyModule_AddFunctions(module, FUNCTIONS) != 0) {
        return -1;
    }
    return add_type(module, &DATA_SCAN_SPEC, &PY_DATA_SCAN);
}

}  // namespace vesquor::py
