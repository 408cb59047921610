#include "capnp/client/src/memory_history.hpp"

#include <kj/vector.h>

#include <algorithm>
#include <stdexcept>

#include "capnp/client/src/address_conversion.hpp"
#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/memory_history_wire.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

namespace memhist {

namespace {

namespace wire = gen::memhist;
using NextNResults = wire::Query::NextNResults;

const char* const lost_text =
    "The memory history query lost its position on the server in a failed call; it cannot go on";

// What one request of a page came to: its answer, or its failure.
struct ChunkOutcome {
    std::uint64_t asked = 0;
    kj::Maybe<capnp::Response<NextNResults>> answer;
    kj::Maybe<kj::Exception> failure;
};

}  // namespace

// The query's capability, and the wave of an interrupted call with the accesses of the waves
// before it.
class QueryImpl final : public ServiceHandleImpl<gen::memhist::Query> {
public:
    using ServiceHandleImpl::ServiceHandleImpl;
    ~QueryImpl() noexcept override { release_capabilities(); }

    KeptRecords<kj::Array<ChunkOutcome>, MemoryAccess> kept;

private:
    void release_capabilities() noexcept override
    {
        kept.drop();
        ServiceHandleImpl::release_capabilities();
    }
};

}  // namespace memhist

template class ServiceHandle<ServiceHandleImpl<gen::memhist::MemoryHistoryView>>;
template class ServiceHandle<memhist::QueryImpl>;

