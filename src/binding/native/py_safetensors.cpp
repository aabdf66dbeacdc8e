// validate_safetensors, parse_safetensors_header, is_safetensors and their result classes
// SafeTensorsValidation and TensorInfo.
#include "binding/common/py.hpp"
#include "binding/common/stream_object.hpp"
#include "binding/native/subjects.hpp"
#include "formats/safetensors.hpp"

namespace vesquor::py {

namespace {

// Prefix that the warnings getter puts before each tensor-data finding and data pattern.
// suspicious_data_patterns lists the same items with an empty prefix instead.
const std::string kDataPrefix = "Suspicious pattern in tensor data: ";

// These type pointers stay null until add_safetensors_classes registers each class. Every
// new_instance call in this file that names one of them depends on that.
PyTypeObject* SAFETENSORS_VALIDATION = nullptr;
PyTypeObject* TENSOR_INFO = nullptr;
PyTypeObject* SAFETENSORS_STREAMING_VALIDATOR = nullptr;

// ---------------------------------------------------------------------------------------------
// SafeTensorsValidation

const SafeTensorsValidation& record_of(PyObject* self) { return unbox<SafeTensorsValidation>(self); }

// Appends each of `texts`, with `prefix`, to `list`.
bool append_texts(PyObject* list, const std::vector<std::string>& texts, const std::string& prefix) {
    // Appends one new str per text, in order. On failure the items already appended stay in the
    // list, and the caller then drops the whole list.
    for (const std::string& text : texts) {
        Ref item = Ref::steal(new_str(prefix + text));
        if (!item) {
            return false;
        }
        // PyList_Append does not steal a reference, so item keeps its own and releases it at the
        // end of the loop step.
        if (PyList_Append(list, item.get()) != 0) {
            panic_from_pending();
            return false;
        }
    }
    return true;
}

// The data findings, then the data patterns, each with `prefix`, after the items of `head`.
PyObject* with_data_findings(Ref head, const SafeTensorsValidation& record, const std::string& prefix) {
    // head arrives by value, so ownership of the list moves in here. A null head means building it
    // already failed with an error set. The result keeps head's items first, then the data
    // findings, then the data patterns. For example, warnings ["w"], one finding and a pattern "p"
    // with kDataPrefix give ["w", kDataPrefix+finding label, kDataPrefix+"p"].
    if (!head) {
        return nullptr;
    }
    if (!record.data_findings.empty()) {
        Ref findings = Ref::steal(findings_list(record.data_findings, prefix));
        if (!findings) {
            return nullptr;
        }
        // Assigning to the slice [end:end] appends the whole findings list in one call and leaves
        // head's own items in front.
        Py_ssize_t end = PyList_Size(head.get());
        if (PyList_SetSlice(head.get(), end, end, findings.get()) != 0) {
            return panic_from_pending();
        }
    }
    // The data patterns are plain strings, not Pattern rows, so they skip findings_list and are
    // appended one by one after the findings.
    if (!append_texts(head.get(), record.data_patterns, prefix)) {
        return nullptr;
    }
    return head.release();
}

PyObject* SafeTensorsValidation_is_valid(PyObject* self, void*) {
    // is_valid comes from the record itself, not from the lists the getters build.
    return guarded([&] { return new_bool(record_of(self).is_valid()); });
}

PyObject* SafeTensorsValidation_warnings(PyObject* self, void*) {
    return guarded([&] {
        const SafeTensorsValidation& record = record_of(self);
        // new_str_list's result goes straight into a Ref, whose null check happens inside
        // with_data_findings.
        return with_data_findings(Ref::steal(new_str_list(record.warnings)), record, kDataPrefix);
    });
}

PyObject* SafeTensorsValidation_metadata(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const SafeTensorsValidation& record = record_of(self);
        // With no metadata block the property is None rather than an empty dict, so callers can
        // tell an absent block from an empty one.
        if (!record.metadata) {
            Py_INCREF(Py_None);
            return Py_None;
        }
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) {
            return panic_from_pending();
        }
        // Each key and value becomes a str. PyDict_SetItem takes its own references, so the two
        // Refs release theirs after each pair.
        for (const auto& [key, value] : *record.metadata) {
            Ref key_object = Ref::steal(new_str(key));
            Ref value_object = Ref::steal(new_str(value));
            // If either str fails, its error is already set, and the Refs drop everything built so
            // far, including the partial dict.
            if (!key_object || !value_object) {
                return nullptr;
            }
            if (PyDict_SetItem(dict.get(), key_object.get(), value_object.get()) != 0) {
                return panic_from_pending();
            }
        }
        return dict.release();
    });
}

