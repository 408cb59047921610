// The constructor, the allocation, the text form and the metaclass of the checked enum classes.
#include "python/pch.hpp"

#include "python/enums.hpp"

#include <cstddef>
#include <unordered_map>

namespace kavel::python::detail {

namespace {

namespace bp = boost::python;

// Boost.Python's enum instance (its enum_object): an int of one digit, then the name of the
// value, or null for a number without one.
struct enum_instance {
    PyLongObject number;
    PyObject* name;
};

// The digits of a number that an enum instance holds before its name: int's constructor writes
// every further digit over the name.
constexpr Py_ssize_t digits_before_the_name = (sizeof(PyLongObject) - offsetof(PyLongObject, ob_digit)) / sizeof(digit);

struct range {
    long long lowest;
    long long highest;
};

// Boost.Python's base of every enum class (Boost.Python.enum), once the first checked enum
// class is registered.
PyTypeObject* enum_base = nullptr;

// The range of each checked enum class. Those classes live as long as the module (Boost.Python's
// registry holds them), so their addresses stay theirs; classes made in Python are never entered.
std::unordered_map<PyTypeObject*, range>& ranges()
{
    static auto* const table = new std::unordered_map<PyTypeObject*, range>();
    return *table;
}

// The numbers that instances of `cls`, a subclass of a checked enum class, may hold: the
// narrowest range of the checked enum classes it derives from.
range range_of(PyTypeObject* cls)
{
    const auto& table = ranges();
    if (const auto own = table.find(cls); own != table.end()) {
        return own->second;
    }
    range narrowest{-(1LL << 60) + 1, (1LL << 60) - 1};
    PyObject* order = cls->tp_mro;
    for (Py_ssize_t i = 0; order != nullptr && i < PyTuple_GET_SIZE(order); ++i) {
        const auto found = table.find(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(order, i)));
        if (found != table.end()) {
            narrowest.lowest = std::max(narrowest.lowest, found->second.lowest);
            narrowest.highest = std::min(narrowest.highest, found->second.highest);
        }
    }
    return narrowest;
}

// __new__(cls, *args, **kwargs) of the checked enum class `own`. `cls` must be `own` or a
// subclass of it, as for the __new__ of a built-in type: any other int subclass would get an
// instance it cannot hold (a bool of 5, an int subclass with the enum's layout). The number is
// made as int(*args, **kwargs) makes it, checked against the range of `cls`, and only then given
// to int's constructor for `cls`.
PyObject* checked_new(PyObject* own, PyObject* args, PyObject* kwargs)
{
    const char* const own_name = reinterpret_cast<PyTypeObject*>(own)->tp_name;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count == 0) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(): not enough arguments", own_name);
        return nullptr;
    }
    PyObject* const first = PyTuple_GET_ITEM(args, 0);
    if (!PyType_Check(first)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)", own_name, Py_TYPE(first)->tp_name);
        return nullptr;
    }
    auto* const cls = reinterpret_cast<PyTypeObject*>(first);
    if (!PyType_IsSubtype(cls, reinterpret_cast<PyTypeObject*>(own))) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", own_name, cls->tp_name,
                     cls->tp_name, own_name);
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
    const range allowed = range_of(cls);
    if (overflow != 0 || value < allowed.lowest || value > allowed.highest) {
        PyErr_Format(PyExc_OverflowError, "%s(%R): the number is out of the enum's range (%lld to %lld)", cls->tp_name,
                     number, allowed.lowest, allowed.highest);
        Py_DECREF(number);
        return nullptr;
    }
    PyObject* checked = PyTuple_Pack(1, number);
    Py_DECREF(number);
    if (checked == nullptr) {
        return nullptr;
    }
    PyObject* instance = PyLong_Type.tp_new(cls, checked, nullptr);
    Py_DECREF(checked);
    return instance;
}

PyMethodDef checked_new_definition = {
    "__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&checked_new)), METH_VARARGS | METH_KEYWORDS,
    "The enum value of a number (taken as int() takes it); OverflowError out of the enum's range."};

// The allocation of every class derived from Boost.Python.enum that this module reaches. int's
// constructor, called directly (int.__new__(SomeEnum, number), which passes by checked_new),
// allocates the instance for the number of digits of its value: a number that does not fit
// before the name is refused here.
PyObject* allocate_fitting(PyTypeObject* type, Py_ssize_t digits)
{
    if (digits > digits_before_the_name) {
        PyErr_Format(PyExc_OverflowError, "%s: an enum value holds a number below 2**60 in magnitude", type->tp_name);
        return nullptr;
    }
    return PyType_GenericAlloc(type, digits);
}

// repr() of an enum value, as Boost.Python writes it ("module.Class.name", "module.Class(5)"),
// without its failure modes: Boost.Python's throws a C++ exception out of the slot (the process
// aborts) when the instance has no __module__, as Boost.Python.enum's own instances have not.
// Those are written by the type's name alone.
PyObject* enum_repr(PyObject* self)
{
    PyObject* module = PyObject_GetAttrString(self, "__module__");
    if (module == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        PyErr_Clear();
    }
    const char* const type_name = Py_TYPE(self)->tp_name;
    PyObject* const name = reinterpret_cast<enum_instance*>(self)->name;
    PyObject* text = nullptr;
    if (name == nullptr) {
        const long number = PyLong_AsLong(self);
        if (number == -1 && PyErr_Occurred() != nullptr) {
            Py_XDECREF(module);
            return nullptr;
        }
        text = module == nullptr ? PyUnicode_FromFormat("%s(%ld)", type_name, number)
                                 : PyUnicode_FromFormat("%S.%s(%ld)", module, type_name, number);
    } else {
        text = module == nullptr ? PyUnicode_FromFormat("%s.%S", type_name, name)
                                 : PyUnicode_FromFormat("%S.%s.%S", module, type_name, name);
    }
    Py_XDECREF(module);
    return text;
}

