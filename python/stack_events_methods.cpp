// Stack events: frames at a context, ancestors and children of a frame, iterators over the
// events below a frame, and the stack switches around a context.
#include "python/pch.hpp"

#include "capnp/client/src/classic.hpp"
#include "capnp/client/src/stack_events.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace {

namespace id = network::classic_id;
using ChildrenResult = network::stack_events::StackEvents::ChildrenResult;
using network::stack_events::Event;
using network::stack_events::Frame;

void stack_events_iterator_cancel(KavelConnection& connection, std::uint64_t handle)
{
    connection.require_owner_thread();
    connection.stack_events_iterators().cancel(handle);
}

// A page of an iterator, handed out once no signal handler raised (HandOut). A page shorter than
// the limit ends the iteration: the slot is freed then, unless the script let go of the iterator
// while the call waited (the slot may hold another iterator by now). A page that a handler took
// goes back to the iterator, which hands it out first next time; the slot stays.
struct KeptPage {
    QueryTable<network::stack_events::EventsIterator>::Use iterator;
    bool finished;

    void commit() noexcept
    {
        if (finished) {
            iterator.release();
        }
    }
    void give_back(std::vector<Event>&& events) noexcept
    {
        try {
            iterator.entry().give_back(std::move(events));
        } catch (...) {
            // Closed meanwhile (by the handler): nothing is kept any more.
        }
    }
};

// A failed or interrupted call leaves the slot as it was; the iterator hands an interrupted page
// out next. A signal handler of this wait cannot take a page of the same iterator (occupy).
HandOut<std::vector<Event>, KeptPage> stack_events_iterator_get_events(KavelConnection& connection,
                                                                      std::uint64_t handle, std::uint64_t limit)
{
    auto iterator = connection.stack_events_iterators().occupy(handle);
    std::vector<Event> events = iterator.entry().events(limit);
    const bool finished = events.size() < limit;
    return {std::move(events), KeptPage{std::move(iterator), finished}};
}

// The frame start id is always sent: the service's own choice, the current item, is not offered.
void stack_events_iterator_seek_to_end_of_frame(KavelConnection& connection, std::uint64_t handle,
                                                std::uint64_t frame_start_id)
{
    connection.stack_events_iterators().occupy(handle).entry().seek_to_end_of_frame(frame_start_id);
}

std::vector<Frame> stack_get_frames_at_ctx(const KavelConnection& connection, std::uint64_t context_id,
                                           std::uint64_t limit)
{
    return connection.stack_events().frames_at_ctx(context_id, limit);
}

std::vector<Frame> stack_get_frame_ancestors(const KavelConnection& connection, std::uint64_t frame_start_id,
                                             std::uint64_t limit)
{
    return connection.stack_events().frame_ancestors(frame_start_id, limit);
}

ChildrenResult stack_get_children_frames(const KavelConnection& connection, std::uint64_t parent_frame_start_id,
                                         const std::optional<std::uint64_t>& cursor, std::uint64_t limit,
                                         bool reversed)
{
    return connection.stack_events().children_frames(parent_frame_start_id, cursor, limit, reversed);
}

// The iterator is made first; a full table then releases it.
std::uint64_t stack_get_descendant_events_iterator(KavelConnection& connection, std::uint64_t parent_frame_start_id)
{
    return connection.stack_events_iterators().add(
        connection.stack_events().descendant_events_iterator(parent_frame_start_id));
}

std::optional<std::uint64_t> stack_query_previous_stack_switch(const KavelConnection& connection,
                                                               const std::uint64_t& ctx_id)
{
    return connection.client().call<id::stack_query_previous_stack_switch>(ctx_id);
}

std::optional<std::uint64_t> stack_query_next_stack_switch(const KavelConnection& connection,
                                                           const std::uint64_t& ctx_id)
{
    return connection.client().call<id::stack_query_next_stack_switch>(ctx_id);
}

}  // namespace

void register_stack_events_methods(ConnectionClass& cls)
{
    constexpr DuringExecution not_allowed = DuringExecution::not_allowed;

    def_method(cls, "stack_events_iterator_cancel",
               "Cancel an events iterator.\n"
               "\n"
               "@param handle The handle of the stack events iterator\n",
               &stack_events_iterator_cancel, "handle");
    def_method(cls, "stack_events_iterator_get_events",
               "Retrieve the events from an iterator of stack events.\n"
               "\n"
               "@param handle The handle of the stack events iterator\n"
               "@param limit The maximum number of events to retrieve\n",
               &stack_events_iterator_get_events, "handle", "limit");
    def_method(cls, "stack_events_iterator_seek_to_end_of_frame",
               "Seek to the end of the frame in the events iterator.\n"
               "\n"
               "@param handle The handle of the stack events iterator\n"
               "@param frame_start_id The frame start of the frame to seek to the end of, the current item if none "
               "is given\n",
               &stack_events_iterator_seek_to_end_of_frame, "handle", "frame_start_id");
    def_method(cls, "stack_get_frames_at_ctx",
               "Get the current frame and its ancestors from a context.\n"
               "\n"
               "@param context_id The ID of the context\n"
               "@param limit The maximum number of frames to retrieve\n",
               &stack_get_frames_at_ctx, "context_id", "limit");
    def_method(cls, "stack_get_frame_ancestors",
               "Get the ancestors of a frame from its frame start ID.\n"
               "\n"
               "@param frame_start_id The ID of the frame start\n"
               "@param limit The maximum number of frames to retrieve\n",
               &stack_get_frame_ancestors, "frame_start_id", "limit");
    def_method(cls, "stack_get_children_frames",
               "Get the children frames of a frame from its frame start ID.\n"
               "\n"
               "@param parent_frame_start_id The ID of the frame start\n"
               "@param cursor A cursor for retrieving the children after a previous request\n"
               "@param limit The maximum number of frames to retrieve\n"
               "@param reversed To retrieve the children in reverse order\n",
               &stack_get_children_frames, "parent_frame_start_id", "cursor", "limit", "reversed");
    def_method(cls, "stack_get_descendant_events_iterator",
               "Retrieve an iterator to descendant stack events from a parent FrameStart.\n"
               "\n"
               "@param parent_frame_start_id The ID of the parent FrameStart event\n",
               &stack_get_descendant_events_iterator, "parent_frame_start_id");
    def_service_method(cls, "stack_query_previous_stack_switch",
                       "Get the previous stack switch from a point in time.\n"
                       "\n"
                       "@param ctx_id The context ID from where to get the previous stack switch\n",
                       &stack_query_previous_stack_switch, "ctx_id", not_allowed);
    def_service_method(cls, "stack_query_next_stack_switch",
                       "Get the next stack switch from a point in time.\n"
                       "\n"
                       "@param ctx_id The context ID from where to get the next stack switch\n",
                       &stack_query_next_stack_switch, "ctx_id", not_allowed);
}

}  // namespace kavel::python
