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
#include <boost/python/suite/indexing/map_indexing_suite.hpp>
#include <boost/python/suite/indexing/vector_indexing_suite.hpp>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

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

// --- vector and map classes -----------------------------------------------------------------
//
// Element objects: indexing a vector of records gives the indexing suite's proxies (they refer to
// the element in place and keep their own copy once the element leaves the vector through the
// suite); iterating gives the same objects, index by index, so no iterator ever walks storage
// that the vector has since given up. A map entry found by iteration refers to its pair by key
// and finds it again at every use: once the key is gone it no longer converts (TypeError).

namespace detail {

template <class T, class = void>
struct has_equality : std::false_type {};
template <class T>
struct has_equality<T, std::void_t<decltype(std::declval<const T&>() == std::declval<const T&>())>>
    : std::true_type {};

// `in` on a vector: the element's operator==; a record without one provides equal_fields(a, b)
// beside its registration (found by argument lookup).
template <class T>
bool element_equal(const T& a, const T& b)
{
    if constexpr (has_equality<T>::value) {
        return a == b;
    } else {
        return equal_fields(a, b);
    }
}

// Python's sequence iterator over `self`: each step indexes the container anew.
bp::object sequence_iterator(const bp::object& self);

// Replaces the suite's __iter__ (a second def would only add an overload).
void replace_iterator(bp::object& cls, bp::object iterator);

template <class Vector>
class vector_policies : public bp::vector_indexing_suite<Vector, false, vector_policies<Vector>> {
public:
    using data_type = typename Vector::value_type;
    using index_type = typename Vector::size_type;

    // Element objects reach their element through here, also after the vector shrank without
    // the suite knowing (its owner's property was assigned): such an index is refused instead
    // of read past the end.
    static data_type& get_item(Vector& vector, index_type index)
    {
        if (index >= vector.size()) {
            PyErr_SetString(PyExc_IndexError, "Index out of range");
            bp::throw_error_already_set();
        }
        return vector[index];
    }

    static bool contains(Vector& vector, const data_type& value)
    {
        for (const data_type& element : vector) {
            if (element_equal(element, value)) {
                return true;
            }
        }
        return false;
    }
};

// One step from a map to its entry under `key`; none once the key is gone.
template <class Map>
struct map_key_step {
    using owner_type = Map;
    using target_type = typename Map::value_type;
    typename Map::key_type key;
    target_type* operator()(Map& map) const
    {
        const auto found = map.find(key);
        return found == map.end() ? nullptr : &*found;
    }
};

template <class Map>
class map_policies : public bp::map_indexing_suite<Map, false, map_policies<Map>> {
public:
    using Entry = typename Map::value_type;
    using Value = typename Map::mapped_type;

    // Element objects compare their keys without reading the container (see stable_element).
    static bool compare_index(Map&, const typename Map::key_type& a, const typename Map::key_type& b)
    {
        return typename Map::key_compare()(a, b);
    }

    // The entry class "map_indexing_suite_<map name>_entry", with __repr__, data() and key().
    template <class Class>
    static void extension_def(Class& cls)
    {
        const std::string name =
            "map_indexing_suite_" + bp::extract<std::string>(cls.attr("__name__"))() + "_entry";
        bp::class_<Entry>(name.c_str())
            .def("__repr__", &entry_repr)
            .def("data", &entry_data)
            .def("key", &entry_key);
    }

    // One entry per key, in ascending key order, each referring to its pair by key.
    static bp::object entries(const bp::object& self)
    {
        Map& map = bp::extract<Map&>(self)();
        bp::list list;
        for (const Entry& entry : map) {
            list.append(linked_object(self.ptr(), map_key_step<Map>{entry.first}));
        }
        return bp::object(bp::handle<>(PyObject_GetIter(list.ptr())));
    }

private:
    // (key, value), each shown by its own str().
    static bp::object entry_repr(const Entry& entry)
    {
        return "(%s, %s)" % bp::make_tuple(entry.first, entry.second);
    }

    // A number, string or enum as a new value; a record or container as an object that refers
    // to the value through the entry.
    static bp::object entry_data(bp::back_reference<Entry&> entry)
    {
        if constexpr (read_as_value<Value>) {
            return bp::object(entry.get().second);
        } else {
            return linked_object(entry.source().ptr(), member_step<Entry, Value>{&Entry::second});
        }
    }