// mro() of the metaclass, which type's constructor calls for every class it makes with this
// metaclass, before any Python code (__set_name__, __init_subclass__) can reach the class: a class
// derived from Boost.Python.enum gets the fitting allocation there.
PyObject* enum_class_mro(PyObject* cls, PyObject* /*unused*/)
{
    auto* const type = reinterpret_cast<PyTypeObject*>(cls);
    if (enum_base != nullptr && PyType_IsSubtype(type, enum_base)) {
        type->tp_alloc = &allocate_fitting;
    }
    static PyObject* const type_mro = PyDict_GetItemString(PyType_Type.tp_dict, "mro");  // type.mro, a descriptor
    return PyObject_CallOneArg(type_mro, cls);
}

PyMethodDef enum_class_methods[] = {
    {"mro", &enum_class_mro, METH_NOARGS, "Return a type's method resolution order."},
    {nullptr, nullptr, 0, nullptr}};

// The metaclass of Boost.Python.enum and of every checked enum class, hence of every class derived
// from them, whatever the __init_subclass__ of the classes in between do: mixins, a
// replaced __init_subclass__, type(name, bases, dict) and types.new_class all create the class
// through it. It takes no subclasses, so that no other mro() can replace its own.
PyTypeObject enum_class_type = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(&type, 1);
    type.tp_name = "kavel_api.enum_class";
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "The type of the enum classes: their subclasses allocate only the numbers they can hold.";
    type.tp_methods = enum_class_methods;
    return type;
}();

// Gives `cls`, made before the metaclass was at hand, the metaclass.
void take_metaclass(PyTypeObject* cls)
{
    PyTypeObject* const previous = Py_TYPE(cls);
    Py_INCREF(&enum_class_type);
    Py_SET_TYPE(cls, &enum_class_type);
    Py_DECREF(previous);
}

// Boost.Python.enum, a static type shared by every Boost.Python module of the process, made
// safe to use from Python once: its own instances allocate fitting numbers and have a text form,
// and classes derived from it get the metaclass. Enum classes made before (by other modules)
// keep their type, allocation and text form.
void complete_enum_base(PyTypeObject* base)
{
    if (enum_base != nullptr) {
        return;
    }
    if (base->tp_basicsize != static_cast<Py_ssize_t>(sizeof(enum_instance))) {
        PyErr_SetString(PyExc_ImportError, "Boost.Python.enum has an unexpected layout");
        bp::throw_error_already_set();
    }
    enum_class_type.tp_base = &PyType_Type;
    if (PyType_Ready(&enum_class_type) < 0) {
        bp::throw_error_already_set();
    }
    // The text form for classes derived later in Python, which take it from the base's dict.
    PyObject* const described = PyDict_GetItemString(base->tp_dict, "__repr__");
    if (described == nullptr || !PyObject_TypeCheck(described, &PyWrapperDescr_Type)) {
        PyErr_SetString(PyExc_ImportError, "Boost.Python.enum has no __repr__ slot");
        bp::throw_error_already_set();
    }
    const bp::object repr(bp::handle<>(PyDescr_NewWrapper(
        base, reinterpret_cast<PyWrapperDescrObject*>(described)->d_base, reinterpret_cast<void*>(&enum_repr))));
    if (PyDict_SetItemString(base->tp_dict, "__repr__", repr.ptr()) < 0) {
        bp::throw_error_already_set();
    }
    base->tp_repr = &enum_repr;
    base->tp_alloc = &allocate_fitting;
    take_metaclass(base);
    PyType_Modified(base);
    enum_base = base;
}

}  // namespace

void limit_enum_range(const bp::object& cls, long long lowest, long long highest)
{
    auto* const type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    complete_enum_base(type->tp_base);
    ranges()[type] = range{lowest, highest};

    const bp::object function(bp::handle<>(PyCFunction_NewEx(&checked_new_definition, cls.ptr(), nullptr)));
    const bp::object constructor(bp::handle<>(PyStaticMethod_New(function.ptr())));
    // Replaces int's constructor for this class and every class derived from it.
    bp::setattr(cls, "__new__", constructor);

    type->tp_alloc = &allocate_fitting;
    type->tp_repr = &enum_repr;
    take_metaclass(type);
    PyType_Modified(type);
}

void replace_enum_conversion(bp::type_info id, bp::converter::convertible_function convertible,
                             bp::converter::constructor_function construct)
{
    auto& registration = const_cast<bp::converter::registration&>(bp::converter::registry::lookup(id));
    bp::converter::rvalue_from_python_chain* const own = registration.rvalue_chain;
    if (own == nullptr || own->next != nullptr) {
        PyErr_Format(PyExc_ImportError, "the enum %s has %s conversion from Python", id.name(),
                     own == nullptr ? "no" : "more than one");
        bp::throw_error_already_set();
    }
    own->convertible = convertible;
    own->construct = construct;
}

long long enum_number(PyObject* value, long long lowest, long long highest)
{
    // An instance holds less than 2**60 in magnitude: no overflow.
    const long long number = PyLong_AsLongLong(value);
    if (number < lowest || number > highest) {
        PyErr_Format(PyExc_OverflowError, "%s(%lld): the number is out of the enum's range (%lld to %lld)",
                     Py_TYPE(value)->tp_name, number, lowest, highest);
        bp::throw_error_already_set();
    }
    return number;
}

}  // namespace kavel::python::detail
