/*
 * Records each call that a served object receives and lets the test's control replace its answer.
 * ConnectionContext holds what one connection's objects share: its stream for closing, a weak
 * reference to the server's state, and actions queued to run before the next call. intercept looks
 * up the called method in the served interface or one of its superclasses, runs the queued
 * actions, and records the call with its flattened params and the object's description. It then
 * applies the behaviour set for the method; a canned reply is only looked for when that behaviour
 * is answer. Returning nothing lets the generated dispatch serve the call normally.
 */
#include "testserver/served.hpp"

#include <capnp/dynamic.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <cstring>
#include <stdexcept>

#include <sys/socket.h>

namespace kavel::testserver {

ConnectionContext::ConnectionContext(const Options& options, Control& control,
                                     std::uint64_t number, kj::AsyncIoStream& stream,
                                     std::weak_ptr<ServerState> state)
    : options(options), control(control), number(number), stream_(&stream), state_(std::move(state))
{
}

ServerState& ConnectionContext::state() const
{
    // Locking fails once the server has let go of its shared state, so a released object gets an
    // error rather than a dangling reference.
    const std::shared_ptr<ServerState> state = state_.lock();
    if (!state) {
        throw std::runtime_error("The server has stopped");
    }
    // Owned by the server's thread, which is the caller's: it cannot go during the call.
    return *state;
}

void ConnectionContext::close()
{
    // detach clears the stream when the connection's stream is about to be destroyed, so a later
    // close does nothing.
    if (stream_ == nullptr) {
        return;
    }
    // Both directions at once, so that the peer reads the end of the stream immediately and
    // this side's RPC system notices it too and releases the connection.
    KJ_IF_MAYBE (fd, stream_->getFd()) {
        ::shutdown(*fd, SHUT_RDWR);
    } else {
        // Without a file descriptor, each direction is ended on its own.
        stream_->shutdownWrite();
        stream_->abortRead();
    }
}

void ConnectionContext::run_before_next_call()
{
    std::vector<kj::Function<void()>> actions;
    // Swapped out first, so an action that queues another one adds it to the fresh list; it then
    // waits for the call after this one.
    actions.swap(next_call_actions_);
    for (auto& action : actions) {
        action();
    }
}

std::string interface_name(capnp::Schema schema)
{
    const kj::StringPtr display = schema.getProto().getDisplayName();
    const std::string name(display.cStr(), display.size());
    // When there is no colon, find gives npos and npos + 1 wraps to 0, which keeps the whole name.
    return name.substr(name.find(':') + 1);
}

namespace {

kj::Maybe<capnp::InterfaceSchema::Method> find_method(capnp::InterfaceSchema served,
                                                      std::uint64_t interface_id,
                                                      std::uint16_t method_id)
{
    kj::Maybe<capnp::InterfaceSchema> target;
    if (served.getProto().getId() == interface_id) {
        target = served;
    } else {
        // Method ordinals are counted per interface, so a call carrying a superclass's id is
        // resolved against that superclass's methods.
        target = served.findSuperclass(interface_id);
    }
    KJ_IF_MAYBE (schema, target) {
        auto methods = schema->getMethods();
        // An ordinal past the end gives nothing, and the call is then left unrecorded.
        if (method_id < methods.size()) {
            return methods[method_id];
        }
    }
    return nullptr;
}

DispatchCallResult finished(kj::Promise<void> promise)
{
    return {kj::mv(promise), false};
}

std::vector<std::uint8_t> flat_message(capnp::AnyPointer::Reader root)
{
    capnp::MallocMessageBuilder message;
    message.getRoot<capnp::AnyPointer>().set(root);
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    const kj::ArrayPtr<const kj::byte> bytes = words.asBytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Answers the canned results `message` (see Control::set_canned_results).
void answer_canned(AnyCallContext& context, const std::vector<std::uint8_t>& message)
{
    // Rounds up to whole words and zeroes the tail; for example, 13 bytes become 2 words with 3
    // padding bytes.
    auto words = kj::heapArray<capnp::word>((message.size() + sizeof(capnp::word) - 1) / sizeof(capnp::word));
    std::memset(words.begin(), 0, words.asBytes().size());
    std::memcpy(words.begin(), message.data(), message.size());
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kj::maxValue;
    capnp::FlatArrayMessageReader reader(words, options);
    const auto root = reader.getRoot<capnp::AnyPointer>();
    auto size = root.targetSize();
    // targetSize counts only the content, and the results message also needs its root pointer.
    size.wordCount += 1;  // the root pointer
    context.getResults(size).set(root);
}

}  // namespace

kj::Maybe<DispatchCallResult> intercept(ConnectionContext& connection,
                                        capnp::InterfaceSchema served,
                                        std::uint64_t interface_id, std::uint16_t method_id,
                                        AnyCallContext& context, const CallDescriber& describe)
{
    capnp::InterfaceSchema::Method* method = nullptr;
    auto found = find_method(served, interface_id, method_id);
    KJ_IF_MAYBE (known, found) {
        method = known;
    } else {
        return nullptr;
    }
    // Runs before the call is recorded, so anything an earlier answer held back reaches the client
    // before this call shows in the log.
    connection.run_before_next_call();
    RecordedCall call;
    call.connection = connection.number;
    call.interface = interface_name(served);
    call.method = method->getProto().getName();
    call.params = flat_message(context.getParams());
    describe(call, context.getParams());
    Behaviour behaviour = connection.control.behaviour(call.interface, call.method);
    std::vector<std::uint8_t> canned;
    if (behaviour.reply == Reply::answer) {
        // A canned reply brings its own behaviour, which replaces the answer just read.
        if (auto reply = connection.control.take_canned_reply(call.interface, call.method)) {
            behaviour = std::move(reply->first);
            canned = std::move(reply->second);
        }
    }
    connection.control.record(std::move(call));

    switch (behaviour.reply) {
    case Reply::answer:
        // With no canned bytes, the object's own method answers.
        if (!canned.empty()) {
            answer_canned(context, canned);
            return finished(kj::READY_NOW);
        }
        return nullptr;
    case Reply::null:
        // The results are a struct of the method's result type with every field left at its
        // default.
        context.getResults().initAs<capnp::DynamicStruct>(method->getResultType());
        return finished(kj::READY_NOW);
    case Reply::empty:
        return finished(kj::READY_NOW);
    case Reply::error:
        return finished(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                                      kj::heapString(behaviour.text.data(), behaviour.text.size())));
    case Reply::disconnected:
        return finished(kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__,
                                      kj::heapString(behaviour.text.data(), behaviour.text.size())));
    case Reply::close:
        // The call never resolves; the shutdown ends the connection under it.
        connection.close();
        return finished(kj::NEVER_DONE);
    case Reply::hang:
        return finished(kj::NEVER_DONE);
    }
    return nullptr;
}

}  // namespace kavel::testserver
