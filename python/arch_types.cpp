// Python classes of the register catalogue: Register, its alias-tree nodes and categories.
#include "python/pch.hpp"

#include "arch/register.hpp"
#include "arch/register_node.hpp"
#include "python/enums.hpp"
#include "python/registrations.hpp"

namespace kavel::python {

namespace {

namespace bp = boost::python;
using arch::Register;
using arch::RegisterNode;
using Children = std::vector<RegisterNode>;

// Nodes live in static trees until process exit, so Python may point into them freely.
using node_pointer = bp::return_value_policy<bp::reference_existing_object>;

// Thin non-noexcept wrappers: Boost.Python cannot deduce noexcept function types.
const RegisterNode* node_parent(const RegisterNode& node) { return node.parent(); }
Register node_reg(const RegisterNode& node) { return node.reg(); }
std::uint64_t node_bit_offset(const RegisterNode& node) { return node.bit_offset(); }
std::uint64_t node_byte_offset(const RegisterNode& node) { return node.byte_offset(); }
const RegisterNode& node_root(const RegisterNode& node) { return node.root(); }
std::uint64_t node_root_bit_offset(const RegisterNode& node) { return node.root_bit_offset(); }
const Children& node_children(const RegisterNode& node) { return node.children(); }
// Backs RegisterNode._default_instance: the root node of Register 0. Under node_pointer, Python
// refers to that static node without owning it, and a null result reaches Python as None.
const RegisterNode* default_node() { return Register(0).root(); }

// children_begin and children_end give the bounds that bp::range walks. Its iterators stay valid
// while the children vector is alive.
Children::const_iterator children_begin(const Children& children) { return children.begin(); }
Children::const_iterator children_end(const Children& children) { return children.end(); }

const char* reg_name(Register reg) { return arch::register_name(reg); }
// Serves both the id property and __hash__, so two Register objects with the same id hash to the
// same value.
std::uint64_t reg_id(Register reg) { return reg.id(); }
std::uint64_t reg_size_bytes(Register reg) { return reg.size_bytes(); }
std::uint64_t reg_size_bits(Register reg) { return reg.size_bits(); }
Register::Category reg_category(Register reg) { return reg.category(); }
const RegisterNode* reg_node(Register reg) { return reg.node(); }
// Backs Register._default_instance: Register 0 by value, a fresh handle each call.
Register default_register() { return Register(0); }

}  // namespace

// The children vector is registered first, as its own class "iterator_of_RegisterNode". Its
// __iter__ yields each node under return_internal_reference, so a yielded node keeps the vector
// alive. Because of bp::init<>, Python can also create an empty one.
void register_arch_types()
{
    // The iterator keeps the children vector (and through it the node object) alive.
    bp::class_<Children, boost::noncopyable>("iterator_of_RegisterNode", bp::init<>())
        .def("__iter__", bp::range<bp::return_internal_reference<>>(&children_begin, &children_end));

    // Noncopyable and no_init: Python cannot build a node and only ever holds references into the
    // static trees. parent, root and children are methods, called with parentheses; reg and the
    // two offsets are properties.
    bp::class_<RegisterNode, boost::noncopyable>("RegisterNode", "A node inside of a register tree",
                                                 bp::no_init)
        .def("parent", &node_parent, node_pointer(), "The parent of this node")
        .add_property("reg", &node_reg, "The register")
        .add_property("bit_offset", &node_bit_offset, "")
        .add_property("byte_offset", &node_byte_offset, "")
        .def("root", &node_root, node_pointer(), "The root node of this node")
        .add_property("root_bit_offset", &node_root_bit_offset, "")
        .def("children", &node_children, bp::return_internal_reference<>(), "The children of this node")
        .def("_default_instance", &default_node, node_pointer())
        .staticmethod("_default_instance");

    // No constructor from Python: a Register comes from the arch submodules' attributes, from a
    // node's reg property, or from _default_instance. repr comes from the C++ stream operator
    // through self_ns::repr.
    bp::class_<Register>("Register", "A handle for a register", bp::no_init)
        .add_property("name", &reg_name, "The human-readable name of this Register -> String")
        .add_property("id", &reg_id, "Unique id of the register -> int")
        .add_property("size_bytes", &reg_size_bytes,
                      "The minimum number of bytes required to store this Register. -> int")
        .add_property("size_bits", &reg_size_bits, "The exact size in bits of this Register. -> int")
        .add_property("category", &reg_category, "The register category")
        .def("node", &reg_node, node_pointer(), "The node of the register")
        .def("_default_instance", &default_register)
        .staticmethod("_default_instance")
        .def("__hash__", &reg_id)
        .def(bp::self_ns::repr(bp::self))
        // Registered as a binary operator, so a non-Register operand yields NotImplemented.
        .def(bp::self == bp::self);

    using Cat = Register::Category;
    // Thirteen categories, with each Python name equal to its C++ enumerator. A category added to
    // Register::Category needs its own .value line here.
    checked_enum<Cat>("RegisterCategory", "Semantic category of registers")
        .value("condensed_flags", Cat::condensed_flags)
        .value("general_purpose", Cat::general_purpose)
        .value("pc", Cat::pc)
        .value("flags", Cat::flags)
        .value("control_register", Cat::control_register)
        .value("segment_register", Cat::segment_register)
        .value("fpu", Cat::fpu)
        .value("fpu_flags", Cat::fpu_flags)
        .value("simd", Cat::simd)
        .value("simd_flags", Cat::simd_flags)
        .value("debug_register", Cat::debug_register)
        .value("msr_register", Cat::msr_register)
        .value("special_purpose", Cat::special_purpose);
}

}  // namespace kavel::python
