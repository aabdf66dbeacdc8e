#include "binding/common/module_init.hpp"

#include <cstring>

#include "binding/common/py.hpp"
#include "engine/worker_pool.hpp"

namespace vesquor::py {

namespace {

// The class this module raises: made here in the owner, taken from vesquor._native elsewhere.
// Kept for the life of the process, so callers catch it by its name whichever call raised it.
PyObject* PANIC_EXCEPTION = nullptr;
bool OWNS_PANIC_EXCEPTION = false;

const EngineHooks LOCAL_ENGINE = {set_pool_threads, pool_concurrency};  // this module's copy of the core
const EngineHooks* NATIVE_ENGINE = nullptr;

// The main interpreter's id. A module's state (its types, the shared scanner) is per process,
// so a sub-interpreter, whose objects must not mix with the main one's, is refused.
constexpr int64_t kMainInterpreterId = 0;

PyObject* make_panic_exception() {
    return PyErr_NewExceptionWithDoc(
        "pyo3_runtime.PanicException",
        "The exception raised when native code fails in a way the interpreter cannot see: the "
        "scan was not completed.",
        PyExc_BaseException, nullptr);
}

// The definition vesquor._native was made from; ImportError when that module cannot be imported or
// was not made by this library.
const ModuleDefinition* native_definition() {
    Ref native = Ref::steal(PyImport_ImportModule("vesquor._native"));
    if (!native) {
        return nullptr;
    }
    // The definition is static in _native's library, which stays loaded for the life of the
    // process: it outlives the reference dropped here.
    const auto* owner = reinterpret_cast<const ModuleDefinition*>(PyModule_GetDef(native.get()));
    if (owner == nullptr || owner->marker == nullptr || std::strcmp(owner->marker, kDefinitionMarker) != 0 ||
        owner->panic_exception == nullptr || *owner->panic_exception == nullptr || owner->engine == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "vesquor._native was not built with this vesquor");
        return nullptr;
    }
    return owner;
}

PyObject* import_panic_exception() {
    const ModuleDefinition* owner = native_definition();
    if (owner == nullptr) {
        return nullptr;
    }
    Py_INCREF(*owner->panic_exception);  // never released: the class outlives every module
    return *owner->panic_exception;
}

}  // namespace

PyObject* panic_exception_type() {
    if (PANIC_EXCEPTION == nullptr) {
        PANIC_EXCEPTION = OWNS_PANIC_EXCEPTION ? make_panic_exception() : import_panic_exception();
    }
    return PANIC_EXCEPTION;
}

ModuleDefinition module_definition(const char* name, const char* qualified_name, const char* doc, const Step* steps,
                                   size_t step_count, const char* version, bool owns_panic_exception) {
    return ModuleDefinition{
        PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
        kDefinitionMarker,
        owns_panic_exception ? &PANIC_EXCEPTION : nullptr,
        owns_panic_exception ? &LOCAL_ENGINE : nullptr,
        qualified_name,
        steps,
        step_count,
        version,
        nullptr,
    };
}

const EngineHooks* native_engine() {
    if (NATIVE_ENGINE == nullptr) {
        if (OWNS_PANIC_EXCEPTION) {
            NATIVE_ENGINE = &LOCAL_ENGINE;
        } else if (const ModuleDefinition* owner = native_definition()) {
            NATIVE_ENGINE = owner->engine;
        }
    }
    return NATIVE_ENGINE;
}

PyObject* init_module(ModuleDefinition& module) {
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != kMainInterpreterId) {
        PyErr_Format(PyExc_ImportError, "%s cannot be imported in a sub-interpreter", module.qualified_name);
        return nullptr;
    }
    if (module.made != nullptr) {
        Py_INCREF(module.made);
        return module.made;
    }
    OWNS_PANIC_EXCEPTION = module.panic_exception != nullptr;
    if (panic_exception_type() == nullptr) {
        return nullptr;
    }
    Ref created = Ref::steal(PyModule_Create(&module.definition));
    if (!created) {
        return nullptr;
    }
    for (size_t i = 0; i < module.step_count; ++i) {
        if (module.steps[i](created.get()) != 0) {
            return nullptr;
        }
    }
    if (module.version != nullptr && PyModule_AddStringConstant(created.get(), "__version__", module.version) != 0) {
        return nullptr;
    }
    module.made = created.get();
    Py_INCREF(module.made);
    return created.release();
}

}  // namespace vesquor::py
