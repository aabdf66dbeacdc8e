// MappedGuard: keeps a read of a memory-mapped file alive when the file shrinks under the mapping
// (engine/mapped_guard.hpp). It holds the buffer it guards exported for its whole life, so the
// mapping cannot be closed while its range is registered: an mmap refuses to close while a buffer
// of it is exported.
//
//     with mmap.mmap(fd, 0, access=mmap.ACCESS_READ) as m, MappedGuard(memoryview(m)) as guard:
//         digest = hashlib.sha256(m).hexdigest()      # zeros past a cut instead of SIGBUS
//         if guard.faulted: ...                        # the file shrank while being read
#include <optional>
#include <utility>

#include "binding/common/py.hpp"
#include "binding/common/stream_object.hpp"
#include "binding/formats/subjects.hpp"
#include "engine/mapped_guard.hpp"

namespace vesquor::py {

namespace {

struct GuardState {
    Py_buffer view{};  // held while view.obj is set
    std::optional<GuardedRange> range;
    bool faulted = false;  // the range's flag, kept once the range is released

    GuardState() = default;
    GuardState(GuardState&& other) noexcept : view(other.view), range(std::move(other.range)), faulted(other.faulted) {
        other.view.obj = nullptr;
        other.range.reset();
    }
    GuardState& operator=(GuardState&&) = delete;
    // Runs in tp_dealloc, the interpreter lock held, as PyBuffer_Release needs.
    ~GuardState() { release(); }

    // The range first: its memory stays mapped until it is no longer guarded.
    void release() {
        if (range) {
            faulted = range->faulted();
            range.reset();
        }
        if (view.obj != nullptr) {
            PyBuffer_Release(&view);
        }
    }
};

PyTypeObject* MAPPED_GUARD = nullptr;

PyObject* MappedGuard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("MappedGuard.__new__", {"buffer"}, 1, true);
        PyObject* given[1];
        if (!signature.parse(args, kwargs, given)) {
            return nullptr;
        }
        // The interpreter's TypeError or BufferError (not contiguous) when it cannot be had.
        Py_buffer view;
        if (PyObject_GetBuffer(given[0], &view, PyBUF_SIMPLE) != 0) {
            return nullptr;
        }
        Ref self = Ref::steal(new_instance(type, GuardState{}));
        if (!self) {
            PyBuffer_Release(&view);
            return nullptr;
        }
        GuardState& state = unbox<GuardState>(self.get());
        state.view = view;  // released with the object from here on
        Result<GuardedRange> taken = GuardedRange::take(view.buf, static_cast<size_t>(view.len));
        if (!taken) {
            return raise_runtime_error(taken.error());
        }
        state.range.emplace(std::move(taken).value());
        return self.release();
    });
}

PyObject* MappedGuard_release(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("MappedGuard.release", {}, 0, true);
        if (!signature.parse_none(args, kwargs)) {
            return nullptr;
        }
        unbox<GuardState>(self).release();
        Py_RETURN_NONE;
    });
}

PyObject* MappedGuard_enter(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("MappedGuard.__enter__", {}, 0, true);
        if (!signature.parse_none(args, kwargs)) {
            return nullptr;
        }
        return Ref::borrow(self).release();
    });
}

PyObject* MappedGuard_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature("MappedGuard.__exit__", {"exc_type", "exc_value", "traceback"}, 3, true);
        PyObject* given[3];
        if (!signature.parse(args, kwargs, given)) {
            return nullptr;
        }
        unbox<GuardState>(self).release();
        Py_RETURN_NONE;  // false: the exception, if any, goes on
    });
}

PyObject* MappedGuard_faulted(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const GuardState& state = unbox<GuardState>(self);
        return new_bool(state.range ? state.range->faulted() : state.faulted);
    });
}

PyMethodDef MAPPED_GUARD_METHODS[] = {
    {"release", VESQUOR_METHOD(MappedGuard_release),
     "release($self)\n--\n\nStop guarding and let go of the buffer (the mapping can be closed from here on); "
     "`faulted` keeps its value. A second call does nothing."},
    {"__enter__", VESQUOR_METHOD(MappedGuard_enter), "__enter__($self)\n--\n\nThe guard itself."},
    {"__exit__", VESQUOR_METHOD(MappedGuard_exit),
     "__exit__($self, exc_type, exc_value, traceback)\n--\n\nRelease the guard; an exception raised in the block "
     "goes on."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef MAPPED_GUARD_GETSET[] = {
    {"faulted", MappedGuard_faulted, nullptr,
     "True once a read in the buffer went past the end of the file, which had shrunk: that read gave zeros, not the "
     "file's bytes.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static_assert(GUARDED_RANGE_SLOTS == 64, "the class's docstring gives the number of guards");

PyType_Slot MAPPED_GUARD_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "MappedGuard(buffer)\n--\n\nGuards the reads of a memory-mapped file against the file shrinking under "
         "the mapping: a read past the new end gives zeros and sets `faulted` instead of killing the process with "
         "SIGBUS, on any thread, native code and hashlib included.\n\n`buffer`: any contiguous object with the "
         "buffer protocol over the mapping (an mmap, a memoryview of one); it stays exported until `release()`, so "
         "the mmap cannot be closed under the guard. Use it as a context manager, or call `release()`; it is "
         "released when collected too. At most 64 guards exist at once in a process: one more raises "
         "RuntimeError. Meant for read-only mappings: a page read past the end is replaced by a read-only page.")},
    {Py_tp_new, reinterpret_cast<void*>(MappedGuard_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<GuardState>)},
    {Py_tp_methods, MAPPED_GUARD_METHODS},
    {Py_tp_getset, MAPPED_GUARD_GETSET},
    {0, nullptr},
};

PyType_Spec MAPPED_GUARD_SPEC = box_spec<GuardState>("vesquor._formats.MappedGuard", MAPPED_GUARD_SLOTS);

}  // namespace

int add_mapped_guard(PyObject* module) { return add_type(module, &MAPPED_GUARD_SPEC, &MAPPED_GUARD); }

}  // namespace vesquor::py
