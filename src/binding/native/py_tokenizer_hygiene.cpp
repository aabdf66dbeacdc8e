// validate_tokenizer_hygiene, TokenizerHygieneStreamingValidator and TokenizerHygieneValidation.
//
// Unlike the other threat validators the constructor takes a pattern mode, chosen by the full
// Unicode lower-case of the text ("STRICT", "Config" and "full" select strict mode, anything else
// vocabulary-heavy mode), and finalize holds the object exclusively, as process_chunk does. There
// is no reset: one object serves one input.
#include "binding/native/subjects.hpp"
#include "binding/native/threat_binding.hpp"
#include "catalogues/tokenizer_hygiene.hpp"

namespace vesquor::py {

namespace {

// The mode of a `pattern_mode` argument: vocabulary-heavy when it was not given. A non-str (None
// included) raises TypeError. The text is lowered by str.lower itself, called unbound, so a str
// subclass cannot answer with a lower() of its own.
bool to_strict_mode(PyObject* value, bool& strict) {
    strict = false;
    if (value == nullptr) {
        return true;
    }
    std::string text;
    if (!PyUnicode_Check(value)) {
        return to_str(value, "pattern_mode", text);  // raises the standard TypeError
    }
    Ref lowered = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "(O)", value));
    if (!lowered || !to_str(lowered.get(), "pattern_mode", text)) {
        return false;  // a lone surrogate cannot be UTF-8: UnicodeEncodeError, as for any str argument
    }
    strict = tokenizer_mode_is_strict(text);
    return true;
}

// ---------------------------------------------------------------------------------------------
// TokenizerHygieneValidation

using R = TokenizerHygieneResult;

template <std::string R::*field>
PyObject* get_str(PyObject* self, void*) {
    return guarded([&] { return new_str(unbox<R>(self).*field); });
}

PyGetSetDef TOKENIZER_HYGIENE_GETSET[] = {
    {"code_injection_found", get_str_list<R, &R::code_injection_found>, nullptr, "Code injection patterns detected",
     nullptr},
    {"prompt_injection_found", get_str_list<R, &R::prompt_injection_found>, nullptr,
     "Prompt injection patterns detected", nullptr},
    {"network_file_found", get_str_list<R, &R::network_file_found>, nullptr, "Network/file access patterns detected",
     nullptr},
    {"shell_command_found", get_str_list<R, &R::shell_command_found>, nullptr,
     "Shell command patterns detected (compound patterns - HIGH severity)", nullptr},
    {"shell_command_single_word_found", get_str_list<R, &R::shell_command_single_word_found>, nullptr,
     "Shell command single-word patterns detected (LOW severity)\nOnly populated in strict mode", nullptr},
    {"hidden_tokens_found", get_str_list<R, &R::hidden_tokens_found>, nullptr, "Hidden/malicious tokens detected",
     nullptr},
    {"pattern_mode", get_str<&R::pattern_mode>, nullptr, "Pattern mode used for this validation", nullptr},
    {"total_matches", get_uint<R, &R::total_matches>, nullptr, "Total pattern matches found", nullptr},
    {"risk_score", get_float<R, &R::risk_score>, nullptr, "Overall risk score (0.0 to 1.0)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------------
// The binding

struct TokenizerHygieneTraits {
    using Result = R;
    using Mode = bool;  // strict
    static constexpr const char* kModeName = "pattern_mode";
    static bool to_mode(PyObject* value, bool& strict) { return to_strict_mode(value, strict); }
    static const ThreatCatalogue& catalogue(bool strict) { return tokenizer_hygiene_catalogue(strict); }
    static Result result(const CategorySets& sets, bool strict) { return tokenizer_hygiene_result(sets, strict); }
    static constexpr bool kFinalizeHoldsObject = true;

    static constexpr const char* kStreamingName = "vesquor._native.TokenizerHygieneStreamingValidator";
    static constexpr const char* kValidationName = "vesquor._native.TokenizerHygieneValidation";
    static constexpr const char* kFunctionName = "validate_tokenizer_hygiene";
    static constexpr const char* kCountName = "num_cores";

    static constexpr const char* kStreamingDoc =
        "TokenizerHygieneStreamingValidator(num_cores, pattern_mode=\"vocab_heavy\")\n--\n\n"
        "High-performance streaming validator for tokenizer hygiene";
    static constexpr const char* kProcessChunkDoc =
        "process_chunk($self, chunk)\n--\n\nProcess a chunk of tokenizer data\n\nThis method releases the Python GIL "
        "for "
        "maximum performance and runs\npattern matching in parallel across multiple CPU cores.\n\nArgs:\n    chunk: "
        "Bytes to scan for tokenizer hygiene issues";
    static constexpr const char* kFinalizeDoc =
        "finalize($self)\n--\n\nFinalize scanning and get comprehensive results\n\nReturns:\n    "
        "TokenizerHygieneValidation with categorized findings";
    static constexpr const char* kResetDoc = nullptr;
    static constexpr const char* kValidationDoc = "Validation results for tokenizer hygiene analysis";
    static constexpr const char* kFunctionDoc =
        "validate_tokenizer_hygiene(data, num_cores, pattern_mode=\"vocab_heavy\")\n--\n\nValidate tokenizer data for "
        "hygiene issues (single-pass validation)\n\nThis is a convenience function for validating entire tokenizer "
        "files "
        "at once.\nFor large files, prefer using TokenizerHygieneStreamingValidator.\n\nArgs:\n    data: Tokenizer "
        "file "
        "data to validate\n    num_cores: Number of CPU cores to use for parallel processing\n    pattern_mode: "
        "Pattern "
        "mode - \"vocab_heavy\" for tokenizer.json/vocab files,\n                  \"strict\" for "
        "added_tokens.json/config files\n\nReturns:\n    TokenizerHygieneValidation with findings";

    static inline PyGetSetDef* const VALIDATION_GETSET = TOKENIZER_HYGIENE_GETSET;
};

using Binding = ThreatBinding<TokenizerHygieneTraits>;

}  // namespace

int add_tokenizer_hygiene_functions(PyObject* module) { return Binding::add_functions(module); }
int add_tokenizer_hygiene_classes(PyObject* module) { return Binding::add_classes(module); }

}  // namespace vesquor::py
