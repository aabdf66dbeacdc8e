// validate_model_integrity, ModelIntegrityStreamingValidator and ModelIntegrityValidation.
#include <unordered_map>

#include "binding/common/py.hpp"
#include "binding/common/stream_object.hpp"
#include "binding/native/py_streaming.hpp"
#include "binding/native/subjects.hpp"

namespace vesquor::py {

namespace {

// Python-side result of validate_model_integrity. It wraps only the MalwareFindings of one scan,
// and every getter recomputes its value from them on each access.
struct ModelIntegrityValidation {
    MalwareFindings findings;
};

// Set by add_model_integrity_classes. validate_model_integrity builds instances from it, so the
// class must be registered before that function is called.
PyTypeObject* MODEL_INTEGRITY_VALIDATION = nullptr;

PyObject* ModelIntegrityValidation_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Static, so the signature is built once on first use. It accepts no arguments.
        static const Signature signature("ModelIntegrityValidation.__new__", {}, 0, true);
        if (!signature.parse_none(args, kwargs)) {
            return nullptr;
        }
        // An instance made from Python holds empty findings, so it reports is_valid as True and
        // both lists as empty.
        return new_instance(type, ModelIntegrityValidation{});
    });
}

PyObject* ModelIntegrityValidation_is_valid(PyObject* self, void*) {
    // Valid exactly when findings.empty() holds; nothing else in the object is consulted.
    return guarded([&] { return new_bool(unbox<ModelIntegrityValidation>(self).findings.empty()); });
}

// warnings and suspicious_patterns build the same list through findings_list and differ only in
// the prefix put before each item.
PyObject* ModelIntegrityValidation_warnings(PyObject* self, void*) {
    return guarded(
        [&] { return findings_list(unbox<ModelIntegrityValidation>(self).findings, "Suspicious pattern detected: "); });
}

PyObject* ModelIntegrityValidation_suspicious_patterns(PyObject* self, void*) {
    return guarded([&] { return findings_list(unbox<ModelIntegrityValidation>(self).findings, ""); });
}

PyObject* ModelIntegrityValidation_repr(PyObject* self) {
    return guarded([&] {
        const MalwareFindings& findings = unbox<ModelIntegrityValidation>(self).findings;
        // For example, findings whose size() is 2 give "ModelIntegrityValidation(valid=false,
        // warnings=2)".
        return new_str("ModelIntegrityValidation(valid=" + std::string(findings.empty() ? "true" : "false") +
                       ", warnings=" + std::to_string(findings.size()) + ")");
    });
}

// Properties with no setter and no doc. Each read builds a fresh list, so reading warnings twice
// gives two distinct list objects.
PyGetSetDef MODEL_INTEGRITY_VALIDATION_GETSET[] = {
    {"is_valid", ModelIntegrityValidation_is_valid, nullptr, nullptr, nullptr},
    {"warnings", ModelIntegrityValidation_warnings, nullptr, nullptr, nullptr},
    {"suspicious_patterns", ModelIntegrityValidation_suspicious_patterns, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_tp_new is set here, so this result class can be created from Python with no arguments.
PyType_Slot MODEL_INTEGRITY_VALIDATION_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("ModelIntegrityValidation()\n--\n\nResult of model integrity validation")},
    {Py_tp_new, reinterpret_cast<void*>(ModelIntegrityValidation_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ModelIntegrityValidation>)},
    {Py_tp_repr, reinterpret_cast<void*>(ModelIntegrityValidation_repr)},
    {Py_tp_getset, MODEL_INTEGRITY_VALIDATION_GETSET},
    {0, nullptr},
};

// box_spec lays the type out for a boxed ModelIntegrityValidation, the same type that the dealloc
// slot destroys.
PyType_Spec MODEL_INTEGRITY_VALIDATION_SPEC =
    box_spec<ModelIntegrityValidation>("vesquor._native.ModelIntegrityValidation", MODEL_INTEGRITY_VALIDATION_SLOTS);

// ---------------------------------------------------------------------------------------------
// ModelIntegrityStreamingValidator: the raw matches of each chunk, without the padding check and
// without the report threshold of the one-shot check.

PyTypeObject* MODEL_INTEGRITY_STREAMING_VALIDATOR = nullptr;

// Parsing the count, building the state and reporting errors are all done by malware_stream_new.
// This wrapper only supplies the type, its own signature and the keyword name used in messages.
PyObject* ModelIntegrityStreamingValidator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Signature signature("ModelIntegrityStreamingValidator.__new__", {"num_cores"}, 1, true);
        return malware_stream_new(type, args, kwargs, signature, "num_cores");
    });
}

// malware_stream_scan receives self, so it works on the MalwareStream boxed in this very object.
PyObject* ModelIntegrityStreamingValidator_process_chunk(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Signature signature("ModelIntegrityStreamingValidator.process_chunk", {"chunk"}, 1, true);
        return malware_stream_scan(self, args, kwargs, signature);
    });
}

// Takes no arguments. The remaining results come from malware_stream_finalize on the same boxed
// stream.
PyObject* ModelIntegrityStreamingValidator_finalize(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Signature signature("ModelIntegrityStreamingValidator.finalize", {}, 0, true);
        return malware_stream_finalize(self, args, kwargs, signature);
    });
}

