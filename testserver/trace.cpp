// The trace service: contexts and transitions of the synthetic trace.
//
// Conventions (a real server may differ; tests rely on these):
// - Context t is the machine before transition t (0 to transition_count); contextBefore(t) is
//   context t and contextAfter(t) context t + 1, both null past the last transition.
// - Segments are flat but fs (base SyntheticTrace::fs_base): a logical address designates its
//   offset, plus that base for fs. A selector designates its offset whatever its value.
// - readVirtual answers memory as the transitions before the context left it: the leading
//   mapped bytes (none when the first is unmapped); reads are limited to 16 MiB.
// - A write succeeds when every byte lies in the machine's memory; it then goes to the
//   connection's memory writes, which later reads of that connection (at any context, here and
//   through the classic replay reads) see. The recorded trace itself never changes.
// - The data of a transition reports mode x86-64, except for SyntheticTrace::reported_modes.
#include <string>

#include "testserver/services.hpp"
#include "testserver/text.hpp"

namespace kavel::testserver {

namespace {

namespace types = gen::trace;

// The linear address that a wire address designates.
std::uint64_t linear_of(const SyntheticTrace& trace, types::VirtualAddress::Reader address)
{
    if (address.isLinear()) {
        return address.getLinear();
    }
    const auto logical = address.getLogical();
    const auto segment = logical.getSegment();
    const bool fs = segment.isRegister() && segment.getRegister() == gen::trace::Register::FS;
    return fs ? trace.fs_base + logical.getOffset() : logical.getOffset();
}

std::vector<std::uint8_t> bytes_of(capnp::Data::Reader data)
{
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

class ContextImpl final : public Served<types::Context> {
public:
    ContextImpl(ContextPtr connection, std::uint64_t id) : Served(std::move(connection)), id_(id) {}

    kj::Promise<void> readVirtual(ReadVirtualContext call) override
    {
        const auto params = call.getParams();
        const std::uint64_t linear = linear_of(trace(), params.getAddress());
        check_span(params.getSize());
        const auto bytes = trace().read_linear(linear, trace().mapped_length(linear, params.getSize()), id_,
                                               &connection().memory_writes);
        call.getResults().setData(data_of(bytes));
        return kj::READY_NOW;
    }

    kj::Promise<void> writeVirtual(WriteVirtualContext call) override
    {
        const auto params = call.getParams();
        const std::uint64_t linear = linear_of(trace(), params.getAddress());
        const std::uint64_t size = params.getBuffer().size();
        // Every mapping lies in the machine's memory.
        const bool success = size <= max_span && trace().mapped_length(linear, size) == size;
        if (success) {
            trace().write_linear(connection().memory_writes, linear, bytes_of(params.getBuffer()));
        }
        call.getResults().setSuccess(success);
        return kj::READY_NOW;
    }

    kj::Promise<void> writePhysical(WritePhysicalContext call) override
    {
        const auto params = call.getParams();
        const std::uint64_t size = params.getBuffer().size();
        const bool success = size <= max_span && trace().physical_available(params.getAddress(), size);
        if (success) {
            connection().memory_writes.write(params.getAddress(), bytes_of(params.getBuffer()));
        }
        call.getResults().setSuccess(success);
        return kj::READY_NOW;
    }

    kj::Promise<void> ossi(OssiContext call) override
    {
        call.getResults().setOssi(serve_ossi_context(connection_ptr(), id_));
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
        const auto reported = trace.reported_modes.find(id_);
        data.setMode(reported == trace.reported_modes.end() ? types::Mode::X8664
                                                            : static_cast<types::Mode>(reported->second));
        const auto& bytes = trace.instruction_at(id_).bytes;
        const std::string text = trace.instruction_at(id_).text();
        const auto exception = trace.exception_at(id_);
        if (!exception) {
            auto instruction = data.initInstruction();
            instruction.setData(data_of(bytes));
            instruction.setStr(text);
        } else {
            // The faulting instruction is known.
            auto interrupt = data.initInterrupt();
            interrupt.setStr(*exception);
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
        const std::uint64_t id = trace().checked_transition(call.getParams().getTransitionId());
        call.getResults().setTransition(kj::heap<TransitionImpl>(connection_ptr(), id));
        return kj::READY_NOW;
    }

    kj::Promise<void> contextAt(ContextAtContext call) override
    {
        const std::uint64_t id = trace().checked_context(call.getParams().getContextId());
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
