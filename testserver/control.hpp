// What a test controls and observes of the stand-in server: the reply of each method (the
// behaviour table) and the calls received (the call log). Both are shared between the server's
// thread and the test's thread; every member is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavel::testserver {

// How the server answers a call.
enum class Reply {
    answer,        // the normal answer of the synthetic trace
    null,          // a results record whose pointers (capabilities, records) are all null
    empty,         // no results record at all
    error,         // a remote exception (FAILED) with the behaviour's text as description
    disconnected,  // a remote exception of type DISCONNECTED with the behaviour's text
    close,         // shut the connection down at once; the call is never answered
    hang,          // never answer; the connection stays open
};

struct Behaviour {
    Reply reply = Reply::answer;
    std::string text;  // description of error and disconnected
};

// A behaviour and the method it applies to.
struct Fault {
    std::string interface;
    std::string method;
    Behaviour behaviour;
};

// The name used for a reply on the command line and standard input ("answer", "null", ...).
std::string_view reply_name(Reply reply);
// Throws std::invalid_argument for an unknown name.
Reply reply_from_name(std::string_view name);

// The pseudo-interface of connection events. "Connection.accept" is recorded when a connection
// is accepted (a `close` behaviour shuts it at once, before any message); "Connection.closed"
// is recorded when the server has noticed the end of a connection.
inline constexpr std::string_view connection_interface = "Connection";

// One call received, or one connection event.
struct RecordedCall {
    std::uint64_t connection = 0;  // number of the connection, 1 for the first accepted
    std::string interface;         // served interface, nested names joined by '.' ("Bookmarks.Edit")
    std::string method;            // method name as in the schema ("serverInfo")
    std::optional<std::uint16_t> service_id;  // the classic channel's service id
    std::vector<std::uint8_t> payload;         // the classic channel's payload bytes
    // The served object called, for objects that stand for one thing ("context 7").
    std::string object;
    // The call's parameters: an unpacked Cap'n Proto message whose root is the parameter
    // struct (read it with the generated ...Params reader).
    std::vector<std::uint8_t> params;
    // What the call asked, in words, for the methods that say (the session methods: the
    // session, and the published transition or address in its wire form).
    std::string detail;
};

// How much of the call log is kept: the newest calls, at most `calls` of them and at most `bytes`
// of what they hold (each entry counts its parameters, payload and texts, plus a fixed
// `recorded_call_overhead`). The oldest go first; the newest call is kept even when it alone holds
// more than `bytes`. So a server that runs for days stays within bounded memory, while a test,
// which reads the calls it just made, reads them all.
struct CallLogLimit {
    std::size_t calls = 100000;
    std::size_t bytes = std::size_t{64} << 20;
};

// What an entry of the call log costs besides its contents, counted against CallLogLimit::bytes.
inline constexpr std::size_t recorded_call_overhead = 256;

// The bytes an entry counts against CallLogLimit::bytes.
std::size_t recorded_size(const RecordedCall& call);

// A notification to push to the subscribers of the server's stores (Control::push).
struct Notification {
    std::string interface;  // "Sessions.Subscriber", "Bookmarks.Subscriber" or "MemoryWatchers.Subscriber"
    std::string method;     // a method of that interface ("onPublishAddress")
    // The parameters: an unpacked Cap'n Proto message whose root is the parameter struct;
    // empty for a parameter struct of defaults.
    std::vector<std::uint8_t> params;
    std::string session;  // for "Sessions.Subscriber": the session whose followers get it
};

class Control {
public:
    void set_behaviour(std::string interface, std::string method, Behaviour behaviour);
    // Back to the normal answer for every method; also drops every canned classic reply, canned
    // results and queued reply.
    void clear_behaviours();
    Behaviour behaviour(std::string_view interface, std::string_view method) const;

