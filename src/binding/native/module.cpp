// The module's entry point: it only registers. Functions come first, in the order of the module's
// function table, then the classes, then __version__; the first step that fails stops the import
// with its error. This module owns PanicException: every other module raises this one's class.
#include <iterator>

#include "binding/common/module_init.hpp"
#include "binding/common/py.hpp"
#include "binding/native/subjects.hpp"

namespace vesquor::py {

namespace {

// One step per line, in registration order: the formatter would pack them into columns.
// clang-format off
constexpr Step REGISTRATION[] = {
    add_safetensors_functions,
    add_model_integrity_functions,
    add_tool_calling_functions,
    add_buffer_overflow_functions,
    add_supply_chain_functions,
    add_behavior_analysis_functions,
    add_tokenizer_hygiene_functions,
    add_gguf_safety_functions,
    add_safetensors_classes,      // SafeTensorsValidation, TensorInfo; SafeTensorsStreamingValidator follows them
    add_model_integrity_classes,  // ModelIntegrityStreamingValidator, ModelIntegrityValidation
    add_tool_calling_classes,
    add_buffer_overflow_classes,
    add_supply_chain_classes,
    add_behavior_analysis_classes,
    add_tokenizer_hygiene_classes,
    add_gguf_safety_classes,
    add_py_streaming_classes,
};
// clang-format on

ModuleDefinition NATIVE_MODULE =
    module_definition("_native", "vesquor._native",
                      "Native scanning engine of vesquor: format checks and threat-pattern validators for model files.",
                      REGISTRATION, std::size(REGISTRATION), "0.1.0", true);

}  // namespace

}  // namespace vesquor::py

extern "C" PyMODINIT_FUNC PyInit__native() {
    return vesquor::py::guarded([] { return vesquor::py::init_module(vesquor::py::NATIVE_MODULE); });
}
