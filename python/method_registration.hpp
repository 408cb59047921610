// Registration of the methods of kavel_connection.
#pragma once

#include <boost/python.hpp>

#include "python/connection.hpp"

namespace kavel::python {

using ConnectionClass = boost::python::class_<KavelConnection, boost::noncopyable>;

// The keyword list of a method from the names given at its registration: none gives (self),
// one name N gives (self, N), two or more give the names alone. Boost.Python aligns the list
// with the last parameters of the call, the instance being the first.
template <class... Names>
auto method_keywords(Names... names)
{
    if constexpr (sizeof...(Names) < 2) {
        return boost::python::args("self", names...);
    } else {
        return boost::python::args(names...);
    }
}

// Registers `function` (a member function of KavelConnection, or a free function taking the
// connection first) as the method `name` with the docstring unchanged and the keyword list of
// the given names.
template <class Function, class... Names>
void def_method(ConnectionClass& cls, const char* name, const char* doc, Function function, Names... names)
{
    cls.def(name, function, method_keywords(names...), doc);
}

// Every method but the constructors and disconnect, group by group in a fixed order.
void register_connection_methods(ConnectionClass& cls);

// The groups, each defined in the file of its methods.
void register_run_methods(ConnectionClass& cls);               // run_methods.cpp
void register_memory_methods(ConnectionClass& cls);            // memory_methods.cpp
void register_replay_methods(ConnectionClass& cls);            // replay_methods.cpp
void register_ossi_methods(ConnectionClass& cls);              // ossi_methods.cpp
void register_stack_events_methods(ConnectionClass& cls);      // stack_events_methods.cpp
void register_taint_methods(ConnectionClass& cls);             // taint_methods.cpp
void register_string_methods(ConnectionClass& cls);            // string_methods.cpp
void register_server_methods(ConnectionClass& cls);            // server_methods.cpp
void register_search_in_memory_methods(ConnectionClass& cls);  // search_in_memory_methods.cpp
void register_memory_history_methods(ConnectionClass& cls);    // memory_history_methods.cpp
void register_trace_debugger_methods(ConnectionClass& cls);    // debugger_methods.cpp
void register_vmi_debugger_methods(ConnectionClass& cls);      // debugger_methods.cpp
void register_breakpoint_methods(ConnectionClass& cls);        // debugger_methods.cpp
void register_filter_methods(ConnectionClass& cls);            // filter_methods.cpp

}  // namespace kavel::python
