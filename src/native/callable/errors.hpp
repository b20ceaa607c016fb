// Python semantics for C++ bodies: raising exceptions, running code "inside
// an except block" so that new exceptions get the handled one as
// __context__, truth values, unpacking, and checked C-API results.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace kestrix::callable {

namespace nb = nanobind;

// Inside a catch block: sets the Python exception that the C++ exception
// being handled stands for. A C++ exception must never cross into the
// interpreter.
void set_error_from_current_exception();

// Sets `type(message)` as the current error and throws it into C++.
[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise(PyObject *type, nb::handle message);
// Raises what a call of an exception class returned, as `raise value` does:
// an exception instance as it is, an exception class instantiated with no
// arguments, anything else a TypeError. A replaced class may return anything.
[[noreturn]] void raise_instance(nb::handle value);

// Takes the raised exception (normalised, owned) out of the error state, and
// puts one back (stealing the reference).
PyObject *take_error();
void put_error(PyObject *exc);

// Takes the new reference a C-API call returned; a null one raises its error.
nb::object checked(PyObject *result);

// An exact int of any size, saturated to the range of long long.
long long saturate(nb::handle exact_int);

// `a, b, ... = value` for exactly n items, with the interpreter's messages.
nb::tuple unpack(nb::handle value, Py_ssize_t n);

// The truth value, as `if value:` computes it.
bool truth(nb::handle value);

// isinstance(value, str), which also believes an object's __class__.
bool is_str(nb::handle value);

// The special method `name` of `obj`, found on its type (never on the
// instance) and bound to `obj`, as the interpreter finds __enter__ and
// __exit__. Invalid when the type has none.
nb::object lookup_special(nb::handle obj, const char *name);

// The bound __enter__ and __exit__ of a context manager, both looked up
// before either runs, with the interpreter's TypeError when one is missing.
std::pair<nb::object, nb::object> context_methods(nb::handle manager);

// While alive, `exc` is the exception being handled (sys.exception()), so
// anything raised meanwhile carries it as __context__, as in an except block.
class Handling {
public:
    explicit Handling(nb::handle exc);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    PyObject *previous_;
};

// Runs body(value) as the block of `with manager as value:`. __exit__ runs on
// every way out and sees the error in flight (it may swallow it); an error it
// raises itself carries that one as __context__, as in Python.
template <class Body>
void with_block(nb::handle manager, Body &&body) {
    auto [enter, exit] = context_methods(manager);
    nb::object value = enter();
    try {
        body(nb::handle(value));
    } catch (nb::python_error &e) {
        bool swallowed;
        {
            Handling handling(e.value());
            nb::object traceback = e.traceback();
            if (!traceback.is_valid()) traceback = nb::none();
            swallowed = truth(exit(e.type(), e.value(), traceback));
        }
        if (swallowed) return;
        throw;
    }
    exit(nb::none(), nb::none(), nb::none());
}

}  // namespace kestrix::callable
