// The OS-specific information service. Served, but no method answers yet (each fails as not
// implemented).
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class OssiImpl final : public Served<gen::Ossi> {
public:
    using Served::Served;
};

}  // namespace

gen::Ossi::Client serve_ossi(const ContextPtr& connection)
{
    return kj::heap<OssiImpl>(connection);
}

}  // namespace kavel::testserver
