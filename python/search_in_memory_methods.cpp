// Searches in memory and their event callbacks.
//
// A search is an entry of the connection's search table: the Query handle and the search's
// SearchState, which holds the script's four callables and the error one of them raised. The
// listener that the callback capability owns (KavelConnection::OnEvent) reaches the state through
// a weak pointer only, so that nothing the client library owns holds a Python object: the
// capability may outlive the entry (the server keeps references to it) and may be destroyed
// without the interpreter lock, when a connection dropped on another thread is freed at its own
// thread's end. The state itself is destroyed with its entry, by a Python call (cancel, advance,
// disconnect, the connection's deallocation), or at the end of a callback that used it; all of
// them hold the interpreter lock.
//
// A callable runs inside a wait, that of the search's advance, or of any later call of the thread
// when the server sends an event after its answer (the connections of a thread share one event
// loop). What it raises must not leak into that call, so the listener keeps the error in its own
// search's state, leaves the interpreter's error indicator clear, and the search's next advance
// raises it. While it runs, a callable may cancel its own search or start others: the advance
// holds a claim on its entry (query_table.hpp) and frees the slot only if it still holds that
// search. It cannot close its connection (refused while a call waits or an event is delivered),
// and a call of its own that waits fails: KJ refuses a wait inside an event callback. Once a
// callable raised, its search's advance stops waiting at once.
//
// A signal meant for the waiting call must not reach a callable (Python would raise it inside the
// callable's code, as the callable's error). So the signal handlers run before each callable,
// outside it; if one raises, the event and those after it stay with the search, undelivered, and
// the exception leaves the call that waits (keep_interrupt), as it would have without the
// callable. A KeyboardInterrupt raised inside a callable (Ctrl-C while its own code runs) is such
// an interrupt too, its event counting as delivered. The undelivered events reach the callables
// first, in the server's order: at the next event of the search, whatever call waits then, or at
// its next advance.
//
// The callables often refer back to the connection (bound methods of the object that owns it).
// Python's collector sees them through the connection object (visit_search_objects), so that
// such a cycle dropped by the script is collected and its connection closed.
#include "python/pch.hpp"

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capnp/client/src/search_in_memory.hpp"
#include "python/exceptions.hpp"
#include "python/interpreter_exit.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace bp = boost::python;
namespace sim = network::search_in_memory;

// The Python side of one search: its callables and, once one of them raised, that error (the
// search's latch). Destroyed only with the interpreter lock held (see the top of this file).
class SearchState {
public:
    SearchState(bp::object on_new, bp::object on_first_access, bp::object on_access, bp::object on_del)
        : on_new(std::move(on_new)),
          on_first_access(std::move(on_first_access)),
          on_access(std::move(on_access)),
          on_del(std::move(on_del))
    {
    }
    SearchState(const SearchState&) = delete;
    SearchState& operator=(const SearchState&) = delete;
    // What the release of the callables runs (their finalisers) runs here, where the interpreter
    // may end the thread at its exit (interpreter_exit.hpp).
    ~SearchState() { drop_python_objects(); }

    // A Python error taken out of the interpreter, normalised, with its traceback.
    struct Error {
        bp::handle<> type;
        bp::handle<> value;
        bp::handle<> traceback;

        explicit operator bool() const noexcept { return type.get() != nullptr; }

        // Makes it the interpreter's pending error and throws error_already_set.
        [[noreturn]] void raise()
        {
            PyErr_Restore(type.release(), value.release(), traceback.release());
            throw bp::error_already_set();
        }
    };

    // Set once a callable raised; never cleared, so that no later event of the search reaches a
    // callable.
    bool raised() const noexcept { return raised_; }

    // The Python objects held, for the collector.
    int traverse(visitproc visit, void* arg) const
    {
        for (const bp::object* callable : {&on_new, &on_first_access, &on_access, &on_del}) {
            Py_VISIT(callable->ptr());
        }
        Py_VISIT(error_.type.get());
        Py_VISIT(error_.value.get());
        Py_VISIT(error_.traceback.get());
        return 0;
    }

    // Silences the search and lets go of its Python objects (the callables become None, a kept
    // error goes), for the collector or a connection that goes: what that releases runs after the
    // fields changed.
    void drop_python_objects() noexcept
    {
        silence();
        Error error = take_error();
        release_references({taken(on_new), taken(on_first_access), taken(on_access), taken(on_del),
                            error.type.release(), error.value.release(), error.traceback.release()});
    }

