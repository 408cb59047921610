#include "testserver/control.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kavel::testserver {

namespace {

// The one table behind both reply_name and reply_from_name, so a name printed for a reply always
// parses back to the same Reply; a Reply left out here makes reply_name throw.
constexpr std::array<std::pair<Reply, std::string_view>, 7> reply_names = {{
    {Reply::answer, "answer"},
    {Reply::null, "null"},
    {Reply::empty, "empty"},
    {Reply::error, "error"},
    {Reply::disconnected, "disconnected"},
    {Reply::close, "close"},
    {Reply::hang, "hang"},
}};

// E.g. ("Bookmarks.Edit", "add") gives "Bookmarks.Edit.add"; behaviours_, canned_results_ and
// queued_replies_ all use this form.
std::string key(std::string_view interface, std::string_view method)
{
    std::string joined(interface);
    joined += '.';
    joined += method;
    return joined;
}

bool same_method(const RecordedCall& call, std::string_view interface, std::string_view method)
{
    return call.interface == interface && call.method == method;
}

}  // namespace

std::string_view reply_name(Reply reply)
{
    for (const auto& [value, name] : reply_names) {
        if (value == reply) {
            return name;
        }
    }
    throw std::invalid_argument("Unknown reply");
}

Reply reply_from_name(std::string_view name)
{
    for (const auto& [value, known] : reply_names) {
        if (known == name) {
            return value;
        }
    }
    throw std::invalid_argument("Unknown reply kind: " + std::string(name));
}

void Control::set_behaviour(std::string interface, std::string method, Behaviour behaviour)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    behaviours_[key(interface, method)] = std::move(behaviour);
}

void Control::clear_behaviours()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // All four reply tables go together, so after clear every method and classic service answers
    // from the trace again; the call log and release counts are kept.
    behaviours_.clear();
    classic_replies_.clear();
    canned_results_.clear();
    queued_replies_.clear();
}

void Control::set_canned_results(std::string interface, std::string method, std::vector<std::uint8_t> message)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    canned_results_[key(interface, method)] = std::move(message);
}

void Control::queue_reply(std::string interface, std::string method, Behaviour behaviour,
                          std::vector<std::uint8_t> message)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates an empty deque on the method's first queued reply; later replies go to
    // its back, so they answer in the order queued.
    queued_replies_[key(interface, method)].emplace_back(std::move(behaviour), std::move(message));
}

std::optional<std::pair<Behaviour, std::vector<std::uint8_t>>> Control::take_canned_reply(std::string_view interface,
                                                                                           std::string_view method)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = key(interface, method);
    // Queued replies come before canned results; a queue emptied by earlier calls stays in the map
    // and is skipped here.
    if (const auto queued = queued_replies_.find(name); queued != queued_replies_.end() && !queued->second.empty()) {
        auto reply = std::move(queued->second.front());
        queued->second.pop_front();
        return reply;
    }
    if (const auto found = canned_results_.find(name); found != canned_results_.end()) {
        // Canned results are copied, not taken, so they answer every later call, paired with a
        // default Behaviour (Reply::answer).
        return std::make_pair(Behaviour{}, found->second);
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Control::canned_results(std::string_view interface,
                                                                 std::string_view method) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = canned_results_.find(key(interface, method));
    if (found == canned_results_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void Control::set_classic_reply(std::uint16_t service_id, std::vector<std::uint8_t> bytes)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    classic_replies_[service_id] = std::move(bytes);
}

std::optional<std::vector<std::uint8_t>> Control::classic_reply(std::uint16_t service_id) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = classic_replies_.find(service_id);
    if (found == classic_replies_.end()) {
        return std::nullopt;
    }
    return found->second;
}

Behaviour Control::behaviour(std::string_view interface, std::string_view method) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = behaviours_.find(key(interface, method));
    // A method with no entry answers normally, since a default Behaviour is Reply::answer with
    // empty text.
    return found == behaviours_.end() ? Behaviour{} : found->second;
}

