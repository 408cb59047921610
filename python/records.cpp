// Non-template parts of the record-class building blocks: the chains of linked objects, the
// registry of element objects, and the bodies of the functions of properties and of vector and map
// classes.
#include "python/pch.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <unordered_map>

#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::python {

namespace detail {

// --- chains of objects that refer into others ---------------------------------------------------

namespace {

// `holder` as a link_holder, or null. dynamic_cast compares type names character by character
// here, so the answer is kept per dynamic type of holder (a slot may be taken by another type:
// then it is asked again).
link_holder* as_link(bp::instance_holder* holder)
{
    struct answer {
        const std::type_info* type = nullptr;
        bool link = false;
    };
    static answer recent[64];
    const std::type_info* type = &typeid(*holder);
    answer& slot = recent[(reinterpret_cast<std::uintptr_t>(type) / alignof(std::type_info)) % std::size(recent)];
    if (slot.type != type) {
        slot = {type, dynamic_cast<link_holder*>(holder) != nullptr};
    }
    return slot.link ? static_cast<link_holder*>(holder) : nullptr;
}

}  // namespace

link_holder* link_of(PyObject* object)
{
    static PyTypeObject* const instance_type = bp::objects::class_type().get();
    if (!PyObject_TypeCheck(object, instance_type)) {
        return nullptr;
    }
    bp::instance_holder* first = reinterpret_cast<bp::objects::instance<>*>(object)->objects;
    return first == nullptr ? nullptr : as_link(first);
}

namespace {

// How many times storage_moved() was called.
std::uint64_t moves = 1;
// How many times a container or the registry of element objects changed (moves included).
std::uint64_t changes = 0;

}  // namespace

void storage_moved() noexcept
{
    ++moves;
    ++changes;
}

std::uint64_t storage_moves() noexcept
{
    return moves;
}

void* link_holder::resolve()
{
    if (resolved_when_ == moves) {
        return resolved_;
    }
    // Up: this holder and the holders of its parents, nearest first, to the first one that has
    // resolved since the last move, holds its own value, or whose parent is no linked object.
    boost::container::small_vector<link_holder*, 8> chain;
    void* value = nullptr;
    for (link_holder* link = this;;) {
        chain.push_back(link);
        PyObject* parent = link->parent();
        if (parent == nullptr) {
            break;
        }
        const bp::converter::registration& parent_type = link->parent_type();
        link_holder* up = link_of(parent);
        if (up == nullptr) {
            value = bp::converter::get_lvalue_from_python(parent, parent_type);
            if (value == nullptr) {
                return nullptr;
            }
            break;
        }
        if (!(up->target_type() == parent_type.target_type)) {
            return nullptr;
        }
        if (up->resolved_when_ == moves) {
            value = up->resolved_;
            break;
        }
        link = up;
    }
    // Down, one step per level.
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        value = (*link)->step(value);
        if (value == nullptr) {
            return nullptr;
        }
        (*link)->resolved_ = value;
        (*link)->resolved_when_ = moves;
    }
    return value;
}

// Every conversion of the object asks this: a value that is gone raises, whatever the use.
void* link_holder::holds(bp::type_info wanted, bool /*null_ptr_only*/)
{
    void* target = resolve();
    if (target == nullptr) {
        PyErr_Format(PyExc_TypeError, "%.200s object refers to a value that no longer exists",
                     bp::converter::registry::lookup(target_type()).get_class_object()->tp_name);
        bp::throw_error_already_set();
    }
    const bp::type_info held = target_type();
    return wanted == held ? target : bp::objects::find_static_type(target, held, wanted);
}

// --- the registry of element objects ----------------------------------------------------------

namespace {

using step_list = boost::container::small_vector<const step_key*, 4>;

// Where a vector is: the first object of the chain that leads to it that is not a linked object,
// and the steps from the vector up to there. A looked-up place borrows the steps of live linked
// objects; the registry keeps its own copies.
struct place {
    PyObject* root = nullptr;
    step_list steps;
    std::size_t hash = 0;
    std::vector<std::unique_ptr<step_key>> owned;

    place() = default;
    place(place&&) = default;
    place& operator=(place&&) = delete;

    struct keep {};
    place(keep, const place& where) : root(where.root), hash(where.hash)
    {
        for (const step_key* step : where.steps) {
            owned.push_back(step->copy());
            steps.push_back(owned.back().get());
        }
    }

