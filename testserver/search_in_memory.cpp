// The search-in-memory service: a pattern followed through the memory accesses of the synthetic
// trace, its events sent to the client's callback during Query.advance.
//
// Conventions (a real server may differ; tests rely on these):
// - A match is a linear address where memory holds the pattern. The search walks the accesses of
//   its transition range in the trace's order; an access meets the matches that overlap its
//   bytes, by ascending address:
//   - a read of a known match is an access of it; a read of a match the search does not know
//     yet (there before the range, or written outside it) is its first access, and makes it
//     known;
//   - a write that leaves a known match in place is an access of it, one that breaks it its
//     deletion; a write that makes a match where there was none is a new match. A write that
//     leaves an unknown match in place, or breaks one, says nothing.
//   Match ids count from 1 per search; `startAddress` is the physical address of the match,
//   `virtualAddress` its linear address; an access's offset and size are those of the bytes it
//   shares with the match.
// - Time is counted in events: an advance of m milliseconds sends at most max(m, 1) events, one
//   call at a time in the trace's order, each after the client answered the one before. It
//   answers `finished` once no event is left in the range. A failed callback fails the advance
//   with "Event callback failed: <its description>". Query.progress answers the transition of the
//   next event to send (or of the next access to walk, or the range's end).
// - Options ride on the text of the `answer` behaviour of Query.advance (words, any order):
//   `late` holds the last event of each advance back until the next call of the connection
//   arrives, whatever it is, and sends it before that call is served (a callback after the
//   answer to the advance); `no-address` sends `none` as virtual address, `null-address` no
//   virtual address at all (an absent pointer); `hold` sends the advance's events but never
//   answers it.
// - A pattern must hold 1 to max_pattern bytes; the query fails otherwise, and so every request
//   of the search.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

namespace wire = gen::search_in_memory;

constexpr std::size_t max_pattern = 4096;

// One event found by a search.
struct Found {
    enum class Kind { created, first_access, access, deleted };
    Kind kind;
    std::uint64_t match_id;
    std::uint64_t transition;
    std::uint64_t linear;    // the match's start
    std::uint64_t physical;  // the match's start
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// How events carry their virtual address.
enum class AddressForm { linear, none, absent };

struct AdvanceOptions {
    bool late = false;
    bool hold = false;
    AddressForm address = AddressForm::linear;
};

AdvanceOptions advance_options(const Control& control)
{
    AdvanceOptions options;
    const Behaviour behaviour = control.behaviour("Query", "advance");
    if (behaviour.reply != Reply::answer) {
        return options;
    }
    std::istringstream words(behaviour.text);
    for (std::string word; words >> word;) {
        if (word == "late") {
            options.late = true;
        } else if (word == "hold") {
            options.hold = true;
        } else if (word == "no-address") {
            options.address = AddressForm::none;
        } else if (word == "null-address") {
            options.address = AddressForm::absent;
        }
    }
    return options;
}

// The walk of one search through the accesses of its range.
class Scan {
public:
    Scan(const SyntheticTrace& trace, std::string pattern, std::uint64_t begin, std::uint64_t end)
        : trace_(trace), pattern_(std::move(pattern))
    {
        end_transition_ = std::min(end, trace.transition_count);
        const auto rows = trace.access_rows(std::min(begin, end_transition_), end_transition_);
        row_ = rows.first;
        end_row_ = rows.second;
    }

    // The next event in the trace's order, or none at the end of the range.
    std::optional<Found> next()
    {
        if (!find_pending()) {
            return std::nullopt;
        }
        Found found = pending_.front();
        pending_.pop_front();
        return found;
    }

    // True when no event is left; walks on to the next event to tell.
    bool finished() { return !find_pending(); }

    // The transition of the next event to send, else of the next access to walk, else the
    // range's end.
    std::uint64_t position() const
    {
        if (!pending_.empty()) {
            return pending_.front().transition;
        }
        return row_ < end_row_ ? trace_.accesses()[row_].transition : end_transition_;
    }

private:
    bool find_pending()
    {
        while (pending_.empty() && row_ < end_row_) {
            walk(row_++);
        }
        return !pending_.empty();
    }

