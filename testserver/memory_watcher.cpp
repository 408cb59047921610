// The memory-watcher service. Served, but no method answers yet (each fails as not
// implemented).
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class MemoryWatchersImpl final : public Served<gen::watcher::MemoryWatchers> {
public:
    using Served::Served;
};

}  // namespace

gen::watcher::MemoryWatchers::Client serve_memory_watchers(const ContextPtr& connection)
{
    return kj::heap<MemoryWatchersImpl>(connection);
}

}  // namespace kavel::testserver
