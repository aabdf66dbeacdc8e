// validate_buffer_overflow, BufferOverflowStreamingValidator and BufferOverflowValidation.
#include "binding/native/subjects.hpp"
#include "binding/native/threat_binding.hpp"
#include "catalogues/buffer_overflow.hpp"

namespace vesquor::py {

namespace {

using R = BufferOverflowResult;

// Traits bundle and the only template argument of ThreatBinding. catalogue() names the pattern set
// to scan for, and result() turns the collected CategorySets into the BufferOverflowResult that
// the getters below read.
struct BufferOverflowTraits {
    using Result = R;
    static const ThreatCatalogue& catalogue() { return buffer_overflow_catalogue(); }
    static Result result(const CategorySets& sets) { return buffer_overflow_result(sets); }

    // These three dotted names are the Python-visible names of the streaming class, the result
    // class and the module function. The "vesquor._native." part becomes each type's module.
    static constexpr const char* kStreamingName = "vesquor._native.BufferOverflowStreamingValidator";
    static constexpr const char* kValidationName = "vesquor._native.BufferOverflowValidation";
    static constexpr const char* kFunctionName = "validate_buffer_overflow";
    // Keyword of the standalone function's count argument, matching the "num_threads" written in
    // kFunctionDoc.
    static constexpr const char* kCountName = "num_threads";

    // Each doc string opens with a "name(args)\n--\n\n" header. CPython reads that form as
    // __text_signature__, which help() and inspect then show.
    static constexpr const char* kStreamingDoc =
        "BufferOverflowStreamingValidator(num_cores)\n--\n\nHigh-performance streaming "
        "validator for buffer overflow detection";
    static constexpr const char* kProcessChunkDoc =
        "process_chunk($self, chunk)\n--\n\nProcess a chunk of model data\n\nThis method releases the Python GIL for "
        "maximum performance and runs\npattern matching in parallel across multiple CPU cores.\n\nArgs:\n    chunk: "
        "Bytes to scan for buffer overflow patterns";
    static constexpr const char* kFinalizeDoc = "finalize($self)\n--\n\nFinalize and get comprehensive results";
    static constexpr const char* kResetDoc = "reset($self)\n--\n\nReset validator state for reuse";
    static constexpr const char* kValidationDoc = "Validation results for buffer overflow analysis";
    static constexpr const char* kFunctionDoc =
        "validate_buffer_overflow(data, num_threads)\n--\n\nStandalone validation function for single-pass scanning";

    // Read-only properties of BufferOverflowValidation, since every setter is nullptr. The
    // all-null row ends the array as CPython requires, and static inline gives one array per
    // program.
    static inline PyGetSetDef VALIDATION_GETSET[] = {
        {"dangerous_functions_found", get_str_list<R, &R::dangerous_functions_found>, nullptr,
         "Unique dangerous functions detected", nullptr},
        {"rop_gadgets_found", get_str_list<R, &R::rop_gadgets_found>, nullptr, "ROP gadget patterns detected", nullptr},
        {"format_string_vulns_found", get_str_list<R, &R::format_string_vulns_found>, nullptr,
         "Format string vulnerabilities detected", nullptr},
        {"integer_overflow_patterns_found", get_str_list<R, &R::integer_overflow_patterns_found>, nullptr,
         "Integer overflow patterns detected", nullptr},
        {"total_matches", get_uint<R, &R::total_matches>, nullptr, "Total pattern matches found", nullptr},
        {"risk_score", get_float<R, &R::risk_score>, nullptr, "Overall risk score (0.0 to 1.0)", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
};

using Binding = ThreatBinding<BufferOverflowTraits>;

}  // namespace

int add_buffer_overflow_functions(PyObject* module) { return Binding::add_functions(module); }
int add_buffer_overflow_classes(PyObject* module) { return Binding::add_classes(module); }

}  // namespace vesquor::py
