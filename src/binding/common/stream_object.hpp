// What every streaming class of both modules does the same way: the type spec of a boxed state, a
// getter that refuses while a changing call holds the object, a method that takes one bytes
// argument and works on it without the interpreter lock, and the start of a changing method that
// takes no arguments. A state S is held in a Box<S> and has a `BorrowFlag borrow`.
//
// What differs stays with the class: whether the object takes more bytes now, what the core does
// with them, and how its answer becomes Python values. Example, a reader whose `feed` returns the
// bytes it took:
//
//     return feed_released<ReaderState>(
//         self, args, kwargs, signature, "chunk",
//         [](const ReaderState& state) { return state.finished ? "the reader has finished" : nullptr; },
//         [](ReaderState& state, ByteView chunk) { return state.reader.feed(chunk); },
//         [](size_t consumed) { return new_uint(consumed); });
#pragma once

#include <type_traits>
#include <utility>

#include "binding/common/py.hpp"

namespace vesquor::py {

// The spec of a class whose instances are a Box<T>: immutable, and not a base class.
template <class T>
constexpr PyType_Spec box_spec(const char* name, PyType_Slot* slots) {
    return {name, sizeof(Box<T>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
}

// A getter of a streaming object: RuntimeError "Already mutably borrowed" while a changing call
// holds it, else `read(state)`, a new reference or null with an exception set.
template <class S, class Read>
PyObject* read_state(PyObject* self, Read read) {
    return guarded([&]() -> PyObject* {
        const S& state = unbox<S>(self);
        if (!check_readable(state.borrow)) {
            return nullptr;
        }
        return read(state);
    });
}

// For a stream that takes bytes until it is gone.
constexpr auto always_open = [](const auto&) -> const char* { return nullptr; };

// The body of a changing method whose one parameter, `name`, is bytes. In this order: the call's
// and the argument's TypeError and RuntimeError "Already borrowed" (parse_and_borrow); then
// ValueError(text) when `refusal(state)` gives a text, the object taking no bytes now. Otherwise
// `work(state, bytes)` runs without the interpreter lock, and `reply(result)` (`reply()` when work
// returns nothing) makes the return value with the lock held again.
template <class S, class Refusal, class Work, class Reply>
PyObject* feed_released(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature, const char* name,
                        Refusal refusal, Work work, Reply reply) {
    S& state = unbox<S>(self);
    ByteView bytes;
    ExclusiveBorrow borrow = parse_and_borrow(signature, args, kwargs, name, bytes, state.borrow);
    if (!borrow) {
        return nullptr;
    }
    if (const char* refused = refusal(std::as_const(state)); refused != nullptr) {
        return raise_value_error(refused);
    }
    using Answer = decltype(work(state, bytes));
    if constexpr (std::is_void_v<Answer>) {
        {
            GilRelease nogil;  // the borrow keeps other calls off the state; `bytes` lives in `args`
            work(state, bytes);
        }
        return reply();
    } else {
        Answer answer{};
        {
            GilRelease nogil;  // the borrow keeps other calls off the state; `bytes` lives in `args`
            answer = work(state, bytes);
        }
        return reply(std::move(answer));
    }
}

// The start of a changing method without parameters (finish, finalize, reset): parses the call,
// then takes the borrow on `flag`. On failure, an empty guard with the call's TypeError or
// RuntimeError "Already borrowed" set.
inline ExclusiveBorrow parse_none_and_borrow(const Signature& signature, PyObject* args, PyObject* kwargs,
                                             BorrowFlag& flag) {
    if (!signature.parse_none(args, kwargs)) {
        return ExclusiveBorrow::refused();
    }
    return ExclusiveBorrow::try_take(flag);
}

}  // namespace vesquor::py
