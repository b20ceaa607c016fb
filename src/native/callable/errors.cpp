/*
 * Bridges C++ bodies and the interpreter's error state. Python errors travel through C++ as
 * nb::python_error: raise, raise_instance, checked, unpack and the other helpers set the error and
 * then throw. At the boundary, set_error_from_current_exception turns whatever C++ exception is
 * caught back into a set Python error. take_error and put_error move the pending exception out of
 * the thread state and back so it can be edited, using the 3.12 API or the type/value/traceback
 * triple depending on the version. lookup_special searches the type's MRO the way the interpreter
 * does for special methods, and Handling swaps the handled exception for the lifetime of a scope.
 */
#include "errors.hpp"

#include <climits>
#include <exception>
#include <new>
#include <typeinfo>

namespace kestrix::callable {

void set_error_from_current_exception() {
    try {
        // Rethrows the exception currently being handled, so this must only be called from inside
        // a catch block; with none active, the rethrow calls std::terminate.
        throw;
    } catch (nb::python_error &e) {
        // Puts the Python error captured in the exception back into the error state.
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        // Any exception kind not listed in the switch becomes a RuntimeError carrying the same
        // message.
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::bad_cast &) {
        // A Python error already pending is kept rather than overwritten by this generic message.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "unexpected type of a value");
    } catch (std::exception &e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

void raise(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

void raise_instance(nb::handle value) {
    nb::object exc = nb::borrow(value);
    if (PyExceptionClass_Check(exc.ptr())) {
        // A class is instantiated with no arguments; checked throws if that call itself raised.
        exc = checked(PyObject_CallNoArgs(value.ptr()));
        if (!PyExceptionInstance_Check(exc.ptr())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                         value.ptr(), Py_TYPE(exc.ptr()));
            throw nb::python_error();
        }
    } else if (!PyExceptionInstance_Check(exc.ptr())) {
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    // The raised type is taken from the instance, so a subclass instance keeps its own class.
    PyErr_SetObject(PyExceptionInstance_Class(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

PyObject *take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalising makes value an instance; attaching the traceback to it lets put_error recover it
    // later from the instance alone.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

void put_error(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    // PyErr_Restore steals all three references, so the type gets a new reference,
    // PyException_GetTraceback supplies a new one, and exc itself is consumed.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

long long saturate(nb::handle exact_int) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(exact_int.ptr(), &overflow);
    // Out-of-range values clamp instead of raising: 2**70 gives LLONG_MAX and -(2**70) gives
    // LLONG_MIN.
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    // -1 can be a real result, so only a pending error means failure.
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

nb::tuple unpack(nb::handle value, Py_ssize_t n) {
    // The whole iterable is drawn into a tuple before counting, so with n = 2 and three items it
    // raises "too many values to unpack (expected 2)" without a got count.
    nb::object items = checked(PySequence_Tuple(value.ptr()));
    const Py_ssize_t got = PyTuple_GET_SIZE(items.ptr());
    if (got > n) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw nb::python_error();
    }
    if (got < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, got);
        throw nb::python_error();
    }
    return nb::borrow<nb::tuple>(items);
}

bool truth(nb::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

bool is_str(nb::handle value) {
    const int r = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject *>(&PyUnicode_Type));
    if (r < 0) throw nb::python_error();
    return r != 0;
}

namespace {

// The namespace of a class; static built-in types keep theirs per interpreter.
nb::object type_dict(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12, PyType_GetDict returns a new reference, hence steal; before that, tp_dict is
    // borrowed.
    return nb::steal(PyType_GetDict(type));
#else
    return nb::borrow(type->tp_dict);
#endif
}

}  // namespace

nb::object lookup_special(nb::handle obj, const char *name) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    // A type with no MRO yet is treated as having no such method.
    if (!type->tp_mro) return nb::object();
    nb::str key(name);
    // The first class in MRO order whose own dict holds the name wins; the instance's dict is
    // never consulted.
    for (nb::handle base : nb::borrow<nb::tuple>(type->tp_mro)) {
        nb::object dict = type_dict(reinterpret_cast<PyTypeObject *>(base.ptr()));
        if (!dict.is_valid()) continue;
        PyObject *found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        nb::object attribute = nb::borrow(found);
        // Descriptors such as plain functions are bound to obj through tp_descr_get; other
        // attributes are returned as found.
        descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
        if (!bind) return attribute;
        return checked(bind(attribute.ptr(), obj.ptr(), reinterpret_cast<PyObject *>(type)));
    }
    return nb::object();
}

std::pair<nb::object, nb::object> context_methods(nb::handle manager) {
    nb::object enter = lookup_special(manager, "__enter__");
    if (!enter.is_valid()) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw nb::python_error();
    }
    // Both methods are looked up before with_block calls __enter__, so a missing __exit__ fails
    // before anything runs.
    nb::object exit = lookup_special(manager, "__exit__");
    if (!exit.is_valid()) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw nb::python_error();
    }
    return {std::move(enter), std::move(exit)};
}

// previous_ holds the new reference returned by PyErr_GetHandledException and is released in the
// destructor.
Handling::Handling(nb::handle exc) : previous_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc.ptr()); }

// `previous_` may be an outer frame's: written back into a generator's own
// entry it would stay handled there after the caller's except block ends.
Handling::~Handling() {
    // Clearing first lets the next lookup see what is handled beneath this entry; previous_ is
    // written back only when it differs from that.
    PyErr_SetHandledException(nullptr);
    PyObject *outer = PyErr_GetHandledException();
    if (outer != previous_) PyErr_SetHandledException(previous_);
    // Both references are owned here: outer from the lookup above, previous_ from the constructor.
    Py_XDECREF(outer);
    Py_XDECREF(previous_);
}

}  // namespace kestrix::callable
