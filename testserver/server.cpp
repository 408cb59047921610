#include "testserver/server.hpp"

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.h>
#include <kj/async-io.h>
#include <kj/debug.h>

#include <sys/socket.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "testserver/services.hpp"
#include "testserver/shared_state.hpp"

namespace kavel::testserver {

namespace {

capnp::ReaderOptions reader_options()
{
    // As large as the client's: tests may send large payloads.
    capnp::ReaderOptions options;
    options.traversalLimitInWords = 0x200000000ull;
    options.nestingLimit = 64;
    return options;
}

RecordedCall connection_event(std::uint64_t number, const char* event)
{
    RecordedCall call;
    call.connection = number;
    call.interface = std::string(connection_interface);
    call.method = event;
    return call;
}

// One accepted connection served by its own RPC system. Destroying it closes the socket.
struct Connection {
    Connection(kj::Own<kj::AsyncIoStream> accepted, const Options& options, Control& control,
               std::uint64_t number, std::weak_ptr<ServerState> state)
        : stream(kj::mv(accepted)),
          context(std::make_shared<ConnectionContext>(options, control, number, *stream, std::move(state))),
          network(*stream, capnp::rpc::twoparty::Side::SERVER, reader_options()),
          rpc(capnp::makeRpcServer(network, serve_kavel_server(context)))
    {
    }

    ~Connection()
    {
        context->detach();
        context->control.record(connection_event(context->number, "closed"));
    }

    kj::Own<kj::AsyncIoStream> stream;
    ContextPtr context;
    capnp::TwoPartyVatNetwork network;
    capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

// Accepts connections and keeps each one until its peer leaves or the server stops.
class Listening final : private kj::TaskSet::ErrorHandler {
public:
    Listening(const Options& options, Control& control, kj::ConnectionReceiver& listener,
              std::weak_ptr<ServerState> state)
        : options_(options), control_(control), listener_(listener), state_(std::move(state))
    {
        accepting_ = accept_loop().eagerlyEvaluate([](kj::Exception&&) {});
    }

private:
    // A connection that ends in an error is simply gone.
    void taskFailed(kj::Exception&&) override {}

    kj::Promise<void> accept_loop()
    {
        return listener_.accept().then([this](kj::Own<kj::AsyncIoStream>&& stream) {
            serve(kj::mv(stream));
            return accept_loop();
        });
    }

    void serve(kj::Own<kj::AsyncIoStream> stream)
    {
        const std::uint64_t number = ++accepted_;
        control_.record(connection_event(number, "accept"));
        const Behaviour behaviour = control_.behaviour(connection_interface, "accept");
        if (behaviour.reply == Reply::close) {
            // Recorded first: the peer may look at the log as soon as it sees the end.
            control_.record(connection_event(number, "closed"));
            KJ_IF_MAYBE (fd, stream->getFd()) {
                ::shutdown(*fd, SHUT_RDWR);
            }
            return;
        }
        if (behaviour.reply == Reply::hang) {
            // Keep the socket open and never read from it.
            connections_.add(kj::Promise<void>(kj::NEVER_DONE).attach(kj::mv(stream)));
            return;
        }
        auto connection = kj::heap<Connection>(kj::mv(stream), options_, control_, number, state_);
        auto ended = connection->network.onDisconnect();
        connections_.add(ended.attach(kj::mv(connection)));
    }

    const Options& options_;
    Control& control_;
    kj::ConnectionReceiver& listener_;
    const std::weak_ptr<ServerState> state_;
    std::uint64_t accepted_ = 0;
    kj::TaskSet connections_{*this};
    kj::Promise<void> accepting_ = nullptr;
};

}  // namespace

struct TestServer::Runtime {
    explicit Runtime(Options given) : options(std::move(given))
    {
        control.set_call_log_limit(options.call_log_limit);
        for (const Fault& fault : options.faults) {
            control.set_behaviour(fault.interface, fault.method, fault.behaviour);
        }
    }

