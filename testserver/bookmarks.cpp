// Bookmarks: served when the scenario has bookmarks, but no method answers yet (each fails as
// not implemented). The synthetic trace already holds the bookmarks to serve.
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class BookmarksImpl final : public Served<gen::Bookmarks> {
public:
    using Served::Served;
};

}  // namespace

gen::Bookmarks::Client serve_bookmarks(const ContextPtr& connection)
{
    return kj::heap<BookmarksImpl>(connection);
}

}  // namespace kavel::testserver
