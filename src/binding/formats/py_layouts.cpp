// GgufReader, check_safetensors_layout and ggml_block_sizes: the container layout readers of the
// core, for the scan's formats, and the block table the GGUF reader checks tensor sizes against.
// They return plain values (dicts of ints, strs and lists of pairs), so a report can be built from
// them in any process; the readers hold no Python object, and the work runs with the interpreter
// lock released.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/common/py.hpp"
#include "binding/common/stream_object.hpp"
#include "binding/formats/subjects.hpp"
#include "formats/gguf_layout.hpp"
#include "formats/safetensors_layout.hpp"

namespace vesquor::py {

namespace {

// None when the reader found no value, for instance when the structure ends before it.
PyObject* new_optional_uint(const std::optional<std::uint64_t>& value) {
    if (!value) {
        Py_RETURN_NONE;
    }
    return new_uint(*value);
}

// Names and templates are raw bytes from the file: decoded as UTF-8 with each invalid byte
// kept as a lone surrogate, so nothing is lost and the str always exists.
PyObject* new_raw_str(std::string_view raw) {
    // With "surrogateescape", for example, a lone byte 0xFF becomes U+DCFF and can be encoded back
    // to the same byte.
    PyObject* text = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "surrogateescape");
    // A failure here is something other than a decode error, so it is turned into the shared
    // PanicException.
    return text != nullptr ? text : panic_from_pending();
}

// None when absent; a present value is raw file bytes and goes through the surrogateescape
// decoding.
PyObject* new_optional_str(const std::optional<std::string>& value) {
    if (!value) {
        Py_RETURN_NONE;
    }
    return new_raw_str(*value);
}

// [(rule, message), ...]
PyObject* new_findings(const std::vector<LayoutFinding>& findings) {
    // Rule names and messages come from the reader itself, not from the file, so plain new_str is
    // used; file bytes go through new_raw_str.
    return list_of(findings, [](const LayoutFinding& row) {
        return new_tuple({new_str(row.rule), new_str(row.message)});
    });
}

// [(rule, count), ...]
PyObject* new_omitted(const std::vector<OmittedFindings>& omitted) {
    return list_of(omitted, [](const OmittedFindings& row) {
        return new_tuple({new_str(row.rule), new_uint(row.count)});
    });
}

// [(key, template), ...]
PyObject* new_templates(const std::vector<GgufChatTemplate>& templates) {
    // Both key and value come from the file, so both are decoded with surrogateescape.
    return list_of(templates, [](const GgufChatTemplate& row) {
        return new_tuple({new_raw_str(row.key), new_raw_str(row.value)});
    });
}

// The keys match the list in finish's docstring. Alignment is always a number, while version, the
// counts and data_start may be None.
PyObject* new_gguf_layout(const GgufLayout& layout) {
    Ref dict = Ref::steal(new_dict());
    if (!dict) {
        return nullptr;
    }
    PyObject* d = dict.get();
    PyObject* version = nullptr;
    if (layout.version) {
        version = new_uint(*layout.version);
    } else {
        version = Py_NewRef(Py_None);
    }
    // Short-circuit evaluation builds the value for a key only when every earlier put has
    // succeeded.
    if (!put(d, "findings", new_findings(layout.findings)) || !put(d, "omitted", new_omitted(layout.omitted)) ||
        !put(d, "version", version) || !put(d, "tensor_count", new_optional_uint(layout.tensor_count)) ||
        !put(d, "metadata_count", new_optional_uint(layout.metadata_count)) ||
        !put(d, "alignment", new_uint(layout.alignment)) ||
        !put(d, "data_start", new_optional_uint(layout.data_start)) ||
        !put(d, "chat_templates", new_templates(layout.chat_templates)) ||
        !put(d, "architecture", new_optional_str(layout.architecture)) ||
        !put(d, "name", new_optional_str(layout.name))) {
        return nullptr;
    }
    return dict.release();
}

// ---------------------------------------------------------------------------------------------
// GgufReader

struct GgufReaderState {
    // The borrow covers `reader` and `layout` together, so feed, finish and the done getter never
    // see half of a change.
    BorrowFlag borrow;
    GgufReader reader;
    std::optional<GgufLayout> layout;  // set by the first finish(); later calls return it again
};

// file_size is required and may be given by keyword; the reader starts with no layout, so feed
// accepts bytes.
PyObject* GgufReader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("GgufReader.__new__", {"file_size"}, 1, true);
        PyObject* given[1];
        uint64_t file_size = 0;
        if (!signature.parse(args, kwargs, given) || !to_count(given[0], "file_size", file_size)) {
            return nullptr;
        }
        return new_instance(type, GgufReaderState{BorrowFlag{}, GgufReader(file_size), std::nullopt});
    });
}

