// validate_behavior_analysis, BehaviorAnalysisStreamingValidator and BehaviorAnalysisValidation.
// The streaming class has no reset: one object serves one input.
#include "binding/native/subjects.hpp"
#include "binding/native/threat_binding.hpp"
#include "catalogues/behavior_analysis.hpp"

namespace vesquor::py {

namespace {

using R = BehaviorAnalysisResult;

// Traits that ThreatBinding reads. They supply the behaviour-analysis catalogue, the conversion
// from matched category sets to R, and the qualified names and docstrings of the three Python
// objects it builds.
struct BehaviorAnalysisTraits {
    using Result = R;
    static const ThreatCatalogue& catalogue() { return behavior_analysis_catalogue(); }
    static Result result(const CategorySets& sets) { return behavior_analysis_result(sets); }

    static constexpr const char* kStreamingName = "vesquor._native.BehaviorAnalysisStreamingValidator";
    static constexpr const char* kValidationName = "vesquor._native.BehaviorAnalysisValidation";
    static constexpr const char* kFunctionName = "validate_behavior_analysis";
    // The name of the count argument that the streaming constructor and validate_behavior_analysis
    // take.
    static constexpr const char* kCountName = "num_cores";

    static constexpr const char* kStreamingDoc =
        "BehaviorAnalysisStreamingValidator(num_cores)\n--\n\nHigh-performance streaming "
        "validator for behavioral backdoor detection";
    static constexpr const char* kProcessChunkDoc =
        "process_chunk($self, chunk)\n--\n\nProcess a chunk of model data\n\nThis method releases the Python GIL for "
        "maximum performance and runs\npattern matching in parallel across multiple CPU cores.\n\nArgs:\n    chunk: "
        "Bytes to scan for behavioral backdoor patterns";
    static constexpr const char* kFinalizeDoc =
        "finalize($self)\n--\n\nFinalize scanning and get comprehensive results\n\nReturns:\n    "
        "BehaviorAnalysisValidation with categorized findings";
    static constexpr const char* kResetDoc = nullptr;
    static constexpr const char* kValidationDoc = "Validation results for behavioral backdoor analysis";
    static constexpr const char* kFunctionDoc =
        "validate_behavior_analysis(data, num_cores)\n--\n\nValidate model data for behavioral backdoors (single-pass "
        "validation)\n\nThis is a convenience function for validating entire model files at once.\nFor large files, "
        "prefer using BehaviorAnalysisStreamingValidator.\n\nArgs:\n    data: Model file data to validate\n    "
        "num_cores: Number of CPU cores to use for parallel processing\n\nReturns:\n    BehaviorAnalysisValidation "
        "with "
        "findings";

    // One read-only attribute per field of R: five string lists, the match count and the risk
    // score. Each getter is a template that takes a member pointer of R, and the null entry ends
    // the table.
    static inline PyGetSetDef VALIDATION_GETSET[] = {
        {"backdoor_triggers_found", get_str_list<R, &R::backdoor_triggers_found>, nullptr,
         "Backdoor trigger patterns detected", nullptr},
        {"tool_hijacking_found", get_str_list<R, &R::tool_hijacking_found>, nullptr, "Tool hijacking patterns detected",
         nullptr},
        {"data_exfiltration_found", get_str_list<R, &R::data_exfiltration_found>, nullptr,
         "Data exfiltration patterns detected", nullptr},
        {"system_override_found", get_str_list<R, &R::system_override_found>, nullptr,
         "System override patterns detected", nullptr},
        {"privilege_escalation_found", get_str_list<R, &R::privilege_escalation_found>, nullptr,
         "Privilege escalation patterns detected", nullptr},
        {"total_matches", get_uint<R, &R::total_matches>, nullptr, "Total pattern matches found", nullptr},
        {"risk_score", get_float<R, &R::risk_score>, nullptr, "Overall risk score (0.0 to 1.0)", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
};

using Binding = ThreatBinding<BehaviorAnalysisTraits>;

}  // namespace

// Runs among the function steps in module.cpp's registration table, before any class is added.
int add_behavior_analysis_functions(PyObject* module) { return Binding::add_functions(module); }
// Runs later, in the class part of that table; it registers the streaming and validation classes.
int add_behavior_analysis_classes(PyObject* module) { return Binding::add_classes(module); }

}  // namespace vesquor::py
