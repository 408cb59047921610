// Building blocks of the record classes: properties, objects that refer into another object,
// operators, text forms and vector classes. Every registration of a record uses them, so they
// are kept small: each template is instantiated per record type, never per member.
//
//     bp::class_<VirtualAddress>("VirtualAddress", "Represents a virtual address.")
//         .def(read_write("offset", &VirtualAddress::offset, "Offset -> integer"))
//         .def(equality()).def(ordering()).def(offset_arithmetic())
//         .def(str_text()).def(repr_text());
//     register_vector<std::vector<VirtualAddress>>("vector_of_VirtualAddress");
#pragma once

#include <boost/python.hpp>
#include <boost/python/object/make_instance.hpp>
#include <boost/python/suite/indexing/vector_indexing_suite.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

namespace kavel::python {

namespace bp = boost::python;

// --- objects that refer into another Python object -------------------------------------------
//
// Reading a record-typed member (or the value of an optional) gives a Python object of the
// member's class that refers to the member inside its owner, so that changes made through it
// land in the owner. Such an object keeps its owner object alive and finds the member again
// through the owner at every use, never through a pointer kept from the time it was made: the
// owner may itself stand for an element of a vector that has since grown (and moved its
// elements), or for an optional that has since been emptied. When the member is gone (the
// optional is empty), the object no longer converts, and a call on it raises the argument
// error (TypeError) instead of reaching a destroyed value.

// One step from an owner to the object it contains: a data member.
template <class Owner, class Member>
struct member_step {
    using owner_type = Owner;
    using target_type = Member;
    Member Owner::*member;
    Member* operator()(Owner& owner) const { return &(owner.*member); }
};

// The holder of an object made by linked_object: the owner object and the step into it.
template <class Step>
class linked_holder final : public bp::instance_holder {
public:
    linked_holder(PyObject* owner, Step step) : owner_(bp::borrowed(owner)), step_(step) {}

private:
    using Owner = typename Step::owner_type;
    using Target = typename Step::target_type;

    void* holds(bp::type_info wanted, bool /*null_ptr_only*/) override
    {
        void* owner = bp::converter::get_lvalue_from_python(owner_.get(),
                                                             bp::converter::registered<Owner>::converters);
        if (owner == nullptr) {
            return nullptr;
        }
        Target* target = step_(*static_cast<Owner*>(owner));
        if (target == nullptr) {
            return nullptr;
        }
        const bp::type_info held = bp::type_id<Target>();
        return wanted == held ? target : bp::objects::find_static_type(target, held, wanted);
    }

    bp::handle<> owner_;  // keeps the owner alive
    Step step_;
};

template <class Step>
struct linked_arguments {
    PyObject* owner;
    Step step;
};

template <class Step>
struct make_linked_instance
    : bp::objects::make_instance_impl<typename Step::target_type, linked_holder<Step>, make_linked_instance<Step>> {
    using Holder = linked_holder<Step>;

    static PyTypeObject* get_class_object(linked_arguments<Step>&)
    {
        // Raises TypeError when no class was registered for the target type.
        return bp::converter::registered<typename Step::target_type>::converters.get_class_object();
    }

    static Holder* construct(void* storage, PyObject*, linked_arguments<Step>& arguments)
    {
        std::size_t allocated = bp::objects::additional_instance_size<Holder>::value;
        void* aligned = boost::alignment::align(alignof(Holder), sizeof(Holder), storage, allocated);
        return new (aligned) Holder(arguments.owner, arguments.step);
    }
};

// A new object of the target's class that refers to step(owner) inside `owner`.
template <class Step>
bp::object linked_object(PyObject* owner, Step step)
{
    linked_arguments<Step> arguments{owner, step};
    return bp::object(bp::handle<>(make_linked_instance<Step>::execute(arguments)));
}

// --- properties -------------------------------------------------------------------------------

namespace detail {

// Members shown as a new Python value on each read; every other member is a registered class
// and is shown by a linked object.
template <class Member>
inline constexpr bool read_as_value = !std::is_class_v<Member> || std::is_same_v<Member, std::string>;

template <class Owner, class Member>
struct linked_member_getter {
    Member Owner::*member;
    bp::object operator()(bp::back_reference<Owner&> owner) const
    {
        return linked_object(owner.source().ptr(), member_step<Owner, Member>{member});
    }
};

template <class Owner, class Member>
bp::object member_getter(Member Owner::*member)
{
    if constexpr (read_as_value<Member>) {
        return bp::make_getter(member, bp::return_value_policy<bp::return_by_value>());
    } else {
        return bp::make_function(linked_member_getter<Owner, Member>{member}, bp::default_call_policies(),
                                 boost::mpl::vector2<bp::object, bp::back_reference<Owner&>>());
    }
}

}  // namespace detail

// A property over one data member; read-write unless made by read_only. Assigning copies the
// value into the member; the value must convert to the member's type.
template <class Owner, class Member>
class field : public bp::def_visitor<field<Owner, Member>> {
public:
    field(const char* name, Member Owner::*member, const char* doc, bool writable)
        : name_(name), member_(member), doc_(doc), writable_(writable)
    {
    }

private:
    friend class bp::def_visitor_access;