    bool operator==(const place& other) const
    {
        return root == other.root &&
               std::equal(steps.begin(), steps.end(), other.steps.begin(), other.steps.end(),
                          [](const step_key* a, const step_key* b) { return a->kind() == b->kind() && a->same(*b); });
    }
};

struct place_hash {
    std::size_t operator()(const place& where) const noexcept { return where.hash; }
};

place place_of(PyObject* container)
{
    place where;
    std::size_t hash = 0;
    for (const link_holder* link = link_of(container); link != nullptr; link = link_of(container)) {
        const step_key* step = link->place_step();
        if (step == nullptr) {
            break;
        }
        where.steps.push_back(step);
        hash = hash * 31 + step->hash();
        container = link->parent();
    }
    where.root = container;
    where.hash = hash ^ std::hash<PyObject*>()(container);
    return where;
}

// An element object and its index, kept in the node so that looking one up by index stays within
// the table. Changing the index keeps the order: see element_registry::replace.
struct indexed {
    mutable std::size_t index;
    element_link* element;
};

struct by_index {
    using is_transparent = void;
    bool operator()(const indexed& a, const indexed& b) const { return a.index < b.index; }
    bool operator()(const indexed& a, std::size_t b) const { return a.index < b; }
    bool operator()(std::size_t a, const indexed& b) const { return a < b.index; }
};

}  // namespace

// The element objects of one vector, by index.
class element_group {
public:
    std::set<indexed, by_index> elements;
    const place* where = nullptr;  // its key in the registry
};

namespace {

using registry_map = std::unordered_map<place, element_group, place_hash>;

// Never destroyed: element objects may still leave it while the interpreter shuts down.
registry_map& registry()
{
    static auto* groups = new registry_map;
    return *groups;
}

void forget(element_group& group)
{
    registry().erase(registry().find(*group.where));
}

}  // namespace

element_link::~element_link()
{
    element_registry::remove(*this);
}

PyObject* element_registry::find(PyObject* container, std::size_t index)
{
    const auto group = registry().find(place_of(container));
    if (group == registry().end()) {
        return nullptr;
    }
    const auto element = group->second.elements.find(index);
    return element == group->second.elements.end() ? nullptr : element->element->object_;
}

void element_registry::add(PyObject* object, element_link& element, std::size_t index)
{
    const place where = place_of(element.parent());
    auto group = registry().find(where);
    if (group == registry().end()) {
        group = registry().emplace(std::piecewise_construct, std::forward_as_tuple(place::keep(), where),
                                   std::tuple<>())
                    .first;
        group->second.where = &group->first;
    }
    ++changes;
    group->second.elements.insert(indexed{index, &element});
    element.index_ = index;
    element.object_ = object;
    element.group_ = &group->second;
}

std::vector<bp::handle<>> element_registry::replace(PyObject* container, const void* vector, std::size_t from,
                                                    std::size_t to, std::size_t count)
{
    std::vector<bp::handle<>> let_go;
    const auto group = registry().find(place_of(container));
    if (group == registry().end()) {
        return let_go;
    }
    ++changes;
    auto& elements = group->second.elements;
    const auto first = elements.lower_bound(from);
    const auto last = elements.lower_bound(to);
    for (auto leaving = first; leaving != last; ++leaving) {
        leaving->element->take_copy(vector);
    }
    for (auto leaving = first; leaving != last; ++leaving) {
        element_link& element = *leaving->element;
        let_go.push_back(element.leave_parent());
        element.object_ = nullptr;
        element.group_ = nullptr;
    }
    elements.erase(first, last);
    // The order stays: every index behind moves by the same amount and stays at `from` or more.
    for (auto behind = elements.lower_bound(from); behind != elements.end(); ++behind) {
        behind->index = behind->index - (to - from) + count;
        behind->element->index_ = behind->index;
    }
    if (elements.empty()) {
        forget(group->second);
    }
    return let_go;
}

void element_registry::remove(element_link& element)
{
    element_group* group = element.group_;
    if (group == nullptr) {
        return;
    }
    ++changes;
    element.group_ = nullptr;
    element.object_ = nullptr;
    const auto found = group->elements.find(element.index_);
    if (found != group->elements.end() && found->element == &element) {
        group->elements.erase(found);
    }
    if (group->elements.empty()) {
        forget(*group);
    }
}

// --- properties -------------------------------------------------------------------------------

namespace {

// (owner) -> value
PyObject* member_get(PyObject* arguments, const void* data)
{
    const auto& access = *static_cast<const member_access*>(data);
    PyObject* owner_object = PyTuple_GET_ITEM(arguments, 0);
    void* owner = bp::converter::get_lvalue_from_python(owner_object, *access.owner);
    if (owner == nullptr) {
        return nullptr;
    }
    if (access.read_linked != nullptr) {
        return access.read_linked(owner_object, owner, access);
    }
    return access.type.read(access.locate(owner, access));
}

struct member_place {
    const member_access* access;
    PyObject* owner_object;
};

void* find_member(const void* context)
{
    const auto& where = *static_cast<const member_place*>(context);
    void* owner = bp::converter::get_lvalue_from_python(where.owner_object, *where.access->owner);
    return owner == nullptr ? nullptr : where.access->locate(owner, *where.access);
}

// (owner, value) -> None. The owner is found once the value has been copied.
PyObject* member_set(PyObject* arguments, const void* data)
{
    const auto& access = *static_cast<const member_access*>(data);
    const member_place where{&access, PyTuple_GET_ITEM(arguments, 0)};
    if (bp::converter::get_lvalue_from_python(where.owner_object, *access.owner) == nullptr ||
        !access.type.assign(PyTuple_GET_ITEM(arguments, 1), &find_member, &where)) {
        return nullptr;
    }
    return bp::detail::none();
}

}  // namespace

