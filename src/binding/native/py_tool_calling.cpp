// validate_tool_calling, ToolCallingStreamingValidator and ToolCallingValidation.
#include <string>
#include <vector>

#include "binding/native/subjects.hpp"
#include "binding/native/threat_binding.hpp"
#include "catalogues/tool_calling.hpp"

namespace vesquor::py {

namespace {

// A list of the names of `entries` (indices into the category's names). Each distinct name is one
// str object shared by all its slots, so a chunk dense with one name costs a slot per match.
PyObject* names_list(const std::vector<uint32_t>& entries, size_t category) {
    // Each entry is an index into this category's name list in the catalogue.
    const std::vector<std::string>& names = tool_calling_catalogue().entries(category);
    Ref list = Ref::steal(new_list(entries.size()));
    if (!list) {
        return nullptr;
    }
    // One slot per name in the category, indexed directly rather than hashed. For example, entries
    // [3, 3, 1] make two str objects, and name 3 is placed in two list slots.
    std::vector<Ref> made(names.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        // Each entry must be below names.size(), because made is indexed without a bounds check.
        Ref& name = made[entries[i]];
        if (!name) {
            name = Ref::steal(new_str(names[entries[i]]));
            if (!name) {
                return nullptr;
            }
        }
        // made keeps its own reference and drops it on return, so each slot needs a reference of
        // its own. For name 3 above, that leaves two references, one per slot.
        Py_INCREF(name.get());
        set_item(list.get(), i, name.get());
    }
    return list.release();
}

// {"dangerous_tools": [...], "suspicious_parameters": [...]}, keys in that order.
PyObject* chunk_dict(const ToolCallingChunk& found) {
    // The dangerous list is built first. If the second list fails, the Ref releases the first.
    Ref dangerous = Ref::steal(names_list(found.dangerous, kToolDangerous));
    if (!dangerous) {
        return nullptr;
    }
    Ref suspicious = Ref::steal(names_list(found.suspicious, kToolSuspicious));
    if (!suspicious) {
        return nullptr;
    }
    // PyDict_SetItemString does not steal its value. The dict takes its own references, and the
    // two list Refs drop theirs on return.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || PyDict_SetItemString(dict.get(), "dangerous_tools", dangerous.get()) != 0 ||
        PyDict_SetItemString(dict.get(), "suspicious_parameters", suspicious.get()) != 0) {
        // A failed dict creation or insertion is reported through panic_from_pending, not as a
        // bare nullptr.
        return panic_from_pending();
    }
    return dict.release();
}

// ---------------------------------------------------------------------------------------------
// ToolCallingValidation

using R = ToolCallingResult;

// Converted with new_int, so Python sees risk_score as an int, unlike the float scores of the
// other validators.
PyObject* Validation_risk_score(PyObject* self, void*) {
    return guarded([&] { return new_int(unbox<R>(self).risk_score); });
}

// Shows list sizes, not contents. For example, 2 dangerous tools and 0 suspicious parameters give
// "dangerous_tools=2, suspicious_params=0", followed by the std::to_string form of the score.
PyObject* Validation_repr(PyObject* self) {
    const R& result = unbox<R>(self);
    return new_str("ToolCallingValidation(dangerous_tools=" + std::to_string(result.dangerous_tools_found.size()) +
                   ", suspicious_params=" + std::to_string(result.suspicious_parameters_found.size()) +
                   ", risk_score=" + std::to_string(result.risk_score) + ")");
}

// The attributes carry empty docstrings.
PyGetSetDef TOOL_CALLING_GETSET[] = {
    {"dangerous_tools_found", get_str_list<R, &R::dangerous_tools_found>, nullptr, "", nullptr},
    {"suspicious_parameters_found", get_str_list<R, &R::suspicious_parameters_found>, nullptr, "", nullptr},
    {"total_matches", get_uint<R, &R::total_matches>, nullptr, "", nullptr},
    {"risk_score", Validation_risk_score, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------------
// The binding

// Unlike the other threat validators, process_chunk returns the chunk's own matches, and the
// one-shot function's count may be left out.
struct ToolCallingTraits {
    using Result = R;
    // Same hooks as the other traits, and both use the tool-calling catalogue.
    static const ThreatCatalogue& catalogue() { return tool_calling_catalogue(); }
    static Result result(const CategorySets& sets) { return tool_calling_result(sets); }

    using Chunk = ToolCallingChunk;
    // The chunk hooks let process_chunk return the chunk's own matches. scan_chunk collects them
    // from the stream, and chunk_result turns them into the two-key dict.
    static Chunk scan_chunk(ThreatStream& stream, ByteView chunk) { return scan_tool_calling_chunk(stream, chunk); }
    static PyObject* chunk_result(const Chunk& found) { return chunk_dict(found); }
    static PyObject* validation_repr(PyObject* self) { return Validation_repr(self); }

    static constexpr const char* kStreamingName = "vesquor._native.ToolCallingStreamingValidator";
    static constexpr const char* kValidationName = "vesquor._native.ToolCallingValidation";
    static constexpr const char* kFunctionName = "validate_tool_calling";
    static constexpr const char* kCountName = "num_cores";
    // The count used when the one-shot function's count argument is left out, matching
    // "num_cores=1" in its docstring.
    static constexpr uint64_t kCountDefault = 1;

    static constexpr const char* kStreamingDoc =
        "ToolCallingStreamingValidator(num_cores)\n--\n\nStreaming validator for tool calling "
        "patterns\n\nSimplified design using a single scanner (like SafeTensors):\n- One "
        "Aho-Corasick automaton for all patterns\n- Single pass through data\n- "
        "Categorization done in Python based on pattern name prefix";
    static constexpr const char* kProcessChunkDoc =
        "process_chunk($self, chunk)\n--\n\nProcess a chunk of model data\n\nThis method releases the Python GIL for "
        "maximum performance and runs\npattern matching in parallel across multiple CPU cores.\n\nSingle-pass scanning "
        "finds all patterns simultaneously (Aho-Corasick algorithm).\nCategorization is done based on pattern name "
        "prefix (dangerous:/suspicious:/schema:).\n\nArgs:\n    chunk: Bytes to scan for tool calling patterns\n\n"
        "Returns:\n    Dictionary with categorized matches found in this chunk";
    static constexpr const char* kFinalizeDoc =
        "finalize($self)\n--\n\nFinalize validation and get comprehensive results\n\nReturns:\n    "
        "ToolCallingValidation with all accumulated findings";
    static constexpr const char* kResetDoc = "reset($self)\n--\n\nReset the validator to process a new model";
    static constexpr const char* kValidationDoc = "Tool calling validation result";
    static constexpr const char* kFunctionDoc =
        "validate_tool_calling(data, num_cores=1)\n--\n\nQuick validation function for non-streaming use cases\n\nThis "
        "is useful for small files or when you have the entire model in memory.\nFor large models, use "
        "ToolCallingStreamingValidator instead.\n\nArgs:\n    data: Complete model data to scan\n    num_cores: Number "
        "of CPU cores to use (default: 1)\n\nReturns:\n    ToolCallingValidation with all findings";

    // Points to the file-level table, so the getters keep the R alias defined above.
    static inline PyGetSetDef* const VALIDATION_GETSET = TOOL_CALLING_GETSET;
};

using Binding = ThreatBinding<ToolCallingTraits>;

}  // namespace

// Adds the one-shot function to the module and returns the binding's status.
int add_tool_calling_functions(PyObject* module) { return Binding::add_functions(module); }
// Adds the streaming validator and result types to the module.
int add_tool_calling_classes(PyObject* module) { return Binding::add_classes(module); }

}  // namespace vesquor::py
