// The trace service: contexts and transitions of the synthetic trace.
//
// Conventions (a real server may differ; tests rely on these):
// - Context t is the machine before transition t (0 to transition_count); contextBefore(t) is
//   context t and contextAfter(t) context t + 1, both null past the last transition.
// - Segments are flat: a logical address reads its offset, whatever its segment.
// - readVirtual answers the leading mapped bytes (none when the first is unmapped); reads are
//   limited to 16 MiB.
// - Writes succeed when every byte lies in the machine's memory, but leave the recorded trace
//   as it is: later reads still answer the recorded bytes.
#include <stdexcept>
#include <string>

#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

namespace types = gen::trace;

[[noreturn]] void fail(const std::string& text)
{
    throw std::runtime_error(text);
}

capnp::Data::Reader data_of(const std::vector<std::uint8_t>& bytes)
{
    return capnp::Data::Reader(bytes.data(), bytes.size());
}

void check_size(std::uint64_t size)
{
    if (size > max_span) {
        fail("Size " + std::to_string(size) + " exceeds the limit of 16 MiB");
    }
}

// Segments are flat: every form of address designates its offset.
std::uint64_t offset_of(types::VirtualAddress::Reader address)
{
    return address.isLinear() ? address.getLinear() : address.getLogical().getOffset();
}

class ContextImpl final : public Served<types::Context> {
public:
    ContextImpl(ContextPtr connection, std::uint64_t id) : Served(std::move(connection)), id_(id) {}

    kj::Promise<void> readVirtual(ReadVirtualContext call) override
    {
        const auto params = call.getParams();
        const std::uint64_t offset = offset_of(params.getAddress());
        check_size(params.getSize());
        const auto bytes = trace().read_linear(offset, trace().mapped_length(offset, params.getSize()));
        call.getResults().setData(data_of(bytes));
        return kj::READY_NOW;
    }

    kj::Promise<void> writeVirtual(WriteVirtualContext call) override
    {
        const auto params = call.getParams();
        const std::uint64_t offset = offset_of(params.getAddress());
        const std::uint64_t size = params.getBuffer().size();
        // Every mapping lies in the machine's memory.
        call.getResults().setSuccess(size <= max_span && trace().mapped_length(offset, size) == size);
        return kj::READY_NOW;
    }

    kj::Promise<void> writePhysical(WritePhysicalContext call) override
    {
        const auto params = call.getParams();
        const std::uint64_t size = params.getBuffer().size();
        call.getResults().setSuccess(size <= max_span && trace().physical_available(params.getAddress(), size));
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader) override
    {
        call.object = "context " + std::to_string(id_);
    }

private:
    const SyntheticTrace& trace() const { return options().trace; }

    std::uint64_t id_;
};

class TransitionImpl final : public Served<types::Transition> {
public:
    TransitionImpl(ContextPtr connection, std::uint64_t id) : Served(std::move(connection)), id_(id) {}

    kj::Promise<void> transitionData(TransitionDataContext call) override
    {
        const SyntheticTrace& trace = options().trace;
        auto data = call.getResults().initResult();
        data.initPc().setLinear(trace.pc(id_));
        data.setMode(types::Mode::X8664);
        const auto bytes = trace.instruction_at(id_).bytes;
        const std::string text = trace.instruction_text(id_);
        const auto exception = trace.exceptions.find(id_);
        if (exception == trace.exceptions.end()) {
            auto instruction = data.initInstruction();
            instruction.setData(data_of(bytes));
            instruction.setStr(text);
        } else {
            // The faulting instruction is known.
            auto interrupt = data.initInterrupt();
            interrupt.setStr(exception->second);
            auto related = interrupt.initRelatedInstruction().initSome();
            related.setData(data_of(bytes));
            related.setStr(text);
        }
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader) override
    {
        call.object = "transition " + std::to_string(id_);
    }

private:
    std::uint64_t id_;
};

class TraceImpl final : public Served<gen::Trace> {
public:
    using Served::Served;

    kj::Promise<void> transitionCount(TransitionCountContext call) override
    {
        call.getResults().setTransitionCount(trace().transition_count);
        return kj::READY_NOW;
    }

    kj::Promise<void> transition(TransitionContext call) override
    {
        const std::uint64_t id = call.getParams().getTransitionId();
        if (id >= trace().transition_count) {
            fail("Unknown transition id " + std::to_string(id));
        }
        call.getResults().setTransition(kj::heap<TransitionImpl>(connection_ptr(), id));
        return kj::READY_NOW;
    }

    kj::Promise<void> contextAt(ContextAtContext call) override
    {
        const std::uint64_t id = call.getParams().getContextId();
        if (id > trace().transition_count) {
            fail("Unknown context id " + std::to_string(id));
        }
        call.getResults().setContext(kj::heap<ContextImpl>(connection_ptr(), id));
        return kj::READY_NOW;
    }

    kj::Promise<void> contextBefore(ContextBeforeContext call) override
    {
        const std::uint64_t id = call.getParams().getTransitionId();
        if (id < trace().transition_count) {
            call.getResults().setContext(kj::heap<ContextImpl>(connection_ptr(), id));
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> contextAfter(ContextAfterContext call) override
    {
        const std::uint64_t id = call.getParams().getTransitionId();
        if (id < trace().transition_count) {
            call.getResults().setContext(kj::heap<ContextImpl>(connection_ptr(), id + 1));
        }
        return kj::READY_NOW;
    }

private:
    const SyntheticTrace& trace() const { return options().trace; }
};

}  // namespace

gen::Trace::Client serve_trace(const ContextPtr& connection)
{
    return kj::heap<TraceImpl>(connection);
}

}  // namespace kavel::testserver