PyObject* SafeTensorsValidation_total_size(PyObject* self, void*) {
    return guarded([&] { return new_uint(record_of(self).total_size); });
}

PyObject* SafeTensorsValidation_header_size(PyObject* self, void*) {
    return guarded([&] { return new_uint(record_of(self).header_size); });
}

PyObject* SafeTensorsValidation_tensor_count(PyObject* self, void*) {
    return guarded([&] { return new_uint(record_of(self).tensor_count); });
}

PyObject* SafeTensorsValidation_suspicious_data_patterns(PyObject* self, void*) {
    // Starts from an empty list, so only the data findings and data patterns appear here, without
    // prefix and without the header warnings.
    return guarded([&] { return with_data_findings(Ref::steal(new_list(0)), record_of(self), ""); });
}

PyObject* SafeTensorsValidation_tensor_names(PyObject* self, void*) {
    return guarded([&] { return new_str_list(record_of(self).tensor_names); });
}

PyObject* SafeTensorsValidation_suspicious_tensor_names(PyObject* self, void*) {
    return guarded([&] { return new_str_list(record_of(self).suspicious_tensor_names); });
}

PyObject* SafeTensorsValidation_repr(PyObject* self) {
    return guarded([&] {
        const SafeTensorsValidation& record = record_of(self);
        // The warnings count adds the sizes of the three sources, warnings, data_findings and
        // data_patterns, with no list being built.
        const size_t warnings = record.warnings.size() + record.data_findings.size() + record.data_patterns.size();
        return new_str("SafeTensorsValidation(valid=" + std::string(record.is_valid() ? "true" : "false") +
                       ", tensors=" + std::to_string(record.tensor_count) +
                       ", size=" + std::to_string(record.total_size) + ", warnings=" + std::to_string(warnings) + ")");
    });
}

PyGetSetDef SAFETENSORS_VALIDATION_GETSET[] = {
    {"is_valid", SafeTensorsValidation_is_valid, nullptr, nullptr, nullptr},
    {"warnings", SafeTensorsValidation_warnings, nullptr, nullptr, nullptr},
    {"metadata", SafeTensorsValidation_metadata, nullptr, nullptr, nullptr},
    {"total_size", SafeTensorsValidation_total_size, nullptr, nullptr, nullptr},
    {"header_size", SafeTensorsValidation_header_size, nullptr, nullptr, nullptr},
    {"tensor_count", SafeTensorsValidation_tensor_count, nullptr, nullptr, nullptr},
    {"suspicious_data_patterns", SafeTensorsValidation_suspicious_data_patterns, nullptr, nullptr, nullptr},
    {"tensor_names", SafeTensorsValidation_tensor_names, nullptr, nullptr, nullptr},
    {"suspicious_tensor_names", SafeTensorsValidation_suspicious_tensor_names, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calls to the class from Python go to no_constructor. Instances are made by
// new_safetensors_validation and by finalize.
PyType_Slot SAFETENSORS_VALIDATION_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("SafeTensors validation result")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<SafeTensorsValidation>)},
    {Py_tp_repr, reinterpret_cast<void*>(SafeTensorsValidation_repr)},
    {Py_tp_getset, SAFETENSORS_VALIDATION_GETSET},
    {0, nullptr},
};

