// The Python face of a threat validator, written once: the streaming class (constructor,
// process_chunk, finalize, and reset where it has one), the result class, and the one-shot
// function. Each validator is a traits struct saying what differs: names, docstrings, the result's
// getters, the one-shot's count parameter, and, for the two that need them, a mode chosen when the
// stream is built (tokenizer hygiene's pattern mode) or a per-chunk result (tool calling's dict).
//
// A traits struct T has:
//   Result, catalogue(mode), result(sets, mode)  the core's validator
//   kStreamingName, kValidationName, kFunctionName, kCountName  qualified class names, the
//                                                  one-shot's name and its count parameter's name
//   kStreamingDoc, kProcessChunkDoc, kFinalizeDoc, kResetDoc (null: no reset), kValidationDoc,
//   kFunctionDoc                                   docstrings, signature first
//   VALIDATION_GETSET                              the result's getters
// and may have:
//   Mode, kModeName, to_mode(value, mode)          a mode parameter after the count (default:
//                                                  none; to_mode sees nullptr when it is not given)
//   kCountDefault                                  the one-shot's count may be left out, and is then this
//   kFinalizeHoldsObject                           finalize holds the object exclusively, as a
//                                                  changing call does, instead of only reading it
//   Chunk, scan_chunk(stream, chunk), chunk_result(found)  process_chunk returns a value
//   validation_repr(self)                          the result's repr
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/common/py.hpp"
#include "binding/common/stream_object.hpp"
#include "catalogues/threat_catalogue.hpp"

namespace vesquor::py {

// Getters of a result record R held in a Box<R>.
template <class R, std::vector<std::string> R::*field>
PyObject* get_str_list(PyObject* self, void*) {
    return guarded([&] { return new_str_list(unbox<R>(self).*field); });
}
template <class R, uint64_t R::*field>
PyObject* get_uint(PyObject* self, void*) {
    return guarded([&] { return new_uint(unbox<R>(self).*field); });
}
template <class R, double R::*field>
PyObject* get_float(PyObject* self, void*) {
    return guarded([&] { return new_float(unbox<R>(self).*field); });
}

struct NoMode {};

// T::Mode, or NoMode when T has none.
template <class T>
struct ModeOf {
    using type = NoMode;
};
template <class T>
requires requires { typename T::Mode; }
struct ModeOf<T> {
    using type = typename T::Mode;
};

template <class T>
struct ThreatBinding {
    static constexpr bool kHasMode = requires { typename T::Mode; };
    static constexpr bool kHasChunkResult = requires { typename T::Chunk; };
    static constexpr bool kHasRepr = requires(PyObject * self) { T::validation_repr(self); };
    static constexpr bool kCountOptional = requires { T::kCountDefault; };
    static constexpr bool kFinalizeHoldsObject = requires { T::kFinalizeHoldsObject; };
    static constexpr bool kHasReset = T::kResetDoc != nullptr;

    using Mode = typename ModeOf<T>::type;
    using Record = typename T::Result;

    struct State {
        BorrowFlag borrow;
        ThreatStream stream;
        Mode mode;
    };

    static inline PyTypeObject* VALIDATION = nullptr;
    static inline PyTypeObject* STREAMING_VALIDATOR = nullptr;

    // "BufferOverflowStreamingValidator.finalize" from "vesquor._native.BufferOverflowStreamingValidator".
    static std::string display(const char* qualified, const char* member) {
        std::string_view name = qualified;
        return std::string(name.substr(name.rfind('.') + 1)) + "." + member;
    }

    static bool to_mode(PyObject* value, Mode& mode) {
        if constexpr (kHasMode) {
            return T::to_mode(value, mode);
        } else {
            (void)value, (void)mode;
            return true;
        }
    }

    static const ThreatCatalogue& catalogue(const Mode& mode) {
        if constexpr (kHasMode) {
            return T::catalogue(mode);
        } else {
            (void)mode;
            return T::catalogue();
        }
    }

