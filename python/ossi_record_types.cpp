// Python classes of what the OS-information methods return besides the OS: threads, processes,
// mapped memory and binaries, binaries, symbols and symbol contexts.
#include "python/pch.hpp"

#include "extracted/ossi.hpp"
#include "python/ossi_types.hpp"
#include "python/records.hpp"

namespace kavel::extracted {

// This is called by register_ossi_types once the OS enums and records exist. Each class_ exposes
// one record, each field becomes a property through read_write, and equality() is added only where
// a record compares as a whole.
void register_ossi_record_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    // Thread gets neither equality nor a vector class, since the current-thread query returns one
    // thread on its own.
    bp::class_<Thread>("Thread", "A thread.")
        .def(read_write("valid", &Thread::valid, "Whether the thread is valid or not -> bool"))
        .def(read_write("tid", &Thread::tid, "Thread ID -> integer"))
        .def(read_write("pid", &Thread::pid, "Process owner ID -> integer"));

    // No __eq__: `in` on its vector compares the five fields (operator==).
    bp::class_<Process>("Process", "A process.")
        .def(read_write("valid", &Process::valid, "Whether the process is valid or not -> bool"))
        .def(read_write("asid", &Process::asid, "Adress Space IDentifier -> integer"))
        .def(read_write("ppid", &Process::ppid, "Parent Process ID -> integer"))
        .def(read_write("pid", &Process::pid, "Process ID -> integer"))
        .def(read_write("name", &Process::name, "Process name -> string"));
    // This is the list class that ossi_query_executed_processes returns.
    register_vector<std::vector<Process>>("vector_of_Process");

    // This is the element of MappedBinary::memory_areas, and its vector class follows.
    bp::class_<MappedMemoryArea>("MappedMemoryArea", "A mapped memory area.")
        .def(read_write("begin", &MappedMemoryArea::begin, "Start address of the mapped memory -> integer"))
        .def(read_write("size", &MappedMemoryArea::size, "Size of the mapped memory -> integer"))
        .def(equality());
    register_vector<std::vector<MappedMemoryArea>>("vector_of_MappedMemoryArea");

    // Equality here covers binary_id, base_address and memory_areas.
    bp::class_<MappedBinary>("MappedBinary", "A binary mapped in memory.")
        .def(read_write("binary_id", &MappedBinary::binary_id, "The binary id -> BinaryId"))
        .def(read_write("base_address", &MappedBinary::base_address, "The base address of mappped binary -> integer"))
        .def(read_write("memory_areas", &MappedBinary::memory_areas,
                        "The memory areas where the binary is mapped -> list(MappedMemoryArea)"))
        .def(equality());
    // This vector class is what both mapping queries return.
    register_vector<std::vector<MappedBinary>>("vector_of_MappedBinary");

    // Binary has neither equality nor a vector class. ossi_query_binary_info fills only its path.
    bp::class_<Binary>("Binary", "A binary.").def(read_write("path", &Binary::path, "Binary's path -> string"));

    // symbol_kind stays native: it takes no part in equality and Python never sees it.
    bp::class_<Symbol>("Symbol", "A symbol in a binary.")
        .def(read_write("valid", &Symbol::valid, "Whether the symbol is valid or not -> bool"))
        .def(read_write("source_name", &Symbol::source_name, "Symbol's source name -> string"))
        .def(read_write("rva", &Symbol::rva, "Symbol's rva -> integer"))
        .def(read_write("name", &Symbol::name, "Symbol's name -> string"))
        .def(read_write("prototype", &Symbol::prototype, "Symbol's prototype -> string"))
        .def(equality());
    // This list class is the page returned by the function-symbol and data-symbol queries.
    register_vector<std::vector<Symbol>>("vector_of_Symbol");

    // SymbolContext is registered last because its binary and symbol fields are the MappedBinary
    // and Symbol records above. It has no equality() of its own.
    bp::class_<SymbolContext>("SymbolContext", "Contextual information about symbol, binary and position.")
        .def(read_write("valid", &SymbolContext::valid, "Whether the symbol context is valid or not -> bool"))
        .def(read_write("binary", &SymbolContext::binary, "the mapped binary -> MappedBinary"))
        .def(read_write("symbol", &SymbolContext::symbol, "the symbol -> Symbol"))
        .def(read_write("rva", &SymbolContext::rva, "the rva in the binary -> integer"));
}

}  // namespace kavel::extracted
