// The one caller behind every plain function.
#include "python/pch.hpp"

#include <vector>

#include "python/interpreter_exit.hpp"
#include "python/plain_functions.hpp"

namespace kavel::python {

namespace {

// What Boost.Python's py_function asks of a caller: the call, the number of parameters and the
// signature. The signature is kept as the entries Boost.Python's caller would build: the result
// and the parameters, an end mark, then the result as converted.
class plain_caller {
public:
    plain_caller(plain_body body, std::shared_ptr<const void> data,
                 std::shared_ptr<const std::vector<signature_entry>> entries, unsigned arity)
        : body_(body), data_(std::move(data)), entries_(std::move(entries)), arity_(arity)
    {
    }

    // The count of arguments is checked, and keywords refused, before the call. Parks as every
    // function of the module does (interpreter_exit.hpp).
    PyObject* operator()(PyObject* arguments, PyObject* /*keywords*/) const
    {
        return parking_at_exit([&] { return body_(arguments, data_.get()); });
    }

    unsigned min_arity() const { return arity_; }

    bp::detail::py_func_sig_info signature() const
    {
        const signature_entry* entries = entries_->data();
        return {entries, entries + arity_ + 2};
    }

private:
    plain_body body_;
    std::shared_ptr<const void> data_;
    std::shared_ptr<const std::vector<signature_entry>> entries_;
    unsigned arity_;
};

}  // namespace

bp::object plain_function(plain_body body, std::shared_ptr<const void> data, const signature_entry& result,
                          const signature_entry& result_as_parameter,
                          std::initializer_list<signature_entry> parameters)
{
    auto entries = std::make_shared<std::vector<signature_entry>>();
    entries->reserve(parameters.size() + 3);
    entries->push_back(result_as_parameter);
    entries->insert(entries->end(), parameters.begin(), parameters.end());
    entries->push_back({nullptr, nullptr, false});
    entries->push_back(result);
    const auto arity = static_cast<unsigned>(parameters.size());
    const plain_caller caller(body, std::move(data), std::move(entries), arity);
    return bp::objects::function_object(bp::objects::py_function(caller));
}

}  // namespace kavel::python
