// Building blocks of the record classes: properties, objects that refer into another object,
// operators, text forms and vector classes. Every registration of a record uses them, so they
// are kept cheap to compile: the functions of properties and of vector classes are plain
// functions (plain_functions.hpp) whose bodies are compiled once in records.cpp; what is
// instantiated per member or per vector type is only the few typed steps they call.
//
//     bp::class_<VirtualAddress>("VirtualAddress", "Represents a virtual address.")
//         .def(constructor<std::uint64_t>(bp::arg("offset"), "Create a linear address ..."))
//         .def(read_write("offset", &VirtualAddress::offset, "Offset -> integer"))
//         .def(equality()).def(ordering()).def(offset_arithmetic())
//         .def(str_text()).def(repr_text());
//     register_vector<std::vector<VirtualAddress>>("vector_of_VirtualAddress");
//
// What a registration must do besides: constructors and methods with keywords complete their
// keyword lists (keywords.hpp), enums are registered with checked_enum (enums.hpp), and a record
// with equality() provides hash_value beside its operator== (see equality below).
#pragma once

#include <boost/python.hpp>
#include <boost/python/object/make_instance.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "python/interpreter_exit.hpp"
#include "python/keywords.hpp"
#include "python/moved_results.hpp"
#include "python/plain_functions.hpp"

namespace kavel::python {

namespace bp = boost::python;

// --- objects that refer into another Python object -------------------------------------------
//
// Reading a record-typed member (or the value of an optional, or a record value of a map) gives
// a Python object of the member's class that refers to the member inside its owner, so that
// changes made through it land in the owner. Such an object keeps its owner object alive and
// finds the member again through the owner, never through a pointer kept across a change that may
// have moved it: the owner may itself stand for an element of a vector that has since grown (and
// moved its elements), or for an optional that has since been emptied. When the member is
// gone (the optional is empty, the key left the map, the vector was replaced by a shorter one),
// every use of the object (attributes, methods, operators, text forms, passing it on) raises
// TypeError "<class> object refers to a value that no longer exists" instead of reaching a
// destroyed value. Such an object keeps its place: __init__ on it is refused with TypeError (it
// would give the object a value of its own, which writes through it would reach instead).
//
// The collector sees the object such an object keeps alive, as it sees the attribute dictionary
// of every record object (complete_record_classes, registrations.hpp): a cycle through them is
// collected.
//
// Linked objects and the element objects of vectors (see the vector classes below) form chains:
// an object refers into its parent, which may refer into its own parent, up to an object that
// holds its own value. A use resolves the chain with a loop, from that first object down, so
// that a chain of any depth costs time and never the native stack. An object keeps the address
// it resolved until anything that an object may refer into moves or goes (storage_moved): then
// every object resolves its chain anew, as far up as the first object that has already done so.

namespace detail {

// Called before a value that objects may refer into moves or is destroyed: the elements of a
// vector when it changes other than at its end, or grows beyond its capacity; a map's value that
// is replaced or erased; an optional's value; a member of a registered class that is assigned.
// Every object then resolves its chain again at its next use.
void storage_moved() noexcept;
// How many times storage_moved() was called so far.
std::uint64_t storage_moves() noexcept;

class step_key;

// The holder of an object that refers into another Python object: a linked object or an element
// object. The interpreter lock is held for every use.
class link_holder : public bp::instance_holder {
public:
    // The object one level up (the owner; the vector's object for an element object); null when
    // this object holds its own value.
    PyObject* parent() const noexcept { return parent_.get(); }

    // The value this object stands for, found through the chain; null when some step finds
    // nothing.
    void* resolve();

    // The step from the parent when it is one that places are made of (a linked object's), else
    // null: an element object is the first object of the places below it.
    virtual const step_key* place_step() const noexcept { return nullptr; }

    // The parent's release may end it, and run its finalisers, where the interpreter may end the
    // thread at its exit (interpreter_exit.hpp).
    ~link_holder() override { release_references({parent_.release()}); }

protected:
    explicit link_holder(PyObject* parent) : parent_(bp::borrowed(parent)) {}

    // Takes `target`, found at storage_moves() `when`, as resolved, unless something moved since.
    void found(void* target, std::uint64_t when) noexcept
    {
        if (target != nullptr && when == storage_moves()) {
            resolved_ = target;
            resolved_when_ = when;
        }
    }

