#include "capnp/client/src/memory_history.hpp"

#include <kj/vector.h>

#include <algorithm>
#include <stdexcept>

#include "capnp/client/src/address_conversion.hpp"
#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/memory_history_wire.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::memhist::MemoryHistoryView>>;
template class ServiceHandle<ServiceHandleImpl<gen::memhist::Query>>;

namespace memhist {

namespace {

namespace wire = gen::memhist;
using NextNResults = wire::Query::NextNResults;

const char* const lost_text =
    "The memory history query lost its position on the server in a failed call; it cannot go on";

// What one request of a page came to: its answer, or its failure.
struct ChunkOutcome {
    kj::Maybe<capnp::Response<NextNResults>> answer;
    kj::Maybe<kj::Exception> failure;
};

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
    std::vector<MemoryAccess> accesses;
    std::uint64_t left = n;
    // Whether the server may have handed out accesses during this call: requests are in flight,
    // or an answer may hold some. A failure from then on loses them.
    bool moved = false;
    try {
        bool last_wave = false;
        while (left > 0 && !last_wave) {
            // At most chunks_per_wave requests in flight: a huge n neither floods the server nor
            // keeps every answer in memory at once.
            kj::Vector<kj::Promise<ChunkOutcome>> wave(chunks_per_wave);
            std::uint64_t asked[chunks_per_wave] = {};
            while (left > 0 && wave.size() < chunks_per_wave) {
                const std::uint64_t count = std::min(left, chunk_size);
                left -= count;
                asked[wave.size()] = count;
                auto request = impl.capability().nextNRequest();
                request.setN(count);
                wave.add(request.send().then(
                    [](capnp::Response<NextNResults>&& answer) {
                        ChunkOutcome outcome;
                        outcome.answer = kj::mv(answer);
                        return outcome;
                    },
                    [](kj::Exception&& failure) {
                        ChunkOutcome outcome;
                        outcome.failure = kj::mv(failure);
                        return outcome;
                    }));
            }
            // The wait ends once every request of the wave is answered or failed; cut short
            // (interrupted), it leaves requests in flight.
            const bool moved_before = moved;
            moved = true;
            kj::Array<ChunkOutcome> outcomes = wait_direct(kj::joinPromises(wave.releaseAsArray()), *impl.wait_scope);
            moved = moved_before;
            for (const ChunkOutcome& outcome : outcomes) {
                KJ_IF_MAYBE (answer, outcome.answer) {
                    moved = moved || may_hold_accesses(*answer);
                }
            }
            // Any failure fails the page: the first one in request order.
            for (ChunkOutcome& outcome : outcomes) {
                KJ_IF_MAYBE (failure, outcome.failure) {
                    kj::throwFatalException(kj::mv(*failure));
                }
            }
            for (std::size_t chunk = 0; chunk < outcomes.size(); ++chunk) {
                const auto list = AnswerBound()(KJ_ASSERT_NONNULL(outcomes[chunk].answer).getAccesses());
                if (list.size() == 0) {
                    // The end of the query: what later answers hold is ignored.
                    last_wave = true;
                    break;
                }
                // Room for the whole answer at once, still growing geometrically.
                const std::size_t needed = accesses.size() + list.size();
                if (needed > accesses.capacity()) {
                    accesses.reserve(std::max<std::size_t>(needed, 2 * accesses.capacity()));
                }
                for (const auto access : list) {
                    accesses.push_back(memory_access_from_capnp(access));
                }
                // Short: the query ends here, the next wave would find nothing.
                last_wave = last_wave || list.size() < asked[chunk];
            }
        }
    } catch (...) {
        if (moved) {
            position_lost_ = true;
        }
        throw;
    }
    return accesses;
}

}  // namespace memhist
}  // namespace kavel::network
