// The tables of running queries: server-side work that outlives the Python call that started
// it (stack-events iterators, searches in memory, memory-history queries, filter queries). The
// connection keeps each running query in a table of its kind, and the script holds the index
// of its slot as a plain integer, its handle. Free of Boost.Python: the connection library and
// its C++ tests use it.
//
// The slot model. A handle is beyond the end (never handed out since the table was last
// emptied), held, or empty (its entry was cancelled or finished). A new entry takes the lowest
// empty slot, or else one appended at the end; a table of `max_slots` slots with none empty
// refuses it. Freeing leaves the slot empty in place; only clear() and close() shrink the table,
// after which handles start again at 0. A closed table (the connection's disconnect) refuses
// every new entry for good.
//
// Using an entry. A method that takes a handle claims its entry with use(), which fails with
// the table's "not found" text beyond the end and its "finished" text for an empty slot. A method
// that moves the query's position claims it with occupy() instead, which also fails with the
// "busy" text while another such claim holds the entry (a signal handler that pages the handle
// whose page waits): the two calls would share one position and hand out each other's records.
//
//     auto claimed = connection.stack_events_iterators().occupy(handle);
//     std::vector<Event> events = claimed.entry().events(limit);   // waits for the server
//     if (events.size() < limit) {
//         claimed.release();   // frees the slot only if it still holds this entry
//     }
//
// While a method waits for the server, Python code can run: a signal handler, or the event
// callbacks of a search. That code may cancel the very entry the method is using, start new
// queries (the table grows) or empty the table. So:
// - Entries never move: each lives in a heap object of its own, and growing the table moves
//   only pointers. References into an entry stay valid while it lives.
// - A claim keeps its entry alive: an entry freed while claimed leaves the table at once (its
//   slot is empty, or reused by the next new entry) but is destroyed only when the last claim
//   on it ends. Nothing a method still uses is destroyed under it.
// - After a wait, claimed.held() tells whether the table still holds this very entry under the
//   handle (not merely some entry: the slot may hold a newer one), and claimed.release() frees
//   the slot only in that case. A method that frees or re-reads its slot after a wait goes
//   through its claim, never through the handle again.
// - Destroying an entry may run Python code too (a search's listener drops its callables), which
//   may reach the table again: every operation takes the entries it destroys out of the table
//   first and destroys them last, so the table is consistent whenever an entry's destructor runs.
//
// What the tables hold (Entry is any movable type; it need only be complete where entries are
// added or used, so a table can be declared and emptied before its entry type is defined):
// - stack-events iterators: the EventsIterator handle;
// - memory-history queries: the Query handle; a method whose page fails after the server moved
//   frees the slot with its claim;
// - filter queries: a record of the Query handle and the walk's fields (from, to, cursor, more,
//   and whether the first call happened), changed in place through the claim;
// - searches in memory: a record of the Query handle and a pointer to its listener's error latch,
//   which the Query owns and so lives exactly as long as the entry. The search's callbacks run
//   during the advance that claimed it, and may cancel it or start new searches.
//
// Not thread-safe: used only on the connection's thread, under the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kavel::python {

// The three texts of a table, each raised as std::runtime_error.
struct QueryTableTexts {
    const char* full;       // no slot left: "Too many ... running"
    const char* not_found;  // a handle beyond the end
    const char* finished;   // a handle of an empty slot
    // an entry that another call occupies
    const char* busy = "The query is in use by a call that waits for it";
};

template <class Entry>
class QueryTable {
public:
    static constexpr std::size_t max_slots = 2048;

    // A claim on one held entry (see the top of this file). Must not outlive its table.
    class Use {
    public:
        Use(Use&& other) noexcept
            : table_(other.table_),
              handle_(other.handle_),
              entry_(std::move(other.entry_)),
              occupying_(other.occupying_)
        {
            other.occupying_ = false;
        }
        Use& operator=(Use&&) = delete;
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use()
        {
            if (occupying_) {
                table_->vacate(entry_.get());
            }
        }

        // The entry, alive as long as this claim, whether or not the table still holds it.
        Entry& entry() const noexcept { return *entry_; }
        std::uint64_t handle() const noexcept { return handle_; }
        // True while the table holds this very entry under the handle.
        bool held() const noexcept { return table_->holds(handle_, entry_.get()); }
        // Frees the slot if it still holds this entry; the entry itself goes with the last claim.
        void release() noexcept
        {
            if (held()) {
                table_->free(handle_);
            }
        }

    private:
        friend class QueryTable;
        Use(QueryTable* table, std::uint64_t handle, std::shared_ptr<Entry> entry, bool occupying) noexcept
            : table_(table), handle_(handle), entry_(std::move(entry)), occupying_(occupying)
        {
        }

