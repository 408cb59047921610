// The memory history: views of the synthetic trace's memory accesses narrowed by filters, and
// queries that hand them out in turn.
//
// Conventions (a real server may differ; tests rely on these):
// - The row id of an access is its position in SyntheticTrace::accesses(); its operation is read
//   or write (the trace records no instruction fetches).
// - Virtual addresses: the accesses of an interrupted transition (the processor pushing the
//   interrupt frame) have none; those of an iretq (popping it) are logical, ss:offset; every
//   other access is linear.
// - A view is a transition range, a physical address range, a set of operations and an order.
//   Each filter narrows the view it is called on (the ranges meet, the operations must be kept
//   by both) and hands out a new view; the order is the last one asked for. Unordered is
//   ascending. A physical range keeps the accesses whose first byte lies in it.
// - A filter with begin above end fails; as its view is pipelined, the failure shows at the
//   first call on that view (normally query).
// - A query takes the view as it is when it is made; next and nextN move its position.
// - The call log tells the view each call reached (RecordedCall::object), e.g.
//   "view transitions [10, 20) physical [0x0, -) operations rw- order ascending", and what the
//   filters and nextN asked (RecordedCall::detail): "range=[10, 20)", "range=[0x103000, 0x104000)",
//   "read=1 write=0 execute=1", "order=2", "n=500000".
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "testserver/services.hpp"
#include "testserver/text.hpp"

namespace kavel::testserver {

namespace {

namespace wire = gen::memhist;

constexpr std::uint64_t no_end = std::numeric_limits<std::uint64_t>::max();

struct ViewState {
    std::uint64_t first_transition = 0;
    std::uint64_t end_transition = no_end;
    std::uint64_t first_physical = 0;
    std::optional<std::uint64_t> end_physical;  // none: up to the top of the address space
    bool read = true;
    bool write = true;
    bool execute = true;
    wire::Order order = wire::Order::UNORDERED;

    std::string text() const
    {
        static const char* const orders[] = {"unordered", "ascending", "descending"};
        return "view transitions [" + std::to_string(first_transition) + ", " +
               (end_transition == no_end ? std::string("-") : std::to_string(end_transition)) + ") physical [" +
               hex(first_physical) + ", " + (end_physical ? hex(*end_physical) : std::string("-")) +
               ") operations " + (read ? "r" : "-") + (write ? "w" : "-") + (execute ? "x" : "-") + " order " +
               orders[static_cast<unsigned>(order)];
    }

    bool keeps(const SyntheticAccess& access) const
    {
        const bool is_read = access.type == extracted::memory_access::access_type::read;
        return (is_read ? read : write) && access.transition >= first_transition &&
               access.transition < end_transition && access.physical >= first_physical &&
               (!end_physical || access.physical < *end_physical);
    }
};

// Refuses a range whose begin lies above its end.
void check_range(const char* what, std::uint64_t begin, std::uint64_t end)
{
    if (begin > end) {
        throw std::runtime_error(std::string("Invalid ") + what + " range [" + std::to_string(begin) + ", " +
                                 std::to_string(end) + ")");
    }
}

void write_access(const SyntheticTrace& trace, std::size_t row, wire::MemoryAccess::Builder into)
{
    const SyntheticAccess& access = trace.accesses()[row];
    into.setRowid(row);
    into.setTransition(access.transition);
    into.setPhysicalAddress(access.physical);
    into.setSize(access.size);
    into.setOperation(access.type == extracted::memory_access::access_type::read ? wire::MemoryAccess::Operation::READ
                                                                                  : wire::MemoryAccess::Operation::WRITE);
    auto address = into.initVirtualAddress();
    if (trace.exception_at(access.transition)) {
        address.setNone();
    } else if (trace.instruction_at(access.transition).kind == InstructionKind::iret) {
        auto logical = address.initSome().initLogical();
        logical.initSegment().setRegister(gen::trace::Register::SS);
        logical.setOffset(access.linear);
    } else {
        address.initSome().setLinear(access.linear);
    }
}

class QueryImpl final : public Served<wire::Query> {
public:
    QueryImpl(ContextPtr connection, const ViewState& view) : Served(std::move(connection)), view_(view)
    {
        const SyntheticTrace& trace = options().trace;
        if (view_.first_physical > 0 || view_.end_physical) {
            // Only the rows that meet the range, ascending.
            for (const std::size_t row :
                 trace.access_rows_at(view_.first_physical, view_.end_physical.value_or(no_end), true)) {
                if (view_.keeps(trace.accesses()[row])) {
                    rows_.push_back(row);
                }
            }
            end_ = rows_.size();
        } else {
            std::tie(begin_, end_) = trace.access_rows(view_.first_transition,
                                                       std::min(view_.end_transition, trace.transition_count));
        }
        descending_ = view_.order == wire::Order::DESCENDING;
    }