    static PyObject* new_validation(const CategorySets& sets, const Mode& mode) {
        if constexpr (kHasMode) {
            return new_instance(VALIDATION, T::result(sets, mode));
        } else {
            (void)mode;
            return new_instance(VALIDATION, T::result(sets));
        }
    }

    // ---------------------------------------------------------------------------------------------
    // The streaming class

    // tp_new: `(num_cores)`, or `(num_cores, <mode>=...)`; ValueError with the engine's message.
    static PyObject* StreamingValidator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            static const std::string name = display(T::kStreamingName, "__new__");
            static const Signature signature = [] {
                if constexpr (kHasMode) {
                    return Signature(name.c_str(), {"num_cores", T::kModeName}, 1, true);
                } else {
                    return Signature(name.c_str(), {"num_cores"}, 1, true);
                }
            }();
            PyObject* given[2] = {nullptr, nullptr};
            uint64_t num_cores = 0;
            Mode mode{};
            if (!signature.parse(args, kwargs, given) || !to_count(given[0], "num_cores", num_cores) ||
                !to_mode(given[1], mode)) {
                return nullptr;
            }
            Result<ThreatStream> stream = ThreatStream::build(catalogue(mode), num_cores);
            if (!stream) {
                return raise_value_error(stream.error());
            }
            return new_instance(type, State{BorrowFlag{}, std::move(stream).value(), mode});
        });
    }

    // Scans with the lock released while holding the object exclusively. With a per-chunk result,
    // the sets and the count are updated before that result is built, so a failure to build it
    // still leaves the chunk counted.
    static PyObject* StreamingValidator_process_chunk(PyObject* self, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            static const std::string name = display(T::kStreamingName, "process_chunk");
            static const Signature signature(name.c_str(), {"chunk"}, 1, true);
            auto refusal = [](const State& state) {
                return state.stream.has_scanner() ? nullptr : "Scanner not initialized";
            };
            if constexpr (kHasChunkResult) {
                return feed_released<State>(
                    self, args, kwargs, signature, "chunk", refusal,
                    [](State& state, ByteView chunk) { return T::scan_chunk(state.stream, chunk); },
                    [](const typename T::Chunk& found) { return T::chunk_result(found); });
            } else {
                return feed_released<State>(
                    self, args, kwargs, signature, "chunk", refusal,
                    [](State& state, ByteView chunk) { state.stream.process_chunk(chunk); },
                    []() -> PyObject* { Py_RETURN_NONE; });
            }
        });
    }

    static PyObject* StreamingValidator_finalize(PyObject* self, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            static const std::string name = display(T::kStreamingName, "finalize");
            static const Signature signature(name.c_str(), {}, 0, true);
            State& state = unbox<State>(self);
            if (!signature.parse_none(args, kwargs)) {
                return nullptr;
            }
            if constexpr (kFinalizeHoldsObject) {
                // A finalize meeting a process_chunk of another thread is "Already borrowed".
                ExclusiveBorrow borrow = ExclusiveBorrow::try_take(state.borrow);
                if (!borrow) {
                    return nullptr;
                }
                return new_validation(state.stream.sets(), state.mode);
            } else {
                if (!check_readable(state.borrow)) {
                    return nullptr;
                }
                return new_validation(state.stream.sets(), state.mode);
            }
        });
    }

    // Empties the sets and the count; the scanner keeps its carried tail.
    static PyObject* StreamingValidator_reset(PyObject* self, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            static const std::string name = display(T::kStreamingName, "reset");
            static const Signature signature(name.c_str(), {}, 0, true);
            State& state = unbox<State>(self);
            ExclusiveBorrow borrow = parse_none_and_borrow(signature, args, kwargs, state.borrow);
            if (!borrow) {
                return nullptr;
            }
            state.stream.sets().clear();
            Py_RETURN_NONE;
        });
    }

    static inline PyMethodDef STREAMING_METHODS[] = {
        {"process_chunk", VESQUOR_METHOD(StreamingValidator_process_chunk), T::kProcessChunkDoc},
        {"finalize", VESQUOR_METHOD(StreamingValidator_finalize), T::kFinalizeDoc},
        kHasReset ? PyMethodDef{"reset", VESQUOR_METHOD(StreamingValidator_reset), T::kResetDoc}
                  : PyMethodDef{nullptr, nullptr, 0, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };

    static inline PyType_Slot STREAMING_SLOTS[] = {
        {Py_tp_doc, const_cast<char*>(T::kStreamingDoc)},
        {Py_tp_new, reinterpret_cast<void*>(StreamingValidator_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<State>)},
        {Py_tp_methods, STREAMING_METHODS},
        {0, nullptr},
    };

    static inline PyType_Spec STREAMING_SPEC = box_spec<State>(T::kStreamingName, STREAMING_SLOTS);

    // ---------------------------------------------------------------------------------------------
    // The result class

    static PyObject* Validation_repr(PyObject* self) {
        if constexpr (kHasRepr) {
            return guarded([&] { return T::validation_repr(self); });
        } else {
            return PyObject_Repr(self);  // never installed: see VALIDATION_SLOTS
        }
    }

    static inline PyType_Slot VALIDATION_SLOTS[] = {
        {Py_tp_doc, const_cast<char*>(T::kValidationDoc)},
        {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Record>)},
        {Py_tp_getset, T::VALIDATION_GETSET},
        kHasRepr ? PyType_Slot{Py_tp_repr, reinterpret_cast<void*>(Validation_repr)} : PyType_Slot{0, nullptr},
        {0, nullptr},
    };

    static inline PyType_Spec VALIDATION_SPEC = box_spec<Record>(T::kValidationName, VALIDATION_SLOTS);

    // ---------------------------------------------------------------------------------------------
    // The one-shot function: a stream with `count` groups, one chunk whose per-chunk result is not
    // needed, then the result.

    static PyObject* validate(PyObject*, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            static const Signature signature = [] {
                constexpr size_t required = kCountOptional ? 1 : 2;
                if constexpr (kHasMode) {
                    return Signature(T::kFunctionName, {"data", T::kCountName, T::kModeName}, required, false);
                } else {
                    return Signature(T::kFunctionName, {"data", T::kCountName}, required, false);
                }
            }();
            PyObject* given[3] = {nullptr, nullptr, nullptr};
            ByteView data;
            uint64_t count = 0;
            if constexpr (kCountOptional) {
                count = T::kCountDefault;
            }
            Mode mode{};
            if (!signature.parse(args, kwargs, given) || !to_bytes(given[0], "data", data) ||
                (given[1] != nullptr && !to_count(given[1], T::kCountName, count)) || !to_mode(given[2], mode)) {
                return nullptr;
            }
            Result<ThreatStream> stream = ThreatStream::build(catalogue(mode), count);
            if (!stream) {
                return raise_value_error(stream.error());
            }
            {
                GilRelease nogil;  // `data` stays alive in `args`
                stream.value().process_chunk(data);
            }
            return new_validation(stream.value().sets(), mode);
        });
    }

    static inline PyMethodDef FUNCTIONS[] = {
        {T::kFunctionName, VESQUOR_METHOD(validate), T::kFunctionDoc},
        {nullptr, nullptr, 0, nullptr},
    };

    // ---------------------------------------------------------------------------------------------
    // Registration: the function; then the streaming class, then the result class.

    static int add_functions(PyObject* module) { return PyModule_AddFunctions(module, FUNCTIONS); }

    static int add_classes(PyObject* module) {
        if (add_type(module, &STREAMING_SPEC, &STREAMING_VALIDATOR) != 0) {
            return -1;
        }
        return add_type(module, &VALIDATION_SPEC, &VALIDATION);
    }
};

}  // namespace vesquor::py
