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

// The digits of a number that an enum instance holds before its name: Boost.Python's instance is
// an int of one digit followed by the name, and int's constructor writes every further digit
// over what follows.
constexpr Py_ssize_t digits_before_the_name = (sizeof(PyLongObject) - offsetof(PyLongObject, ob_digit)) / sizeof(digit);

// The allocation of the enum classes and their subclasses. int's constructor, called directly for
// the class (int.__new__(SomeEnum, number), which passes by checked_new), allocates the instance
// for the number of digits of its value: a number that does not fit is refused here.
PyObject* allocate_fitting(PyTypeObject* type, Py_ssize_t digits)
{
    if (digits > digits_before_the_name) {
        PyErr_Format(PyExc_OverflowError, "%s: an enum value holds a number below 2**60 in magnitude", type->tp_name);
        return nullptr;
    }
    return PyType_GenericAlloc(type, digits);
}

// __init_subclass__(cls, **kwargs) of a checked enum class, bound to that class: a subclass made
// in Python allocates as its base does, then the classes after the base in its order go on.
PyObject* init_subclass(PyObject* checked, PyObject* args, PyObject* kwargs)
{
    if (PyTuple_GET_SIZE(args) != 1 || !PyType_Check(PyTuple_GET_ITEM(args, 0)) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(args, 0)),
                          reinterpret_cast<PyTypeObject*>(checked))) {
        PyErr_SetString(PyExc_TypeError, "__init_subclass__ of an enum takes one of its subclasses");
        return nullptr;
    }
    PyObject* subclass = PyTuple_GET_ITEM(args, 0);
    reinterpret_cast<PyTypeObject*>(subclass)->tp_alloc = &allocate_fitting;
    PyObject* next = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), checked, subclass, nullptr);
    if (next == nullptr) {
        return nullptr;
    }
    PyObject* method = PyObject_GetAttrString(next, "__init_subclass__");
    Py_DECREF(next);
    if (method == nullptr) {
        return nullptr;
    }
    PyObject* empty = PyTuple_New(0);
    PyObject* result = empty == nullptr ? nullptr : PyObject_Call(method, empty, kwargs);
    Py_XDECREF(empty);
    Py_DECREF(method);
    return result;
}

PyMethodDef init_subclass_definition = {
    "__init_subclass__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_subclass)),
    METH_VARARGS | METH_KEYWORDS, "Gives a subclass the enum's allocation, then calls the next __init_subclass__."};

}  // namespace

void limit_enum_range(const bp::object& cls, long long lowest, long long highest)
{
    const bp::object range = bp::make_tuple(lowest, highest);
    const bp::object function(bp::handle<>(PyCFunction_NewEx(&checked_new_definition, range.ptr(), nullptr)));
    const bp::object constructor(bp::handle<>(PyStaticMethod_New(function.ptr())));
    // Replaces int's constructor for this class and every class derived from it.
    bp::setattr(cls, "__new__", constructor);

    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_alloc = &allocate_fitting;
    const bp::object on_subclass(bp::handle<>(PyCFunction_NewEx(&init_subclass_definition, cls.ptr(), nullptr)));
    bp::setattr(cls, "__init_subclass__", bp::object(bp::handle<>(PyClassMethod_New(on_subclass.ptr()))));
}

}  // namespace kavel::python::detail
