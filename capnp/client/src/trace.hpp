// The trace service: contexts (points between two transitions) and the data of transitions.
// Free of Cap'n Proto; the Context handle (trace/context.hpp) exposes generated answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capnp/client/src/service_handle.hpp"
#include "extracted/address.hpp"

namespace kavel::network {

namespace gen {
struct Trace;
}  // namespace gen

namespace trace {

class Context;

// What a transition executed: an instruction, or an interrupt (possibly with the instruction
// it interrupted).
struct TransitionData {
    // Same numbering as the schema's Mode.
    enum class Mode : int {
        x86_64 = 0,
        x86_32 = 1,
        x86_16 = 2,
        AArch64_A64 = 3,
        AArch64_A32 = 4,
        AArch64_T32 = 5,
        AArch32_A32 = 6,
        AArch32_T32 = 7,
    };

    extracted::VirtualAddress pc;  // address of the instruction
    bool is_instruction = false;   // false: an interrupt
    Mode mode = Mode::x86_64;
    std::vector<std::uint8_t> data;       // bytes of the instruction
    std::string instruction_description;  // text of the instruction
    std::string exception_description;    // text of the interrupt
};

// Handle of the trace service, made by CapnpClient::trace. Every operation sends its own
// request and waits for it directly: failures reach the caller as the Cap'n Proto exception.
class Trace : public ServiceHandle<ServiceHandleImpl<gen::Trace>> {
public:
    using ServiceHandle::ServiceHandle;

    // The context with this id (Trace.contextAt). The capability is not tested: a null one
    // gives a Context whose first request fails.
    Context context(std::uint64_t context_id) const;
    // The context before / after a transition; empty when the server answers none.
    std::optional<Context> context_before(std::uint64_t transition_id) const;
    std::optional<Context> context_after(std::uint64_t transition_id) const;

    // Trace.transition, then Transition.transitionData on the pipelined capability: one round
    // trip. Throws std::runtime_error "Unsupported mode" for a mode outside 0..7, and the
    // errors of the address conversion while reading the pc.
    TransitionData transition_data(std::uint64_t transition_id) const;
};

}  // namespace trace
}  // namespace kavel::network