std::pair<bp::object, bp::object> member_functions(std::shared_ptr<const member_access> access, bool writable,
                                                   const signature_entry& owner, const signature_entry& getter_owner)
{
    const member_type& type = access->type;
    bp::object getter =
        plain_function(&member_get, access, type.getter_result, type.getter_result_as_parameter, {getter_owner});
    bp::object setter;
    if (writable) {
        setter = plain_function(&member_set, std::move(access), result_entry<bp::default_call_policies, void>(),
                                parameter_entry<void>(), {owner, type.setter_value});
    }
    return {getter, setter};
}

// --- vector and map classes -------------------------------------------------------------------

namespace {

// Appends the bytes of a bytes, a bytearray or a memoryview of unsigned bytes ('B', one
// dimension, contiguous) to `bytes` in one step and returns true; returns false, with nothing
// appended, for any other object (subclasses included), which then converts item by item. Both
// ways give the same bytes. A released memoryview raises ValueError.
bool append_byte_buffer(std::vector<unsigned char>& bytes, PyObject* object);

// An integer index as given, before it is taken against a vector's size.
struct integer_index {
    long long value = 0;
    bool overflow = false;  // beyond long long

    // The position in a vector of `size` elements, negative indices counting from the end; none
    // when outside.
    std::optional<std::size_t> in(std::size_t size) const
    {
        long long position = value;
        if (!overflow && position < 0) {
            position += static_cast<long long>(size);
        }
        if (overflow || position < 0 || static_cast<unsigned long long>(position) >= size) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(position);
    }

    // As in(), IndexError "Index out of range" when outside, however large.
    std::size_t at(std::size_t size) const
    {
        const std::optional<std::size_t> position = in(size);
        if (!position) {
            PyErr_SetString(PyExc_IndexError, "Index out of range");
            bp::throw_error_already_set();
        }
        return *position;
    }
};

// TypeError "Invalid index type" for anything but an integer. Runs no Python code.
integer_index integer_index_of(PyObject* index)
{
    if (!PyLong_Check(index)) {
        PyErr_SetString(PyExc_TypeError, "Invalid index type");
        bp::throw_error_already_set();
    }
    integer_index converted;
    int overflow = 0;
    converted.value = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (converted.value == -1 && PyErr_Occurred() != nullptr) {
        bp::throw_error_already_set();
    }
    converted.overflow = overflow != 0;
    return converted;
}

// The bounds of a slice without step, converted (their __index__ runs here) but not yet taken
// against a vector's size: IndexError for a step. Bounds beyond the native range come clamped.
struct slice_bounds {
    std::optional<Py_ssize_t> start;
    std::optional<Py_ssize_t> stop;

    explicit slice_bounds(PyObject* slice)
    {
        const auto* parts = reinterpret_cast<PySliceObject*>(slice);
        if (parts->step != Py_None) {
            PyErr_SetString(PyExc_IndexError, "slice step size not supported.");
            bp::throw_error_already_set();
        }
        Py_ssize_t first = 0;
        Py_ssize_t end = 0;
        Py_ssize_t step = 0;
        if (PySlice_Unpack(slice, &first, &end, &step) < 0) {
            bp::throw_error_already_set();
        }
        if (parts->start != Py_None) {
            start = first;
        }
        if (parts->stop != Py_None) {
            stop = end;
        }
    }

    // [from, to) clipped into [0, size] (from may exceed to).
    std::pair<std::size_t, std::size_t> in(std::size_t size) const
    {
        const auto clip = [size](Py_ssize_t bound) -> std::size_t {
            if (bound < 0) {
                bound += static_cast<Py_ssize_t>(size);
            }
            return bound < 0 ? 0 : std::min(static_cast<std::size_t>(bound), size);
        };
        return {start ? clip(*start) : 0, stop ? clip(*stop) : size};
    }
};

// Converted values of one vector type, before they go into the vector.
class staged_values {
public:
    explicit staged_values(const vector_type& type) : type_(type), values_(type.new_values()) {}
    staged_values(const staged_values&) = delete;
    staged_values& operator=(const staged_values&) = delete;
    ~staged_values() { type_.delete_values(values_); }

    void* get() const noexcept { return values_; }
    std::size_t count() const { return type_.count(values_); }

    // Appends `item`: false when it does not convert.
    bool add(PyObject* item) { return type_.convert(values_, item); }

    // Appends `item`; TypeError `refusal` when it does not convert.
    void add(PyObject* item, const char* refusal)
    {
        if (!add(item)) {
            PyErr_SetString(PyExc_TypeError, refusal);
            bp::throw_error_already_set();
        }
    }