PyObject* GgufReader_feed(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("GgufReader.feed", {"chunk"}, 1, true);
        // feed_released checks the refusal after it has taken the borrow, so once finish has
        // stored a layout every later feed raises ValueError. The reply is the count the reader
        // took: in a 4096-byte chunk where the tensor table ends after 1000 bytes it is 1000, and
        // later chunks give 0.
        return feed_released<GgufReaderState>(
            self, args, kwargs, signature, "chunk",
            [](const GgufReaderState& state) { return state.layout ? "the reader has finished" : nullptr; },
            [](GgufReaderState& state, ByteView chunk) { return state.reader.feed(chunk); },
            [](size_t consumed) { return new_uint(consumed); });
    });
}

// True after finish even when the bytes stopped early: a stored layout means the reading is over,
// whether or not reader.done() ever became true.
PyObject* GgufReader_done(PyObject* self, void*) {
    return read_state<GgufReaderState>(
        self, [](const GgufReaderState& state) { return new_bool(state.layout.has_value() || state.reader.done()); });
}

PyObject* GgufReader_finish(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("GgufReader.finish", {}, 0, true);
        GgufReaderState& state = unbox<GgufReaderState>(self);
        ExclusiveBorrow borrow = parse_none_and_borrow(signature, args, kwargs, state.borrow);
        if (!borrow) {
            return nullptr;
        }
        // Only the first call runs the reader's finish; later calls build a new dict from the
        // stored layout, and the reader is never reset.
        if (!state.layout) {
            GilRelease nogil;  // the overlap sort of a large table runs here
            state.layout = state.reader.finish();
        }
        return new_gguf_layout(*state.layout);
    });
}

