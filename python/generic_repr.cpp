/*
 * Builds a __repr__ text from a Python object's own attributes. generic_repr puts the class name
 * around the list that repr_attributes makes by walking dir() and reading each attribute.
 */
#include "python/pch.hpp"

#include "python/generic_repr.hpp"

namespace kavel::python {

namespace bp = boost::python;

bp::str repr_attributes(const bp::object& self)
{
    // bp::handle takes over the new reference that PyObject_Dir returns, and throws if that is
    // null.
    const bp::object names(bp::handle<>(PyObject_Dir(self.ptr())));
    const bp::str separator(", ");
    bp::list texts;
    const Py_ssize_t count = bp::len(names);
    for (Py_ssize_t i = 0; i < count; ++i) {
        const bp::str name(names[i]);
        if (name.startswith("__")) {
            continue;
        }
        const bp::object value = bp::getattr(self, name);
        // Bound methods and other callables are skipped.
        if (PyCallable_Check(value.ptr())) {
            continue;
        }
        texts.append(name + "=" + bp::str(bp::handle<>(PyObject_Repr(value.ptr()))));
    }
    return separator.join(texts);
}

bp::str generic_repr(const bp::object& self)
{
    const bp::str class_name(self.attr("__class__").attr("__name__"));
    return bp::str(class_name + "(" + repr_attributes(self) + ")");
}

}  // namespace kavel::python
