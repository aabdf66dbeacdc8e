// validate_supply_chain, SupplyChainStreamingValidator and SupplyChainValidation.
#include "binding/native/subjects.hpp"
#include "binding/native/threat_binding.hpp"
#include "catalogues/supply_chain.hpp"

namespace vesquor::py {

namespace {

using R = SupplyChainResult;

// The traits that ThreatBinding reads to build this validator. catalogue() supplies the
// supply-chain catalogue, result() turns the collected category sets into a SupplyChainResult, and
// the constants give the type names, function name and docstrings.
struct SupplyChainTraits {
    using Result = R;
    static const ThreatCatalogue& catalogue() { return supply_chain_catalogue(); }
    static Result result(const CategorySets& sets) { return supply_chain_result(sets); }

    static constexpr const char* kStreamingName = "vesquor._native.SupplyChainStreamingValidator";
    static constexpr const char* kValidationName = "vesquor._native.SupplyChainValidation";
    static constexpr const char* kFunctionName = "validate_supply_chain";
    // The name the one-shot function's docstring gives its second argument. The streaming
    // constructor goes through threat_new, which names its count num_cores.
    static constexpr const char* kCountName = "num_threads";

    // The first line of each docstring, ended by "--", is the form CPython reads as
    // __text_signature__ for introspection.
    static constexpr const char* kStreamingDoc =
        "SupplyChainStreamingValidator(num_cores)\n--\n\nHigh-performance streaming validator "
        "for supply chain security";
    static constexpr const char* kProcessChunkDoc =
        "process_chunk($self, chunk)\n--\n\nProcess a chunk of model data\n\nThis method releases the Python GIL for "
        "maximum performance and runs\npattern matching in parallel across multiple CPU cores.\n\nArgs:\n    chunk: "
        "Bytes to scan for supply chain security patterns";
    static constexpr const char* kFinalizeDoc = "finalize($self)\n--\n\nFinalize and get comprehensive results";
    static constexpr const char* kResetDoc = "reset($self)\n--\n\nReset validator state for reuse";
    static constexpr const char* kValidationDoc = "Validation results for supply chain security analysis";
    static constexpr const char* kFunctionDoc =
        "validate_supply_chain(data, num_threads)\n--\n\nStandalone validation function for single-pass scanning";

    // Declared static inline so that a single array is shared by every use of the traits. The
    // setters are null, so every attribute is read-only. The five lists come through get_str_list,
    // total_matches through get_uint and risk_score through get_float.
    static inline PyGetSetDef VALIDATION_GETSET[] = {
        {"malicious_functions_found", get_str_list<R, &R::malicious_functions_found>, nullptr,
         "Malicious functions detected", nullptr},
        {"data_exfiltration_found", get_str_list<R, &R::data_exfiltration_found>, nullptr,
         "Data exfiltration patterns detected", nullptr},
        {"tampering_indicators_found", get_str_list<R, &R::tampering_indicators_found>, nullptr,
         "Tampering indicators detected", nullptr},
        {"typosquatting_found", get_str_list<R, &R::typosquatting_found>, nullptr, "Typosquatting patterns detected",
         nullptr},
        {"suspicious_domains_found", get_str_list<R, &R::suspicious_domains_found>, nullptr,
         "Suspicious domains detected", nullptr},
        {"total_matches", get_uint<R, &R::total_matches>, nullptr, "Total pattern matches found", nullptr},
        {"risk_score", get_float<R, &R::risk_score>, nullptr, "Overall risk score (0.0 to 1.0)", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
};

using Binding = ThreatBinding<SupplyChainTraits>;

}  // namespace

// Adds the one-shot function to the module and returns the binding's status.
int add_supply_chain_functions(PyObject* module) { return Binding::add_functions(module); }
// Adds the streaming validator and result types to the module; this is separate from the function
// registration above.
int add_supply_chain_classes(PyObject* module) { return Binding::add_classes(module); }

}  // namespace vesquor::py