    // The server thread: listens, announces the port through `started`, serves until stopped.
    void run(std::promise<void>& started)
    {
        bool announced = false;
        try {
            auto io = kj::setupAsyncIo();
            auto address = io.provider->getNetwork()
                               .parseAddress(options.host.c_str(), options.port)
                               .wait(io.waitScope);
            auto listener = address->listen();
            auto stopping = kj::newPromiseAndCrossThreadFulfiller<void>();
            // Runs before the fulfiller dies, whichever way this scope ends.
            KJ_DEFER({
                const std::lock_guard<std::mutex> lock(mutex);
                stop_fulfiller = nullptr;
            });
            // Before the connections, after the event loop: it goes between them.
            const auto state = std::make_shared<ServerState>(options.trace);
            control.set_pusher(pusher(state));
            KJ_DEFER(control.set_pusher(nullptr));
            Listening listening(options, control, *listener, state);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                port = static_cast<std::uint16_t>(listener->getPort());
                stop_fulfiller = stopping.fulfiller.get();
            }
            announced = true;
            started.set_value();
            stopping.promise.wait(io.waitScope);
        } catch (const kj::Exception& exception) {
            // A KJ exception object must die on the thread that threw it (KJ aborts
            // otherwise): hand over its text only.
            if (!announced) {
                started.set_exception(std::make_exception_ptr(
                    std::runtime_error(exception.getDescription().cStr())));
            }
        } catch (const std::exception& error) {
            if (!announced) {
                started.set_exception(
                    std::make_exception_ptr(std::runtime_error(error.what())));
            }
        }
    }

    // Control::push: runs on this thread's event loop, from any thread.
    static Control::Pusher pusher(const std::shared_ptr<ServerState>& state)
    {
        // Shared by the copies of the function; its reference counting works from any thread.
        auto executor = std::make_shared<kj::Own<const kj::Executor>>(kj::getCurrentThreadExecutor().addRef());
        return [executor, weak = std::weak_ptr<ServerState>(state)](const Notification& notification) {
            // Failures are handed over as texts: a KJ exception must die on its own thread.
            struct Outcome {
                bool running = false;
                std::size_t count = 0;
                std::string refusal;
            };
            Outcome outcome;
            try {
                outcome = (*executor)->executeSync([&] {
                    Outcome here;
                    if (const std::shared_ptr<ServerState> running = weak.lock()) {
                        here.running = true;
                        try {
                            here.count = running->push(notification);
                        } catch (const std::exception& error) {
                            here.refusal = error.what();
                        }
                    }
                    return here;
                });
            } catch (const kj::Exception&) {
                // The server's event loop has gone.
            }
            if (!outcome.running) {
                throw std::runtime_error("No server runs to push a notification");
            }
            if (!outcome.refusal.empty()) {
                throw std::invalid_argument(outcome.refusal);
            }
            return outcome.count;
        };
    }

    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (stop_fulfiller != nullptr) {
                stop_fulfiller->fulfill();
            }
        }
        if (thread.joinable()) {
            thread.join();
        }
    }

    const Options options;
    Control control;
    std::mutex mutex;
    std::uint16_t port = 0;
    // Owned by the server thread, which clears this before destroying it.
    const kj::CrossThreadPromiseFulfiller<void>* stop_fulfiller = nullptr;
    std::thread thread;
};

TestServer::TestServer(Options options) : runtime_(std::make_unique<Runtime>(std::move(options)))
{
    std::promise<void> started;
    std::future<void> listening = started.get_future();
    runtime_->thread = std::thread(
        [runtime = runtime_.get(), started = std::move(started)]() mutable {
            runtime->run(started);
        });
    try {
        listening.get();
    } catch (...) {
        runtime_->thread.join();
        throw;
    }
}

TestServer::~TestServer()
{
    stop();
}

std::uint16_t TestServer::port() const
{
    const std::lock_guard<std::mutex> lock(runtime_->mutex);
    return runtime_->port;
}

const Options& TestServer::options() const
{
    return runtime_->options;
}

Control& TestServer::control()
{
    return runtime_->control;
}

void TestServer::stop()
{
    runtime_->stop();
}

}  // namespace kavel::testserver