    static bp::object entry_key(const Entry& entry) { return bp::object(entry.first); }
};

// The element objects (proxies) of the indexing suites, for the policies above. Boost.Python's
// own keeps them in a registry keyed by the container's address, found again from the
// container object whenever they are used or destroyed. A container reached through another
// object (a record's member, a map value, an optional's value) may move or vanish while its
// element objects live (its owner's vector grew, the owner left its vector, the key was
// deleted, the optional was emptied): the stock proxy then failed in its destructor (process
// abort) or left its registry entry behind, pointing at a freed object. These remember where
// they were registered, leave from there, and reach their element only through a container
// object that still converts (TypeError otherwise), never through a remembered address.
template <class Container, class Index, class Policies>
class stable_element {
public:
    using index_type = Index;
    using container_type = Container;
    using element_type = typename Policies::data_type;
    using policies_type = Policies;
    using self_t = bp::detail::container_element<Container, Index, Policies>;
    using links_type = bp::detail::proxy_group<self_t>;

    stable_element(bp::object container, Index index)
        : container_(container), registered_(&bp::extract<Container&>(container)()), index_(index)
    {
    }

    stable_element(const stable_element& other)
        : copy_(other.copy_ ? std::make_unique<element_type>(*other.copy_) : nullptr),
          container_(other.container_),
          registered_(other.registered_),
          index_(other.index_)
    {
    }

    stable_element& operator=(const stable_element&) = delete;

    ~stable_element()
    {
        if (!is_detached() && registered_ != nullptr) {
            get_links().remove(static_cast<self_t&>(*this));
        }
    }

    element_type& operator*() const { return *get(); }

    element_type* get() const
    {
        if (copy_) {
            return copy_.get();
        }
        return &Policies::get_item(live_container(), index_);
    }

    // Takes a copy of the element (it leaves the container). A container that no longer
    // converts leaves nothing to copy: the object then refers to nothing.
    void detach()
    {
        if (is_detached()) {
            return;
        }
        try {
            copy_ = std::make_unique<element_type>(Policies::get_item(live_container(), index_));
        } catch (const bp::error_already_set&) {
            PyErr_Clear();
        }
        container_ = bp::object();
        registered_ = nullptr;
    }

    bool is_detached() const { return copy_ != nullptr; }

    // The container as the registry knows it: only its address is taken, and the policies'
    // index comparison does not read it.
    Container& get_container() const { return *registered_; }

    Index get_index() const { return index_; }
    void set_index(Index index) { index_ = index; }

    static bp::detail::proxy_links<self_t, Container>& get_links()
    {
        static bp::detail::proxy_links<self_t, Container> links;
        return links;
    }

private:
    Container& live_container() const { return bp::extract<Container&>(container_)(); }

    std::unique_ptr<element_type> copy_;  // the element's own copy once detached
    bp::object container_;                // None once detached
    Container* registered_;               // where the registry holds this object; none once detached
    Index index_;
};

}  // namespace detail

}  // namespace kavel::python

namespace boost::python::detail {

template <class Container, class Index>
class container_element<Container, Index, kavel::python::detail::vector_policies<Container>>
    : public kavel::python::detail::stable_element<Container, Index, kavel::python::detail::vector_policies<Container>> {
public:
    using kavel::python::detail::stable_element<Container, Index,
                                                kavel::python::detail::vector_policies<Container>>::stable_element;
};

template <class Container, class Index>
class container_element<Container, Index, kavel::python::detail::map_policies<Container>>
    : public kavel::python::detail::stable_element<Container, Index, kavel::python::detail::map_policies<Container>> {
public:
    using kavel::python::detail::stable_element<Container, Index,
                                                kavel::python::detail::map_policies<Container>>::stable_element;
};

}  // namespace boost::python::detail

namespace kavel::python {

// A vector class with the vector protocol (len, item get/set/delete with ints and slices, in,
// iteration, append, extend) and a no-argument constructor. Elements of record classes are
// returned as proxies that refer into the vector. Returns the class, for further members.
template <class Vector>
bp::class_<Vector> register_vector(const char* name)
{
    bp::class_<Vector> cls(name);
    cls.def(detail::vector_policies<Vector>());
    detail::replace_iterator(cls, bp::make_function(&detail::sequence_iterator));
    return cls;
}

// A map class over an ordered map (len, item get/set/delete by key, in, iteration over entries)
// with its entry class. Values of record classes are returned as proxies that refer into the
// map; a missing key raises KeyError "Invalid key".
template <class Map>
bp::class_<Map> register_map(const char* name)
{
    bp::class_<Map> cls(name);
    cls.def(bp::map_indexing_suite<Map, false, detail::map_policies<Map>>());
    detail::replace_iterator(cls, bp::make_function(&detail::map_policies<Map>::entries));
    return cls;
}

// A second module attribute `alias` for the class already registered as `name`.
void alias_class(const char* alias, const char* name);

}  // namespace kavel::python
