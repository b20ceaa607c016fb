/*
 * Converts and type-checks a call's bound arguments against each parameter's Rule before a body
 * runs. apply_rules makes two passes over one values array. The first replaces each converting
 * value (Int, IntFromReal, IntFromRealOrNone, Float, Bool and any rule not skipped) with its
 * converted object. The second checks the exact-type rules Str, ListOrNone and DictOrNone. A
 * failure in either pass leaves an error set and returns false, and set_incorrect_type adds a note
 * when the rejected value is an instance of a subclass of the expected type.
 */
#include "args.hpp"

#include "errors.hpp"

namespace kestrix::callable {

namespace {

const char *const subclass_note =
    "Subclasses of built-in types are not accepted here; pass an instance of the "
    "built-in type itself.";

// int() of a number (what int() converts through __int__ or __index__);
// anything else is rejected by name rather than with int()'s own message, so
// "5" does not sneak through. int() takes no bare __float__; the HTTP
// client's rule does, through the float (`via_float`).
PyObject *to_int(const char *name, PyObject *value, bool via_float = false) {
    // An exact int is returned as a new reference; an int subclass has nb_int, so the next step
    // turns it into an exact int.
    if (PyLong_CheckExact(value)) {
        Py_INCREF(value);
        return value;
    }
    PyNumberMethods *num = Py_TYPE(value)->tp_as_number;
    if (num && (num->nb_int || num->nb_index)) return PyNumber_Long(value);
    // Only for the via_float rules: a value whose only conversion is __float__ returning 2.7
    // becomes float 2.7, then int 2.
    if (via_float && num && num->nb_float) {
        PyObject *f = PyNumber_Float(value);
        if (!f) return nullptr;
        PyObject *r = PyNumber_Long(f);
        Py_DECREF(f);
        return r;
    }
    set_incorrect_type(name, &PyLong_Type, value);
    return nullptr;
}

PyObject *to_float(PyObject *value) {
    if (PyFloat_CheckExact(value)) {
        Py_INCREF(value);
        return value;
    }
    double d = PyFloat_AsDouble(value);
    // -1.0 is also a legitimate result, so only a pending error marks failure.
    if (d == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(d);
}

PyObject *convert(const Param &p, PyObject *value) {
    switch (p.rule) {
        case Rule::Int: return to_int(p.name, value);
        case Rule::IntFromReal: return to_int(p.name, value, true);
        case Rule::IntFromRealOrNone:
            // None passes through unchanged, as a new reference, for the OrNone rule.
            if (value == Py_None) return Py_NewRef(Py_None);
            return to_int(p.name, value, true);
        case Rule::Float: return to_float(value);
        case Rule::Bool: {
            int truth = PyObject_IsTrue(value);
            if (truth < 0) return nullptr;
            return PyBool_FromLong(truth);
        }
        // Returns a new reference, so the caller's Py_SETREF always has an owned object to swap
        // in.
        default: return Py_NewRef(value);
    }
}

bool check(const Param &p, PyObject *value) {
    PyTypeObject *expected = nullptr;
    bool ok = true;
    switch (p.rule) {
        case Rule::Str:
            expected = &PyUnicode_Type;
            ok = PyUnicode_CheckExact(value);
            break;
        case Rule::ListOrNone:
            expected = &PyList_Type;
            ok = value == Py_None || PyList_CheckExact(value);
            break;
        case Rule::DictOrNone:
            expected = &PyDict_Type;
            ok = value == Py_None || PyDict_CheckExact(value);
            break;
        default: return true;
    }
    if (!ok) set_incorrect_type(p.name, expected, value);
    return ok;
}

}  // namespace

void set_incorrect_type(const char *name, PyTypeObject *expected, PyObject *value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected->tp_name, Py_TYPE(value)->tp_name);
    // Exact checks failed, yet isinstance holds, so the value is a subclass instance (a str
    // subclass for Rule::Str, say); only then is the note added.
    if (!PyObject_TypeCheck(value, expected)) return;
    // The exception is taken out of the error state so add_note can be called with no error
    // pending, then put back.
    PyObject *exc = take_error();
    PyObject *r = PyObject_CallMethod(exc, "add_note", "s", subclass_note);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();  // keep the TypeError even if the note could not be added
    put_error(exc);
}

bool apply_rules(const Definition &definition, PyObject **values) {
    const std::size_t n = definition.params.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Rule r = definition.params[i].rule;
        // These rules are only checked in the second pass, never converted.
        if (r == Rule::Any || r == Rule::Str || r == Rule::ListOrNone || r == Rule::DictOrNone) continue;
        PyObject *converted = convert(definition.params[i], values[i]);
        if (!converted) return false;
        // Py_SETREF drops the reference the array held for the original value.
        Py_SETREF(values[i], converted);
    }
    // Type checks run only once every conversion has succeeded.
    for (std::size_t i = 0; i < n; ++i)
        if (!check(definition.params[i], values[i])) return false;
    return true;
}

}  // namespace kestrix::callable