PyType_Spec SAFETENSORS_VALIDATION_SPEC =
    box_spec<SafeTensorsValidation>("vesquor._native.SafeTensorsValidation", SAFETENSORS_VALIDATION_SLOTS);

// ---------------------------------------------------------------------------------------------
// TensorInfo

const TensorInfo& info_of(PyObject* self) { return unbox<TensorInfo>(self); }

PyObject* TensorInfo_name(PyObject* self, void*) {
    return guarded([&] { return new_str(info_of(self).name); });
}

PyObject* TensorInfo_dtype(PyObject* self, void*) {
    return guarded([&] { return new_str(info_of(self).dtype); });
}

PyObject* TensorInfo_shape(PyObject* self, void*) {
    // Each extent becomes a Python int, so a shape {2, 3} gives the list [2, 3].
    return guarded(
        [&]() -> PyObject* { return list_of(info_of(self).shape, [](uint64_t extent) { return new_uint(extent); }); });
}

PyObject* TensorInfo_data_offsets(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const TensorInfo& info = info_of(self);
        // data_offsets is the pair (start, end) as a 2-tuple of ints.
        return new_tuple({new_uint(info.start), new_uint(info.end)});
    });
}

PyGetSetDef TENSOR_INFO_GETSET[] = {
    {"name", TensorInfo_name, nullptr, nullptr, nullptr},
    {"dtype", TensorInfo_dtype, nullptr, nullptr, nullptr},
    {"shape", TensorInfo_shape, nullptr, nullptr, nullptr},
    {"data_offsets", TensorInfo_data_offsets, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// This class also uses no_constructor. Its instances come from parse_safetensors_header, one per
// parsed tensor.
PyType_Slot TENSOR_INFO_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Tensor information from SafeTensors header")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<TensorInfo>)},
    {Py_tp_getset, TENSOR_INFO_GETSET},
    {0, nullptr},
};

PyType_Spec TENSOR_INFO_SPEC = box_spec<TensorInfo>("vesquor._native.TensorInfo", TENSOR_INFO_SLOTS);

// ---------------------------------------------------------------------------------------------
// Functions

// The `data` argument of each function; false with TypeError set.
bool data_argument(const Signature& signature, PyObject* args, PyObject* kwargs, ByteView& data) {
    // Short-circuit: to_bytes runs only once parse has filled given[0].
    PyObject* given[1];
    return signature.parse(args, kwargs, given) && to_bytes(given[0], "data", data);
}

PyObject* validate_safetensors(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("validate_safetensors", {"data"}, 1, false);
        ByteView data;
        if (!data_argument(signature, args, kwargs, data)) {
            return nullptr;
        }
        SafeTensorsValidation record;
        {
            GilRelease nogil;  // `data` stays alive in `args`; only C++ runs here
            // The call is qualified because inside vesquor::py the bare name would find this
            // wrapper itself rather than the parser in vesquor.
            record = vesquor::validate_safetensors(data);
        }
        // The record is moved into the new result object, not copied.
        return new_safetensors_validation(std::move(record));
    });
}

PyObject* parse_safetensors_header(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("parse_safetensors_header", {"data"}, 1, false);
        ByteView data;
        if (!data_argument(signature, args, kwargs, data)) {
            return nullptr;
        }
        std::vector<TensorInfo> infos;
        {
            GilRelease nogil;  // `data` stays alive in `args`; only C++ runs here
            // Qualified for the same reason as in validate_safetensors, since the bare name would
            // find this wrapper.
            infos = vesquor::parse_safetensors_header(data);
        }
        // The list is preallocated to infos.size() and every slot is filled below. An early return
        // drops the list and the TensorInfo objects placed so far.
        Ref list = Ref::steal(new_list(infos.size()));
        if (!list) {
            return nullptr;
        }
        for (size_t i = 0; i < infos.size(); ++i) {
            // Each TensorInfo is moved into its own Python object, which leaves infos[i]
            // moved-from.
            if (!set_item(list.get(), i, new_instance(TENSOR_INFO, std::move(infos[i])))) {
                return nullptr;
            }
        }
        return list.release();
    });
}