    // Cancelled: no later event reaches a callable, even while an advance that holds the entry
    // still waits.
    void silence() noexcept
    {
        silenced_ = true;
        undelivered.clear();
    }
    bool silent() const noexcept { return raised_ || silenced_; }

    // From a catch block: keeps the error of the exception being handled (a Python error, or a
    // C++ exception translated as the module translates it) and clears the interpreter's error
    // indicator. A callable that raised without setting an error gives a RuntimeError. Throws
    // nothing but the unwind of a thread that the interpreter ends (interpreter_exit.hpp).
    void keep_raised()
    {
        try {
            bp::handle_exception();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (type == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "Expected an exception but none was found");
            PyErr_Fetch(&type, &value, &traceback);
        }
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value != nullptr && traceback != nullptr) {
            PyException_SetTraceback(value, traceback);
        }
        raised_ = true;
        error_.type = bp::handle<>(bp::allow_null(type));
        error_.value = bp::handle<>(bp::allow_null(value));
        error_.traceback = bp::handle<>(bp::allow_null(traceback));
    }

    // The kept error, taken out; the state stays silent.
    Error take_error() noexcept
    {
        Error taken = error_;
        error_ = Error();
        return taken;
    }

    // The callable of an event's kind.
    const bp::object& callable(const sim::event::New&) const noexcept { return on_new; }
    const bp::object& callable(const sim::event::FirstAccess&) const noexcept { return on_first_access; }
    const bp::object& callable(const sim::event::Access&) const noexcept { return on_access; }
    const bp::object& callable(const sim::event::Del&) const noexcept { return on_del; }

    bp::object on_new;
    bp::object on_first_access;
    bp::object on_access;
    bp::object on_del;

    // Events the server sent that no callable received yet, in the server's order: an interrupt
    // stopped their delivery (see the top of this file).
    std::deque<std::variant<sim::event::New, sim::event::FirstAccess, sim::event::Access, sim::event::Del>>
        undelivered;
    // An advance's answer that the search is finished, which a signal handler took from the
    // advance that received it: the next advance returns it.
    bool finished_answer_kept = false;

private:
    // The reference `callable` held, now the caller's; `callable` holds None.
    static PyObject* taken(bp::object& callable) noexcept
    {
        PyObject* reference = bp::incref(callable.ptr());
        callable = bp::object();
        return reference;
    }

    bool raised_ = false;
    bool silenced_ = false;
    Error error_;
};

// One entry of the search table. The state goes first, the Query after it.
struct SearchRequest {
    sim::Query query;
    std::shared_ptr<SearchState> state;
};

namespace {

// Hands the undelivered events of a search to their callables, in order, each after running the
// signal handlers. False when an interrupt stops the delivery: a handler raised (its event stays
// undelivered) or a callable raised KeyboardInterrupt (its event counts as delivered); the
// exception is then the interpreter's error. A callable that raises anything else silences the
// search with that error (SearchState::keep_raised). Needs the interpreter lock and no pending
// error.
bool deliver_undelivered(const std::shared_ptr<SearchState>& state)
{
    while (!state->undelivered.empty() && !state->silent()) {
        if (PyErr_CheckSignals() != 0) {
            return false;
        }
        const auto event = std::move(state->undelivered.front());
        state->undelivered.pop_front();
        try {
            std::visit(
                [&state](const auto& record) {
                    // The interpreter may end the thread inside the callable, or in a finaliser
                    // that the releases run: it is parked right here, before anything of this
                    // thread is unwound without the interpreter lock (interpreter_exit.hpp).
                    const bool returned = parking_at_exit([&state, &record] {
                        PyObject* argument = bp::incref(bp::object(record).ptr());
                        // Held for the call: the callable may cancel its own search, and the
                        // collector may drop what the search holds.
                        PyObject* callable = bp::incref(state->callable(record).ptr());
                        PyObject* result = PyObject_CallOneArg(callable, argument);
                        release_references({result, argument, callable});
                        return result != nullptr;
                    });
                    if (!returned) {
                        bp::throw_error_already_set();
                    }
                },
                event);
        } catch (abi::__forced_unwind&) {
            // The interpreter ends the thread: the listener parks it (deliver).
            throw;
        } catch (const bp::error_already_set&) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0) {
                return false;
            }
            state->keep_raised();
        } catch (...) {
            state->keep_raised();
        }
    }
    if (state->silent()) {
        state->undelivered.clear();
    }
    return true;
}

}  // namespace