    // Appends the bytes of a byte buffer at once (a vector of bytes only); false for any other
    // object.
    bool add_bytes(PyObject* buffer)
    {
        return type_.holds_bytes && append_byte_buffer(*static_cast<std::vector<unsigned char>*>(values_), buffer);
    }

private:
    const vector_type& type_;
    void* values_;
};

// True, with the error cleared, when the error being raised says that a value does not convert
// (out of range, not encodable, of the wrong type, an object whose value is gone).
bool clear_conversion_error()
{
    for (PyObject* kind : {PyExc_OverflowError, PyExc_ValueError, PyExc_TypeError, PyExc_IndexError}) {
        if (PyErr_ExceptionMatches(kind) != 0) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

// Stages `value` by `stage`: false when it does not convert, also when converting it fails (an
// int out of the element's range, a str that is not UTF-8).
template <class Stage>
bool stages(Stage&& stage)
{
    try {
        return stage();
    } catch (const boost::numeric::bad_numeric_cast&) {
        return false;
    } catch (const bp::error_already_set&) {
        if (!clear_conversion_error()) {
            throw;
        }
        return false;
    }
}

// The container of `self` as it is now, once every Python code of the operation has run: its
// arguments were converted, and what can change the container has changed it. TypeError when
// `self` no longer refers to a container (the value it referred to is gone).
void* container_now(PyObject* self, const container_type& type)
{
    void* container = bp::converter::get_lvalue_from_python(self, *type.converters);
    if (container == nullptr) {
        PyErr_Format(PyExc_TypeError, "%.200s object refers to a value that no longer exists",
                     Py_TYPE(self)->tp_name);
        bp::throw_error_already_set();
    }
    return container;
}

// The steps type of a container method's body, which is called with the arguments and the steps
// that its function was made with.
template <class Body>
struct body_steps;
template <class Type>
struct body_steps<PyObject* (*)(PyObject* arguments, const Type& type)> {
    using type = Type;
};

// The plain function body of the container method `Body`: null, for the argument error, when the
// first argument is not a container of the type. The body finds the container itself, with
// container_now, once it has converted its arguments.
template <auto Body>
PyObject* container_method(PyObject* arguments, const void* data)
{
    const auto& type = *static_cast<const typename body_steps<decltype(Body)>::type*>(data);
    if (bp::converter::get_lvalue_from_python(PyTuple_GET_ITEM(arguments, 0), *type.converters) == nullptr) {
        return nullptr;
    }
    return Body(arguments, type);
}

PyObject* container_len(PyObject* arguments, const container_type& type)
{
    const void* container = container_now(PyTuple_GET_ITEM(arguments, 0), type);
    return bp::to_python_value<const std::size_t&>()(type.size(container));
}

// Adds the methods of one container type to its class, __len__ at once. Their functions point
// to the type's steps, which live as long as the program.
class container_methods {
public:
    container_methods(const bp::object& cls, const container_type& type)
        : cls_(cls), steps_(std::shared_ptr<const void>(), &type)
    {
        def<&container_len, std::size_t>("__len__", {type.as_reference});
    }

    // The method `name` calling `Body` and returning R.
    template <auto Body, class R>
    void def(const char* name, std::initializer_list<signature_entry> parameters) const
    {
        add(name, plain_function(&container_method<Body>, steps_, result_entry<bp::default_call_policies, R>(),
                                 parameter_entry<R>(), parameters));
    }

    void add(const char* name, const bp::object& function) const
    {
        bp::objects::add_to_namespace(cls_, name, function);
    }

private:
    const bp::object& cls_;
    std::shared_ptr<const void> steps_;
};

// Element `index` of the vector of `self`, as __getitem__ gives it: a new value, or the element
// object (the registered one, else a new one, registered). Null, without an error, when the
// vector has no such element.
PyObject* vector_item(PyObject* self, const vector_type& type, const integer_index& index)
{
    const void* vector = container_now(self, type);
    std::optional<std::size_t> position = index.in(type.size(vector));
    if (!position) {
        return nullptr;
    }
    if (!type.gives_element_objects) {
        return type.value(vector, *position);
    }
    if (PyObject* found = element_registry::find(self, *position)) {
        return bp::incref(found);
    }
    // Making the object may run Python code (the collector, finalizers) that changes the vector
    // or makes the element's object: if anything changed, both are looked at again.
    const std::uint64_t seen = changes;
    bp::handle<> made(type.new_element_object(self, *position));
    if (changes != seen) {
        vector = container_now(self, type);
        position = index.in(type.size(vector));
        if (!position) {
            return nullptr;
        }
        if (PyObject* found = element_registry::find(self, *position)) {
            return bp::incref(found);
        }
    }
    element_registry::add(made.get(), *static_cast<element_link*>(link_of(made.get())), *position);
    return made.release();
}

// The elements of a slice assignment's sequence: a byte buffer whole, anything else by its
// length and items.
void stage_sequence(staged_values& values, PyObject* sequence)
{
    if (values.add_bytes(sequence)) {
        return;
    }
    const bp::object items{bp::handle<>(bp::borrowed(sequence))};
    const long count = bp::extract<long>(items.attr("__len__")());
    for (long i = 0; i < count; ++i) {
        const bp::object item = items[i];
        values.add(item.ptr(), "Invalid sequence element");
    }
}

// Replaces the elements [from, to) of the vector of `self`, whose value is `vector`, by the
// staged `values`. The element objects of the elements that leave let go of the vector's object
// only once the vector has changed: that may end objects, and run Python code.
void replace_elements(PyObject* self, void* vector, const vector_type& type, std::size_t from, std::size_t to,
                      staged_values& values)
{
    std::vector<bp::handle<>> let_go;
    if (type.gives_element_objects) {
        let_go = element_registry::replace(self, vector, from, to, values.count());
    }
    ++changes;
    type.replace(vector, from, to, values.get());
}

PyObject* vector_set_item(PyObject* arguments, const vector_type& type)
{
    PyObject* self = PyTuple_GET_ITEM(arguments, 0);
    PyObject* index = PyTuple_GET_ITEM(arguments, 1);
    PyObject* value = PyTuple_GET_ITEM(arguments, 2);
    // Converted before anything changes; a value may be an element of this very vector.
    staged_values values(type);
    if (!PySlice_Check(index)) {
        values.add(value, "Invalid assignment");
        const integer_index position = integer_index_of(index);
        void* vector = container_now(self, type);
        ++changes;
        type.assign(vector, position.at(type.size(vector)), values.get());
        return bp::detail::none();
    }
    const slice_bounds bounds(index);
    const bool single = values.add(value);
    if (!single) {
        stage_sequence(values, value);
    }
    void* vector = container_now(self, type);
    auto [from, to] = bounds.in(type.size(vector));
    if (from > to) {
        if (single) {
            return bp::detail::none();
        }
        to = from;
    }
    replace_elements(self, vector, type, from, to, values);
    return bp::detail::none();
}

PyObject* vector_delete_item(PyObject* arguments, const vector_type& type)
{
    PyObject* self = PyTuple_GET_ITEM(arguments, 0);
    PyObject* index = PyTuple_GET_ITEM(arguments, 1);
    staged_values none(type);
    if (PySlice_Check(index)) {
        const slice_bounds bounds(index);
        void* vector = container_now(self, type);
        const auto [from, to] = bounds.in(type.size(vector));
        if (from < to) {
            replace_elements(self, vector, type, from, to, none);
        }
        return bp::detail::none();
    }
    const integer_index position = integer_index_of(index);
    void* vector = container_now(self, type);
    const std::size_t from = position.at(type.size(vector));
    replace_elements(self, vector, type, from, from + 1, none);
    return bp::detail::none();
}

PyObject* vector_get_item(PyObject* arguments, const vector_type& type)
{
    PyObject* self = PyTuple_GET_ITEM(arguments, 0);
    PyObject* index = PyTuple_GET_ITEM(arguments, 1);
    if (PySlice_Check(index)) {
        const slice_bounds bounds(index);
        const void* vector = container_now(self, type);
        const auto [from, to] = bounds.in(type.size(vector));
        return type.slice(vector, from, to);
    }
    PyObject* item = vector_item(self, type, integer_index_of(index));
    if (item == nullptr) {
        PyErr_SetString(PyExc_IndexError, "Index out of range");
    }
    return item;
}

// A value that does not convert to the element type is not contained.
PyObject* vector_contains(PyObject* arguments, const vector_type& type)
{
    staged_values value(type);
    const bool found = stages([&] { return value.add(PyTuple_GET_ITEM(arguments, 1)); }) && type.contains(container_now(PyTuple_GET_ITEM(arguments, 0), type), value.get());
    return bp::to_python_value<const bool&>()(found);
}

PyObject* vector_append(PyObject* arguments, const vector_type& type)
{
    staged_values value(type);
    value.add(PyTuple_GET_ITEM(arguments, 1), "Attempting to append an invalid type");
    void* vector = container_now(PyTuple_GET_ITEM(arguments, 0), type);
    const std::size_t end = type.size(vector);
    ++changes;
    type.replace(vector, end, end, value.get());
    return bp::detail::none();
}

// Takes any iterable, as iter() does: TypeError "... is not iterable" for anything else.
PyObject* vector_extend(PyObject* arguments, const vector_type& type)
{
    PyObject* source = PyTuple_GET_ITEM(arguments, 1);
    staged_values values(type);
    if (!values.add_bytes(source)) {
        const bp::handle<> items(PyObject_GetIter(source));
        while (PyObject* item = PyIter_Next(items.get())) {
            const bp::handle<> owned(item);
            values.add(item, "Incompatible Data Type");
        }
        if (PyErr_Occurred() != nullptr) {
            bp::throw_error_already_set();
        }
    }
    void* vector = container_now(PyTuple_GET_ITEM(arguments, 0), type);
    const std::size_t end = type.size(vector);
    ++changes;
    type.replace(vector, end, end, values.get());
    return bp::detail::none();
}

// The iterator of a vector: element after element, each as __getitem__ gives it, over the vector
// as it is at each step (as a list's iterator does), to the first index beyond its end.
struct vector_iterator {
    PyObject_HEAD
    PyObject* vector;  // null once past the end
    const vector_type* type;
    std::size_t next;
};

int vector_iterator_traverse(PyObject* self, visitproc visit, void* arg)  // Py_VISIT reads `arg`
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<vector_iterator*>(self)->vector);
    return 0;
}

int vector_iterator_clear(PyObject* self)
{
    Py_CLEAR(reinterpret_cast<vector_iterator*>(self)->vector);
    return 0;
}

void vector_iterator_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    vector_iterator_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* vector_iterator_next(PyObject* self)
{
    auto& iterator = *reinterpret_cast<vector_iterator*>(self);
    if (iterator.vector == nullptr) {
        return nullptr;
    }
    try {
        const integer_index index{static_cast<long long>(iterator.next), false};
        PyObject* item = vector_item(iterator.vector, *iterator.type, index);
        if (item != nullptr) {
            ++iterator.next;
        } else {
            Py_CLEAR(iterator.vector);
        }
        return item;
    } catch (abi::__forced_unwind&) {
        // Boost.Python's handler would swallow it (interpreter_exit.hpp).
        park_if_interpreter_ends_thread();
    } catch (...) {
        bp::handle_exception();
        return nullptr;
    }
}

PyTypeObject* vector_iterator_type()
{
    static PyTypeObject* const type = [] {
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&vector_iterator_dealloc)},
                                      {Py_tp_traverse, reinterpret_cast<void*>(&vector_iterator_traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(&vector_iterator_clear)},
                                      {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
                                      {Py_tp_iternext, reinterpret_cast<void*>(&vector_iterator_next)},
                                      {0, nullptr}};
        static PyType_Spec iterator_type{"kavel_api.vector_iterator", sizeof(vector_iterator), 0,
                                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        PyObject* made = PyType_FromSpec(&iterator_type);
        if (made == nullptr) {
            bp::throw_error_already_set();
        }
        return reinterpret_cast<PyTypeObject*>(made);
    }();
    return type;
}

PyObject* vector_iter(PyObject* arguments, const vector_type& type)
{
    PyTypeObject* iterator_type = vector_iterator_type();
    auto* iterator = PyObject_GC_New(vector_iterator, iterator_type);
    if (iterator == nullptr) {
        bp::throw_error_already_set();
    }
    iterator->vector = bp::incref(PyTuple_GET_ITEM(arguments, 0));
    iterator->type = &type;
    iterator->next = 0;
    PyObject_GC_Track(iterator);
    return reinterpret_cast<PyObject*>(iterator);
}

}  // namespace

