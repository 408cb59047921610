// The constructor of the checked enum classes.
#include "python/pch.hpp"

#include "python/enums.hpp"

namespace kavel::python::detail {

namespace {

namespace bp = boost::python;

// __new__(cls, *args, **kwargs) of a checked enum class; `range` is the tuple (lowest, highest).
// The number is made as int(*args, **kwargs) makes it, checked, and only then given to int's
// constructor for the enum class.
PyObject* checked_new(PyObject* range, PyObject* args, PyObject* kwargs)
{
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    PyObject* cls = count > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (cls == nullptr || !PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyLong_Type)) {
        PyErr_SetString(PyExc_TypeError, "__new__ of an enum needs the enum class first");
        return nullptr;
    }
    PyObject* rest = PyTuple_GetSlice(args, 1, count);
    if (rest == nullptr) {
        return nullptr;
    }
    PyObject* number = PyLong_Type.tp_new(&PyLong_Type, rest, kwargs);
    Py_DECREF(rest);
    if (number == nullptr) {
        return nullptr;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (value == -1 && PyErr_Occurred() != nullptr) {
        Py_DECREF(number);
        return nullptr;
    }
    const long long lowest = PyLong_AsLongLong(PyTuple_GET_ITEM(range, 0));
    const long long highest = PyLong_AsLongLong(PyTuple_GET_ITEM(range, 1));
    if (overflow != 0 || value < lowest || value > highest) {
        PyErr_Format(PyExc_OverflowError, "%s(%R): the number is out of the enum's range (%lld to %lld)",
                     reinterpret_cast<PyTypeObject*>(cls)->tp_name, number, lowest, highest);
        Py_DECREF(number);
        return nullptr;
    }
    PyObject* checked = PyTuple_Pack(1, number);
    Py_DECREF(number);
    if (checked == nullptr) {
        return nullptr;
    }
    PyObject* instance = PyLong_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), checked, nullptr);
    Py_DECREF(checked);
    return instance;
}

PyMethodDef checked_new_definition = {
    "__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&checked_new)), METH_VARARGS | METH_KEYWORDS,
    "The enum value of a number (taken as int() takes it); OverflowError out of the enum's range."};

}  // namespace

void limit_enum_range(const bp::object& cls, long long lowest, long long highest)
{
    const bp::object range = bp::make_tuple(lowest, highest);
    const bp::object function(bp::handle<>(PyCFunction_NewEx(&checked_new_definition, range.ptr(), nullptr)));
    const bp::object constructor(bp::handle<>(PyStaticMethod_New(function.ptr())));
    // Replaces int's constructor for this class and every class derived from it.
    bp::setattr(cls, "__new__", constructor);
}

}  // namespace kavel::python::detail
