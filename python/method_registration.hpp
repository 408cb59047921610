// Registration of the methods of kavel_connection.
#pragma once

#include <boost/python.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/connection.hpp"
#include "python/keywords.hpp"
#include "python/moved_results.hpp"

namespace kavel::python {

namespace detail {

template <class T>
struct is_keyword_list : std::false_type {};
template <std::size_t N>
struct is_keyword_list<boost::python::detail::keywords<N>> : std::true_type {};

template <class Option>
inline constexpr bool is_overloads = std::is_base_of_v<boost::python::detail::overloads_base, Option>;

// What Boost.Python's def takes for call policies among the options after the function: a class
// that is neither a keyword list nor a set of overloads.
template <class Option>
inline constexpr bool is_call_policies =
    std::is_class_v<Option> && !is_keyword_list<Option>::value && !is_overloads<Option>;

// Given call policies with the default result conversion, the same with results moved.
template <class Option>
auto with_moved_results(const Option& option)
{
    if constexpr (is_call_policies<Option>) {
        if constexpr (std::is_same_v<typename Option::result_converter, boost::python::default_result_converter>) {
            return move_results<Option>(option);
        } else {
            return option;
        }
    } else {
        return option;
    }
}

}  // namespace detail

// The connection as its Python object holds it. Boost.Python hands the constructors that object,
// so that __init__ called again on an object closes the connection it opened before (which stays
// with the object, closed) instead of leaving it open beside the new one.
class HeldConnection : public KavelConnection {
public:
    explicit HeldConnection(PyObject* self);
    HeldConnection(PyObject* self, const std::string& host, std::uint16_t port);
};

// The class kavel_connection as its registrations see it: Boost.Python's class whose def hands
// every method's result to its Python object by move (moved_results.hpp), with the call policies
// given or, when none are, with the default ones. Methods registered with def_method,
// def_service_method or directly with def all get it; a method given a result conversion of its
// own (return_value_policy) keeps that one.
class ConnectionClass : public boost::python::class_<KavelConnection, HeldConnection, boost::noncopyable> {
public:
    using Base = boost::python::class_<KavelConnection, HeldConnection, boost::noncopyable>;
    using Base::Base;

    template <class Visitor>
    ConnectionClass& def(const boost::python::def_visitor<Visitor>& visitor)
    {
        Base::def(visitor);
        return *this;
    }