void def_vector_methods(const bp::object& cls, const vector_type& type)
{
    const signature_entry index = parameter_entry<PyObject*>();
    const signature_entry object = parameter_entry<const bp::object&>();
    const container_methods methods(cls, type);
    methods.def<&vector_set_item, void>("__setitem__", {type.as_container_self, index, index});
    methods.def<&vector_delete_item, void>("__delitem__", {type.as_container_self, index});
    methods.def<&vector_get_item, bp::object>("__getitem__", {type.as_back_reference, index});
    methods.def<&vector_contains, bool>("__contains__", {type.as_reference, index});
    methods.def<&vector_iter, bp::object>("__iter__", {object});
    methods.def<&vector_append, void>("append", {type.as_reference, object});
    methods.def<&vector_extend, void>("extend", {type.as_reference, object});
}

namespace {

// A key and a value of one map type, before they go into the map.
class map_staging {
public:
    explicit map_staging(const map_type& type) : type_(type), staging_(type.new_staging()) {}
    map_staging(const map_staging&) = delete;
    map_staging& operator=(const map_staging&) = delete;
    ~map_staging() { type_.delete_staging(staging_); }

    void* get() const noexcept { return staging_; }

    bool key(PyObject* key) { return type_.stage_key(staging_, key); }

    // The key of an item method: RuntimeError for a slice, TypeError "Invalid index type" when it
    // does not convert.
    void item_key(PyObject* key)
    {
        if (PySlice_Check(key)) {
            PyErr_SetString(PyExc_RuntimeError, "Slicing not supported");
            bp::throw_error_already_set();
        }
        if (!type_.stage_key(staging_, key)) {
            PyErr_SetString(PyExc_TypeError, "Invalid index type");
            bp::throw_error_already_set();
        }
    }