PyObject* is_safetensors(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("is_safetensors", {"data"}, 1, false);
        ByteView data;
        if (!data_argument(signature, args, kwargs, data)) {
            return nullptr;
        }
        bool answer = false;
        {
            GilRelease nogil;  // `data` stays alive in `args`; only C++ runs here
            // Qualified so the call reaches vesquor::is_safetensors and not this wrapper.
            answer = vesquor::is_safetensors(data);
        }
        return new_bool(answer);
    });
}

PyMethodDef SAFETENSORS_FUNCTIONS[] = {
    {"validate_safetensors", VESQUOR_METHOD(validate_safetensors),
     "validate_safetensors(data)\n--\n\n"
     "Parse and validate a SafeTensors file with comprehensive security checks (non-streaming)\n"
     "\n"
     "This function performs:\n"
     "1. Structure validation (header parsing, JSON validation)\n"
     "2. Tensor name security checks (suspicious patterns)\n"
     "3. Data offset validation\n"
     "4. Tensor data scanning for malicious patterns (executables, scripts, etc.)\n"
     "5. Metadata validation"},
    {"parse_safetensors_header", VESQUOR_METHOD(parse_safetensors_header),
     "parse_safetensors_header(data)\n--\n\nParse SafeTensors header and extract tensor information"},
    {"is_safetensors", VESQUOR_METHOD(is_safetensors),
     "is_safetensors(data)\n--\n\n"
     "Fast check if a file is SafeTensors format (just reads first 8 bytes + small header)"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// SafeTensorsStreamingValidator

struct StreamState {
    // Flag that finalize claims through parse_none_and_borrow before touching stream. It is held
    // across the lock-free section, so no other call can use the same stream meanwhile.
    BorrowFlag borrow;
    SafeTensorsStream stream;
};

PyObject* StreamingValidator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("SafeTensorsStreamingValidator.__new__", {"num_cores"}, 1, true);
        PyObject* given[1];
        uint64_t num_cores = 0;
        // to_count converts num_cores; if either step fails, the error is already set.
        if (!signature.parse(args, kwargs, given) || !to_count(given[0], "num_cores", num_cores)) {
            return nullptr;
        }
        // build can reject the given count, and its error text becomes a ValueError.
        Result<SafeTensorsStream> stream = SafeTensorsStream::build(num_cores);
        if (!stream) {
            return raise_value_error(stream.error());
        }
        // The object starts with a fresh BorrowFlag and takes ownership of the built stream.
        return new_instance(type, StreamState{BorrowFlag{}, std::move(stream).value()});
    });
}

PyObject* StreamingValidator_validate_header(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // validate_header uses always_open as its precondition, so it can be called at any time,
        // before or between chunks.
        static const Signature signature("SafeTensorsStreamingValidator.validate_header", {"header_data"}, 1, true);
        // Read without the interpreter lock: a header can be 100 MB of JSON.
        return feed_released<StreamState>(
            self, args, kwargs, signature, "header_data", always_open,
            [](StreamState& state, ByteView header) { return state.stream.validate_header(header); },
            [](bool valid) { return new_bool(valid); });
    });
}

PyObject* StreamingValidator_process_chunk(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("SafeTensorsStreamingValidator.process_chunk", {"chunk"}, 1, true);
        return feed_released<StreamState>(
            self, args, kwargs, signature, "chunk",
            [](const StreamState& state) {
                // A null return lets the chunk through. A message is raised instead of scanning,
                // so chunks sent before any header are refused.
                return state.stream.has_header() ? nullptr : "Must call validate_header() before process_chunk()";
            },
            [](StreamState& state, ByteView chunk) { return state.stream.scanner().scan_chunk(chunk); },
            [](const std::vector<PatternMatch>& matches) {
                // Each match is reported as its description string, in the order scan_chunk
                // returned them.
                return list_of(matches, [](const PatternMatch& match) { return new_str(match.description()); });
            });
    });
}

