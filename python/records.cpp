// Non-template parts of the record-class building blocks.
#include "python/pch.hpp"

#include "python/records.hpp"

namespace kavel::python {

namespace detail {

bp::object sequence_iterator(const bp::object& self)
{
    PyObject* iterator = PySeqIter_New(self.ptr());
    if (iterator == nullptr) {
        bp::throw_error_already_set();
    }
    return bp::object(bp::handle<>(iterator));
}

void replace_iterator(bp::object& cls, bp::object iterator)
{
    if (PyObject_DelAttrString(cls.ptr(), "__iter__") != 0) {
        bp::throw_error_already_set();
    }
    bp::objects::add_to_namespace(cls, "__iter__", iterator);
}

}  // namespace detail

void alias_class(const char* alias, const char* name)
{
    bp::scope scope;
    scope.attr(alias) = scope.attr(name);
}

}  // namespace kavel::python