    bool value(PyObject* value) { return type_.stage_value(staging_, value); }

private:
    const map_type& type_;
    void* staging_;
};

PyObject* map_set_item(PyObject* arguments, const map_type& type)
{
    PyObject* key = PyTuple_GET_ITEM(arguments, 1);
    if (PySlice_Check(key)) {
        PyErr_SetString(PyExc_RuntimeError, "Slicing not supported");
        bp::throw_error_already_set();
    }
    // The value converts first, then the key.
    map_staging staging(type);
    if (!staging.value(PyTuple_GET_ITEM(arguments, 2))) {
        PyErr_SetString(PyExc_TypeError, "Invalid assignment");
        bp::throw_error_already_set();
    }
    staging.item_key(key);
    ++changes;
    type.assign(container_now(PyTuple_GET_ITEM(arguments, 0), type), staging.get());
    return bp::detail::none();
}

// An absent key is no error.
PyObject* map_delete_item(PyObject* arguments, const map_type& type)
{
    map_staging staging(type);
    staging.item_key(PyTuple_GET_ITEM(arguments, 1));
    ++changes;
    type.erase(container_now(PyTuple_GET_ITEM(arguments, 0), type), staging.get());
    return bp::detail::none();
}

PyObject* map_get_item(PyObject* arguments, const map_type& type)
{
    PyObject* self = PyTuple_GET_ITEM(arguments, 0);
    map_staging staging(type);
    staging.item_key(PyTuple_GET_ITEM(arguments, 1));
    PyObject* value = type.value(self, container_now(self, type), staging.get());
    if (value == nullptr && PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_KeyError, "Invalid key");
    }
    return value;
}

