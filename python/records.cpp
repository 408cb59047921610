// Non-template parts of the record-class building blocks: the places of linked objects, the
// registry of element objects, and the bodies of the functions of properties and of vector and map
// classes.
#include "python/pch.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "python/records.hpp"

namespace kavel::python {

namespace detail {

namespace {

// The first object of the chain of owners of `object` that is not a linked object.
PyObject* place_root(PyObject* object)
{
    while (const linked_holder_base* linked = linked_holder_of(object)) {
        object = linked->owner();
    }
    return object;
}

// True when `a` and `b` reach the same place: the same steps from the same first object.
bool same_place(PyObject* a, PyObject* b)
{
    while (a != b) {
        const linked_holder_base* linked_a = linked_holder_of(a);
        const linked_holder_base* linked_b = linked_holder_of(b);
        if (linked_a == nullptr || linked_b == nullptr || !linked_a->same_step(*linked_b)) {
            return false;
        }
        a = linked_a->owner();
        b = linked_b->owner();
    }
    return true;
}

// The element objects of one vector, in index order.
using Group = std::vector<element_link*>;
// The groups whose places begin at one object.
using Groups = std::vector<Group>;

// Never destroyed: element objects may still leave it while the interpreter shuts down.
std::unordered_map<PyObject*, Groups>& registry()
{
    static auto* groups = new std::unordered_map<PyObject*, Groups>;
    return *groups;
}

struct Found {
    Groups* groups = nullptr;
    Group* group = nullptr;
};

// The group of the vector reached by `container`; none when it has no element object.
Found find_group(PyObject* container)
{
    const auto groups = registry().find(place_root(container));
    if (groups == registry().end()) {
        return {};
    }
    for (Group& group : groups->second) {
        if (same_place(container, group.front()->container().ptr())) {
            return {&groups->second, &group};
        }
    }
    return {&groups->second, nullptr};
}

// The first element of `group` whose index is `index` or more.
Group::iterator first_at(Group& group, std::size_t index)
{
    return std::lower_bound(group.begin(), group.end(), index,
                            [](const element_link* element, std::size_t i) { return element->index() < i; });
}

// Drops `group` once empty, and its place's entry once that has no group left.
void forget_if_empty(PyObject* root, const Found& found)
{
    if (!found.group->empty()) {
        return;
    }
    found.groups->erase(found.groups->begin() + (found.group - found.groups->data()));
    if (found.groups->empty()) {
        registry().erase(root);
    }
}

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

// (owner, value) -> None
PyObject* member_set(PyObject* arguments, const void* data)
{
    const auto& access = *static_cast<const member_access*>(data);
    void* owner = bp::converter::get_lvalue_from_python(PyTuple_GET_ITEM(arguments, 0), *access.owner);
    if (owner == nullptr || !access.type.assign(access.locate(owner, access), PyTuple_GET_ITEM(arguments, 1))) {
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

const linked_holder_base* linked_holder_of(PyObject* object)
{
    if (!PyObject_TypeCheck(object, bp::objects::class_type().get())) {
        return nullptr;
    }
    const auto* instance = reinterpret_cast<const bp::objects::instance<>*>(object);
    for (const bp::instance_holder* holder = instance->objects; holder != nullptr; holder = holder->next()) {
        if (const auto* linked = dynamic_cast<const linked_holder_base*>(holder)) {
            return linked;
        }
    }
    return nullptr;
}

element_link::~element_link()
{
    element_registry::remove(*this);
}

PyObject* element_registry::find(PyObject* container, std::size_t index)
{
    const Found found = find_group(container);
    if (found.group == nullptr) {
        return nullptr;
    }
    const auto element = first_at(*found.group, index);
    return element != found.group->end() && (*element)->index() == index ? (*element)->object_ : nullptr;
}

void element_registry::add(PyObject* object, element_link& element)
{
    PyObject* container = element.container().ptr();
    Found found = find_group(container);
    if (found.group == nullptr) {
        Groups& groups = registry()[place_root(container)];
        found.group = &groups.emplace_back();
    }
    found.group->insert(first_at(*found.group, element.index()), &element);
    element.object_ = object;
}

void element_registry::replace(PyObject* container, std::size_t from, std::size_t to, std::size_t count)
{
    const Found found = find_group(container);
    if (found.group == nullptr) {
        return;
    }
    Group& group = *found.group;
    const auto first = first_at(group, from);
    const auto last = first_at(group, to);
    const Group leaving(first, last);
    const auto behind = group.erase(first, last);
    for (auto element = behind; element != group.end(); ++element) {
        (*element)->index_ = (*element)->index_ - (to - from) + count;
    }
    forget_if_empty(place_root(container), found);

    // The registry is whole again before any container object is let go: that may end other
    // element objects, which then leave it.
    std::vector<bp::object> let_go;
    for (element_link* element : leaving) {
        element->object_ = nullptr;
        element->take_copy();
        let_go.push_back(element->container_);
        element->container_ = bp::object();
    }
}

void element_registry::remove(element_link& element)
{
    if (element.object_ == nullptr) {
        return;
    }
    element.object_ = nullptr;
    PyObject* container = element.container().ptr();
    const Found found = find_group(container);
    if (found.group == nullptr) {
        return;
    }
    for (auto it = first_at(*found.group, element.index()); it != found.group->end(); ++it) {
        if (*it == &element) {
            found.group->erase(it);
            break;
        }
    }
    forget_if_empty(place_root(container), found);
}

namespace {

// Appends the bytes of a bytes, a bytearray or a memoryview of unsigned bytes ('B', one
// dimension, contiguous) to `bytes` in one step and returns true; returns false, with nothing
// appended, for any other object (subclasses included), which then converts item by item. Both
// ways give the same bytes. A released memoryview raises ValueError.
bool append_byte_buffer(std::vector<unsigned char>& bytes, PyObject* object);

// values.__iter__(): AttributeError for an object without it, TypeError when it gives something
// that is not an iterator.
bp::object iterator_of(const bp::object& values);

// Python's sequence iterator over `self`: each step indexes the container anew.
bp::object sequence_iterator(const bp::object& self);

// The position of an integer index into a vector of `size` elements, negative ones counting from
// the end: IndexError "Index out of range" for any integer outside, however large; TypeError
// "Invalid index type" for anything but an integer.
std::size_t vector_index(PyObject* index, std::size_t size);

// [from, to) of a slice without step, clipped into [0, size] (from may exceed to): IndexError
// for a step.
std::pair<std::size_t, std::size_t> vector_slice(PyObject* slice, std::size_t size);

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

private:
    const vector_type& type_;
    void* values_;
};

// The steps type of a container method's body, which is called with the arguments, the steps that
// its function was made with and the container of the first argument.
template <class Body>
struct body_steps;
template <class Type>
struct body_steps<PyObject* (*)(PyObject* arguments, const Type& type, void* container)> {
    using type = Type;
};

// The plain function body of the container method `Body`: null, for the argument error, when the
// first argument is not a container of the type.
template <auto Body>
PyObject* container_method(PyObject* arguments, const void* data)
{
    const auto& type = *static_cast<const typename body_steps<decltype(Body)>::type*>(data);
    void* container = bp::converter::get_lvalue_from_python(PyTuple_GET_ITEM(arguments, 0), *type.converters);
    return container == nullptr ? nullptr : Body(arguments, type, container);
}

PyObject* container_len(PyObject*, const container_type& type, void* container)
{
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

// The elements of a slice assignment's sequence: a byte buffer whole, anything else by its
// length and items.
void stage_sequence(staged_values& values, const vector_type& type, PyObject* sequence)
{
    if (type.holds_bytes && append_byte_buffer(*static_cast<std::vector<unsigned char>*>(values.get()), sequence)) {
        return;
    }
    const bp::object items{bp::handle<>(bp::borrowed(sequence))};
    const long count = bp::extract<long>(items.attr("__len__")());
    for (long i = 0; i < count; ++i) {
        const bp::object item = items[i];
        values.add(item.ptr(), "Invalid sequence element");
    }
}

PyObject* vector_set_item(PyObject* arguments, const vector_type& type, void* vector)
{
    PyObject* self = PyTuple_GET_ITEM(arguments, 0);
    PyObject* index = PyTuple_GET_ITEM(arguments, 1);
    PyObject* value = PyTuple_GET_ITEM(arguments, 2);
    staged_values values(type);
    if (!PySlice_Check(index)) {
        values.add(value, "Invalid assignment");
        type.assign(vector, vector_index(index, type.size(vector)), values.get());
        return bp::detail::none();
    }
    auto [from, to] = vector_slice(index, type.size(vector));
    // Converted before anything changes; a value may be an element of this very vector.
    if (values.add(value)) {
        if (from > to) {
            return bp::detail::none();
        }
    } else {
        stage_sequence(values, type, value);
        to = std::max(from, to);
    }
    if (type.gives_element_objects) {
        element_registry::replace(self, from, to, values.count());
    }
    type.replace(vector, from, to, values.get());
    return bp::detail::none();
}

PyObject* vector_delete_item(PyObject* arguments, const vector_type& type, void* vector)
{
    PyObject* index = PyTuple_GET_ITEM(arguments, 1);
    std::size_t from = 0;
    std::size_t to = 0;
    if (PySlice_Check(index)) {
        std::tie(from, to) = vector_slice(index, type.size(vector));
        if (from >= to) {
            return bp::detail::none();
        }
    } else {
        from = vector_index(index, type.size(vector));
        to = from + 1;
    }
    if (type.gives_element_objects) {
        element_registry::replace(PyTuple_GET_ITEM(arguments, 0), from, to, 0);
    }
    staged_values none(type);
    type.replace(vector, from, to, none.get());
    return bp::detail::none();
}

PyObject* vector_get_item(PyObject* arguments, const vector_type& type, void* vector)
{
    PyObject* self = PyTuple_GET_ITEM(arguments, 0);
    PyObject* index = PyTuple_GET_ITEM(arguments, 1);
    if (PySlice_Check(index)) {
        const auto [from, to] = vector_slice(index, type.size(vector));
        return type.slice(vector, from, to);
    }
    const std::size_t position = vector_index(index, type.size(vector));
    if (!type.gives_element_objects) {
        return type.value(vector, position);
    }
    if (PyObject* found = element_registry::find(self, position)) {
        return bp::incref(found);
    }
    return type.new_element_object(bp::object(bp::handle<>(bp::borrowed(self))), position);
}

PyObject* vector_contains(PyObject* arguments, const vector_type& type, void* vector)
{
    staged_values value(type);
    const bool found = value.add(PyTuple_GET_ITEM(arguments, 1)) && type.contains(vector, value.get());
    return bp::to_python_value<const bool&>()(found);
}

PyObject* vector_append(PyObject* arguments, const vector_type& type, void* vector)
{
    staged_values value(type);
    value.add(PyTuple_GET_ITEM(arguments, 1), "Attempting to append an invalid type");
    const std::size_t end = type.size(vector);
    type.replace(vector, end, end, value.get());
    return bp::detail::none();
}

PyObject* vector_extend(PyObject* arguments, const vector_type& type, void* vector)
{
    const bp::object source{bp::handle<>(bp::borrowed(PyTuple_GET_ITEM(arguments, 1)))};
    if (type.holds_bytes && append_byte_buffer(*static_cast<std::vector<unsigned char>*>(vector), source.ptr())) {
        return bp::detail::none();
    }
    // Converted before anything changes.
    staged_values values(type);
    const bp::object items = iterator_of(source);
    while (PyObject* item = PyIter_Next(items.ptr())) {
        const bp::handle<> owned(item);
        values.add(item, "Incompatible Data Type");
    }
    if (PyErr_Occurred() != nullptr) {
        bp::throw_error_already_set();
    }
    const std::size_t end = type.size(vector);
    type.replace(vector, end, end, values.get());
    return bp::detail::none();
}

PyObject* vector_iterator(PyObject* arguments, const void*)
{
    return bp::incref(sequence_iterator(bp::object(bp::handle<>(bp::borrowed(PyTuple_GET_ITEM(arguments, 0))))).ptr());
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
    methods.add("__iter__", plain_function(&vector_iterator, nullptr,
                                           result_entry<bp::default_call_policies, bp::object>(),
                                           parameter_entry<bp::object>(), {object}));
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

PyObject* map_set_item(PyObject* arguments, const map_type& type, void* map)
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
    type.assign(map, staging.get());
    return bp::detail::none();
}

// An absent key is no error.
PyObject* map_delete_item(PyObject* arguments, const map_type& type, void* map)
{
    map_staging staging(type);
    staging.item_key(PyTuple_GET_ITEM(arguments, 1));
    type.erase(map, staging.get());
    return bp::detail::none();
}

PyObject* map_get_item(PyObject* arguments, const map_type& type, void* map)
{
    map_staging staging(type);
    staging.item_key(PyTuple_GET_ITEM(arguments, 1));
    PyObject* value = type.value(PyTuple_GET_ITEM(arguments, 0), map, staging.get());
    if (value == nullptr && PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_KeyError, "Invalid key");
    }
    return value;
}

// A key that does not convert is not contained.
PyObject* map_contains(PyObject* arguments, const map_type& type, void* map)
{
    map_staging staging(type);
    const bool found = staging.key(PyTuple_GET_ITEM(arguments, 1)) && type.contains(map, staging.get());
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

bp::object iterator_of(const bp::object& values)
{
    bp::object iterator = values.attr("__iter__")();
    if (PyIter_Check(iterator.ptr()) == 0) {
        PyErr_Format(PyExc_TypeError, "iter() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator.ptr())->tp_name);
        bp::throw_error_already_set();
    }
    return iterator;
}

bp::object sequence_iterator(const bp::object& self)
{
    PyObject* iterator = PySeqIter_New(self.ptr());
    if (iterator == nullptr) {
        bp::throw_error_already_set();
    }
    return bp::object(bp::handle<>(iterator));
}

std::size_t vector_index(PyObject* index, std::size_t size)
{
    if (!PyLong_Check(index)) {
        PyErr_SetString(PyExc_TypeError, "Invalid index type");
        bp::throw_error_already_set();
    }
    int overflow = 0;
    long long position = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (position == -1 && PyErr_Occurred() != nullptr) {
        bp::throw_error_already_set();
    }
    if (overflow == 0 && position < 0) {
        position += static_cast<long long>(size);
    }
    if (overflow != 0 || position < 0 || static_cast<unsigned long long>(position) >= size) {
        PyErr_SetString(PyExc_IndexError, "Index out of range");
        bp::throw_error_already_set();
    }
    return static_cast<std::size_t>(position);
}

std::pair<std::size_t, std::size_t> vector_slice(PyObject* slice, std::size_t size)
{
    const auto* parts = reinterpret_cast<PySliceObject*>(slice);
    if (parts->step != Py_None) {
        PyErr_SetString(PyExc_IndexError, "slice step size not supported.");
        bp::throw_error_already_set();
    }
    // Bounds beyond the native range come clamped.
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    if (PySlice_Unpack(slice, &start, &stop, &step) < 0) {
        bp::throw_error_already_set();
    }
    const auto clip = [size](Py_ssize_t bound) -> std::size_t {
        if (bound < 0) {
            bound += static_cast<Py_ssize_t>(size);
        }
        return bound < 0 ? 0 : std::min(static_cast<std::size_t>(bound), size);
    };
    return {parts->start == Py_None ? 0 : clip(start), parts->stop == Py_None ? size : clip(stop)};
}

}  // namespace

}  // namespace detail

void alias_class(const char* alias, const char* name)
{
    bp::scope scope;
    scope.attr(alias) = scope.attr(name);
}

}  // namespace kavel::python
