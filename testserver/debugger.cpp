// The debuggers that KavelServer.debugger hands out, one per server kind, each with its own
// breakpoint table (one debugger per connection).
//
// What they answer (stepping rules, breakpoint numbers, the VMI machine's states) is
// described in testserver/README.md, "The services"; tests rely on it.
#include <cstdint>
#include <map>
#include <optional>

#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

// A debugger of `Interface` with its breakpoint table: the DebuggerBase methods.
template <typename Interface>
class WithBreakpoints : public Served<Interface> {
public:
    using Served<Interface>::Served;

    // Numbers start at 1 and only rise, so a deleted number is never handed out again, and two
    // breakpoints at the same pc get separate numbers.
    kj::Promise<void> addBreakpoint(typename Interface::Server::AddBreakpointContext call) override
    {
        const std::uint64_t id = next_id_++;
        by_id_[id] = call.getParams().getPc();
        call.getResults().setBreakpoint(id);
        return kj::READY_NOW;
    }

    kj::Promise<void> delBreakpoint(typename Interface::Server::DelBreakpointContext call) override
    {
        // erase returns how many entries went, so an unknown or already deleted number answers
        // false.
        call.getResults().setDeleted(by_id_.erase(call.getParams().getBreakpointId()) > 0);
        return kj::READY_NOW;
    }

    kj::Promise<void> breakpoints(typename Interface::Server::BreakpointsContext call) override
    {
        // by_id_ is ordered, so the list comes out by ascending breakpoint number.
        auto listed = call.getResults().initBreakpoints(static_cast<unsigned>(by_id_.size()));
        unsigned index = 0;
        for (const auto& [id, pc] : by_id_) {
            listed[index].setId(id);
            listed[index].setPc(pc);
            ++index;
        }
        return kj::READY_NOW;
    }

protected:
    // The breakpoint with the lowest number, if any.
    std::optional<std::uint64_t> first_breakpoint() const
    {
        // Since numbers only rise, the lowest is the breakpoint set earliest among those left.
        return by_id_.empty() ? std::nullopt : std::optional<std::uint64_t>(by_id_.begin()->first);
    }

private:
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::uint64_t> by_id_;  // number -> pc
};

class TraceDebuggerImpl final : public WithBreakpoints<gen::TraceDebugger> {
public:
    using WithBreakpoints::WithBreakpoints;

    kj::Promise<void> stepOut(StepOutContext call) override
    {
        const std::uint64_t t = trace().checked_transition(call.getParams().getTransition());
        // Lands on the transition after the end of the frame holding t; after() gives notInTrace
        // when that end is the trace's last transition.
        answer(call.getResults().initResult(), after(trace().frame_at(t).end));
        return kj::READY_NOW;
    }

    kj::Promise<void> stepOver(StepOverContext call) override
    {
        const std::uint64_t t = trace().checked_transition(call.getParams().getTransition());
        const SyntheticFrame* called = trace().frame_started_at(t);
        // When a frame is called at t, the whole called frame is stepped over; otherwise the step
        // goes just to t + 1.
        answer(call.getResults().initResult(), called != nullptr ? after(called->end) : after(t));
        return kj::READY_NOW;
    }

    kj::Promise<void> reverseStepOut(ReverseStepOutContext call) override
    {
        const std::uint64_t t = trace().checked_transition(call.getParams().getTransition());
        answer(call.getResults().initResult(), trace().frame_at(t).start);
        return kj::READY_NOW;
    }

    kj::Promise<void> reverseStepOver(ReverseStepOverContext call) override
    {
        const std::uint64_t t = trace().checked_transition(call.getParams().getTransition());
        std::optional<std::uint64_t> target;
        // Transition 0 has nothing before it, so target stays empty and the answer is notInTrace.
        if (t > 0) {
            const SyntheticFrame& previous = trace().frame_at(t - 1);
            // The ret (sysretq, iretq) that ends a frame belongs to that frame.
            target = previous.end == t - 1 ? previous.start : std::optional<std::uint64_t>(t - 1);
        }
        answer(call.getResults().initResult(), target);
        return kj::READY_NOW;
    }

private:
    const SyntheticTrace& trace() const { return options().trace; }

    // The transition after `transition`, when both lie in the trace.
    std::optional<std::uint64_t> after(std::optional<std::uint64_t> transition) const
    {
        // E.g. with transition_count 100, after(98) is 99 while after(99) and an empty input are
        // both empty.
        if (!transition || *transition + 1 >= trace().transition_count) {
            return std::nullopt;
        }
        return *transition + 1;
    }

    static void answer(gen::TraceDebugger::StepResult::Builder result, std::optional<std::uint64_t> target)
    {
        if (target) {
            result.setOk(*target);
        } else {
            result.setNotInTrace();
        }
    }
};

class VmiDebuggerImpl final : public WithBreakpoints<gen::VmiDebugger> {
public:
    using WithBreakpoints::WithBreakpoints;
    using Status = gen::VmiDebugger::Status;

    kj::Promise<void> resume(ResumeContext) override
    {
        // resume and step only change the status; neither moves through the trace or checks
        // breakpoints.
        status_ = Status::RUNNING;
        return kj::READY_NOW;
    }

    kj::Promise<void> step(StepContext) override
    {
        status_ = Status::BREAKING;
        return kj::READY_NOW;
    }

    kj::Promise<void> status(StatusContext call) override
    {
        call.getResults().setStatus(status_);
        return kj::READY_NOW;
    }

    kj::Promise<void> pause(PauseContext call) override
    {
        auto result = call.getResults().initResult();
        // Only a running machine reports a breakpoint reached, the lowest-numbered one set; a
        // pausing or breaking one answers none. Either way the status becomes PAUSING.
        const std::optional<std::uint64_t> reached = status_ == Status::RUNNING ? first_breakpoint() : std::nullopt;
        if (reached) {
            result.setSome(*reached);
        } else {
            result.setNone();
        }
        status_ = Status::PAUSING;
        return kj::READY_NOW;
    }

private:
    // A new debugger starts out PAUSING, so pause before any resume answers none.
    Status status_ = Status::PAUSING;};

}  // namespace

// Each call makes a new debugger, with its own empty breakpoint table and numbering from 1.
gen::TraceDebugger::Client serve_trace_debugger(const ContextPtr& connection)
{
    return kj::heap<TraceDebuggerImpl>(connection);
}

gen::VmiDebugger::Client serve_vmi_debugger(const ContextPtr& connection)
{
    return kj::heap<VmiDebuggerImpl>(connection);
}

}  // namespace kavel::testserver