    // The parent given up: the reference is returned, to be released once nothing can run that
    // depends on it.
    bp::handle<> leave_parent() noexcept
    {
        bp::handle<> parent = parent_;
        parent_.reset();
        return parent;
    }

private:
    // The type the parent holds, and the type this object refers to.
    virtual const bp::converter::registration& parent_type() const noexcept = 0;
    virtual bp::type_info target_type() const noexcept = 0;
    // This object's value inside `parent`, the parent's value; its own value when it has no
    // parent. Null when there is none.
    virtual void* step(void* parent) = 0;

    void* holds(bp::type_info wanted, bool null_ptr_only) final;

    bp::handle<> parent_;
    // What resolve() found last, and when (the count of storage_moved() calls at the time).
    void* resolved_ = nullptr;
    std::uint64_t resolved_when_ = 0;
};

// The holder that answers for `object` when it is a link_holder (Boost.Python asks an instance's
// holders in order and takes the first answer), else null.
link_holder* link_of(PyObject* object);

// One step of the chain that leads from an object to a vector inside it: the registry of element
// objects knows a vector by these. Steps of the same kind that go to the same place are the same.
class step_key {
public:
    virtual ~step_key() = default;
    virtual const std::type_info& kind() const noexcept = 0;
    // Equal for steps that are the same.
    virtual std::size_t hash() const noexcept = 0;
    // True when `other`, a step of the same kind, goes to the same place.
    virtual bool same(const step_key& other) const = 0;
    virtual std::unique_ptr<step_key> copy() const = 0;
};

template <class Step>
class typed_step_key final : public step_key {
public:
    explicit typed_step_key(const Step& step) : step_(step) {}

    const Step& step() const noexcept { return step_; }

    const std::type_info& kind() const noexcept override { return typeid(Step); }
    std::size_t hash() const noexcept override
    {
        static const std::size_t kind_hash = typeid(Step).hash_code();
        return kind_hash ^ step_.hash();
    }
    bool same(const step_key& other) const override { return step_ == static_cast<const typed_step_key&>(other).step_; }
    std::unique_ptr<step_key> copy() const override { return std::make_unique<typed_step_key>(step_); }

private:
    Step step_;
};

template <class T, class = void>
struct has_std_hash : std::false_type {};
template <class T>
struct has_std_hash<T, std::void_t<decltype(std::hash<T>()(std::declval<const T&>()))>> : std::true_type {};

template <class T, class = void>
struct has_hash_value : std::false_type {};
template <class T>
struct has_hash_value<T, std::void_t<decltype(hash_value(std::declval<const T&>()))>> : std::true_type {};

// A hash of a map key consistent with its equivalence. Keys without one hash alike: places through
// such maps are told apart by comparison only (no such map holds vectors of records today).
template <class Key>
std::size_t key_hash(const Key& key) noexcept
{
    if constexpr (has_std_hash<Key>::value) {
        return std::hash<Key>()(key);
    } else if constexpr (has_hash_value<Key>::value) {
        return hash_value(key);
    } else {
        return 0;
    }
}

// The holder of a linked object: its owner and the step into it.
class linked_holder_base : public link_holder {
public:
    virtual const step_key& key() const noexcept = 0;
    const step_key* place_step() const noexcept final { return &key(); }

protected:
    using link_holder::link_holder;
};

}  // namespace detail

// One step from an owner to the object it contains: a data member.
template <class Owner, class Member>
struct member_step {
    using owner_type = Owner;
    using target_type = Member;
    Member Owner::*member;
    Member* operator()(Owner& owner) const { return &(owner.*member); }
    bool operator==(const member_step& other) const { return member == other.member; }
    std::size_t hash() const noexcept
    {
        std::size_t bytes = 0;
        std::memcpy(&bytes, &member, std::min(sizeof bytes, sizeof member));
        return std::hash<std::size_t>()(bytes);
    }
};

template <class Step>
struct linked_arguments {
    PyObject* owner;
    Step step;
    typename Step::target_type* target;  // step(owner) when it is known, else null
    std::uint64_t when;                  // storage_moves() when it was found
};

// The holder of an object made by linked_object: the owner object and the step into it.
template <class Step>
class linked_holder final : public detail::linked_holder_base {
public:
    explicit linked_holder(const linked_arguments<Step>& arguments)
        : linked_holder_base(arguments.owner), key_(arguments.step)
    {
        found(arguments.target, arguments.when);
    }

    const Step& step() const noexcept { return key_.step(); }
    const detail::step_key& key() const noexcept override { return key_; }

private:
    using Owner = typename Step::owner_type;
    using Target = typename Step::target_type;