// The listener of one search: calls the callable of each event's kind with a new event object.
// Runs only inside a wait of a Python call, which holds the interpreter lock.
class KavelConnection::OnEvent final : public sim::OnEvent {
public:
    explicit OnEvent(std::weak_ptr<SearchState> state) : state_(std::move(state)) {}

    void on_event(const sim::event::New& event) override { deliver(event); }
    void on_event(const sim::event::FirstAccess& event) override { deliver(event); }
    void on_event(const sim::event::Access& event) override { deliver(event); }
    void on_event(const sim::event::Del& event) override { deliver(event); }

    // Once a callable raised, the advance raises at once: nothing that follows reaches a callable.
    bool stop_waiting() const noexcept override { return stop_; }

private:
    // Drops the event when the search is gone (cancelled, finished, disconnected) or silent.
    // Otherwise queues it behind the undelivered ones and delivers them, unless an interrupt is
    // already on its way to the waiting call. Never throws and leaves the error indicator as it
    // found it.
    // The callables run inside an event callback of the client, which no unwind may cross: a
    // thread that the interpreter ends there is parked (interpreter_exit.hpp).
    template <class Event>
    void deliver(const Event& event) noexcept
    {
        if (PyGILState_Check() == 0) {
            return;
        }
        parking_at_exit([&] {
            // Held for the delivery: a callable may cancel its own search.
            const std::shared_ptr<SearchState> state = state_.lock();
            if (!state || state->silent()) {
                return;
            }
            PyObject* pending_type = nullptr;
            PyObject* pending_value = nullptr;
            PyObject* pending_traceback = nullptr;
            PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
            try {
                state->undelivered.emplace_back(event);
                if (!interrupt_kept() && !deliver_undelivered(state)) {
                    keep_interrupt();
                }
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                // Out of memory for the queue: the search cannot go on without losing this event.
                state->keep_raised();
            }
            stop_ = state->raised();
            PyErr_Restore(pending_type, pending_value, pending_traceback);
        });
    }

    std::weak_ptr<SearchState> state_;
    bool stop_ = false;
};

int visit_search_objects(const KavelConnection& connection, visitproc visit, void* arg)
{
    int visited = 0;
    connection.search_requests().for_each([&](const SearchRequest& search) {
        if (visited == 0) {
            visited = search.state->traverse(visit, arg);
        }
    });
    return visited;
}

void drop_search_objects(KavelConnection& connection)
{
    // Taken first: what a drop releases may cancel searches or start new ones.
    std::vector<std::shared_ptr<SearchState>> states;
    connection.search_requests().for_each([&](const SearchRequest& search) { states.push_back(search.state); });
    for (const std::shared_ptr<SearchState>& state : states) {
        state->drop_python_objects();
    }
}

namespace {

// The query is made (pipelined, nothing waits) before the table is looked at; a full table
// releases it, and with it the callables.
std::uint64_t add_search_request(KavelConnection& connection, sim::SearchView view, const std::string& pattern,
                                 bp::object on_new, bp::object on_first_access, bp::object on_access,
                                 bp::object on_del)
{
    auto state = std::make_shared<SearchState>(std::move(on_new), std::move(on_first_access), std::move(on_access),
                                               std::move(on_del));
    sim::Query query = view.query(pattern, std::make_unique<KavelConnection::OnEvent>(state));
    return connection.search_requests().add(SearchRequest{std::move(query), std::move(state)});
}

std::uint64_t search_in_memory_request_filtered(KavelConnection& connection, const std::string& pattern,
                                                std::uint64_t begin_transition, std::uint64_t end_transition,
                                                bp::object on_new, bp::object on_first_access, bp::object on_access,
                                                bp::object on_del)
{
    sim::SearchView view = connection.client().search_view();
    view.filter_by_transition(begin_transition, end_transition);
    return add_search_request(connection, std::move(view), pattern, std::move(on_new), std::move(on_first_access),
                              std::move(on_access), std::move(on_del));
}

std::uint64_t search_in_memory_request(KavelConnection& connection, const std::string& pattern, bp::object on_new,
                                       bp::object on_first_access, bp::object on_access, bp::object on_del)
{
    return add_search_request(connection, connection.client().search_view(), pattern, std::move(on_new),
                              std::move(on_first_access), std::move(on_access), std::move(on_del));
}

// The answer of an advance, handed out once no signal handler raised (HandOut): a finished search
// frees its slot then. A handler that takes the answer that the search is finished leaves it with
// the search for the next advance; an unfinished answer holds nothing to lose.
struct KeptAdvance {
    QueryTable<SearchRequest>::Use search;
    bool finished;

