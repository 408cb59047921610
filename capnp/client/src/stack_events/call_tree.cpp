/*
 * Passes the call tree's requests to the server and returns each Cap'n Proto response whole,
 * leaving the caller to read the generated structs. Every method first fetches the implementation
 * through checked_impl. It then copies its arguments into the request in the order given, sends it
 * and blocks in wait_direct on the handle's wait scope until the answer arrives. No argument is
 * checked or converted on the client; only children_between maps its flag onto the wire's
 * direction. A failed call reaches the caller as the exception that wait_direct raises.
 */
#include "capnp/client/src/stack_events/call_tree.hpp"

#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

// An explicit instantiation, so the handle's template code is compiled once for the call tree
// service.
template class ServiceHandle<ServiceHandleImpl<gen::stack_events::CallTree>>;

namespace stack_events {

capnp::Response<CallTree::Wire::TreeResults> CallTree::tree(std::uint64_t context, std::uint64_t max_siblings,
                                                            std::uint64_t max_ancestors_levels,
                                                            std::uint64_t max_ancestors_siblings)
{
    auto& impl = checked_impl();
    auto request = impl.capability().treeRequest();
    request.setContext(context);
    request.setMaxSiblings(max_siblings);
    request.setMaxAncestorsLevels(max_ancestors_levels);
    request.setMaxAncestorsSiblings(max_ancestors_siblings);
    // The response owns the answer's message, so the readers obtained from it stay valid for as
    // long as the caller keeps it.
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<CallTree::Wire::AllChildrenBetweenResults> CallTree::all_children_between(std::uint64_t parent,
                                                                                          std::uint64_t from,
                                                                                          std::uint64_t to)
{
    auto& impl = checked_impl();
    auto request = impl.capability().allChildrenBetweenRequest();
    request.setParent(parent);
    request.setFrom(from);
    request.setTo(to);
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<CallTree::Wire::ChildrenBetweenResults> CallTree::children_between(
    std::uint64_t parent, std::uint64_t from, std::uint64_t to, std::uint64_t max_children, bool forward)
{
    auto& impl = checked_impl();
    auto request = impl.capability().childrenBetweenRequest();
    request.setParent(parent);
    request.setFrom(from);
    request.setTo(to);
    request.setMaxChildren(max_children);
    // true maps to FORWARD and false to BACKWARD. No other direction can be sent.
    request.setDirection(forward ? Wire::Direction::FORWARD : Wire::Direction::BACKWARD);
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<CallTree::Wire::ChildrenResults> CallTree::children(std::uint64_t parent,
                                                                    std::uint64_t max_children)
{
    auto& impl = checked_impl();
    auto request = impl.capability().childrenRequest();
    request.setParent(parent);
    request.setMaxChildren(max_children);
    return wait_direct(request.send(), *impl.wait_scope);
}

// The limits are passed to the server unchanged. A value of 0 is sent as it is.
capnp::Response<CallTree::Wire::AncestorsResults> CallTree::ancestors(std::uint64_t id, std::uint64_t max_levels,
                                                                      std::uint64_t max_siblings)
{
    auto& impl = checked_impl();
    auto request = impl.capability().ancestorsRequest();
    request.setId(id);
    request.setMaxLevels(max_levels);
    request.setMaxSiblings(max_siblings);
    return wait_direct(request.send(), *impl.wait_scope);
}

}  // namespace stack_events
}  // namespace kavel::network
