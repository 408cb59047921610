// Sessions: served, but no method answers yet (each fails as not implemented).
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class SessionsImpl final : public Served<gen::Sessions> {
public:
    using Served::Served;
};

}  // namespace

gen::Sessions::Client serve_sessions(const ContextPtr& connection)
{
    return kj::heap<SessionsImpl>(connection);
}

}  // namespace kavel::testserver