    // Makes classic service `service_id` answer exactly `bytes` instead of the synthetic
    // trace's answer. The request's payload is still checked first (a malformed one still
    // fails), and behaviours set for NetworkService.call still come before.
    void set_classic_reply(std::uint16_t service_id, std::vector<std::uint8_t> bytes);
    std::optional<std::vector<std::uint8_t>> classic_reply(std::uint16_t service_id) const;

    // Makes the method answer exactly this results struct, given as an unpacked Cap'n Proto
    // message whose root is the results struct (without capabilities), instead of its answer
    // from the trace; to test how the client reads odd answers. Behaviours set for the method
    // come first.
    void set_canned_results(std::string interface, std::string method, std::vector<std::uint8_t> message);
    // Queues a reply for one call of the method: the queued replies answer its next calls in
    // turn, before the results set above (or the normal answer) answer again. A reply is a
    // behaviour, with `message` as the results for `answer` (empty: the normal answer). So a
    // test scripts pages: two pages of results, then a failure. Behaviours set for the method
    // still come first.
    void queue_reply(std::string interface, std::string method, Behaviour behaviour,
                     std::vector<std::uint8_t> message = {});
    // What the method's next call answers instead of its answer from the trace, if anything:
    // the first queued reply, which leaves the queue, or the canned results.
    std::optional<std::pair<Behaviour, std::vector<std::uint8_t>>> take_canned_reply(std::string_view interface,
                                                                                      std::string_view method);
    // The canned results, queue left alone.
    std::optional<std::vector<std::uint8_t>> canned_results(std::string_view interface, std::string_view method) const;

    // Appends to the call log, then drops its oldest calls while it holds more than the limit.
    void record(RecordedCall call);
    // The calls kept (see CallLogLimit), oldest first.
    std::vector<RecordedCall> calls() const;
    // The calls of one method that are kept, in the order received.
    std::vector<RecordedCall> calls(std::string_view interface, std::string_view method) const;
    void clear_calls();
    // Applies at once: a smaller limit drops the oldest calls now.
    void set_call_log_limit(CallLogLimit limit);
    CallLogLimit call_log_limit() const;

    // Served objects released by their clients (or dropped with their connection), counted
    // per interface name as in RecordedCall::interface. Kept apart from the call log.
    void record_release(std::string interface);
    std::size_t releases(std::string_view interface) const;
    // Blocks until `count` objects of the interface were released, or `limit` passed.
    bool wait_for_releases(std::string_view interface, std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // Blocks until the log holds at least `count` calls of the method, or `limit` passed;
    // returns whether they arrived. For events that happen after an answer has left, such as
    // "Connection.closed"; everything before an answer is recorded before it leaves. Counts the
    // calls kept: a count beyond what the log's limit keeps is never reached.
    bool wait_for_calls(std::string_view interface, std::string_view method, std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // Sends `notification` to the subscribers it names, on the server's thread, and returns how
    // many there were; the answers are not awaited. Throws std::invalid_argument for a
    // notification no subscriber has, std::runtime_error when no server runs.
    std::size_t push(const Notification& notification) const;
    // What push runs; set by the server while it runs, empty otherwise.
    using Pusher = std::function<std::size_t(const Notification&)>;
    void set_pusher(Pusher pusher);

private:
    std::size_t count_locked(std::string_view interface, std::string_view method) const;
    void trim_locked();

    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::map<std::string, Behaviour> behaviours_;  // keyed by "Interface.method"
    std::map<std::uint16_t, std::vector<std::uint8_t>> classic_replies_;
    std::map<std::string, std::vector<std::uint8_t>> canned_results_;  // keyed like behaviours_
    std::map<std::string, std::deque<std::pair<Behaviour, std::vector<std::uint8_t>>>> queued_replies_;
    std::deque<RecordedCall> calls_;
    std::size_t call_bytes_ = 0;  // recorded_size of calls_, summed
    CallLogLimit call_log_limit_;
    std::map<std::string, std::size_t, std::less<>> releases_;
    Pusher pusher_;
};

}  // namespace kavel::testserver