    template <class Function, class... Options>
    ConnectionClass& def(const char* name, Function function, const Options&... options)
    {
        constexpr bool native = std::is_member_function_pointer_v<Function> ||
                                (std::is_pointer_v<Function> && std::is_function_v<std::remove_pointer_t<Function>>);
        if constexpr (!native || (detail::is_overloads<Options> || ...)) {
            Base::def(name, function, options...);
        } else if constexpr ((detail::is_call_policies<Options> || ...)) {
            Base::def(name, function, detail::with_moved_results(options)...);
        } else {
            Base::def(name, function, options..., move_results<>());
        }
        return *this;
    }
};

// The keyword list of a method from the names given at its registration: none gives (self),
// one name N gives (self, N), two or more give the names alone. Boost.Python aligns the list
// with the last parameters of the call, the instance being the first: a method of three
// parameters registered with "self" alone has "self" as the name of its last parameter.
//
// The helpers below complete the list with every_position_named (keywords.hpp) before they
// register it, so that positions left unnamed get the names Boost.Python prints for them. A
// method registered directly with `cls.def` must do the same:
//
//     cls.def("name", &function, every_position_named(&function, bp::args("a", "b")), doc);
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
// the given names, completed.
template <class Function, class... Names>
void def_method(ConnectionClass& cls, const char* name, const char* doc, Function function, Names... names)
{
    cls.def(name, function, every_position_named(function, method_keywords(names...)), doc);
}

// What a service method's docstring says, after its own text, about calling it while the
// execution runs. Documentation only: a refusal by the server fails like any remote error.
enum class DuringExecution {
    not_allowed,  // "@throws ServiceNotAllowedDuringExecutionError ..."
    allowed,      // "This service *can* be called during the execution."
};

namespace docstring_suffix {
inline constexpr const char* not_allowed =
    "\n@throws ServiceNotAllowedDuringExecutionError If this service is called during the execution.";
inline constexpr const char* allowed = "\nThis service *can* be called during the execution.";
inline constexpr const char* runtime_error =
    "\n@throws RuntimeError: If the connection is lost, in case of bad input, or in case of internal service error.";
}  // namespace docstring_suffix

// `doc` followed by the sentence of `during` and the RuntimeError sentence.
std::string service_docstring(const char* doc, DuringExecution during);

namespace detail {

template <class Function, class Tuple, std::size_t... Name>
void def_service_method(ConnectionClass& cls, const char* name, const char* doc, Function function,
                        const Tuple& arguments, std::index_sequence<Name...>)
{
    const DuringExecution during = std::get<sizeof...(Name)>(arguments);
    const std::string full_doc = service_docstring(doc, during);
    cls.def(name, function, every_position_named(function, method_keywords(std::get<Name>(arguments)...)),
            full_doc.c_str());
}

}  // namespace detail

// Registers `function` like def_method, with the docstring followed by the suffix of its kind:
//
//     def_service_method(cls, "replay_read_cpu_context", "Read a cpu context.\n...",
//                        &replay_read_cpu_context, "ctx_id", DuringExecution::not_allowed);
//
// The keyword names (none, one, or more) come before the suffix kind, which is always given.
template <class Function, class... Arguments>
void def_service_method(ConnectionClass& cls, const char* name, const char* doc, Function function,
                        Arguments... arguments)
{
    static_assert(sizeof...(Arguments) >= 1, "the suffix kind is missing");
    using Last = std::tuple_element_t<sizeof...(Arguments) - 1, std::tuple<Arguments...>>;
    static_assert(std::is_same_v<Last, DuringExecution>, "the suffix kind comes last");
    detail::def_service_method(cls, name, doc, function, std::make_tuple(arguments...),
                               std::make_index_sequence<sizeof...(Arguments) - 1>());
}

// Every method but the constructors and disconnect, group by group in a fixed order.
void register_connection_methods(ConnectionClass& cls);

// The Python objects that the searches of a connection hold (search_in_memory_methods.cpp), for
// Python's collector: visited with the connection object, and dropped (each search silenced)
// when the collector clears it or the object is finalised.
int visit_search_objects(const KavelConnection& connection, visitproc visit, void* arg);
void drop_search_objects(KavelConnection& connection);

// The groups, each defined in the file of its methods.
void register_run_methods(ConnectionClass& cls);               // run_methods.cpp
void register_memory_methods(ConnectionClass& cls);            // memory_methods.cpp
void register_replay_methods(ConnectionClass& cls);            // replay_methods.cpp
void register_ossi_methods(ConnectionClass& cls);              // ossi_methods.cpp
void register_stack_events_methods(ConnectionClass& cls);      // stack_events_methods.cpp
void register_taint_methods(ConnectionClass& cls);             // taint_methods.cpp
void register_string_methods(ConnectionClass& cls);            // string_methods.cpp
void register_server_methods(ConnectionClass& cls);            // server_methods.cpp
// The session and bookmark methods, which register_server_methods places in the middle of its list.
void register_session_and_bookmark_methods(ConnectionClass& cls);  // session_bookmark_methods.cpp
void register_search_in_memory_methods(ConnectionClass& cls);  // search_in_memory_methods.cpp
void register_memory_history_methods(ConnectionClass& cls);    // memory_history_methods.cpp
void register_trace_debugger_methods(ConnectionClass& cls);    // debugger_methods.cpp
void register_vmi_debugger_methods(ConnectionClass& cls);      // debugger_methods.cpp
void register_breakpoint_methods(ConnectionClass& cls);        // debugger_methods.cpp
void register_filter_methods(ConnectionClass& cls);            // filter_methods.cpp

}  // namespace kavel::python
