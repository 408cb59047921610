// The prototype parser. Served, but no method answers yet (each fails as not implemented).
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class ProtoImpl final : public Served<gen::Proto> {
public:
    using Served::Served;
};

}  // namespace

gen::Proto::Client serve_prototypes(const ContextPtr& connection)
{
    return kj::heap<ProtoImpl>(connection);
}

}  // namespace kavel::testserver
