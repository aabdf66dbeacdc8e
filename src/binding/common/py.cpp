/*
 * Implements the helpers that every binding entry point goes through. A call is parsed by
 * Signature::parse into borrowed argument slots, each slot is converted by a to_* function, and
 * results are built with the new_* functions, list_of and put. Each failure leaves exactly one
 * pending exception and returns null or false, so callers only propagate it. Creation failures
 * become PanicException, while bad arguments get the interpreter's own TypeError wording. The
 * BorrowFlag integers are owned by the objects and are only read and written here and by the
 * ExclusiveBorrow guard.
 */
#include "binding/common/py.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace vesquor::py {

// ---------------------------------------------------------------------------------------------
// Errors

namespace {

// Takes the pending exception off the interpreter and returns its str() as UTF-8, leaving nothing
// pending on every path. Normalizing first makes `value` an instance even when the error was set
// as a type plus a raw argument. With nothing pending, `value` is null and the fixed text comes
// back.
std::string pending_text() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // The Refs are taken after normalization because PyErr_NormalizeException may replace all
    // three pointers; they drop the fetched references on every return.
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), traceback_ref = Ref::steal(traceback);
    if (!value_ref) {
        return "unknown error";
    }
    Ref text = Ref::steal(PyObject_Str(value_ref.get()));
    if (!text) {
        PyErr_Clear();
        return "unprintable error";
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "unprintable error";
    }
    return std::string(utf8, static_cast<size_t>(size));
}

// Gives the type's name for argument messages. On failure it clears the error and falls back to
// "object", so the caller can still set its own TypeError.
std::string type_qualname(PyObject* object) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "object";
    }
    // Copied into the returned string before `name`, which owns the UTF-8 buffer, is released.
    return utf8;
}

// Always returns nullptr, so callers can write `return raise(...)` from functions that return
// PyObject*.
PyObject* raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return nullptr;
}

}  // namespace

PyObject* raise_panic(std::string_view message) {
    PyObject* type = panic_exception_type();
    if (type == nullptr) {
        return nullptr;  // the creation failure is the pending exception
    }
    return raise(type, std::string(message));
}

PyObject* raise_value_error(const std::string& message) { return raise(PyExc_ValueError, message); }

PyObject* raise_runtime_error(const std::string& message) { return raise(PyExc_RuntimeError, message); }

// A null from a creation call with nothing pending gets a fixed message. Otherwise pending_text
// clears the original exception, and its text becomes the PanicException message.
PyObject* panic_from_pending() {
    if (!PyErr_Occurred()) {
        return raise_panic("the interpreter failed to create an object");
    }
    return raise_panic(pending_text());
}

// ---------------------------------------------------------------------------------------------
// Borrowing

ExclusiveBorrow ExclusiveBorrow::try_take(BorrowFlag& flag) {
    // Any nonzero state refuses the borrow. On success the flag stays -1 until the returned guard
    // is destroyed, which resets it to 0.
    if (flag.state != 0) {
        raise(PyExc_RuntimeError, "Already borrowed");
        return ExclusiveBorrow(nullptr);
    }
    flag.state = -1;
    return ExclusiveBorrow(&flag);
}

bool check_readable(const BorrowFlag& flag) {
    // Only a changing call marks the flag; readers never set it, so any number of reads may
    // overlap.
    if (flag.state == -1) {
        raise(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Arguments

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c': the interpreter's list of missing names.
std::string quoted_names(const std::vector<const char*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        }
        out += "'" + std::string(names[i]) + "'";
    }
    return out;
}

}  // namespace