        QueryTable* table_;
        std::uint64_t handle_;
        std::shared_ptr<Entry> entry_;
        bool occupying_;
    };

    explicit QueryTable(QueryTableTexts texts) noexcept : texts_(texts) {}
    QueryTable(const QueryTable&) = delete;
    QueryTable& operator=(const QueryTable&) = delete;
    ~QueryTable() { clear(); }

    // Puts the entry into the lowest empty slot, or a new one at the end, and returns its
    // handle. A full table throws its "full" text; the entry is then destroyed on the way out,
    // which releases what it holds on the server.
    std::uint64_t add(Entry entry)
    {
        if (closed_ != nullptr) {
            throw std::runtime_error(closed_);
        }
        auto held = std::make_shared<Entry>(std::move(entry));
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            if (!slots_[slot]) {
                slots_[slot] = std::move(held);
                return slot;
            }
        }
        if (slots_.size() >= max_slots) {
            throw std::runtime_error(texts_.full);
        }
        slots_.push_back(std::move(held));
        return slots_.size() - 1;
    }

    // Claims the entry of a handle: throws the "not found" text beyond the end, the
    // "finished" text for an empty slot.
    Use use(std::uint64_t handle) { return Use(this, handle, held(handle), false); }

    // As use(), for a call that moves the entry's position: also throws the "busy" text while
    // another such claim holds it, and occupies it for as long as the claim lives.
    Use occupy(std::uint64_t handle)
    {
        std::shared_ptr<Entry> entry = held(handle);
        for (const Entry* occupied : occupied_) {
            if (occupied == entry.get()) {
                throw std::runtime_error(texts_.busy);
            }
        }
        occupied_.push_back(entry.get());
        return Use(this, handle, std::move(entry), true);
    }

    // Frees the slot if it holds an entry; any other handle is no error and changes nothing.
    void cancel(std::uint64_t handle) noexcept
    {
        if (handle < slots_.size()) {
            free(handle);
        }
    }

    // Every entry goes (those claimed when their claims end) and every handle is beyond the end.
    void clear() noexcept
    {
        std::vector<std::shared_ptr<Entry>> dropped;
        dropped.swap(slots_);
        // `dropped` destroys the entries here, with the table already empty.
    }

    // clear(), and from then on add() refuses with std::runtime_error(refusal), a text that
    // outlives the table: an entry added while the entries are destroyed (by code that their
    // destruction runs) is refused too.
    void close(const char* refusal) noexcept
    {
        refuse_new(refusal);
        clear();
    }

    // From now on add() refuses with std::runtime_error(refusal), as after close(); the entries
    // held stay until clear().
    void refuse_new(const char* refusal) noexcept { closed_ = refusal; }

    // Calls visit(entry) for every held entry, in slot order; visit must not change the table.
    template <class Visit>
    void for_each(Visit&& visit) const
    {
        for (const std::shared_ptr<Entry>& slot : slots_) {
            if (slot) {
                visit(*slot);
            }
        }
    }

    // Number of slots, held or empty.
    std::size_t size() const noexcept { return slots_.size(); }
    // True when the slot of the handle holds an entry.
    bool holds(std::uint64_t handle) const noexcept { return handle < slots_.size() && slots_[handle]; }

private:
    bool holds(std::uint64_t handle, const Entry* entry) const noexcept
    {
        return handle < slots_.size() && slots_[handle].get() == entry;
    }

    // The entry of a handle: the "not found" text beyond the end, the "finished" text for an
    // empty slot.
    const std::shared_ptr<Entry>& held(std::uint64_t handle) const
    {
        if (handle >= slots_.size()) {
            throw std::runtime_error(texts_.not_found);
        }
        if (!slots_[handle]) {
            throw std::runtime_error(texts_.finished);
        }
        return slots_[handle];
    }

    // Empties the slot, then destroys the entry unless a claim still holds it.
    void free(std::uint64_t handle) noexcept
    {
        const std::shared_ptr<Entry> dropped = std::move(slots_[handle]);
    }

    // Ends the occupation of an entry (Use's destructor).
    void vacate(const Entry* entry) noexcept
    {
        for (auto occupied = occupied_.begin(); occupied != occupied_.end(); ++occupied) {
            if (*occupied == entry) {
                occupied_.erase(occupied);
                return;
            }
        }
    }

    QueryTableTexts texts_;
    // The refusal text once closed.
    const char* closed_ = nullptr;
    // Empty pointers are empty slots.
    std::vector<std::shared_ptr<Entry>> slots_;
    // The entries that claims of occupy() hold: a few at most (calls nested in signal handlers).
    std::vector<const Entry*> occupied_;
};

}  // namespace kavel::python
