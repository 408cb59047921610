// Python functions that Boost.Python registers without its call templates.
//
// Boost.Python wraps every function it registers in a caller template instantiated per function
// type: argument conversion, policies, result conversion and signature, a couple of megabytes of
// compiler work each. The properties and the container methods of every record class need many of
// them, all alike. A plain function is a Python function object whose call goes to a body given
// as a plain function pointer, and whose signature (shown in the docstring and in argument errors)
// is the one Boost.Python would give the native function, kept as data. The bodies of properties
// and container methods are compiled once, in records.cpp; def_plain makes one of a free function:
//
//     def_plain<&entry_key>(cls, "key");      // as cls.def("key", &entry_key)
//
// Observable behaviour is Boost.Python's own: the same docstring, argument count check, refusal
// of keywords, overloads (a later registration under the same name adds one) and argument error
// that lists the signatures.
#pragma once

#include <boost/python.hpp>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kavel::python {

namespace bp = boost::python;

// One entry of a signature as Boost.Python prints it.
using signature_entry = bp::detail::signature_element;

// A parameter (or the result in the parameter list) of type T.
template <class T>
signature_entry parameter_entry()
{
    return {bp::type_id<T>().name(), &bp::converter::expected_pytype_for_arg<T>::get_pytype,
            boost::detail::indirect_traits::is_reference_to_non_const<T>::value};
}

// The result of type R converted under the call policies `Policies`.
template <class Policies, class R>
signature_entry result_entry()
{
    using converter = typename bp::detail::select_result_converter<Policies, R>::type;
    return {std::is_void_v<R> ? "void" : bp::type_id<R>().name(),
            &bp::detail::converter_target_type<converter>::get_pytype,
            boost::detail::indirect_traits::is_reference_to_non_const<R>::value};
}

// The call of a plain function: the arguments (a tuple of exactly as many as the signature has
// parameters) and the function's data. Returns a new reference, or null with a Python error set,
// or null without an error when an argument does not convert (the next overload is then tried,
// and at last the argument error raised).
using plain_body = PyObject* (*)(PyObject* arguments, const void* data);

// A Python function calling `body` with `data` (kept alive as long as the function), with the
// signature of a native function returning `result` (`result_as_parameter` is its entry in the
// parameter list) and taking `parameters`.
bp::object plain_function(plain_body body, std::shared_ptr<const void> data, const signature_entry& result,
                          const signature_entry& result_as_parameter,
                          std::initializer_list<signature_entry> parameters);

namespace detail {

template <class Function>
struct plain_signature;

template <class R, class... Parameters>
struct plain_signature<R (*)(Parameters...)> {
    using result = R;
    using arguments = std::tuple<bp::arg_from_python<Parameters>...>;
    static constexpr std::size_t arity = sizeof...(Parameters);
};

// Converts the arguments as Boost.Python's caller does and calls Function with them.
template <auto Function, std::size_t... Index>
PyObject* plain_call(PyObject* arguments, std::index_sequence<Index...>)
{
    using Signature = plain_signature<decltype(Function)>;
    using R = typename Signature::result;
    typename Signature::arguments converted(PyTuple_GET_ITEM(arguments, Index)...);
    if (!(std::get<Index>(converted).convertible() && ...)) {
        return nullptr;
    }
    if constexpr (std::is_void_v<R>) {
        Function(std::get<Index>(converted)()...);
        return bp::detail::none();
    } else {
        return bp::to_python_value<const R&>()(Function(std::get<Index>(converted)()...));
    }
}

template <auto Function>
PyObject* plain_call(PyObject* arguments, const void*)
{
    return plain_call<Function>(arguments, std::make_index_sequence<plain_signature<decltype(Function)>::arity>());
}

template <class R, class... Parameters>
bp::object plain_function_of(plain_body body, R (*)(Parameters...))
{
    return plain_function(body, nullptr, result_entry<bp::default_call_policies, R>(), parameter_entry<R>(),
                          {parameter_entry<Parameters>()...});
}

}  // namespace detail

// `Function`, a free function whose results convert by value, as a method `name` of `cls`
// without docstring: what cls.def(name, Function) registers.
template <auto Function>
void def_plain(const bp::object& cls, const char* name)
{
    bp::objects::add_to_namespace(cls, name, detail::plain_function_of(&detail::plain_call<Function>, Function));
}

}  // namespace kavel::python
