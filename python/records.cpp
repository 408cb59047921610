// Non-template parts of the record-class building blocks: the places of linked objects and the
// registry of element objects.
#include "python/pch.hpp"

#include <string_view>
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

}  // namespace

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
        PyErr_Format(PyExc_TypeError, "iter() returned non-iterator of type '%.100s'", Py_TYPE(iterator.ptr())->tp_name);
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

}  // namespace detail

void alias_class(const char* alias, const char* name)
{
    bp::scope scope;
    scope.attr(alias) = scope.attr(name);
}

}  // namespace kavel::python