    const bp::converter::registration& parent_type() const noexcept override
    {
        return bp::converter::registered<Owner>::converters;
    }
    bp::type_info target_type() const noexcept override { return bp::type_id<Target>(); }
    void* step(void* owner) override { return key_.step()(*static_cast<Owner*>(owner)); }

    detail::typed_step_key<Step> key_;
};

namespace detail {

// Makes a new object of the class registered for Target (TypeError when there is none), held by a
// Holder made from `Arguments`.
template <class Target, class Holder, class Arguments>
struct make_holder_instance
    : bp::objects::make_instance_impl<Target, Holder, make_holder_instance<Target, Holder, Arguments>> {
    static PyTypeObject* get_class_object(Arguments&)
    {
        return bp::converter::registered<Target>::converters.get_class_object();
    }

    static Holder* construct(void* storage, PyObject*, Arguments& arguments)
    {
        std::size_t allocated = bp::objects::additional_instance_size<Holder>::value;
        void* aligned = boost::alignment::align(alignof(Holder), sizeof(Holder), storage, allocated);
        return new (aligned) Holder(arguments);
    }
};

}  // namespace detail

// A new object of the target's class that refers to step(owner) inside `owner`. `target`, when
// given, is where step(owner) is now: the object starts from it unless making the object moved it.
template <class Step>
bp::object linked_object(PyObject* owner, Step step, typename Step::target_type* target = nullptr)
{
    linked_arguments<Step> arguments{owner, step, target, detail::storage_moves()};
    using make = detail::make_holder_instance<typename Step::target_type, linked_holder<Step>, linked_arguments<Step>>;
    return bp::object(bp::handle<>(make::execute(arguments)));
}

// --- properties -------------------------------------------------------------------------------

namespace detail {

// Members shown as a new Python value on each read; every other member is a registered class
// and is shown by a linked object.
template <class Member>
inline constexpr bool read_as_value = !std::is_class_v<Member> || std::is_same_v<Member, std::string>;

// What the property functions need of a member type: how they read (members shown as values)
// and assign it, and how the signatures show it.
struct member_type {
    // A new Python value of the member; null for members shown by linked objects.
    PyObject* (*read)(void* member);
    // Assigns `value` as Boost.Python's make_setter does, to the member that `find(context)`
    // gives once the value is converted; false, with nothing assigned, when the value does not
    // convert or `find` gives null.
    bool (*assign)(PyObject* value, void* (*find)(const void* context), const void* context);
    signature_entry getter_result;
    signature_entry getter_result_as_parameter;
    signature_entry setter_value;
};

template <class Member>
PyObject* read_value(void* member)
{
    return bp::to_python_value<Member&>()(*static_cast<Member*>(member));
}

template <class Member>
bool assign_value(PyObject* value, void* (*find)(const void* context), const void* context)
{
    bp::arg_from_python<const Member&> converted(value);
    if (!converted.convertible()) {
        return false;
    }
    // Copied out first: the value may live inside the member that it replaces.
    Member copy = converted();
    void* member = find(context);
    if (member == nullptr) {
        return false;
    }
    if constexpr (!read_as_value<Member>) {
        storage_moved();
    }
    *static_cast<Member*>(member) = std::move(copy);
    return true;
}

// Getters return by value like Boost.Python's make_getter, or a linked object.
template <class Member>
member_type member_type_of()
{
    if constexpr (read_as_value<Member>) {
        return {&read_value<Member>, &assign_value<Member>,
                result_entry<bp::return_value_policy<bp::return_by_value>, Member&>(), parameter_entry<Member&>(),
                parameter_entry<const Member&>()};
    } else {
        return {nullptr, &assign_value<Member>, result_entry<bp::default_call_policies, bp::object>(),
                parameter_entry<bp::object>(), parameter_entry<const Member&>()};
    }
}

// A data member as the property functions reach it: the owner's class, the member pointer (kept
// as bytes) and the functions that know their types. The property functions themselves are plain
// functions (plain_functions.hpp), compiled once for all members.
struct member_access {
    const bp::converter::registration* owner;
    member_type type;
    // The member inside `owner`.
    void* (*locate)(void* owner, const member_access& access);
    // A linked object for the member inside `owner_object`; null for members shown as values.
    PyObject* (*read_linked)(PyObject* owner_object, void* owner, const member_access& access);
    unsigned char member_pointer[2 * sizeof(void*)];
};

template <class Owner, class Member>
Member Owner::*member_pointer(const member_access& access)
{
    Member Owner::*member;
    std::memcpy(&member, access.member_pointer, sizeof member);
    return member;
}

template <class Owner, class Member>
void* locate_member(void* owner, const member_access& access)
{
    return &(static_cast<Owner*>(owner)->*member_pointer<Owner, Member>(access));
}

template <class Owner, class Member>
PyObject* read_linked(PyObject* owner_object, void* owner, const member_access& access)
{
    const member_step<Owner, Member> step{member_pointer<Owner, Member>(access)};
    return bp::incref(linked_object(owner_object, step, step(*static_cast<Owner*>(owner))).ptr());
}

// The getter of the member that `access` reaches and, when `writable`, its setter (else None).
// `owner` is the owner's entry in the signatures: Owner&, or back_reference<Owner&> for the
// getter of a linked object.
std::pair<bp::object, bp::object> member_functions(std::shared_ptr<const member_access> access, bool writable,
                                                   const signature_entry& owner, const signature_entry& getter_owner);

template <class Owner, class Member>
std::pair<bp::object, bp::object> member_functions(Member Owner::*member, bool writable)
{
    static_assert(sizeof member <= sizeof member_access::member_pointer);
    auto access = std::make_shared<member_access>();
    access->owner = &bp::converter::registered<Owner>::converters;
    access->type = member_type_of<Member>();
    access->locate = &locate_member<Owner, Member>;
    std::memcpy(access->member_pointer, &member, sizeof member);
    if constexpr (read_as_value<Member>) {
        return member_functions(std::move(access), writable, parameter_entry<Owner&>(), parameter_entry<Owner&>());
    } else {
        access->read_linked = &read_linked<Owner, Member>;
        return member_functions(std::move(access), writable, parameter_entry<Owner&>(),
                                parameter_entry<bp::back_reference<Owner&>>());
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
        const auto [getter, setter] = detail::member_functions(member_, writable_);
        if (writable_) {
            cls.add_property(name_, getter, setter, doc_);
        } else {
            cls.add_property(name_, getter, doc_);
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

namespace detail {

template <class T>
std::size_t record_hash(const T& record)
{
    return hash_value(record);
}

}  // namespace detail

// __eq__, __ne__ with the record's own operators, and __hash__ consistent with them. (A class
// that gains __eq__ keeps the identity hash otherwise: equal records would hash differently and
// sets and dict keys would keep duplicates.) The record provides
// `std::size_t hash_value(const T&)` beside its operator== (found by argument lookup), over
// exactly the fields that operator== compares, so that equal records hash equally. A class whose
// equality is identity registers no equality() and keeps the identity hash.
class equality : public bp::def_visitor<equality> {
    friend class bp::def_visitor_access;

    template <class Class>
    void visit(Class& cls) const
    {
        using T = typename Class::wrapped_type;
        cls.def(bp::self == bp::self).def(bp::self != bp::self).def("__hash__", &detail::record_hash<T>);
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
// Element objects: indexing a vector of records gives an object that refers to the element in
// place and keeps the vector's object alive; once its element leaves the vector through the
// vector's own methods (del, slice assignment) it keeps a copy of the element's last value.
// Iterating gives the same objects, index by index, so no iterator ever walks storage that the
// vector has since given up. Reading a record value of a map (by key, or through an entry found
// by iteration) gives a linked object that finds the value by its key at every use: once the key
// is gone it no longer converts (TypeError).
//
// The vector's methods find the live element objects of the vector in a registry: to hand out
// the same object for the same element, to give the leaving ones their copies and to move the
// indices of the ones behind them. The registry knows a vector by its place, never by its
// address: the first object of the chain that leads to it that is not a linked object (an object
// holding its own value, or an element object of an outer vector), and the steps (members,
// optional values, map values) from there. A vector inside a record inside a vector moves
// whenever the outer vector grows; its place stays the same, and each element object keeps its
// whole chain alive. Places are looked up in a hash table, the indices of one vector in an
// ordered one: reaching, adding or dropping an element object costs at most the logarithm of
// their number, in any order and whatever holds the vector.
//
// Every container method converts its arguments (which may run Python code: `__index__`,
// `__len__`, `__iter__`, `__del__`...) before it resolves the container and takes its size, and
// lets go of Python objects only once the container has changed: no Python code runs between
// taking an address and using it.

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

// The first argument of a container method that needs the container's object besides the
// container; shown as the container's class in the docstring's signature line.
template <class Container>
struct container_self : bp::back_reference<Container&> {
    using bp::back_reference<Container&>::back_reference;
};

class element_group;

// The holder of an element object: its vector's object and its index, as the registry keeps
// them. The element object of a vector's element is unique while the element stays in the vector.
class element_link : public link_holder {
public:
    element_link(const element_link&) = delete;
    element_link& operator=(const element_link&) = delete;
    ~element_link() override;  // leaves the registry

    std::size_t index() const noexcept { return index_; }

protected:
    element_link(PyObject* container, std::size_t index) : link_holder(container), index_(index) {}

    // Takes a copy of element index() of `vector` (the vector's value).
    virtual void take_copy(const void* vector) = 0;

private:
    friend class element_registry;

    std::size_t index_;
    PyObject* object_ = nullptr;      // the Python object holding this, while registered
    element_group* group_ = nullptr;  // its vector's entry in the registry, while registered
};

// The live element objects of every vector, by the vector's place. Used with the interpreter
// lock held; runs no Python code.
class element_registry {
public:
    // The object registered for element `index` of the vector reached by `container`; null if
    // none (a borrowed reference).
    static PyObject* find(PyObject* container, std::size_t index);
    // Registers `element`, held by `object`, as the object of element `index` of its vector, which
    // has none yet.
    static void add(PyObject* object, element_link& element, std::size_t index);
    // Elements [from, to) of the vector reached by `container`, whose value is `vector`, are
    // about to be replaced by `count` others: their objects take copies and leave, the later
    // ones' indices move. Returns the vector objects that the leaving ones held, to be let go
    // once the vector has changed.
    static std::vector<bp::handle<>> replace(PyObject* container, const void* vector, std::size_t from,
                                             std::size_t to, std::size_t count);
    // An element object that ends leaves.
    static void remove(element_link& element);
};

template <class Vector>
struct element_arguments {
    PyObject* container;
    std::size_t index;
};

// The holder of an element object of a vector of records.
template <class Vector>
class element_holder final : public element_link {
public:
    using element_type = typename Vector::value_type;

    explicit element_holder(const element_arguments<Vector>& arguments)
        : element_link(arguments.container, arguments.index)
    {
    }

private:
    const bp::converter::registration& parent_type() const noexcept override
    {
        return bp::converter::registered<Vector>::converters;
    }
    bp::type_info target_type() const noexcept override { return bp::type_id<element_type>(); }

    // The element in its vector, or the own copy once it left. The vector may have shrunk
    // without the registry knowing (its owner's property was assigned): such an index finds
    // nothing instead of reading past the end.
    void* step(void* vector) override
    {
        if (copy_) {
            return copy_.get();
        }
        if (vector == nullptr) {
            return nullptr;
        }
        auto& elements = *static_cast<Vector*>(vector);
        return index() < elements.size() ? &elements[index()] : nullptr;
    }

    void take_copy(const void* vector) override
    {
        copy_ = std::make_unique<element_type>((*static_cast<const Vector*>(vector))[index()]);
    }

    std::unique_ptr<element_type> copy_;
};

// What vector and map classes share: the container's converters, its size, and how it shows in
// signatures (as Container& and back_reference<Container&>).
struct container_type {
    const bp::converter::registration* converters;
    std::size_t (*size)(const void* container);
    signature_entry as_reference;
    signature_entry as_back_reference;
};

template <class Container>
std::size_t container_size(const void* container)
{
    return static_cast<const Container*>(container)->size();
}

template <class Container>
container_type container_type_of()
{
    return {&bp::converter::registered<Container>::converters, &container_size<Container>,
            parameter_entry<Container&>(), parameter_entry<bp::back_reference<Container&>>()};
}

// `item` converted to T as the indexing suites convert it, handed to `store`: the T that the
// object holds, else an rvalue conversion. False when neither works (an exception when the
// conversion itself fails, for example an int out of range).
template <class T, class Store>
bool convert_item(PyObject* item, Store&& store)
{
    if (bp::extract<T&> exact(item); exact.check()) {
        store(exact());
        return true;
    }
    if (bp::extract<T> converted(item); converted.check()) {
        store(converted());
        return true;
    }
    return false;
}

// What the methods of a vector class need of its vector type: typed steps over untyped
// pointers. The methods themselves (records.cpp) are compiled once for all vector classes, in the
// indexing suite's forms and messages. Values converted from Python are staged in a vector of
// elements ("values", a std::vector of the element type) before the vector changes.
struct vector_type : container_type {
    bool gives_element_objects;                     // elements of record classes
    bool holds_bytes;                               // a std::vector<unsigned char>
    void* (*new_values)();
    void (*delete_values)(void* values);
    std::size_t (*count)(const void* values);
    // Appends `item` as an element to `values`: false when it does not convert (an exception
    // when the conversion itself fails, for example an int out of range).
    bool (*convert)(void* values, PyObject* item);
    // Replaces the elements [from, to) of `vector` by `values`, moved out.
    void (*replace)(void* vector, std::size_t from, std::size_t to, void* values);
    // vector[index] = the first of `values`, moved out.
    void (*assign)(void* vector, std::size_t index, void* values);
    // True when an element equals the first of `values`.
    bool (*contains)(const void* vector, const void* values);
    // A new vector object of the elements [from, to); empty when from > to.
    PyObject* (*slice)(const void* vector, std::size_t from, std::size_t to);
    // Element `index` as a new value (numbers and strings).
    PyObject* (*value)(const void* vector, std::size_t index);
    // A new element object for element `index` of the vector of `container`, not registered.
    PyObject* (*new_element_object)(PyObject* container, std::size_t index);
    // How the vector shows in signatures as container_self<Vector>.
    signature_entry as_container_self;
};

template <class Vector>
struct vector_steps {
    using Data = typename Vector::value_type;
    using Values = std::vector<Data>;

    static void* new_values() { return new Values(); }
    static void delete_values(void* values) { delete static_cast<Values*>(values); }
    static std::size_t count(const void* values) { return static_cast<const Values*>(values)->size(); }

    static bool convert(void* values, PyObject* item)
    {
        auto& staged = *static_cast<Values*>(values);
        return convert_item<Data>(item, [&staged](Data element) { staged.push_back(std::move(element)); });
    }

    static void replace(void* vector, std::size_t from, std::size_t to, void* values)
    {
        auto& elements = *static_cast<Vector*>(vector);
        auto& staged = *static_cast<Values*>(values);
        const std::size_t size = elements.size();
        const bool appends = from == size && to == size;
        if (!appends || (size != 0 && size + staged.size() > elements.capacity())) {
            storage_moved();
        }
        elements.erase(elements.begin() + from, elements.begin() + to);
        elements.insert(elements.begin() + from, std::make_move_iterator(staged.begin()),
                        std::make_move_iterator(staged.end()));
    }

    static void assign(void* vector, std::size_t index, void* values)
    {
        storage_moved();
        (*static_cast<Vector*>(vector))[index] = std::move(static_cast<Values*>(values)->front());
    }

    static bool contains(const void* vector, const void* values)
    {
        const Data& value = static_cast<const Values*>(values)->front();
        for (const Data& element : *static_cast<const Vector*>(vector)) {
            if (element_equal(element, value)) {
                return true;
            }
        }
        return false;
    }

    static PyObject* slice(const void* vector, std::size_t from, std::size_t to)
    {
        const auto& elements = *static_cast<const Vector*>(vector);
        Vector part;
        if (from < to) {
            part.assign(elements.begin() + from, elements.begin() + to);
        }
        return bp::incref(moved_object(std::move(part)).ptr());
    }

    static PyObject* value(const void* vector, std::size_t index)
    {
        if constexpr (read_as_value<Data>) {
            return bp::incref(bp::object((*static_cast<const Vector*>(vector))[index]).ptr());
        } else {
            return nullptr;
        }
    }

    static PyObject* new_element_object(PyObject* container, std::size_t index)
    {
        if constexpr (read_as_value<Data>) {
            return nullptr;
        } else {
            element_arguments<Vector> arguments{container, index};
            return make_holder_instance<Data, element_holder<Vector>, element_arguments<Vector>>::execute(arguments);
        }
    }

    static const vector_type& type()
    {
        static const vector_type steps{container_type_of<Vector>(),
                                       !read_as_value<Data>,
                                       std::is_same_v<Data, unsigned char>,
                                       &new_values,
                                       &delete_values,
                                       &count,
                                       &convert,
                                       &replace,
                                       &assign,
                                       &contains,
                                       &slice,
                                       &value,
                                       &new_element_object,
                                       parameter_entry<container_self<Vector>>()};
        return steps;
    }
};

// The methods of a vector class (__len__, __setitem__, __delitem__, __getitem__, __contains__,
// __iter__, append, extend) for the vector type `type`.
void def_vector_methods(const bp::object& cls, const vector_type& type);

// One step from a map to what it holds under `key`: the entry (map_key_step) or the value alone
// (map_value_step); none once the key is gone.
template <class Map, bool ToValue>
struct map_step {
    using owner_type = Map;
    using target_type = std::conditional_t<ToValue, typename Map::mapped_type, typename Map::value_type>;
    typename Map::key_type key;
    target_type* operator()(Map& map) const
    {
        const auto found = map.find(key);
        if (found == map.end()) {
            return nullptr;
        }
        if constexpr (ToValue) {
            return &found->second;
        } else {
            return &*found;
        }
    }
    bool operator==(const map_step& other) const
    {
        const typename Map::key_compare before;
        return !before(key, other.key) && !before(other.key, key);
    }
    std::size_t hash() const noexcept { return key_hash(key); }
};

template <class Map>
using map_key_step = map_step<Map, false>;
template <class Map>
using map_value_step = map_step<Map, true>;

template <class Map>
class map_policies {
public:
    using Entry = typename Map::value_type;
    using Value = typename Map::mapped_type;

    // The entry class "map_indexing_suite_<map name>_entry", with __repr__, data() and key().
    template <class Class>
    static void extension_def(Class& cls)
    {
        const std::string name =
            "map_indexing_suite_" + bp::extract<std::string>(cls.attr("__name__"))() + "_entry";
        const bp::class_<Entry> entry(name.c_str());
        def_plain<&entry_repr>(entry, "__repr__");
        def_plain<&entry_data>(entry, "data");
        def_plain<&entry_key>(entry, "key");
    }

    // A number, string or enum as a new value; a record or container as an object that refers
    // to the value by its key.
    static bp::object value_object(PyObject* map, Value& value, const typename Map::key_type& key)
    {
        if constexpr (read_as_value<Value>) {
            return bp::object(value);
        } else {
            return linked_object(map, map_value_step<Map>{key}, &value);
        }
    }

    // One entry per key, in ascending key order, each referring to its pair by key. The keys are
    // taken first: making an object may run Python code that changes the map.
    static bp::object entries(const bp::object& self)
    {
        std::vector<typename Map::key_type> keys;
        {
            const Map& map = bp::extract<Map&>(self)();
            keys.reserve(map.size());
            for (const Entry& entry : map) {
                keys.push_back(entry.first);
            }
        }
        bp::list list;
        for (auto& key : keys) {
            list.append(linked_object(self.ptr(), map_key_step<Map>{std::move(key)}));
        }
        return bp::object(bp::handle<>(PyObject_GetIter(list.ptr())));
    }

private:
    // (key, value), each shown by its own str(). Copied first: making the tuple may run Python
    // code that removes the key.
    static bp::object entry_repr(const Entry& entry)
    {
        const Entry copy = entry;
        return "(%s, %s)" % bp::make_tuple(copy.first, copy.second);
    }

    // The value as the map's __getitem__ gives it, so that an element object of a vector value
    // is found again whichever way the vector was reached. An entry made from Python (not found
    // by iteration) refers into itself.
    static bp::object entry_data(bp::back_reference<Entry&> entry)
    {
        using by_key = linked_holder<map_key_step<Map>>;
        if (const auto* found = dynamic_cast<const by_key*>(link_of(entry.source().ptr()))) {
            return value_object(found->parent(), entry.get().second, found->step().key);
        }
        if constexpr (read_as_value<Value>) {
            return bp::object(entry.get().second);
        } else {
            return linked_object(entry.source().ptr(), member_step<Entry, Value>{&Entry::second});
        }
    }

    static bp::object entry_key(const Entry& entry)
    {
        const typename Map::key_type copy = entry.first;
        return bp::object(copy);
    }
};

// What the methods of a map class need of its map type, as for vector classes: typed steps over
// untyped pointers, with a key and a value staged before the map changes.
struct map_type : container_type {
    void* (*new_staging)();
    void (*delete_staging)(void* staging);
    // Stages `key` as a key, or `value` as a value: false when it does not convert (an exception
    // when the conversion itself fails).
    bool (*stage_key)(void* staging, PyObject* key);
    bool (*stage_value)(void* staging, PyObject* value);
    // map[staged key] = staged value, moved out.
    void (*assign)(void* map, void* staging);
    void (*erase)(void* map, const void* staging);
    bool (*contains)(const void* map, const void* staging);
    // The value under the staged key as __getitem__ gives it; null, without an error, when the
    // key is absent.
    PyObject* (*value)(PyObject* map_object, void* map, const void* staging);
};

template <class Map>
struct map_steps {
    using Key = typename Map::key_type;
    using Value = typename Map::mapped_type;
    struct Staging {
        std::optional<Key> key;
        std::optional<Value> value;
    };

    static void* new_staging() { return new Staging(); }
    static void delete_staging(void* staging) { delete static_cast<Staging*>(staging); }

    static bool stage_key(void* staging, PyObject* key)
    {
        auto& staged = *static_cast<Staging*>(staging);
        return convert_item<Key>(key, [&staged](Key converted) { staged.key.emplace(std::move(converted)); });
    }

    static bool stage_value(void* staging, PyObject* value)
    {
        auto& staged = *static_cast<Staging*>(staging);
        return convert_item<Value>(value, [&staged](Value converted) { staged.value.emplace(std::move(converted)); });
    }

    // A new key moves nothing; a value that is replaced is.
    static void assign(void* map, void* staging)
    {
        auto& staged = *static_cast<Staging*>(staging);
        auto& elements = *static_cast<Map*>(map);
        const auto found = elements.find(*staged.key);
        if (found == elements.end()) {
            elements.emplace(std::move(*staged.key), std::move(*staged.value));
        } else {
            storage_moved();
            found->second = std::move(*staged.value);
        }
    }

    static void erase(void* map, const void* staging)
    {
        auto& elements = *static_cast<Map*>(map);
        const auto found = elements.find(*static_cast<const Staging*>(staging)->key);
        if (found != elements.end()) {
            storage_moved();
            elements.erase(found);
        }
    }

    static bool contains(const void* map, const void* staging)
    {
        const auto& elements = *static_cast<const Map*>(map);
        return elements.find(*static_cast<const Staging*>(staging)->key) != elements.end();
    }

    static PyObject* value(PyObject* map_object, void* map, const void* staging)
    {
        const Key& key = *static_cast<const Staging*>(staging)->key;
        const auto found = static_cast<Map*>(map)->find(key);
        if (found == static_cast<Map*>(map)->end()) {
            return nullptr;
        }
        return bp::incref(map_policies<Map>::value_object(map_object, found->second, key).ptr());
    }

    static const map_type& type()
    {
        static const map_type steps{container_type_of<Map>(),
                                    &new_staging,
                                    &delete_staging,
                                    &stage_key,
                                    &stage_value,
                                    &assign,
                                    &erase,
                                    &contains,
                                    &value};
        return steps;
    }
};

// The methods of a map class (__len__, __setitem__, __delitem__, __getitem__, __contains__) for
// the map type `type`, in the indexing suite's forms and messages.
void def_map_methods(const bp::object& cls, const map_type& type);

}  // namespace detail

}  // namespace kavel::python

namespace boost::python {

// The container's object comes with the container, as for back_reference.
template <class Container>
class is_back_reference<kavel::python::detail::container_self<Container>> {
public:
    static constexpr bool value = true;
};

namespace converter {

template <class Container>
struct expected_pytype_for_arg<kavel::python::detail::container_self<Container>>
    : expected_pytype_for_arg<Container&> {
};

}  // namespace converter

}  // namespace boost::python

namespace kavel::python {

// A vector class with the vector protocol (len, item get/set/delete with ints and slices, in,
// iteration, append, extend) and a no-argument constructor. Elements of record classes are
// returned as element objects that refer into the vector. Returns the class, for further members.
template <class Vector>
bp::class_<Vector> register_vector(const char* name)
{
    bp::class_<Vector> cls(name);
    detail::def_vector_methods(cls, detail::vector_steps<Vector>::type());
    return cls;
}

// A map class over an ordered map (len, item get/set/delete by key, in, iteration over entries)
// with its entry class. Values of record classes are returned as objects that refer to the
// value by its key; a missing key raises KeyError "Invalid key".
template <class Map>
bp::class_<Map> register_map(const char* name)
{
    bp::class_<Map> cls(name);
    detail::def_map_methods(cls, detail::map_steps<Map>::type());
    def_plain<&detail::map_policies<Map>::entries>(cls, "__iter__");
    detail::map_policies<Map>::extension_def(cls);
    return cls;
}

// A second module attribute `alias` for the class already registered as `name`.
void alias_class(const char* alias, const char* name);

}  // namespace kavel::python
