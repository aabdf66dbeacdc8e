// set_pool_threads and pool_threads: the cap on this process's worker pool, for several worker
// processes sharing one machine (each caps its pool at its share of the processors). Both act on
// vesquor._native's copy of the core, whose pool runs the scans.
#include "binding/common/module_init.hpp"
#include "binding/common/py.hpp"
#include "binding/formats/subjects.hpp"

namespace vesquor::py {

namespace {

// `threads` must convert through to_positive, so a zero or negative value fails before the engine
// is reached. A null from native_engine ends the call with nullptr, and no other error is raised
// here.
PyObject* set_pool_threads(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("set_pool_threads", {"threads"}, 1, false);
        PyObject* given[1];
        uint64_t threads = 0;
        if (!signature.parse(args, kwargs, given) || !to_positive(given[0], "threads", threads)) {
            return nullptr;
        }
        const EngineHooks* engine = native_engine();
        if (engine == nullptr) {
            return nullptr;
        }
        // The value is already positive, and the cast narrows it to the size_t that the engine
        // hook takes.
        engine->set_pool_threads(static_cast<size_t>(threads));
        Py_RETURN_NONE;
    });
}

// Reports the concurrency of the native engine's pool, not a value kept in this module. It
// therefore reflects every earlier set_pool_threads call.
PyObject* pool_threads(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("pool_threads", {}, 0, false);
        if (!signature.parse_none(args, kwargs)) {
            return nullptr;
        }
        const EngineHooks* engine = native_engine();
        if (engine == nullptr) {
            return nullptr;
        }
        return new_uint(engine->pool_concurrency());
    });
}

PyMethodDef FUNCTIONS[] = {
    {"set_pool_threads", VESQUOR_METHOD(set_pool_threads),
     "set_pool_threads(threads)\n--\n\nCap the worker pool of this process at `threads` threads, the calling "
     "thread included.\n\nFrom the call on, at most that many threads run the engine's work (a scan already "
     "running gives up the threads above the cap as its tasks end). The cap may be set before the first scan or at "
     "any time after, raised or lowered; it replaces the cap set before. Above the pool's size (one thread per "
     "logical processor, or RAYON_NUM_THREADS when set) it leaves the pool at that size. In a process forked from "
     "one that had scanned, scans run on the calling thread alone and the call changes nothing.\n\nRaises "
     "TypeError when `threads` is not an int, ValueError when it is not positive."},
    {"pool_threads", VESQUOR_METHOD(pool_threads),
     "pool_threads()\n--\n\nThe most threads that scans starting now use, the calling thread included: 1 in a "
     "process forked from one that had scanned."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds both functions to vesquor._formats in one step; the result is -1 on failure.
int add_pool_functions(PyObject* module) { return PyModule_AddFunctions(module, FUNCTIONS); }

}  // namespace vesquor::py
