// validate_gguf_safety, GGUFSafetyStreamingValidator and GGUFSafetyValidation. The input is an
// opaque byte stream; the streaming class has no reset: one object serves one input.
#include "binding/native/subjects.hpp"
#include "binding/native/threat_binding.hpp"
#include "catalogues/gguf_safety.hpp"

namespace vesquor::py {

namespace {

using R = GgufSafetyResult;

// Traits in the same shape as BufferOverflowTraits. catalogue() supplies the GGUF pattern set, and
// result() folds the CategorySets into a GgufSafetyResult whose fields the getters expose.
struct GGUFSafetyTraits {
    using Result = R;
    static const ThreatCatalogue& catalogue() { return gguf_safety_catalogue(); }
    static Result result(const CategorySets& sets) { return gguf_safety_result(sets); }

    static constexpr const char* kStreamingName = "vesquor._native.GGUFSafetyStreamingValidator";
    static constexpr const char* kValidationName = "vesquor._native.GGUFSafetyValidation";
    static constexpr const char* kFunctionName = "validate_gguf_safety";
    // Here the count keyword is "num_cores", the same spelling as in both the constructor doc and
    // the function doc.
    static constexpr const char* kCountName = "num_cores";

    static constexpr const char* kStreamingDoc =
        "GGUFSafetyStreamingValidator(num_cores)\n--\n\nHigh-performance streaming "
        "validator for GGUF safety";
    // The "$self" in the text signature marks the first parameter as the bound instance, so help()
    // shows only process_chunk(chunk).
    static constexpr const char* kProcessChunkDoc =
        "process_chunk($self, chunk)\n--\n\nProcess a chunk of GGUF tensor data\n\nThis method releases the Python GIL "
        "for "
        "maximum performance and runs\npattern matching in parallel across multiple CPU cores.\n\nArgs:\n    chunk: "
        "Bytes to scan for GGUF safety issues";
    static constexpr const char* kFinalizeDoc =
        "finalize($self)\n--\n\nFinalize scanning and get comprehensive results\n\nReturns:\n    "
        "GGUFSafetyValidation with categorized findings";
    // Left null, unlike every other doc member of this struct; ThreatBinding receives it like the
    // rest.
    static constexpr const char* kResetDoc = nullptr;
    static constexpr const char* kValidationDoc = "Validation results for GGUF safety analysis";
    static constexpr const char* kFunctionDoc =
        "validate_gguf_safety(data, num_cores)\n--\n\nValidate GGUF tensor data for safety issues (single-pass "
        "validation)\n\nThis is a convenience function for validating entire GGUF files at once.\nFor large files, "
        "prefer using GGUFSafetyStreamingValidator.\n\nArgs:\n    data: GGUF file data to validate\n    "
        "num_cores: Number of CPU cores to use for parallel processing\n\nReturns:\n    GGUFSafetyValidation with "
        "findings";

    // One property per result field: three string lists of category hits, then the match count and
    // the risk score. No entry has a setter, and the all-null row terminates the table.
    static inline PyGetSetDef VALIDATION_GETSET[] = {
        {"suspicious_patterns_found", get_str_list<R, &R::suspicious_patterns_found>, nullptr,
         "Suspicious patterns found in tensor data", nullptr},
        {"executable_patterns_found", get_str_list<R, &R::executable_patterns_found>, nullptr,
         "Executable patterns found", nullptr},
        {"malicious_patterns_found", get_str_list<R, &R::malicious_patterns_found>, nullptr, "Malicious patterns found",
         nullptr},
        {"total_matches", get_uint<R, &R::total_matches>, nullptr, "Total pattern matches found", nullptr},
        {"risk_score", get_float<R, &R::risk_score>, nullptr, "Overall risk score (0.0 to 1.0)", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
};

using Binding = ThreatBinding<GGUFSafetyTraits>;

}  // namespace

// Both entry points delegate the whole registration to ThreatBinding and pass its int status
// straight back to the module init.
int add_gguf_safety_functions(PyObject* module) { return Binding::add_functions(module); }
int add_gguf_safety_classes(PyObject* module) { return Binding::add_classes(module); }

}  // namespace vesquor::py
