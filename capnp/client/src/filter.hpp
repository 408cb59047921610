// Filters of the trace by process and ring: views and queries over them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network {

namespace gen::filter {
struct View;
}  // namespace gen::filter

namespace filter {

// One entry of a view's process list: a process and whether its contexts pass the filter.
struct ProcessPolicy {
    struct Process {
        std::string name;
        std::uint64_t pid = 0;
        std::uint64_t ppid = 0;
        std::uint64_t asid = 0;  // address space identifier
    };
    // The numbers of the wire's ProcessFilterPolicy.
    enum class Policy : int { shown = 0, hidden = 1 };

    std::uint64_t id = 0;  // the server's identifier of the entry
    Process process;
    Policy policy = Policy::shown;
};

// Handle of a filter view, made (unfiltered) by CapnpClient::default_filter_view. Every
// operation sends one request and waits for it directly: failures reach the caller as the
// Cap'n Proto exception.
class View : public ServiceHandle<ServiceHandleImpl<gen::filter::View>> {
public:
    using ServiceHandle::ServiceHandle;

    // The policy of every process of the view, in the answer's order: `hidden` for any wire
    // policy but 0. An answer whose pointers share their targets is refused (AnswerBound).
    std::vector<ProcessPolicy> process_policies() const;
};

}  // namespace filter
}  // namespace kavel::network