    template <class Class>
    void visit(Class& cls) const
    {
        if (writable_) {
            cls.add_property(name_, detail::member_getter(member_), bp::make_setter(member_), doc_);
        } else {
            cls.add_property(name_, detail::member_getter(member_), doc_);
        }
    }

    const char* name_;
    Member Owner::*member_;
    const char* doc_;
    bool writable_;
};

template <class Owner, class Member>
field<Owner, Member> read_write(const char* name, Member Owner::*member, const char* doc = nullptr)
{
    return {name, member, doc, true};
}

template <class Owner, class Member>
field<Owner, Member> read_only(const char* name, Member Owner::*member, const char* doc = nullptr)
{
    return {name, member, doc, false};
}

// --- text forms -------------------------------------------------------------------------------

// The record's output operator, written into a fresh stream (decimal, no prefixes). Returned
// to Python as str by strict UTF-8 decoding: bytes that are not UTF-8 raise UnicodeDecodeError.
template <class T>
std::string text_form(const T& value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// __repr__ (or __str__) showing the record's text form.
template <bool AsStr>
class text_visitor : public bp::def_visitor<text_visitor<AsStr>> {
    friend class bp::def_visitor_access;

    template <class Class>
    void visit(Class& cls) const
    {
        using T = typename Class::wrapped_type;
        cls.def(AsStr ? "__str__" : "__repr__", &text_form<T>);
    }
};

inline text_visitor<false> repr_text() { return {}; }
inline text_visitor<true> str_text() { return {}; }

// --- operators --------------------------------------------------------------------------------
//
// Two-operand operators registered this way answer NotImplemented for an operand of another
// type, so Python falls back to its own rules (== False, != True, ordering TypeError).

// __eq__, __ne__ with the record's own operators.
class equality : public bp::def_visitor<equality> {
    friend class bp::def_visitor_access;

    template <class Class>
    void visit(Class& cls) const
    {
        cls.def(bp::self == bp::self).def(bp::self != bp::self);
    }
};

// __le__, __gt__, __ge__. There is no __lt__: a < b falls back to b > a.
class ordering : public bp::def_visitor<ordering> {
    friend class bp::def_visitor_access;

    template <class Class>
    void visit(Class& cls) const
    {
        cls.def(bp::self <= bp::self).def(bp::self > bp::self).def(bp::self >= bp::self);
    }
};

// __iadd__, __isub__, __add__, __sub__ with a signed 32-bit int (OverflowError outside it). The
// in-place forms change the record itself and return the same object; a wrong operand type is
// an argument error for them, not NotImplemented.
class offset_arithmetic : public bp::def_visitor<offset_arithmetic> {
    friend class bp::def_visitor_access;

    template <class Class>
    void visit(Class& cls) const
    {
        const bp::other<std::int32_t> n;
        cls.def(bp::self += n).def(bp::self -= n).def(bp::self + n).def(bp::self - n);
    }
};

// --- vector classes ---------------------------------------------------------------------------

namespace detail {

// Python's sequence iterator over `self`: each step indexes the vector anew, so the element
// objects are the indexing suite's proxies, and a vector changed during the iteration is never
// walked through stale storage.
bp::object sequence_iterator(const bp::object& self);

}  // namespace detail

// A vector class with the vector protocol (len, item get/set/delete with ints and slices, in,
// iteration, append, extend) and a no-argument constructor. Elements of record classes are
// returned as proxies that refer into the vector. `in` uses the element type's operator==.
template <class Vector>
void register_vector(const char* name)
{
    bp::class_<Vector> cls(name);
    cls.def(bp::vector_indexing_suite<Vector>());
    if constexpr (!detail::read_as_value<typename Vector::value_type>) {
        // Replaces the suite's iterator (a second def would only add an overload).
        if (PyObject_DelAttrString(cls.ptr(), "__iter__") != 0) {
            bp::throw_error_already_set();
        }
        cls.def("__iter__", &detail::sequence_iterator);
    }
}

}  // namespace kavel::python
