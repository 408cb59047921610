// The search-in-memory service. Served, but no method answers yet (each fails as not
// implemented).
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class SearchViewImpl final : public Served<gen::search_in_memory::SearchView> {
public:
    using Served::Served;
};

}  // namespace

gen::search_in_memory::SearchView::Client serve_search_view(const ContextPtr& connection)
{
    return kj::heap<SearchViewImpl>(connection);
}

}  // namespace kavel::testserver
