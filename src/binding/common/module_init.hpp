// The one initialisation routine of every extension module of vesquor, and the one
// PanicException they all raise.
//
// PanicException is one class per process, owned by vesquor._native. Each module links its own
// copy of this library, so a class made here would be made once per module, and a caller who
// catches _native's class would miss the other modules' failures. A module that does not own the
// class imports vesquor._native when it initialises and takes that module's class: the
// definition _native was made from is a ModuleDefinition (a PyModuleDef followed by a pointer to
// its class), which PyModule_GetDef reaches with no attribute added to _native's namespace.
//
// The same holds for the engine's process-wide state: each module links its own copy of the core,
// and so its own worker pool. The pool that scans is _native's; another module that changes it
// (the pool's cap) goes through _native's copy, reached the same way (`native_engine`).
#pragma once

#include <Python.h>

#include <cstddef>

namespace vesquor::py {

// The entry points of one copy of the core that act on process-wide state.
struct EngineHooks {
    size_t (*set_pool_threads)(size_t threads);
    size_t (*pool_concurrency)();
};

// One registration step: adds functions or classes to the module; -1 with an exception set.
using Step = int (*)(PyObject*);

// What a module is made of, and the module made by its first import.
struct ModuleDefinition {
    PyModuleDef definition;  // first: PyModule_GetDef returns its address
    // "vesquor module definition" and the layout's version, checked before `panic_exception` is
    // read through another module's definition.
    const char* marker;
    PyObject** panic_exception;  // the owner's class, once made; null in every other module
    const EngineHooks* engine;   // the owner's copy of the core; null in every other module
    const char* qualified_name;  // "vesquor._native", for messages
    const Step* steps;           // run in order; the first that fails stops the import
    size_t step_count;
    const char* version;  // set as __version__ when not null
    PyObject* made;       // the module of the first import, returned again by later ones
};

inline constexpr const char* kDefinitionMarker = "vesquor module definition 2";

// A ModuleDefinition for a single-phase module. A size of 0 (not -1) makes the interpreter call
// the entry point again on a later import instead of copying the module, so that import gets the
// same module, and one in a sub-interpreter is refused.
ModuleDefinition module_definition(const char* name, const char* qualified_name, const char* doc, const Step* steps,
                                   size_t step_count, const char* version, bool owns_panic_exception);

// The body of every PyInit_ entry point (call it inside `guarded`): refuses sub-interpreters,
// returns the module made before when there is one, else takes or makes PanicException, creates
// the module and runs its steps. nullptr with an exception set on failure.
PyObject* init_module(ModuleDefinition& module);

// The owner's copy of the core: this module's own in vesquor._native, _native's elsewhere
// (importing it if need be). nullptr with ImportError set when _native cannot be had.
const EngineHooks* native_engine();

}  // namespace vesquor::py