// A key that does not convert is not contained.
PyObject* map_contains(PyObject* arguments, const map_type& type)
{
    map_staging staging(type);
    const bool found = stages([&] { return staging.key(PyTuple_GET_ITEM(arguments, 1)); }) && type.contains(container_now(PyTuple_GET_ITEM(arguments, 0), type), staging.get());
    return bp::to_python_value<const bool&>()(found);
}

}  // namespace

void def_map_methods(const bp::object& cls, const map_type& type)
{
    const signature_entry key = parameter_entry<PyObject*>();
    const container_methods methods(cls, type);
    methods.def<&map_set_item, void>("__setitem__", {type.as_reference, key, key});
    methods.def<&map_delete_item, void>("__delitem__", {type.as_reference, key});
    methods.def<&map_get_item, bp::object>("__getitem__", {type.as_back_reference, key});
    methods.def<&map_contains, bool>("__contains__", {type.as_reference, key});
}

namespace {

bool append_byte_buffer(std::vector<unsigned char>& bytes, PyObject* object)
{
    const auto append = [&bytes](const void* data, Py_ssize_t size) {
        const auto* first = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), first, first + size);
        return true;
    };
    if (PyBytes_CheckExact(object)) {
        return append(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
    }
    if (PyByteArray_CheckExact(object)) {
        return append(PyByteArray_AS_STRING(object), PyByteArray_GET_SIZE(object));
    }
    if (!PyMemoryView_Check(object)) {
        return false;
    }
    // A released view raises ValueError here, as list() of it does (iterating it would leave the
    // interpreter in an error state). Other item formats, several dimensions or strides go the
    // item-by-item way.
    Py_buffer view;
    if (PyObject_GetBuffer(object, &view, PyBUF_FULL_RO) != 0) {
        bp::throw_error_already_set();
    }
    const bool plain = view.ndim == 1 && view.itemsize == 1 &&
                       (view.format == nullptr || std::string_view(view.format) == "B") &&
                       PyBuffer_IsContiguous(&view, 'C') != 0;
    if (plain) {
        try {
            append(view.buf, view.len);
        } catch (...) {
            PyBuffer_Release(&view);
            throw;
        }
    }
    PyBuffer_Release(&view);
    return plain;
}

}  // namespace

}  // namespace detail

void alias_class(const char* alias, const char* name)
{
    bp::scope scope;
    scope.attr(alias) = scope.attr(name);
}

namespace {

// The collector's view of a record object: its type, its attribute dictionary, and the object
// that it refers into, if any. Boost.Python's instances traverse nothing themselves.
int traverse_record(PyObject* self, visitproc visit, void* arg)  // Py_VISIT reads `arg`
{
    // An object whose holders are being destroyed holds nothing for the collector any more.
    if (Py_REFCNT(self) == 0) {
        return 0;
    }
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<bp::objects::instance<>*>(self)->dict);
    if (const detail::link_holder* link = detail::link_of(self)) {
        Py_VISIT(link->parent());
    }
    return 0;
}

// Breaks a cycle that the collector found through a record object. The object it refers into
// stays: every cycle through that reference also runs through a dictionary or another object of
// Python, which the collector clears.
int clear_record(PyObject* self)
{
    Py_CLEAR(reinterpret_cast<bp::objects::instance<>*>(self)->dict);
    return 0;
}

// What Boost.Python keeps private of a function: the keyword names of each overload (None when it
// takes no keywords, else one entry per position: None or (name,) or (name, default)) and the
// next overload. Read through explicit instantiations, which may name private members.
template <class Tag, typename Tag::type Member>
struct private_member {
    friend typename Tag::type member_of(Tag) { return Member; }
};
struct argument_names {
    using type = bp::object bp::objects::function::*;
    friend type member_of(argument_names);
};
struct next_overload {
    using type = bp::handle<bp::objects::function> bp::objects::function::*;
    friend type member_of(next_overload);
};
template struct private_member<argument_names, &bp::objects::function::m_arg_names>;
template struct private_member<next_overload, &bp::objects::function::m_overloads>;

