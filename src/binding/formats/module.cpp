// vesquor._formats: what goes beyond the frozen surface of vesquor._native. It raises _native's
// PanicException (importing vesquor._native when it initialises) and names it PanicException here,
// so callers catch every native failure of either module with one class.
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

#include "binding/common/module_init.hpp"
#include "binding/common/py.hpp"
#include "binding/formats/subjects.hpp"

namespace vesquor::py {

namespace {

// _throw_native(kind): throws a C++ exception inside this module's error boundary, "bad_alloc" or
// a std::runtime_error with the text `kind`. A hook for the tests of the shared PanicException;
// left out of the module's documented surface.
PyObject* throw_native(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("_throw_native", {"kind"}, 1, false);
        PyObject* given[1];
        std::string kind;
        if (!signature.parse(args, kwargs, given) || !to_str(given[0], "kind", kind)) {
            return nullptr;
        }
        if (kind == "bad_alloc") {
            throw std::bad_alloc();
        }
        throw std::runtime_error(kind);
    });
}

PyMethodDef HOOKS[] = {
    {"_throw_native", VESQUOR_METHOD(throw_native),
     "_throw_native(kind)\n--\n\nThrows a C++ exception inside the error boundary (for tests)."},
    {nullptr, nullptr, 0, nullptr},
};

int add_panic_exception(PyObject* module) {
    PyObject* type = panic_exception_type();  // taken when the module initialised
    if (type == nullptr || PyModule_AddObjectRef(module, "PanicException", type) != 0) {
        return -1;
    }
    return PyModule_AddFunctions(module, HOOKS);
}

constexpr Step REGISTRATION[] = {
    add_pool_functions, add_executable_scan, add_data_scan,       add_mapped_guard,
    add_layout_readers, add_pickle_analyser, add_panic_exception,
};

ModuleDefinition FORMATS_MODULE = module_definition(
    "_formats", "vesquor._formats",
    "Native parts of vesquor beyond the scanning engine's validators: the worker pool's cap, the verified "
    "scan for executables and scripts, the one pass over a file's bytes, the guard of memory-mapped reads, the "
    "container layout readers and the pickle analyser.",
    REGISTRATION, std::size(REGISTRATION), "0.1.0", false);

}  // namespace

}  // namespace vesquor::py

extern "C" PyMODINIT_FUNC PyInit__formats() {
    return vesquor::py::guarded([] { return vesquor::py::init_module(vesquor::py::FORMATS_MODULE); });
}