PyMethodDef GGUF_READER_METHODS[] = {
    {"feed", VESQUOR_METHOD(GgufReader_feed),
     "feed($self, chunk)\n--\n\nRead the structure from `chunk`, the bytes that follow those fed before (the first "
     "chunk starts at offset 0). Returns how many bytes it took: all of them until the tensor table has been read, "
     "fewer in the chunk where it ends, 0 after. Releases the GIL."},
    {"finish", VESQUOR_METHOD(GgufReader_finish),
     "finish($self)\n--\n\nThe layout as a dict: findings [(rule, message)], omitted [(rule, count)], version, "
     "tensor_count, metadata_count, alignment, data_start (None when the structure ends before it), "
     "chat_templates [(key, value)], architecture, name. Bytes fed stopping before the structure ends are reported "
     "as a truncated structure. Later calls return the same layout; feed() then raises ValueError."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only; refused with RuntimeError while feed or finish holds the borrow.
PyGetSetDef GGUF_READER_GETSET[] = {
    {"done", GgufReader_done, nullptr,
     "Whether the structure has been read to its end (or to the problem that stops it).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot GGUF_READER_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("GgufReader(file_size)\n--\n\nA streaming reader of a GGUF file's structure "
                                  "(header, metadata, tensor table), fed the file from offset 0 in chunks of any "
                                  "size; its memory does not grow with the chunks.")},
    {Py_tp_new, reinterpret_cast<void*>(GgufReader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<GgufReaderState>)},
    {Py_tp_methods, GGUF_READER_METHODS},
    {Py_tp_getset, GGUF_READER_GETSET},
    {0, nullptr},
};

// Instances are a Box<GgufReaderState>, immutable and not subclassable like DataScan's.
PyType_Spec GGUF_READER_SPEC = box_spec<GgufReaderState>("vesquor._formats.GgufReader", GGUF_READER_SLOTS);

// Filled by add_type in add_layout_readers.
PyTypeObject* GGUF_READER = nullptr;

// ---------------------------------------------------------------------------------------------
// check_safetensors_layout

// ValueError with the reader's text when the header is not a JSON object, as the scan reports a
// header it cannot read.
PyObject* check_layout(PyObject*, PyObject* args, PyObject* kwargs) {
    // Both arguments are required and may be given by keyword. header_json is only the JSON text,
    // without the 8-byte length in front of it.
    return guarded([&]() -> PyObject* {
        static const Signature signature("check_safetensors_layout", {"header_json", "file_size"}, 2, false);
        PyObject* given[2];
        ByteView header;
        uint64_t file_size = 0;
        if (!signature.parse(args, kwargs, given) || !to_bytes(given[0], "header_json", header) ||
            !to_count(given[1], "file_size", file_size)) {
            return nullptr;
        }
        SafetensorsLayout layout;
        {
            GilRelease nogil;  // `header` lives in `args`
            layout = check_safetensors_layout(header, file_size);
        }
        // A non-empty error discards any findings and raises ValueError, so the dict is returned
        // only for a header the reader could parse.
        if (!layout.error.empty()) {
            return raise_value_error(layout.error);
        }
        Ref dict = Ref::steal(new_dict());
        if (!dict) {
            return nullptr;
        }
        if (!put(dict.get(), "findings", new_findings(layout.findings)) ||
            !put(dict.get(), "omitted", new_omitted(layout.omitted)) ||
            !put(dict.get(), "tensor_count", new_uint(layout.tensor_count))) {
            return nullptr;
        }
        return dict.release();
    });
}

// ---------------------------------------------------------------------------------------------
// ggml_block_sizes

// {type: (elements per block, bytes per block)}, in the order of the reader's table.
PyObject* ggml_block_sizes(PyObject*, PyObject* args, PyObject* kwargs) {
    // The table is process-wide and needs no state, so no borrow is taken.
    return guarded([&]() -> PyObject* {
        static const Signature signature("ggml_block_sizes", {}, 0, false);
        if (!signature.parse_none(args, kwargs)) {
            return nullptr;
        }
        Ref dict = Ref::steal(new_dict());
        if (!dict) {
            return nullptr;
        }
        for (const GgmlBlockRow& row : ggml_blocks()) {
            // PyDict_SetItem does not steal its arguments, so the Refs release the key and the
            // tuple after each row. Because dicts keep insertion order, the result follows the
            // table's order.
            Ref key = Ref::steal(new_uint(row.type));
            Ref size = Ref::steal(new_tuple({new_uint(row.block.elements), new_uint(row.block.bytes)}));
            if (!key || !size) {
                return nullptr;
            }
            if (PyDict_SetItem(dict.get(), key.get(), size.get()) != 0) {
                // A failed insert is turned into PanicException rather than left as an ordinary
                // Python error.
                return panic_from_pending();
            }
        }
        return dict.release();
    });
}

// Sentinel-terminated; neither function has a self, so the first parameter of each C function is
// ignored.
PyMethodDef FUNCTIONS[] = {
    {"ggml_block_sizes", VESQUOR_METHOD(ggml_block_sizes),
     "ggml_block_sizes()\n--\n\nThe ggml tensor types the GGUF reader knows, as a dict {type: (elements per block, "
     "bytes per block)}; a tensor of another type below 64 is accepted without a size check."},
    {"check_safetensors_layout", VESQUOR_METHOD(check_layout),
     "check_safetensors_layout(header_json, file_size)\n--\n\nThe structural findings of a SafeTensors header (the "
     "JSON after the 8-byte length) of a file of `file_size` bytes, as a dict: findings [(rule, message)], omitted "
     "[(rule, count)], tensor_count. Raises ValueError when the header is not a JSON object. Releases the GIL."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The type is added before the functions; either failure returns -1 with an exception set, which
// stops the module's registration steps.
int add_layout_readers(PyObject* module) {
    if (add_type(module, &GGUF_READER_SPEC, &GGUF_READER) != 0) {
        return -1;
    }
    return PyModule_AddFunctions(module, FUNCTIONS);
}

}  // namespace vesquor::py