    // Finds the events of one access.
    void walk(std::size_t row)
    {
        const SyntheticAccess& access = trace_.accesses()[row];
        const SyntheticMapping* mapping = trace_.mapping_at(access.linear);
        const std::uint64_t length = pattern_.size();
        if (mapping == nullptr) {
            return;
        }
        // Every start whose match would share a byte with the access, within the mapping.
        const std::uint64_t low = std::max(access.linear - std::min(access.linear, length - 1), mapping->linear);
        const std::uint64_t high =
            std::min(access.linear + access.size + length - 1, mapping->linear + mapping->size);
        if (high - low < length) {
            return;
        }
        std::vector<std::uint8_t> before = trace_.read_linear(low, high - low, access.transition);
        // What the transition wrote before this access is already there.
        for (std::size_t earlier = trace_.access_rows(access.transition, access.transition + 1).first; earlier < row;
             ++earlier) {
            if (trace_.accesses()[earlier].type == extracted::memory_access::access_type::write) {
                lay_over(before, low, trace_.accesses()[earlier]);
            }
        }
        const bool write = access.type == extracted::memory_access::access_type::write;
        std::vector<std::uint8_t> after = before;
        if (write) {
            lay_over(after, low, access);
        }
        for (std::uint64_t start = low; start + length <= high; ++start) {
            const bool held = holds(before, start - low);
            const bool holding = holds(after, start - low);
            const auto known = std::find(matches_.begin(), matches_.end(), start);
            Found found{Found::Kind::access, 0, access.transition, start, *trace_.physical_of(start)};
            if (known != matches_.end()) {
                found.match_id = ids_[known - matches_.begin()];
                if (write && !holding) {
                    found.kind = Found::Kind::deleted;
                    ids_.erase(ids_.begin() + (known - matches_.begin()));
                    matches_.erase(known);
                } else {
                    const std::uint64_t first = std::max(access.linear, start);
                    found.offset = first - start;
                    found.size = std::min(access.linear + access.size, start + length) - first;
                }
            } else if (write ? holding && !held : held) {
                found.kind = write ? Found::Kind::created : Found::Kind::first_access;
                found.match_id = next_id_++;
                matches_.push_back(start);
                ids_.push_back(found.match_id);
            } else {
                continue;
            }
            pending_.push_back(found);
        }
    }

    static void lay_over(std::vector<std::uint8_t>& window, std::uint64_t low, const SyntheticAccess& write)
    {
        const std::vector<std::uint8_t> bytes = write.bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const std::uint64_t at = write.linear + i;
            if (at >= low && at - low < window.size()) {
                window[at - low] = bytes[i];
            }
        }
    }

    bool holds(const std::vector<std::uint8_t>& window, std::size_t at) const
    {
        return std::memcmp(window.data() + at, pattern_.data(), pattern_.size()) == 0;
    }

    const SyntheticTrace& trace_;
    const std::string pattern_;
    std::uint64_t end_transition_;
    std::size_t row_;
    std::size_t end_row_;
    // The known matches (their linear starts) and their ids; few live at once.
    std::vector<std::uint64_t> matches_;
    std::vector<std::uint64_t> ids_;
    std::uint64_t next_id_ = 1;
    // Found but not sent yet (an access can meet several matches).
    std::deque<Found> pending_;
};

// The fields every event has.
template <typename Builder>
void fill(Builder event, const Found& found, AddressForm form)
{
    event.setMatchId(found.match_id);
    event.setTransitionId(found.transition);
    switch (form) {
    case AddressForm::linear:
        event.initVirtualAddress().initSome().setLinear(found.linear);
        break;
    case AddressForm::none:
        event.initVirtualAddress().setNone();
        break;
    case AddressForm::absent:
        break;
    }
}

// Calls the client's callback for one event; resolves when the client answered.
kj::Promise<void> send(wire::OnEvent::Client& callback, const Found& found, AddressForm form)
{
    switch (found.kind) {
    case Found::Kind::created: {
        auto request = callback.onNewRequest();
        fill(request.initNewEvent(), found, form);
        request.getNewEvent().setStartAddress(found.physical);
        return request.send().ignoreResult();
    }
    case Found::Kind::first_access: {
        auto request = callback.onFirstAccessRequest();
        fill(request.initFirstAccess(), found, form);
        request.getFirstAccess().setStartAddress(found.physical);
        return request.send().ignoreResult();
    }
    case Found::Kind::access: {
        auto request = callback.onAccessRequest();
        auto event = request.initAccess();
        fill(event, found, form);
        event.setOffset(found.offset);
        event.setSize(found.size);
        return request.send().ignoreResult();
    }
    case Found::Kind::deleted: {
        auto request = callback.onDeletionRequest();
        fill(request.initDeletion(), found, form);
        return request.send().ignoreResult();
    }
    }
    return kj::READY_NOW;
}