PyMethodDef MODEL_INTEGRITY_STREAMING_METHODS[] = {
    {"process_chunk", VESQUOR_METHOD(ModelIntegrityStreamingValidator_process_chunk),
     "process_chunk($self, chunk)\n--\n\nProcess a chunk of data (SAME interface as SafeTensorsStreamingValidator)"},
    {"finalize", VESQUOR_METHOD(ModelIntegrityStreamingValidator_finalize),
     "finalize($self)\n--\n\nFinalize and get remaining matches (SAME interface as SafeTensorsStreamingValidator)"},
    {nullptr, nullptr, 0, nullptr},
};

// The dealloc slot and box_spec below both name MalwareStream. The object that malware_stream_new
// boxes must therefore be of that type, or the wrong destructor would run.
PyType_Slot MODEL_INTEGRITY_STREAMING_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("ModelIntegrityStreamingValidator(num_cores)\n--\n\nStreaming validator for generic "
                                  "model integrity checks\n\nThis uses the SAME ParallelStreamingScanner "
                                  "infrastructure as SafeTensorsStreamingValidator")},
    {Py_tp_new, reinterpret_cast<void*>(ModelIntegrityStreamingValidator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<MalwareStream>)},
    {Py_tp_methods, MODEL_INTEGRITY_STREAMING_METHODS},
    {0, nullptr},
};

PyType_Spec MODEL_INTEGRITY_STREAMING_SPEC =
    box_spec<MalwareStream>("vesquor._native.ModelIntegrityStreamingValidator", MODEL_INTEGRITY_STREAMING_SLOTS);

// ---------------------------------------------------------------------------------------------
// validate_model_integrity

PyObject* validate_model_integrity(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("validate_model_integrity", {"data"}, 1, false);
        PyObject* given[1];
        ByteView data;
        // On either failure the Python error is already set, so returning nullptr propagates it.
        if (!signature.parse(args, kwargs, given) || !to_bytes(given[0], "data", data)) {
            return nullptr;
        }
        // Declared outside the lock-free block so the result outlives it. The Python object is
        // created only after the lock is taken back.
        MalwareFindings findings;
        {
            GilRelease nogil;  // `data` stays alive in `args`; only C++ runs here
            findings = scan_for_malware_patterns(data);
        }
        // The findings are moved into the new object rather than copied.
        return new_instance(MODEL_INTEGRITY_VALIDATION, ModelIntegrityValidation{std::move(findings)});
    });
}

PyMethodDef MODEL_INTEGRITY_FUNCTIONS[] = {
    {"validate_model_integrity", VESQUOR_METHOD(validate_model_integrity),
     "validate_model_integrity(data)\n--\n\nValidate complete model file for integrity issues (non-streaming)\n\n"
     "This performs malware pattern detection using the SHARED scanner"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Builds one str per match, in match order, and puts the padding text last if there is any. Each
// distinct Pattern gets a single str object that every slot holding it shares. For example,
// matches [A, B, A] with prefix "X: " give three slots holding two objects, "X: "+A's label twice
// and "X: "+B's label once.
PyObject* findings_list(const MalwareFindings& findings, const std::string& prefix) {
    Ref list = Ref::steal(new_list(findings.size()));
    if (!list) {
        return nullptr;
    }
    std::unordered_map<const Pattern*, PyObject*> made;  // borrowed from the list
    // Next slot to fill. The list was created with findings.size() slots.
    size_t index = 0;
    for (const Pattern* row : findings.matches) {
        // try_emplace adds a null placeholder only for a Pattern not yet seen. For a repeat it
        // returns the existing entry with inserted false.
        auto [at, inserted] = made.try_emplace(row, nullptr);
        if (inserted) {
            at->second = new_str(prefix + row->label);
            if (at->second == nullptr) {
                // Returning here drops the list through its Ref, together with the items placed so
                // far.
                return nullptr;
            }
        } else {
            // A repeated Pattern reuses the earlier str. The extra reference belongs to the new
            // slot, since each slot is given its own reference.
            Py_INCREF(at->second);
        }
        set_item(list.get(), index++, at->second);
    }
    // The padding text fills the slot after the last match. It is never shared with a match entry.
    if (!findings.padding.empty() && !set_item(list.get(), index, new_str(prefix + findings.padding))) {
        return nullptr;
    }
    return list.release();
}

int add_model_integrity_functions(PyObject* module) { return PyModule_AddFunctions(module, MODEL_INTEGRITY_FUNCTIONS); }

// Registers the streaming class, then the result class, and returns -1 at the first failure
// without trying the rest.
int add_model_integrity_classes(PyObject* module) {
    if (add_type(module, &MODEL_INTEGRITY_STREAMING_SPEC, &MODEL_INTEGRITY_STREAMING_VALIDATOR) != 0) {
        return -1;
    }
    return add_type(module, &MODEL_INTEGRITY_VALIDATION_SPEC, &MODEL_INTEGRITY_VALIDATION);
}

}  // namespace vesquor::py