namespace memhist {

namespace {

// Whether the answer may have handed out accesses: all but a readable empty list. An answer
// that cannot be read may have moved the position as well as any other.
bool may_hold_accesses(NextNResults::Reader answer)
{
    try {
        return answer.hasAccesses() && answer.getAccesses().size() > 0;
    } catch (...) {
        return true;
    }
}

template <typename RangeBuilder>
void set_range(RangeBuilder range, std::uint64_t begin, std::uint64_t end)
{
    range.setBegin(begin);
    range.setEnd(end);
}

}  // namespace

bool operator==(const MemoryAccess& a, const MemoryAccess& b) noexcept { return a.row_id == b.row_id; }
bool operator!=(const MemoryAccess& a, const MemoryAccess& b) noexcept { return !(a == b); }

MemoryAccess memory_access_from_capnp(wire::MemoryAccess::Reader reader)
{
    MemoryAccess access;
    access.row_id = reader.getRowid();
    access.transition = reader.getTransition();
    access.physical_address = reader.getPhysicalAddress();
    if (reader.hasVirtualAddress()) {
        access.virtual_address = trace::maybe_virtual_address_from_capnp(reader.getVirtualAddress());
    }
    access.size = reader.getSize();
    const auto operation = static_cast<unsigned>(reader.getOperation());
    if (operation > static_cast<unsigned>(MemoryAccess::Operation::execute)) {
        throw std::runtime_error("Unknown memory access operation");
    }
    access.operation = static_cast<MemoryAccess::Operation>(operation);
    return access;
}

// --- MemoryHistoryView ------------------------------------------------------------------------

MemoryHistoryView& MemoryHistoryView::filter_by_transition(std::uint64_t begin, std::uint64_t end)
{
    auto& impl = checked_impl();
    auto request = impl.capability().filterByTransitionRequest();
    set_range(request.initRange(), begin, end);
    impl.capability() = request.send().getFilteredView();
    return *this;
}

MemoryHistoryView& MemoryHistoryView::filter_by_physical_address(std::uint64_t begin, std::uint64_t end)
{
    auto& impl = checked_impl();
    auto request = impl.capability().filterByPhysicalAddressRequest();
    set_range(request.initRange(), begin, end);
    impl.capability() = request.send().getFilteredView();
    return *this;
}

MemoryHistoryView& MemoryHistoryView::filter_by_operation(bool read, bool write, bool execute)
{
    auto& impl = checked_impl();
    auto request = impl.capability().filterByOperationRequest();
    auto operations = request.initOperations();
    operations.setRead(read);
    operations.setWrite(write);
    operations.setExecute(execute);
    impl.capability() = request.send().getFilteredView();
    return *this;
}

MemoryHistoryView& MemoryHistoryView::order_by_transition(Order order)
{
    // Negative numbers too: the wire's 16 bits would turn them into other orders.
    const int number = static_cast<int>(order);
    if (number < static_cast<int>(Order::unordered) || number > static_cast<int>(Order::descending)) {
        throw std::runtime_error("Unexpected order");
    }
    auto& impl = checked_impl();
    auto request = impl.capability().orderByTransitionRequest();
    request.setOrder(static_cast<wire::Order>(number));
    impl.capability() = request.send().getOrderedView();
    return *this;
}

Query MemoryHistoryView::query() const
{
    auto& impl = checked_impl();
    auto answer = wait_direct(impl.capability().queryRequest().send(), *impl.wait_scope);
    return make_handle<Query>(answer.getQuery(), impl.origin());
}

// --- Query ------------------------------------------------------------------------------------

std::optional<MemoryAccess> Query::next()
{
    auto& impl = checked_impl();
    if (position_lost_) {
        throw std::runtime_error(lost_text);
    }
    if (impl.kept.in_flight.kept()) {
        settle_wave(impl);
    }
    if (!impl.kept.left.empty()) {
        return std::move(impl.kept.take(1).front());
    }
    auto request = impl.capability().nextRequest();
    kj::Maybe<capnp::Response<wire::Query::NextResults>> answer;
    try {
        answer = wait_direct(request.send(), *impl.wait_scope);
    } catch (const kj::Exception&) {
        throw;  // refused by the server: nothing was handed out
    } catch (...) {
        position_lost_ = true;  // interrupted while the request was in flight
        throw;
    }
    try {
        const auto& read = KJ_ASSERT_NONNULL(answer);
        return read_maybe_unless_none(read.hasAccess(), read.getAccess(), memory_access_from_capnp);
    } catch (...) {
        position_lost_ = true;  // an access was handed out that did not convert
        throw;
    }
}

std::vector<MemoryAccess> Query::next_n(std::uint64_t n)
{
    auto& impl = checked_impl();
    if (position_lost_) {
        throw std::runtime_error(lost_text);
    }
    KeptRecords<kj::Array<ChunkOutcome>, MemoryAccess>& kept = impl.kept;
    if (kept.in_flight.kept()) {
        settle_wave(impl);
    }
    while (kept.left.size() < n && !kept.ended) {
        // At most chunks_per_wave requests in flight: a huge n neither floods the server nor
        // keeps every answer in memory at once.
        std::uint64_t wanted = n - kept.left.size();
        kj::Vector<kj::Promise<ChunkOutcome>> requests(chunks_per_wave);
        while (wanted > 0 && requests.size() < chunks_per_wave) {
            const std::uint64_t count = std::min(wanted, chunk_size);
            wanted -= count;
            auto request = impl.capability().nextNRequest();
            request.setN(count);
            requests.add(request.send().then(
                [count](capnp::Response<NextNResults>&& answer) {
                    ChunkOutcome outcome;
                    outcome.asked = count;
                    outcome.answer = kj::mv(answer);
                    return outcome;
                },
                [count](kj::Exception&& failure) {
                    ChunkOutcome outcome;
                    outcome.asked = count;
                    outcome.failure = kj::mv(failure);
                    return outcome;
                }));
        }
        // The wait ends once every request of the wave is answered or failed.
        kept.in_flight.keep(kj::joinPromises(requests.releaseAsArray()));
        settle_wave(impl);
    }
    return kept.take(n);
}

void Query::give_back(std::vector<MemoryAccess>&& accesses) { checked_impl().kept.give_back(std::move(accesses)); }

void Query::settle_wave(QueryImpl& impl)
{
    KeptRecords<kj::Array<ChunkOutcome>, MemoryAccess>& kept = impl.kept;
    // Interrupted, the wave stays in flight, and the accesses before it stay too.
    kj::Maybe<kj::Array<ChunkOutcome>> taken = kept.in_flight.take(*impl.wait_scope);
    KJ_IF_MAYBE (outcomes, taken) {
        // Whether a failure from here on loses accesses that the server handed out: those left,
        // or those that an answer of this wave may hold.
        bool moved = !kept.left.empty();
        for (const ChunkOutcome& outcome : *outcomes) {
            KJ_IF_MAYBE (answer, outcome.answer) {
                moved = moved || may_hold_accesses(*answer);
            }
        }
        try {
            // Any failure fails the page: the first one in request order.
            for (ChunkOutcome& outcome : *outcomes) {
                KJ_IF_MAYBE (failure, outcome.failure) {
                    kj::throwFatalException(kj::mv(*failure));
                }
            }
            for (const ChunkOutcome& outcome : *outcomes) {
                const auto list = AnswerBound()(KJ_ASSERT_NONNULL(outcome.answer).getAccesses());
                if (list.size() == 0) {
                    // The end of the query: what later answers hold is ignored.
                    kept.ended = true;
                    break;
                }
                // Room for the whole answer at once, still growing geometrically.
                const std::size_t needed = kept.left.size() + list.size();
                if (needed > kept.left.capacity()) {
                    kept.left.reserve(std::max<std::size_t>(needed, 2 * kept.left.capacity()));
                }
                for (const auto access : list) {
                    kept.left.push_back(memory_access_from_capnp(access));
                }
                // Short: the query ends here, the next wave would find nothing.
                kept.ended = kept.ended || list.size() < outcome.asked;
            }
        } catch (...) {
            if (moved) {
                position_lost_ = true;
                kept.drop();
            }
            throw;
        }
    }
}

}  // namespace memhist
}  // namespace kavel::network