// The keywords by which the overloads of `init` take the instance (their first position).
bp::tuple instance_keywords(const bp::object& init)
{
    bp::list names;
    for (const auto* overload = reinterpret_cast<const bp::objects::function*>(init.ptr()); overload != nullptr;
         overload = (overload->*member_of(next_overload())).get()) {
        PyObject* const all = (overload->*member_of(argument_names())).ptr();
        if (!PyTuple_Check(all) || PyTuple_GET_SIZE(all) == 0) {
            continue;
        }
        PyObject* const first = PyTuple_GET_ITEM(all, 0);
        if (PyTuple_Check(first) && PyTuple_GET_SIZE(first) > 0) {
            const bp::object name{bp::handle<>(bp::borrowed(PyTuple_GET_ITEM(first, 0)))};
            if (!names.contains(name)) {
                names.append(name);
            }
        }
    }
    return bp::tuple(names);
}

// Refuses `self` as the instance of an __init__ of `cls`: an object of another type (the
// constructor would write a Boost.Python holder into whatever object it is), or an object that
// refers into another.
void check_instance(PyTypeObject* cls, PyObject* self)
{
    if (!PyObject_TypeCheck(self, cls)) {
        PyErr_Format(PyExc_TypeError, "descriptor '__init__' for '%.100s' objects doesn't apply to a '%.100s' object",
                     cls->tp_name, Py_TYPE(self)->tp_name);
        bp::throw_error_already_set();
    }
    if (detail::link_of(self) != nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "%.200s object refers to a value inside another object and cannot be initialised again",
                     Py_TYPE(self)->tp_name);
        bp::throw_error_already_set();
    }
}

// The __init__ of a class: its own constructors `init`, called once the instance, given by
// position or by one of the keywords `names`, passed check_instance.
bp::object init_in_place(PyTypeObject* cls, const bp::object& init, const bp::tuple& names, const bp::tuple& arguments,
                         const bp::dict& keywords)
{
    if (PyTuple_GET_SIZE(arguments.ptr()) > 0) {
        // Boost.Python fills the positions given by position first: a keyword never names the
        // instance then.
        check_instance(cls, PyTuple_GET_ITEM(arguments.ptr(), 0));
    } else if (PyDict_GET_SIZE(keywords.ptr()) > 0) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
            if (PyObject* self = PyDict_GetItemWithError(keywords.ptr(), PyTuple_GET_ITEM(names.ptr(), i))) {
                check_instance(cls, self);
            } else if (PyErr_Occurred() != nullptr) {
                bp::throw_error_already_set();
            }
        }
    }
    return bp::object(bp::handle<>(PyObject_Call(init.ptr(), arguments.ptr(), keywords.ptr())));
}

// The type of Boost.Python's functions (their constructors among them).
PyTypeObject* function_type()
{
    static PyTypeObject* const type =
        Py_TYPE(bp::raw_function([](const bp::tuple&, const bp::dict&) { return bp::object(); }).ptr());
    return type;
}

// Puts a guard before the constructors of `cls`, as the first overload of its __init__ with no
// docstring of its own: the class's docstrings and argument errors stay those of its constructors.
void guard_init(PyObject* cls)
{
    auto* const type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* const init = PyDict_GetItemString(type->tp_dict, "__init__");
    // A class made without constructors refuses __init__ altogether.
    if (init == nullptr || Py_TYPE(init) != function_type()) {
        return;
    }
    const bp::object constructors{bp::handle<>(bp::borrowed(init))};
    const bp::object guard = bp::raw_function(
        [type, constructors, names = instance_keywords(constructors)](const bp::tuple& arguments,
                                                                      const bp::dict& keywords) {
            return init_in_place(type, constructors, names, arguments, keywords);
        },
        1);
    bp::objects::add_to_namespace(bp::object(bp::handle<>(bp::borrowed(cls))), "__init__", guard);
    static_cast<bp::objects::function*>(guard.ptr())->doc(bp::object());
}

}  // namespace

void complete_record_classes(const bp::object& except)
{
    bp::scope scope;
    PyTypeObject* const instance_type = bp::objects::class_type().get();
    const bp::list attributes = bp::dict(scope.attr("__dict__")).values();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attributes.ptr()); ++i) {
        PyObject* attribute = PyList_GET_ITEM(attributes.ptr(), i);
        if (!PyType_Check(attribute) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(attribute), instance_type)) {
            continue;
        }
        // `except` keeps its own view for the collector; its __init__ is guarded all the same.
        if (attribute != except.ptr()) {
            auto* type = reinterpret_cast<PyTypeObject*>(attribute);
            type->tp_traverse = &traverse_record;
            type->tp_clear = &clear_record;
        }
        guard_init(attribute);
    }
    scope.attr("vector_iterator") =
        bp::object(bp::handle<>(bp::borrowed(reinterpret_cast<PyObject*>(detail::vector_iterator_type()))));
}

}  // namespace kavel::python
