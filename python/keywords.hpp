// Keyword lists that name every position of a call.
//
// Boost.Python aligns a keyword list with the last parameters of a function and stores None for
// each leading position left unnamed; a call that passes every argument by keyword
// (`Cls.method(self=obj, a=1)`, `Cls.__init__(a=1)`) then reads that None as a keyword entry
// and crashes the interpreter. The helpers below complete a keyword list: the leading positions
// get the names Boost.Python prints for an unnamed position ("arg1", "arg2", ...), so that the
// signature line of the docstring stays what it was and every call shape either matches or fails
// with the argument error.
//
// Rule for every registration that gives keywords: never hand a keyword list straight to `def`
// or to `bp::init`, complete it first.
//
//     cls.def("is_paged", &is_paged, every_position_named(&is_paged, bp::args("address")), doc);
//     cls.def(constructor<std::uint64_t>(bp::arg("offset"), doc));
//
// def_method and def_service_method (method_registration.hpp) do it for the methods of
// kavel_connection. Functions registered without keywords are safe as they are: they refuse
// every keyword.
#pragma once

#include <boost/python.hpp>

#include <cstddef>
#include <iterator>
#include <utility>

namespace kavel::python {

namespace detail {

// Names that Boost.Python prints for the unnamed positions 1, 2, ...
inline constexpr const char* unnamed_positions[] = {"arg1",  "arg2",  "arg3",  "arg4",  "arg5",  "arg6",
                                                    "arg7",  "arg8",  "arg9",  "arg10", "arg11", "arg12",
                                                    "arg13", "arg14", "arg15", "arg16"};

// Python parameters of a function as Boost.Python wraps it (the instance included for a member
// function).
template <class Function>
inline constexpr std::size_t arity =
    boost::mpl::size<decltype(boost::python::detail::get_signature(std::declval<Function>()))>::value - 1;

}  // namespace detail

// `keywords` naming the last of `Arity` positions, preceded by the printed names of the others.
template <std::size_t Arity, std::size_t N>
boost::python::detail::keywords<Arity> name_every_position(const boost::python::detail::keywords<N>& keywords)
{
    static_assert(N <= Arity, "more keyword names than parameters");
    if constexpr (N == Arity) {
        return keywords;
    } else {
        constexpr std::size_t unnamed = Arity - N;
        static_assert(unnamed <= std::size(detail::unnamed_positions), "too many parameters");
        boost::python::detail::keywords<Arity> all;
        for (std::size_t position = 0; position < unnamed; ++position) {
            all.elements[position].name = detail::unnamed_positions[position];
        }
        for (std::size_t given = 0; given < N; ++given) {
            all.elements[unnamed + given] = keywords.elements[given];
        }
        return all;
    }
}

// The complete keyword list of `function` whose last parameters are named by `keywords`.
template <class Function, std::size_t N>
auto every_position_named(Function, const boost::python::detail::keywords<N>& keywords)
{
    return name_every_position<detail::arity<Function>>(keywords);
}

// The constructor bp::init<Args...>(keywords, doc) with its keyword list completed. (A visitor
// that owns the list: bp::init only points to the keywords it is given.) No bp::optional<>
// among Args.
template <std::size_t Arity, class... Args>
class constructor_with_keywords : public boost::python::def_visitor<constructor_with_keywords<Arity, Args...>> {
public:
    constructor_with_keywords(const boost::python::detail::keywords<Arity>& keywords, const char* doc)
        : keywords_(keywords), doc_(doc)
    {
    }

private:
    friend class boost::python::def_visitor_access;

    template <class Class>
    void visit(Class& cls) const
    {
        cls.def(boost::python::init<Args...>(keywords_, doc_));
    }

    boost::python::detail::keywords<Arity> keywords_;
    const char* doc_;
};

template <class... Args, std::size_t N>
constructor_with_keywords<sizeof...(Args) + 1, Args...> constructor(
    const boost::python::detail::keywords<N>& keywords, const char* doc = nullptr)
{
    return {name_every_position<sizeof...(Args) + 1>(keywords), doc};
}

}  // namespace kavel::python