    void commit() noexcept
    {
        if (finished) {
            search.release();
        }
    }
    void give_back(bool&& answer) noexcept { search.entry().state->finished_answer_kept = answer; }
};

// Events that an interrupt left undelivered reach the callables first; an interrupt meanwhile
// leaves this advance before it sends anything. A search whose callable raised (during this
// advance, or after an earlier one) ends with that error: the slot is freed and the error raised,
// without advancing further. A failed wait leaves the slot, and a kept error, as they were. A
// signal handler of this wait cannot advance the same search (occupy).
HandOut<bool, KeptAdvance> search_in_memory_advance(KavelConnection& connection, std::uint64_t handle,
                                                    std::uint64_t milliseconds)
{
    SearchState::Error error;
    {
        auto search = connection.search_requests().occupy(handle);
        const std::shared_ptr<SearchState> state = search.entry().state;
        if (!deliver_undelivered(state)) {
            bp::throw_error_already_set();
        }
        bool finished = false;
        if (!state->raised()) {
            finished = std::exchange(state->finished_answer_kept, false) || search.entry().query.advance(milliseconds);
        }
        if (!state->raised()) {
            return {finished, KeptAdvance{std::move(search), finished}};
        }
        error = state->take_error();
        search.release();
    }
    // Raised once the claim is gone: an entry destroyed above runs no Python code while the
    // error is pending.
    if (!error) {
        // The collector took it (SearchState::drop_python_objects).
        throw std::runtime_error("Expected an exception but none was found");
    }
    error.raise();
}

void search_in_memory_cancel(KavelConnection& connection, std::uint64_t handle)
{
    connection.require_owner_thread();
    QueryTable<SearchRequest>& searches = connection.search_requests();
    if (searches.holds(handle)) {
        // An advance of this search may be waiting (the caller is one of its callables).
        searches.use(handle).entry().state->silence();
    }
    searches.cancel(handle);
}

}  // namespace

void register_search_in_memory_methods(ConnectionClass& cls)
{
    const std::string second_paragraph_and_pattern =
        "Use the returned handle as argument to search_in_memory_advance to actually advance the search.\n"
        "\n"
        "@param pattern: The byte patterns to search for\n";
    const std::string callables_and_result =
        "@param on_new: A function that accepts a NewEvent as first parameter, called when a new match\n"
        "               is written\n"
        "@param on_first_access: A function that accepts a FirstAccessEvent as first parameter, called\n"
        "                        when a previously unknown match is read\n"
        "@param on_access: A function that accepts an AccessEvent as first parameter, called when an\n"
        "                  existing match is read\n"
        "@param on_del: A function that accepts a DelEvent as first parameter, called when an existing\n"
        "               match is overwritten\n"
        "@returns A handle to use in search_in_memory_advance and search_in_memory_cancel\n";
    const std::string filtered_doc = "Starts a new search in memory in the specified transition range. \n\n" +
                                     second_paragraph_and_pattern +
                                     "@param begin_transition: The first transition in the search range\n"
                                     "@param end_transition: The first transition not in the search range\n" +
                                     callables_and_result;
    const std::string doc = "Starts a new search in memory. \n\n" + second_paragraph_and_pattern + callables_and_result;

    // Registered with `self` alone: the parameters are taken by position.
    def_method(cls, "search_in_memory_request_filtered", filtered_doc.c_str(), &search_in_memory_request_filtered);
    def_method(cls, "search_in_memory_request", doc.c_str(), &search_in_memory_request);
    def_method(cls, "search_in_memory_advance",
               "Run a started search in memory for a while. \n"
               "\n"
               "@param handle: The handle returned by a previous call to search_in_memory_request\n"
               "@param milliseconds: The approximate maximal duration during which the call should block, in\n"
               "                     milliseconds. It may be slightly exceeded because of network overhead.\n"
               "                     The call always returns as soon as the search finishes, whatever this value.\n"
               "\n"
               "@returns True if the search is over after this call, False otherwise\n",
               &search_in_memory_advance);
    def_method(cls, "search_in_memory_cancel",
               "Cancels a running search in memory. \n"
               "\n",
               &search_in_memory_cancel);
}

}  // namespace kavel::python