std::size_t recorded_size(const RecordedCall& call)
{
    // E.g. interface "Sessions" (8 bytes), method "join" (4), 100 parameter bytes and nothing
    // else: 256 + 8 + 4 + 100 = 368.
    return recorded_call_overhead + call.interface.size() + call.method.size() + call.object.size() +
           call.detail.size() + call.params.size() + call.payload.size();
}

void Control::record(RecordedCall call)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The size is added before the move below empties the call's strings and vectors.
        call_bytes_ += recorded_size(call);
        calls_.push_back(std::move(call));
        trim_locked();
    }
    // Notified after the lock is released, so a woken waiter can take mutex_ at once.
    recorded_.notify_all();
}

void Control::trim_locked()
{
    // Over the bytes, the newest call stays (a lone large call is still there to read); a limit
    // of no calls keeps none.
    while (calls_.size() > call_log_limit_.calls || (call_bytes_ > call_log_limit_.bytes && calls_.size() > 1)) {
        // E.g. limit {calls 2, bytes 1000} with entries of 400, 400 and 700 bytes: 3 calls exceed
        // 2, so the first goes (1100 left); 1100 exceeds 1000 with 2 calls, so the next goes,
        // leaving the 700 alone.
        call_bytes_ -= recorded_size(calls_.front());
        calls_.pop_front();
    }
}

std::vector<RecordedCall> Control::calls() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the caller reads it while the server keeps
    // recording.
    return {calls_.begin(), calls_.end()};
}

std::vector<RecordedCall> Control::calls(std::string_view interface,
                                         std::string_view method) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedCall> matching;
    for (const RecordedCall& call : calls_) {
        if (same_method(call, interface, method)) {
            matching.push_back(call);
        }
    }
    return matching;
}

void Control::clear_calls()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    // The byte total is reset with the log, or trim_locked would go on dropping against bytes
    // already gone.
    call_bytes_ = 0;
}

void Control::set_call_log_limit(CallLogLimit limit)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    call_log_limit_ = limit;
    // Trimming here makes a smaller limit drop the oldest calls now rather than at the next
    // record.
    trim_locked();
}

CallLogLimit Control::call_log_limit() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return call_log_limit_;
}

void Control::record_release(std::string interface)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // An interface's count starts at zero on its first release.
        ++releases_[std::move(interface)];
    }
    recorded_.notify_all();
}

std::size_t Control::releases(std::string_view interface) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // releases_ compares with std::less<>, so find takes the string_view without building a
    // std::string.
    const auto found = releases_.find(interface);
    return found == releases_.end() ? 0 : found->second;
}

bool Control::wait_for_releases(std::string_view interface, std::size_t count,
                                std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before any wait, so a count already reached returns true at once;
    // on timeout the result is the predicate's last value.
    return recorded_.wait_for(lock, limit, [&] {
        const auto found = releases_.find(interface);
        return found != releases_.end() && found->second >= count;
    });
}

std::size_t Control::count_locked(std::string_view interface, std::string_view method) const
{
    // Caller must hold mutex_; a linear scan of the kept calls.
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const RecordedCall& call) {
            return same_method(call, interface, method);
        }));
}

std::size_t Control::push(const Notification& notification) const
{
    Pusher pusher;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock and called outside it, so mutex_ is not held while the
        // notification is sent.
        pusher = pusher_;
    }
    if (!pusher) {
        throw std::runtime_error("No server runs to push a notification");
    }
    return pusher(notification);
}

void Control::set_pusher(Pusher pusher)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    pusher_ = std::move(pusher);
}

bool Control::wait_for_calls(std::string_view interface, std::string_view method,
                             std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts only calls still kept, so a count beyond what the log's limit keeps never returns
    // true; a count of 0 returns true at once.
    return recorded_.wait_for(lock, limit,
                              [&] { return count_locked(interface, method) >= count; });
}

}  // namespace kavel::testserver