PyObject* StreamingValidator_finalize(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("SafeTensorsStreamingValidator.finalize", {}, 0, true);
        StreamState& state = unbox<StreamState>(self);
        // The borrow lives until return, lock-free section included. A failed argument parse or a
        // failed borrow returns null with the error set.
        ExclusiveBorrow borrow = parse_none_and_borrow(signature, args, kwargs, state.borrow);
        if (!borrow) {
            return nullptr;
        }
        // take_header yields the record built by validate_header. An empty optional means no
        // header was accepted and is answered with a ValueError.
        std::optional<SafeTensorsValidation> record = state.stream.take_header();
        if (!record) {
            return raise_value_error("Must call validate_header() before finalize()");
        }
        std::vector<PatternMatch> flushed;
        {
            // The scanner flush and finish run without the interpreter lock and touch only C++
            // state covered by the borrow.
            GilRelease nogil;
            flushed = state.stream.scanner().finalize();
            // finish folds the flushed matches into the record before it is wrapped.
            SafeTensorsStream::finish(*record, flushed);
        }
        return new_instance(SAFETENSORS_VALIDATION, std::move(*record));
    });
}

// The intended call order is validate_header once, process_chunk any number of times, then
// finalize.
PyMethodDef STREAMING_METHODS[] = {
    {"validate_header", VESQUOR_METHOD(StreamingValidator_validate_header),
     "validate_header($self, header_data)\n--\n\nValidate the SafeTensors header (call this with header data first)"},
    {"process_chunk", VESQUOR_METHOD(StreamingValidator_process_chunk),
     "process_chunk($self, chunk)\n--\n\nProcess a chunk of tensor data (call after validate_header)\n\nReleases GIL "
     "during processing for maximum performance."},
    {"finalize", VESQUOR_METHOD(StreamingValidator_finalize),
     "finalize($self)\n--\n\nFinalize validation and get results"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot STREAMING_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>("SafeTensorsStreamingValidator(num_cores)\n--\n\nSafeTensors streaming validator\n\n"
                       "This class allows streaming validation of large SafeTensors files by processing\n"
                       "chunks sequentially while maintaining state for pattern detection across boundaries.")},
    {Py_tp_new, reinterpret_cast<void*>(StreamingValidator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<StreamState>)},
    {Py_tp_methods, STREAMING_METHODS},
    {0, nullptr},
};

PyType_Spec STREAMING_SPEC = box_spec<StreamState>("vesquor._native.SafeTensorsStreamingValidator", STREAMING_SLOTS);

}  // namespace

// Exported constructor for the result class. SAFETENSORS_VALIDATION must already be set by
// add_safetensors_classes.
PyObject* new_safetensors_validation(SafeTensorsValidation record) {
    return new_instance(SAFETENSORS_VALIDATION, std::move(record));
}

int add_safetensors_functions(PyObject* module) { return PyModule_AddFunctions(module, SAFETENSORS_FUNCTIONS); }

// Registers the result class, TensorInfo, then the streaming class. The first failure returns -1
// and leaves the later classes unregistered.
int add_safetensors_classes(PyObject* module) {
    if (add_type(module, &SAFETENSORS_VALIDATION_SPEC, &SAFETENSORS_VALIDATION) != 0) {
        return -1;
    }
    if (add_type(module, &TENSOR_INFO_SPEC, &TENSOR_INFO) != 0) {
        return -1;
    }
    return add_type(module, &STREAMING_SPEC, &SAFETENSORS_STREAMING_VALIDATOR);
}

}  // namespace vesquor::py
