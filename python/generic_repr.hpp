// A __repr__ built from an object's attributes, for record classes without a text form of
// their own: `Type(canonical='int', name='int', size=4)`.
#pragma once

#include <boost/python.hpp>

namespace kavel::python {

// The class's name (a subclass defined in Python shows its own), then the attributes of
// repr_attributes in parentheses. Any error of reading an attribute or of its repr propagates;
// an attribute that holds the object itself ends in RecursionError.
boost::python::str generic_repr(const boost::python::object& self);

// "name=repr(value)" for each attribute of dir(self), in its sorted order, that does not start
// with "__" and is not callable: properties and instance attributes, not methods. Joined by ", ".
boost::python::str repr_attributes(const boost::python::object& self);

}  // namespace kavel::python
