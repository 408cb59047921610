// Non-template parts of the record-class building blocks.
#include "python/pch.hpp"

#include "python/records.hpp"

namespace kavel::python::detail {

bp::object sequence_iterator(const bp::object& self)
{
    PyObject* iterator = PySeqIter_New(self.ptr());
    if (iterator == nullptr) {
        bp::throw_error_already_set();
    }
    return bp::object(bp::handle<>(iterator));
}

}  // namespace kavel::python::detail