bool Signature::parse(PyObject* args, PyObject* kwargs, PyObject** out) const {
    const size_t count = names_.size();
    // A null `args` counts as no positionals. parse_none passes a null `out`, and nothing is
    // written through it because such a signature has no names: any positional or keyword is
    // refused before a slot is touched.
    const size_t given = args == nullptr ? 0 : static_cast<size_t>(PyTuple_Size(args));
    for (size_t i = 0; i < count; ++i) {
        // Extra positionals beyond `count` are not stored here. They are rejected below, after the
        // keyword checks.
        out[i] = i < given ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
    }

    // Keywords first, as the interpreter checks them: unknown names, then names already given.
    if (kwargs != nullptr) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t position = 0;
        // PyDict_Next yields borrowed key and value, so the slots stay valid only while `kwargs`
        // is alive.
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                raise(PyExc_TypeError, name() + " keywords must be strings");
                return false;
            }
            const char* key_utf8 = PyUnicode_AsUTF8AndSize(key, nullptr);
            // A key holding a lone surrogate fails to encode, and the interpreter's error is left
            // as the result.
            if (key_utf8 == nullptr) {
                return false;
            }
            size_t index = count;
            for (size_t i = 0; i < count; ++i) {
                if (std::string_view(names_[i]) == key_utf8) {
                    index = i;
                    break;
                }
            }
            if (index == count) {
                raise(PyExc_TypeError, name() + " got an unexpected keyword argument '" + key_utf8 + "'");
                return false;
            }
            // Catches a keyword naming a parameter already filled by position. A repeated keyword
            // cannot occur, since dict keys are unique.
            if (index < given) {
                raise(PyExc_TypeError, name() + " got multiple values for argument '" + key_utf8 + "'");
                return false;
            }
            out[index] = value;
        }
    }

    const size_t self = bound_ ? 1 : 0;
    // Example: a bound method with names (a, b), required 1, given 3. Then total is 3, takes is
    // "from 2 to 3", and the message reads "X() takes from 2 to 3 positional arguments but 4 were
    // given".
    if (given > count) {
        size_t total = count + self;
        std::string takes = required_ == count
                                ? std::to_string(total)
                                : "from " + std::to_string(required_ + self) + " to " + std::to_string(total);
        // The singular form appears only when exactly one argument is accepted in all, e.g. an
        // unbound f(a): "takes 1 positional argument".
        bool plural = required_ != count || total != 1;
        raise(PyExc_TypeError, name() + " takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
                                   std::to_string(given + self) + (given + self == 1 ? " was" : " were") + " given");
        return false;
    }

    std::vector<const char*> missing;
    // Only the first `required_` names are required, so required parameters must come first. Later
    // slots stay null when not given.
    for (size_t i = 0; i < required_; ++i) {
        if (out[i] == nullptr) {
            missing.push_back(names_[i]);
        }
    }
    if (!missing.empty()) {
        raise(PyExc_TypeError, name() + " missing " + std::to_string(missing.size()) + " required positional argument" +
                                   (missing.size() == 1 ? "" : "s") + ": " + quoted_names(missing));
        return false;
    }
    return true;
}

bool to_bytes(PyObject* value, const char* name, ByteView& out) {
    // Accepts bytes and its subclasses but not bytearray or memoryview. The view points into the
    // object's own buffer, without a copy.
    if (!PyBytes_Check(value)) {
        raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_qualname(value) +
                                   "' object cannot be converted to 'PyBytes'");
        return false;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) != 0) {
        return false;
    }
    out = ByteView(data, static_cast<size_t>(size));
    return true;
}

bool to_count(PyObject* value, const char* name, uint64_t& out) {
    // PyNumber_Index accepts any object with __index__, bool included (True gives 1). Only a
    // TypeError is reworded with the argument name. pending_text clears the original first, so the
    // new one replaces it.
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            raise(PyExc_TypeError, std::string("argument '") + name + "': " + pending_text());
        }
        return false;
    }
    unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
    // -1 is both a value and the error sentinel; PyErr_Occurred tells them apart. A negative int
    // fails here with OverflowError.
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return false;  // OverflowError, unchanged
    }
    out = converted;
    return true;
}

bool to_positive(PyObject* value, const char* name, uint64_t& out) {
    // bool is an int to the interpreter, but True as a thread count is a mistake, not a 1.
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        raise(PyExc_TypeError,
              std::string("argument '") + name + "': '" + type_qualname(value) + "' object is not an integer");
        return false;
    }
    int overflow = 0;
    // Out-of-range values set `overflow` rather than an exception. So 2^63, or any value below
    // -2^63, reaches the ValueError below instead of OverflowError.
    long long converted = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (converted == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow != 0 || converted < 1) {
        raise_value_error(std::string(name) + " must be a positive integer");
        return false;
    }
    // `converted` is at least 1 here, so the cast keeps its value.
    out = static_cast<uint64_t>(converted);
    return true;
}

bool to_str(PyObject* value, const char* name, std::string& out) {
    if (!PyUnicode_Check(value)) {
        raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_qualname(value) +
                                   "' object cannot be converted to 'PyString'");
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) {
        return false;  // a lone surrogate: the interpreter's UnicodeEncodeError
    }
    out.assign(utf8, static_cast<size_t>(size));
    return true;
}

bool to_str_list(PyObject* value, const char* name, std::vector<std::string>& out) {
    // Checked before iterating, since a str is itself iterable.
    if (PyUnicode_Check(value)) {
        raise(PyExc_TypeError, std::string("argument '") + name + "': expected an iterable of str, not a str");
        return false;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) {
        return false;
    }
    // PyIter_Next returns null both at the end and on error; the final PyErr_Occurred tells them
    // apart. On failure, entries already appended remain in `out`.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        std::string entry;
        if (!to_str(item.get(), name, entry)) {
            return false;
        }
        out.push_back(std::move(entry));
    }
    return PyErr_Occurred() == nullptr;
}

