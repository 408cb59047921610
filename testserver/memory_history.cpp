// The memory history (its unfiltered view). Served, but no method answers yet (each fails as not
// implemented).
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class MemoryHistoryViewImpl final : public Served<gen::memhist::MemoryHistoryView> {
public:
    using Served::Served;
};

}  // namespace

gen::memhist::MemoryHistoryView::Client serve_memory_history(const ContextPtr& connection)
{
    return kj::heap<MemoryHistoryViewImpl>(connection);
}

}  // namespace kavel::testserver
