// The call tree of the stack-event service. Its answers are handed to the caller unread, so
// this header exposes the generated types of stack_events/calltree.capnp.
#pragma once

#include <capnp/capability.h>

#include <cstdint>

#include "stack_events/calltree.capnp.h"

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network::stack_events {

// Handle of the call tree, made by CapnpClient::call_tree. Every operation sends one request
// with its arguments in the order given, waits for it directly (a failure reaches the caller as
// the Cap'n Proto exception) and returns the whole answer.
class CallTree : public ServiceHandle<ServiceHandleImpl<gen::stack_events::CallTree>> {
public:
    using Wire = gen::stack_events::CallTree;
    using ServiceHandle::ServiceHandle;

    capnp::Response<Wire::TreeResults> tree(std::uint64_t context, std::uint64_t max_siblings,
                                            std::uint64_t max_ancestors_levels,
                                            std::uint64_t max_ancestors_siblings);
    capnp::Response<Wire::AllChildrenBetweenResults> all_children_between(std::uint64_t parent, std::uint64_t from,
                                                                          std::uint64_t to);
    // The direction sent is forward when `forward` is true, backward otherwise.
    capnp::Response<Wire::ChildrenBetweenResults> children_between(std::uint64_t parent, std::uint64_t from,
                                                                   std::uint64_t to, std::uint64_t max_children,
                                                                   bool forward);
    capnp::Response<Wire::ChildrenResults> children(std::uint64_t parent, std::uint64_t max_children);
    capnp::Response<Wire::AncestorsResults> ancestors(std::uint64_t id, std::uint64_t max_levels,
                                                      std::uint64_t max_siblings);
};

}  // namespace kavel::network::stack_events