ExclusiveBorrow parse_and_borrow(const Signature& signature, PyObject* args, PyObject* kwargs, const char* name,
                                 ByteView& out, BorrowFlag& flag) {
    PyObject* given[1];
    if (!signature.parse(args, kwargs, given) || !to_bytes(given[0], name, out)) {
        return ExclusiveBorrow::refused();
    }
    // The borrow is taken last, so a call refused for its arguments leaves the flag untouched.
    return ExclusiveBorrow::try_take(flag);
}

// ---------------------------------------------------------------------------------------------
// Values

namespace {

// Any null from an interpreter constructor is turned into PanicException here, keeping the pending
// error's text.
PyObject* checked(PyObject* created) { return created != nullptr ? created : panic_from_pending(); }

}  // namespace

PyObject* new_bool(bool value) { return checked(PyBool_FromLong(value ? 1 : 0)); }
PyObject* new_int(int64_t value) { return checked(PyLong_FromLongLong(value)); }
PyObject* new_uint(uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }
PyObject* new_float(double value) { return checked(PyFloat_FromDouble(value)); }
PyObject* new_str(std::string_view utf8) {
    return checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
PyObject* new_list(size_t size) { return checked(PyList_New(static_cast<Py_ssize_t>(size))); }

bool set_item(PyObject* list, size_t index, PyObject* item) {
    // A null item means `make` already set PanicException. The slot stays null, and list_of's Ref
    // drops the partly filled list.
    if (item == nullptr) {
        return false;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(index), item);  // steals `item`
    return true;
}

PyObject* new_str_list(const std::vector<std::string>& items) {
    return list_of(items, [](const std::string& item) { return new_str(item); });
}

PyObject* new_tuple(std::initializer_list<PyObject*> items) {
    // Every argument is owned at once, so all of them are released if any conversion or the tuple
    // creation fails.
    std::vector<Ref> owned;
    owned.reserve(items.size());
    for (PyObject* item : items) {
        owned.push_back(Ref::steal(item));
    }
    for (const Ref& item : owned) {
        if (!item) {
            return nullptr;  // the failed conversion set PanicException
        }
    }
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(owned.size())));
    if (!tuple) {
        return panic_from_pending();
    }
    for (size_t i = 0; i < owned.size(); ++i) {
        // Each release hands its reference to the tuple, leaving `owned` holding only nulls when
        // it is destroyed.
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), owned[i].release());  // steals
    }
    return tuple.release();
}

PyObject* new_dict() { return checked(PyDict_New()); }

bool put(PyObject* dict, const char* key, PyObject* value) {
    // `value` is stolen even on failure: the Ref drops it when the dict refuses it.
    Ref owned = Ref::steal(value);
    if (!owned) {
        return false;
    }
    if (PyDict_SetItemString(dict, key, owned.get()) != 0) {
        panic_from_pending();
        return false;
    }
    return true;
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation with no precision gives the shortest round-trip digits. The longest results
    // are the largest double, 309 integer digits, and the smallest subnormal, "0." plus 323 zeros
    // and a 5 (326 characters, 327 with a sign). Both fit in 400.
    char text[400];
    auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    if (error != std::errc()) {
        return "NaN";
    }
    return std::string(text, end);
}

// ---------------------------------------------------------------------------------------------
// Types

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    // PyType_GetName gives the unqualified name. Its failure leaves the interpreter's error as the
    // result.
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) {
        return nullptr;
    }
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (utf8 == nullptr) {
        return nullptr;
    }
    return raise(PyExc_TypeError, std::string("No constructor defined for ") + utf8);
}

int add_type(PyObject* module, PyType_Spec* spec, PyTypeObject** slot) {
    // The slot keeps the type across module creations, so every module made from the spec binds
    // the same type object.
    if (*slot == nullptr) {
        *slot = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, spec, nullptr));
        if (*slot == nullptr) {
            return -1;
        }
    }
    std::string_view qualified = spec->name;
    // The binding name is the part after the last dot. With no dot, rfind gives npos, and npos + 1
    // wraps to 0, keeping the whole name.
    std::string short_name(qualified.substr(qualified.rfind('.') + 1));
    PyObject* type = reinterpret_cast<PyObject*>(*slot);
    // PyModule_AddObjectRef takes its own reference, so the slot keeps the one from type creation.
    return PyModule_AddObjectRef(module, short_name.c_str(), type);
}

}  // namespace vesquor::py