    kj::Promise<void> next(NextContext call) override
    {
        const std::vector<std::size_t> found = take(1);
        auto access = call.getResults().initAccess();
        if (found.empty()) {
            access.setNone();
        } else {
            write_access(options().trace, found.front(), access.initSome());
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> nextN(NextNContext call) override
    {
        const std::vector<std::size_t> found = take(call.getParams().getN());
        auto list = call.getResults().initAccesses(static_cast<unsigned>(found.size()));
        for (unsigned i = 0; i < found.size(); ++i) {
            write_access(options().trace, found[i], list[i]);
        }
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader params) override
    {
        call.object = "query of " + view_.text();
        if (call.method == "nextN") {
            call.detail = "n=" + std::to_string(params.getAs<wire::Query::NextNParams>().getN());
        }
    }

private:
    // The rows of the next `count` accesses kept, in the view's order; moves the position past
    // them. Positions run over [begin_, end_): rows of the trace, or indexes into rows_.
    std::vector<std::size_t> take(std::uint64_t count)
    {
        const SyntheticTrace& trace = options().trace;
        std::vector<std::size_t> found;
        while (found.size() < count && begin_ < end_) {
            const std::size_t position = descending_ ? --end_ : begin_++;
            const std::size_t row = rows_.empty() ? position : rows_[position];
            if (view_.keeps(trace.accesses()[row])) {
                found.push_back(row);
            }
        }
        return found;
    }

    const ViewState view_;
    std::vector<std::size_t> rows_;  // with a physical range: the rows it keeps
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool descending_ = false;
};

class MemoryHistoryViewImpl final : public Served<wire::MemoryHistoryView> {
public:
    MemoryHistoryViewImpl(ContextPtr connection, const ViewState& state) : Served(std::move(connection)), state_(state)
    {
    }

    kj::Promise<void> filterByTransition(FilterByTransitionContext call) override
    {
        const auto range = call.getParams().getRange();
        check_range("transition", range.getBegin(), range.getEnd());
        ViewState narrowed = state_;
        narrowed.first_transition = std::max(narrowed.first_transition, range.getBegin());
        narrowed.end_transition = std::min(narrowed.end_transition, range.getEnd());
        return derive(call.getResults(), narrowed);
    }

    kj::Promise<void> filterByPhysicalAddress(FilterByPhysicalAddressContext call) override
    {
        const auto range = call.getParams().getRange();
        check_range("physical address", range.getBegin(), range.getEnd());
        ViewState narrowed = state_;
        narrowed.first_physical = std::max(narrowed.first_physical, range.getBegin());
        narrowed.end_physical = std::min(narrowed.end_physical.value_or(no_end), range.getEnd());
        return derive(call.getResults(), narrowed);
    }

    kj::Promise<void> filterByOperation(FilterByOperationContext call) override
    {
        const auto operations = call.getParams().getOperations();
        ViewState narrowed = state_;
        narrowed.read = narrowed.read && operations.getRead();
        narrowed.write = narrowed.write && operations.getWrite();
        narrowed.execute = narrowed.execute && operations.getExecute();
        return derive(call.getResults(), narrowed);
    }

    kj::Promise<void> orderByTransition(OrderByTransitionContext call) override
    {
        const auto order = call.getParams().getOrder();
        if (static_cast<unsigned>(order) > static_cast<unsigned>(wire::Order::DESCENDING)) {
            throw std::runtime_error("Unknown order " + std::to_string(static_cast<unsigned>(order)));
        }
        ViewState ordered = state_;
        ordered.order = order;
        call.getResults().setOrderedView(kj::heap<MemoryHistoryViewImpl>(connection_ptr(), ordered));
        return kj::READY_NOW;
    }

    kj::Promise<void> query(QueryContext call) override
    {
        call.getResults().setQuery(kj::heap<QueryImpl>(connection_ptr(), state_));
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader params) override
    {
        using Params = wire::MemoryHistoryView;
        call.object = state_.text();
        if (call.method == "filterByTransition") {
            const auto range = params.getAs<Params::FilterByTransitionParams>().getRange();
            call.detail = "range=[" + std::to_string(range.getBegin()) + ", " + std::to_string(range.getEnd()) + ")";
        } else if (call.method == "filterByPhysicalAddress") {
            const auto range = params.getAs<Params::FilterByPhysicalAddressParams>().getRange();
            call.detail = "range=[" + hex(range.getBegin()) + ", " + hex(range.getEnd()) + ")";
        } else if (call.method == "filterByOperation") {
            const auto operations = params.getAs<Params::FilterByOperationParams>().getOperations();
            call.detail = std::string("read=") + (operations.getRead() ? "1" : "0") +
                          " write=" + (operations.getWrite() ? "1" : "0") +
                          " execute=" + (operations.getExecute() ? "1" : "0");
        } else if (call.method == "orderByTransition") {
            const auto order = params.getAs<Params::OrderByTransitionParams>().getOrder();
            call.detail = "order=" + std::to_string(static_cast<unsigned>(order));
        }
    }

private:
    template <typename Results>
    kj::Promise<void> derive(Results results, const ViewState& narrowed)
    {
        results.setFilteredView(kj::heap<MemoryHistoryViewImpl>(connection_ptr(), narrowed));
        return kj::READY_NOW;
    }

    const ViewState state_;
};

}  // namespace

gen::memhist::MemoryHistoryView::Client serve_memory_history(const ContextPtr& connection)
{
    return kj::heap<MemoryHistoryViewImpl>(connection, ViewState{});
}

}  // namespace kavel::testserver
