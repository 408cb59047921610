// Python classes of the memory history: one access as the history records it, its operation,
// the list of accesses, and the orders a view accepts.
#include "python/pch.hpp"

#include "capnp/client/src/memory_history.hpp"
#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::network::memhist {

void register_memory_history_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    checked_enum<MemoryAccess::Operation>("Operation", "Operation type of a memory access")
        .value("unknown", MemoryAccess::Operation::unknown)
        .value("read", MemoryAccess::Operation::read)
        .value("write", MemoryAccess::Operation::write)
        .value("execute", MemoryAccess::Operation::execute);

    // Read-only, without text form or operators; the virtual address refers into the access.
    bp::class_<MemoryAccess>("MemoryAccess", "A memory access from the memory history")
        .def(read_only("row_id", &MemoryAccess::row_id))
        .def(read_only("transition", &MemoryAccess::transition))
        .def(read_only("physical_address", &MemoryAccess::physical_address))
        .def(read_only("virtual_address", &MemoryAccess::virtual_address))
        .def(read_only("size", &MemoryAccess::size))
        .def(read_only("operation", &MemoryAccess::operation));
    // `in` compares the row ids alone.
    register_vector<std::vector<MemoryAccess>>("vector_of_MemoryAccess");

    checked_enum<Order>("Order", "Order value ")
        .value("unordered", Order::unordered)
        .value("ascending", Order::ascending)
        .value("descending", Order::descending);
}

}  // namespace kavel::network::memhist