// The events of one advance, sent one after the other.
struct Batch {
    wire::OnEvent::Client callback;
    std::vector<Found> events;
    AddressForm form;
};

kj::Promise<void> send_from(kj::Own<Batch> batch, std::size_t index)
{
    if (index == batch->events.size()) {
        return kj::READY_NOW;
    }
    auto sent = send(batch->callback, batch->events[index], batch->form);
    return sent.then([batch = kj::mv(batch), index]() mutable { return send_from(kj::mv(batch), index + 1); });
}

class QueryImpl final : public Served<wire::Query> {
public:
    QueryImpl(const ContextPtr& connection, std::string pattern, std::uint64_t begin, std::uint64_t end)
        : Served(connection), scan_(connection->options.trace, std::move(pattern), begin, end)
    {
    }

protected:
    kj::Promise<void> advance(AdvanceContext context) override
    {
        const auto params = context.getParams();
        const AdvanceOptions options = advance_options(connection().control);
        const std::uint64_t budget = std::max<std::uint64_t>(params.getMilliseconds(), 1);
        auto batch = kj::heap<Batch>(Batch{params.getOnEvent(), {}, options.address});
        while (batch->events.size() < budget) {
            std::optional<Found> found = scan_.next();
            if (!found) {
                break;
            }
            batch->events.push_back(*found);
        }
        const bool finished = scan_.finished();
        if (options.late && !batch->events.empty()) {
            Found late = batch->events.back();
            batch->events.pop_back();
            // Sent when the next call arrives, and kept running past it: dropping the call's
            // promise would let the client skip it.
            connection().before_next_call([callback = batch->callback, late, form = options.address]() mutable {
                send(callback, late, form).detach([](kj::Exception&&) {});
            });
        }
        kj::Promise<void> sent = send_from(kj::mv(batch), 0);
        if (options.hold) {
            sent = sent.then([]() -> kj::Promise<void> { return kj::NEVER_DONE; });
        }
        return sent
            .then(
                [context, finished]() mutable { context.getResults().setFinished(finished); },
                [](kj::Exception&& failure) {
                    throw std::runtime_error(std::string("Event callback failed: ") + failure.getDescription().cStr());
                });
    }

    kj::Promise<void> progress(ProgressContext context) override
    {
        context.getResults().initProgress().setCurrentTransitionId(scan_.position());
        return kj::READY_NOW;
    }

private:
    Scan scan_;
};

class SearchViewImpl final : public Served<wire::SearchView> {
public:
    SearchViewImpl(const ContextPtr& connection, std::uint64_t begin, std::uint64_t end)
        : Served(connection), begin_(begin), end_(end)
    {
    }

protected:
    // Within the view's own range: a second filter narrows the first.
    kj::Promise<void> filterByTransition(FilterByTransitionContext context) override
    {
        const auto range = context.getParams().getRange();
        const std::uint64_t begin = std::max(begin_, range.getBegin());
        const std::uint64_t end = std::max(begin, std::min(end_, range.getEnd()));
        context.getResults().setFilteredView(kj::heap<SearchViewImpl>(connection_ptr(), begin, end));
        return kj::READY_NOW;
    }

    kj::Promise<void> query(QueryContext context) override
    {
        const auto pattern = context.getParams().getPattern();
        if (pattern.size() == 0 || pattern.size() > max_pattern) {
            throw std::runtime_error("A pattern holds 1 to " + std::to_string(max_pattern) + " bytes, not " +
                                     std::to_string(pattern.size()));
        }
        context.getResults().setQuery(kj::heap<QueryImpl>(
            connection_ptr(), std::string(pattern.asChars().begin(), pattern.size()), begin_, end_));
        return kj::READY_NOW;
    }

private:
    std::uint64_t begin_;
    std::uint64_t end_;
};

}  // namespace

gen::search_in_memory::SearchView::Client serve_search_view(const ContextPtr& connection)
{
    return kj::heap<SearchViewImpl>(connection, 0, connection->options.trace.transition_count);
}

}  // namespace kavel::testserver
