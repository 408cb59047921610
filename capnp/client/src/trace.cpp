/*
 * Implements the Trace handle: it looks up contexts by id or around a transition, and it reads the
 * data of a transition. Context lookups send one request, wait on it through the handle's wait
 * scope and wrap the returned capability in a Context handle that shares the same origin. For the
 * before and after lookups, an answer without a context becomes an empty optional. transition_data
 * pipelines two calls and converts the answer into a TransitionData record. Along the way it
 * checks the mode range and copies the instruction bytes and text from whichever union member the
 * answer holds.
 */
#include "capnp/client/src/trace.hpp"

#include <stdexcept>

#include "trace.capnp.h"

#include "capnp/client/src/address_conversion.hpp"
#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/service_handle_impl.hpp"
#include "capnp/client/src/trace/context.hpp"

namespace kavel::network {

// An explicit instantiation, so the handle's template code is compiled once for the trace service.
template class ServiceHandle<ServiceHandleImpl<gen::Trace>>;

namespace trace {

namespace {

// The bytes are copied out of the message, so the record outlives the response.
std::vector<std::uint8_t> bytes_of(capnp::Data::Reader data)
{
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

// Fields that the answer does not hold (a short data section, a null pointer) read as their
// defaults: linear pc 0, mode x86_64, an instruction with no bytes and no text.
TransitionData transition_data_from_capnp(gen::trace::TransitionData::Reader reader)
{
    TransitionData record;
    record.pc = virtual_address_from_capnp(reader.getPc());
    // The mode is read as its raw number, so a value the enum does not name can still be
    // range-checked. For example, 8 throws, while 0 to 7 are converted directly.
    const auto mode = static_cast<std::uint16_t>(reader.getMode());
    if (mode > static_cast<std::uint16_t>(TransitionData::Mode::AArch32_T32)) {
        throw std::runtime_error("Unsupported mode");
    }
    record.mode = static_cast<TransitionData::Mode>(mode);

    using Which = gen::trace::TransitionData::Which;
    switch (reader.which()) {
    // An instruction fills the description and bytes and leaves exception_description empty.
    case Which::INSTRUCTION: {
        const auto instruction = reader.getInstruction();
        record.is_instruction = true;
        record.instruction_description = string_of(instruction.getStr());
        record.data = bytes_of(instruction.getData());
        break;
    }
    case Which::INTERRUPT: {
        const auto interrupt = reader.getInterrupt();
        record.is_instruction = false;
        record.exception_description = string_of(interrupt.getStr());
        const auto related = interrupt.getRelatedInstruction();
        // The instruction is read only when the union says some and its pointer is set. Otherwise
        // the data and the instruction text stay empty.
        if (related.which() == gen::trace::MaybeInstruction::SOME && related.hasSome()) {
            const auto instruction = related.getSome();
            record.data = bytes_of(instruction.getData());
            record.instruction_description = string_of(instruction.getStr());
        }
        break;
    }
    }
    // Any other tag: pc and mode only.
    return record;
}

}  // namespace

Context Trace::context(std::uint64_t context_id) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().contextAtRequest();
    request.setContextId(context_id);
    auto answer = wait_direct(request.send(), *impl.wait_scope);
    // The Context is wrapped with the same origin as this handle.
    return make_handle<Context>(answer.getContext(), impl.origin());
}

std::optional<Context> Trace::context_before(std::uint64_t transition_id) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().contextBeforeRequest();
    request.setTransitionId(transition_id);
    auto answer = wait_direct(request.send(), *impl.wait_scope);
    // An answer without a context pointer means the server has no context there.
    if (!answer.hasContext()) {
        return std::nullopt;
    }
    return make_handle<Context>(answer.getContext(), impl.origin());
}

std::optional<Context> Trace::context_after(std::uint64_t transition_id) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().contextAfterRequest();
    request.setTransitionId(transition_id);
    auto answer = wait_direct(request.send(), *impl.wait_scope);
    if (!answer.hasContext()) {
        return std::nullopt;
    }
    return make_handle<Context>(answer.getContext(), impl.origin());
}

TransitionData Trace::transition_data(std::uint64_t transition_id) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().transitionRequest();
    request.setTransitionId(transition_id);
    // The transition's capability is taken from the pipeline: both calls leave together.
    auto transition = request.send().getTransition();
    auto answer = wait_direct(transition.transitionDataRequest().send(), *impl.wait_scope);
    // The pc conversion and the mode check run here and may throw. The answer is discarded along
    // with the conversion.
    return transition_data_from_capnp(answer.getResult());
}

}  // namespace trace
}  // namespace kavel::network
