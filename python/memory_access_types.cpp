// Python classes of memory accesses and of the memory and port ranges of devices.
#include "python/pch.hpp"

#include "extracted/address.hpp"
#include "extracted/memory.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::extracted {

namespace {

// Plain functions: Boost.Python cannot take the noexcept members themselves.
bool access_read(const memory_access& access) { return access.read(); }
// Each wrapper calls one flag query of memory_access and returns its result, so that add_property
// gets a plain function pointer.
bool access_write(const memory_access& access) { return access.write(); }
bool access_allocation(const memory_access& access) { return access.allocation(); }
bool access_free(const memory_access& access) { return access.free(); }
bool access_execution(const memory_access& access) { return access.execution(); }

}  // namespace

// Registers the Python classes for the memory and port ranges of devices and for memory accesses,
// each followed by its vector class. Every plain field goes through read_write, so a script can
// change a record it holds; only the five access kinds are read-only.
void register_memory_access_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    // Each field carries a doc text, and repr_text() gives the class its text form.
    bp::class_<memory_range>("memory_range", "A memory range used by a device.")
        .def(read_write("description", &memory_range::description, "Description of the memory range -> string"))
        .def(read_write("physical_address", &memory_range::physical_address, "Start address in physical mode -> int"))
        .def(read_write("length", &memory_range::length, "Length of the range, in bytes -> int"))
        .def(repr_text());
    // The list class of memory ranges, under its own Python name.
    register_vector<std::vector<memory_range>>("vector_of_memory_range");

    // Same shape as memory_range, with a start port in place of a physical address.
    bp::class_<port_range>("port_range", "A port range used by a device.")
        .def(read_write("description", &port_range::description, "Description of the port range -> string"))
        .def(read_write("port", &port_range::port, "Start port -> int"))
        .def(read_write("length", &port_range::length, "Length of the range, in ports -> int"))
        .def(repr_text());
    register_vector<std::vector<port_range>>("vector_of_port_range");

    // The logical and physical fields keep their address types, VirtualAddress and
    // PhysicalAddress, in Python.
    bp::class_<memory_access>("memory_access", "Represents a memory access.")
        .def(read_write("run_id", &memory_access::run_id, "Run identifier where the memory access occurred -> integer"))
        .def(read_write("timestamp", &memory_access::timestamp, "Timestamp for this memory access -> integer"))
        .def(read_write("instruction_index", &memory_access::instruction_index,
                        "Instruction index for this memory access -> integer"))
        .def(read_write("logical", &memory_access::logical, "Logical address used to access the memory -> VirtualAddress"))
        .def(read_write("physical", &memory_access::physical, "Physical address used of the memory -> PhysicalAddress"))
        .def(read_write("size", &memory_access::size, "Size of the memory access -> integer"))
        .def(read_write("tsc", &memory_access::tsc, "Tsc timestamp of the memory access -> integer"))
        .add_property("read", &access_read, "True if the memory was accessed for reading -> boolean")
        .add_property("write", &access_write, "True if the memory was accessed for writing -> boolean")
        .add_property("allocation", &access_allocation, "True if this is an allocation type of access -> boolean")
        .add_property("free", &access_free, "True if this is a deallocation type of access -> boolean")
        .add_property("execution", &access_execution, "True if the memory was accessed for execution -> boolean")
        .def(read_write("content", &memory_access::content, "Content of the memory after the access -> integer"))
        .def(repr_text());
    // The list class of memory accesses, under its own Python name.
    register_vector<std::vector<memory_access>>("vector_of_memory_access");
}

}  // namespace kavel::extracted
