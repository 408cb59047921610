// The filter service and its views. Only `Filters.all` answers so far (the unfiltered view);
// the views' methods fail as not implemented.
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class ViewImpl final : public Served<gen::filter::View> {
public:
    using Served::Served;
};

class FiltersImpl final : public Served<gen::filter::Filters> {
public:
    using Served::Served;

    kj::Promise<void> all(AllContext call) override
    {
        call.getResults().setView(kj::heap<ViewImpl>(connection_ptr()));
        return kj::READY_NOW;
    }
};

}  // namespace

gen::filter::Filters::Client serve_filters(const ContextPtr& connection)
{
    return kj::heap<FiltersImpl>(connection);
}

}  // namespace kavel::testserver
