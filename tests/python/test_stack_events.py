"""Stack events of kavel_connection against the stand-in server: frames, children pages, the
table of running events iterators, stack switches, and the stack record classes."""


import pytest

import kavel_api
from kavel_api import (
    OptionalUInt64,
    StackEvent,
    StackEventKind,
    StackFrame,
    StackFrameEndType,
    StackFrameStartType,
    kavel_connection,
)

from conftest import HOST
from method_helpers import (
    NOT_ALLOWED,
    Alarm,
    alarm,
    classic_payloads,
    composite_list_pointer,
    one_segment_message,
    own_text,
    releases,
    struct_pointer,
    u64,
    wait_for_releases,
    walk_across_an_interrupted_page,
)

FINISHED = "Could not find the stack events iterator; did the iterator finish?"
NOT_FOUND = "Could not find the stack events iterator"
FULL = "Too many stack events iterators running"

# The stand-in's frames: init's main loop (frame 0) calls compute at #4 (frame 9), which calls
# fill at #7 (frame 10), whose store takes a page fault at #11 (frame 11, until the iretq of #13).
# Below frame 9 come 8 events: the starts of 10 and 11, two stack switches, the ends of 11 and 10.
EVENTS_BELOW_COMPUTE = 8
# Frame 1, open from the start of the trace, has the most events below it: 10597.
BUSIEST_FRAME = 1


def ids(frames):
    return [frame.start.id for frame in frames]


def event_texts(events):
    texts = []
    for event in events:
        if event.kind in (StackEventKind.FrameStart, StackEventKind.FrameEnd):
            texts.append(f"{event.kind} {event.frame.start.id}")
        else:
            texts.append(f"{event.kind} {event.stack_event.stack_id} at {event.stack_event.transition_id}")
    return texts


# --- registration -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, parameters, doc",
    [
        (
            "stack_events_iterator_cancel",
            "(kavel_connection)self, (int)handle",
            "Cancel an events iterator.\n\n@param handle The handle of the stack events iterator",
        ),
        (
            "stack_events_iterator_get_events",
            "(kavel_connection)arg1, (int)handle, (int)limit",
            "Retrieve the events from an iterator of stack events.\n\n"
            "@param handle The handle of the stack events iterator\n"
            "@param limit The maximum number of events to retrieve",
        ),
        (
            "stack_events_iterator_seek_to_end_of_frame",
            "(kavel_connection)arg1, (int)handle, (int)frame_start_id",
            "Seek to the end of the frame in the events iterator.\n\n"
            "@param handle The handle of the stack events iterator\n"
            "@param frame_start_id The frame start of the frame to seek to the end of, the current item if none is "
            "given",
        ),
        (
            "stack_get_frames_at_ctx",
            "(kavel_connection)arg1, (int)context_id, (int)limit",
            "Get the current frame and its ancestors from a context.\n\n"
            "@param context_id The ID of the context\n"
            "@param limit The maximum number of frames to retrieve",
        ),
        (
            "stack_get_frame_ancestors",
            "(kavel_connection)arg1, (int)frame_start_id, (int)limit",
            "Get the ancestors of a frame from its frame start ID.\n\n"
            "@param frame_start_id The ID of the frame start\n"
            "@param limit The maximum number of frames to retrieve",
        ),
        (
            "stack_get_children_frames",
            "(kavel_connection)arg1, (int)parent_frame_start_id, (OptionalUInt64)cursor, (int)limit, (bool)reversed",
            "Get the children frames of a frame from its frame start ID.\n\n"
            "@param parent_frame_start_id The ID of the frame start\n"
            "@param cursor A cursor for retrieving the children after a previous request\n"
            "@param limit The maximum number of frames to retrieve\n"
            "@param reversed To retrieve the children in reverse order",
        ),
        (
            "stack_get_descendant_events_iterator",
            "(kavel_connection)self, (int)parent_frame_start_id",
            "Retrieve an iterator to descendant stack events from a parent FrameStart.\n\n"
            "@param parent_frame_start_id The ID of the parent FrameStart event",
        ),
        (
            "stack_query_previous_stack_switch",
            "(kavel_connection)self, (int)ctx_id",
            "Get the previous stack switch from a point in time.\n\n"
            "@param ctx_id The context ID from where to get the previous stack switch\n" + NOT_ALLOWED,
        ),
        (
            "stack_query_next_stack_switch",
            "(kavel_connection)self, (int)ctx_id",
            "Get the next stack switch from a point in time.\n\n"
            "@param ctx_id The context ID from where to get the next stack switch\n" + NOT_ALLOWED,
        ),
    ],
)
def test_docstrings_and_keywords(name, parameters, doc):
    signature, text = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert text == doc


# --- frames -----------------------------------------------------------------------------------


def test_frames_at_a_context_and_ancestors(connection):
    frames = connection.stack_get_frames_at_ctx(context_id=8, limit=10)
    assert type(frames) is kavel_api.vector_of_StackFrame
    assert ids(frames) == [10, 9, 0]
    fill, _, main_loop = frames
    assert (fill.start.type, fill.start.transition_id.value, fill.end.type, fill.end.transition_id.value) == (
        StackFrameStartType.Call,
        7,
        StackFrameEndType.Explicit,
        18,
    )
    assert (fill.first_context_id, fill.last_context_id, fill.parent_frame_start_id.value) == (8, 18, 9)
    # Running before the trace starts, and after init's turn.
    assert main_loop.start.type == StackFrameStartType.Unknown and main_loop.start.transition_id.value is None
    assert main_loop.end.type == StackFrameEndType.AfterTrace and main_loop.parent_frame_start_id.value is None

    assert ids(connection.stack_get_frames_at_ctx(12, 2)) == [11, 10]
    assert ids(connection.stack_get_frame_ancestors(frame_start_id=11, limit=10)) == [10, 9, 0]
    assert ids(connection.stack_get_frame_ancestors(11, 0)) == []
    # A remote failure passes on with its text.
    with pytest.raises(RuntimeError, match="Unknown context id 100001"):
        connection.stack_get_frames_at_ctx(100001, 1)


def test_children_page_by_page(connection):
    # Init's main loop calls compute at #4, #28 and #49 and makes its syscall at #70.
    pages = []
    cursor = OptionalUInt64()
    while True:
        page = connection.stack_get_children_frames(0, cursor, 3, False)
        assert type(page) is kavel_api.StackChildrenResult
        pages.append(ids(page.frames))
        if page.next_cursor.value is None:
            break
        cursor = page.next_cursor
    assert pages == [[9, 12, 14], [16]]
    assert ids(connection.stack_get_children_frames(0, OptionalUInt64(), 10, True).frames) == [16, 14, 12, 9]
    # A cursor of 0 is not an empty cursor: backwards from frame 0, nothing is left.
    zero = OptionalUInt64()
    zero.value = 0
    assert ids(connection.stack_get_children_frames(0, zero, 10, True).frames) == []


# --- the iterators and their table ------------------------------------------------------------


def test_an_iterator_lives_until_a_short_page(connection):
    handle = connection.stack_get_descendant_events_iterator(9)
    assert handle == 0
    # Pages of exactly the limit keep the iterator, and so does a limit of 0.
    assert len(connection.stack_events_iterator_get_events(handle, 4)) == 4
    assert len(connection.stack_events_iterator_get_events(handle, 0)) == 0
    assert len(connection.stack_events_iterator_get_events(handle, 4)) == 4
    # Nothing left: the short page frees the handle.
    assert len(connection.stack_events_iterator_get_events(handle, 4)) == 0
    with pytest.raises(RuntimeError) as finished:
        connection.stack_events_iterator_get_events(handle, 4)
    assert str(finished.value) == FINISHED
    with pytest.raises(RuntimeError) as finished:
        connection.stack_events_iterator_seek_to_end_of_frame(handle, 10)
    assert str(finished.value) == FINISHED
    # The freed handle is handed out again.
    assert connection.stack_get_descendant_events_iterator(9) == handle


def test_events_and_seeking(connection):
    handle = connection.stack_get_descendant_events_iterator(parent_frame_start_id=0)
    events = connection.stack_events_iterator_get_events(handle=handle, limit=3)
    assert type(events) is kavel_api.vector_of_StackEvent
    assert event_texts(events) == ["FrameStart 9", "FrameStart 10", "FrameStart 11"]
    switch = connection.stack_events_iterator_get_events(handle, 2)
    assert event_texts(switch) == ["StackLeave 0 at 11", "StackEnter 1 at 11"]
    # Frame start and end events carry the whole frame.
    assert events[2].frame.start.type == StackFrameStartType.Interrupt
    assert events[2].frame.end.transition_id.value == 13

    connection.stack_events_iterator_seek_to_end_of_frame(handle=handle, frame_start_id=9)
    assert event_texts(connection.stack_events_iterator_get_events(handle, 1)) == ["FrameEnd 9"]


def test_handles_and_cancel(connection):
    handles = [connection.stack_get_descendant_events_iterator(9) for _ in range(3)]
    assert handles == [0, 1, 2]
    connection.stack_events_iterator_cancel(1)
    connection.stack_events_iterator_cancel(handle=0)
    # Unknown and cancelled handles are no error.
    assert connection.stack_events_iterator_cancel(0) is None
    assert connection.stack_events_iterator_cancel(7) is None
    assert connection.stack_events_iterator_cancel(2**64 - 1) is None
    assert [connection.stack_get_descendant_events_iterator(9) for _ in range(3)] == [0, 1, 3]
    with pytest.raises(RuntimeError) as not_found:
        connection.stack_events_iterator_get_events(4, 1)
    assert str(not_found.value) == NOT_FOUND

    connection.disconnect()
    # Every old handle is past the end of the emptied table.
    for method, arguments in [
        (connection.stack_events_iterator_get_events, (0, 1)),
        (connection.stack_events_iterator_seek_to_end_of_frame, (0, 9)),
    ]:
        with pytest.raises(RuntimeError) as not_found:
            method(*arguments)
        assert str(not_found.value) == NOT_FOUND
    assert connection.stack_events_iterator_cancel(0) is None


def test_a_full_table_releases_the_new_iterator(connection, server):
    released = releases(server, "EventsIterator")
    assert [connection.stack_get_descendant_events_iterator(9) for _ in range(2048)] == list(range(2048))
    with pytest.raises(RuntimeError) as full:
        connection.stack_get_descendant_events_iterator(9)
    assert str(full.value) == FULL
    # The release leaves with the next request.
    connection.stack_query_next_stack_switch(0)
    wait_for_releases(server, "EventsIterator", released + 1)
    connection.stack_events_iterator_cancel(1000)
    assert connection.stack_get_descendant_events_iterator(9) == 1000


def test_a_signal_handler_may_cancel_the_iterator_a_call_waits_for(start_server):
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    server.command("fault EventsIterator.events hang")
    handle = connection.stack_get_descendant_events_iterator(9)
    started = []

    def ring(signum, frame):
        # The iterator goes from the table while its call waits; a new one takes its handle.
        connection.stack_events_iterator_cancel(handle)
        started.append(connection.stack_get_descendant_events_iterator(9))
        raise Alarm("ring")

    with alarm(ring), pytest.raises(Alarm):
        connection.stack_events_iterator_get_events(handle, 10)
    server.command("clear")
    assert started == [handle]
    assert len(connection.stack_events_iterator_get_events(handle, 100)) == EVENTS_BELOW_COMPUTE
    connection.disconnect()


def test_a_page_interrupted_after_the_server_answered_is_handed_out_first(start_server):
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    whole = connection.stack_get_descendant_events_iterator(BUSIEST_FRAME)
    everything = event_texts(connection.stack_events_iterator_get_events(whole, 10**6))
    handle = connection.stack_get_descendant_events_iterator(BUSIEST_FRAME)
    # The interrupted page comes first, whatever the limits (30 of it, then 70 and 30 more from
    # the server).
    walked = event_texts(walk_across_an_interrupted_page(
        server, lambda limit: connection.stack_events_iterator_get_events(handle, limit), 100, [30, 100] + [1000] * 11))
    assert len(walked) == len(everything) > 1000 and walked == everything
    with pytest.raises(RuntimeError) as finished:
        connection.stack_events_iterator_get_events(handle, 1)
    assert str(finished.value) == FINISHED
    connection.disconnect()


def unknown_event_page():
    """An unpacked results message of EventsIterator.events, in hex: a stack enter, then an event of
    union tag 4. One segment: the root pointer, the results (one pointer), the list's tag word,
    two events of one data word (the tag at byte 0) and one null pointer each."""
    root = struct_pointer(0, 0, 1)  # no data, one pointer
    listed = composite_list_pointer(0, 4)
    tag = struct_pointer(2, 1, 1)  # 2 elements of one data word and one pointer
    return one_segment_message(root, listed, tag, 2, 0, 4, 0)


def test_an_event_of_an_unknown_kind_fails_and_keeps_the_iterator(connection, server):
    handle = connection.stack_get_descendant_events_iterator(9)
    server.command(f"results EventsIterator.events {unknown_event_page()}")
    try:
        with pytest.raises(RuntimeError, match="^Unknown type of event$"):
            connection.stack_events_iterator_get_events(handle, 10)
    finally:
        server.command("clear")
    assert len(connection.stack_events_iterator_get_events(handle, 100)) == EVENTS_BELOW_COMPUTE
    with pytest.raises(RuntimeError, match="did the iterator finish"):
        connection.stack_events_iterator_get_events(handle, 1)


def test_without_the_feature_only_the_stack_switches_remain(start_server):
    server = start_server("--fault", "KavelServer.stackEvents=null")
    connection = kavel_connection(HOST, server.port)
    try:
        for method, arguments in [
            (connection.stack_get_frames_at_ctx, (8, 1)),
            (connection.stack_get_frame_ancestors, (9, 1)),
            (connection.stack_get_children_frames, (0, OptionalUInt64(), 1, False)),
            (connection.stack_get_descendant_events_iterator, (0,)),
        ]:
            with pytest.raises(RuntimeError, match="^Stack events feature not available$"):
                method(*arguments)
        assert connection.stack_query_next_stack_switch(0).value == 12
    finally:
        connection.disconnect()


# --- stack switches ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, service, context, switch",
    [
        # Switches at contexts 12, 14, 73, 94, 104, ...: the page fault of #11 and its iretq.
        ("stack_query_next_stack_switch", 13433, 0, 12),
        ("stack_query_next_stack_switch", 13433, 12, 14),
        ("stack_query_previous_stack_switch", 4177, 100, 94),
        ("stack_query_previous_stack_switch", 4177, 12, None),
        ("stack_query_next_stack_switch", 13433, 100000, None),
    ],
)
def test_stack_switches(connection, server, method, service, context, switch):
    found = getattr(connection, method)(ctx_id=context)
    assert type(found) is OptionalUInt64
    assert found.value == switch
    assert classic_payloads(server, service) == [u64(context)]


# --- records ----------------------------------------------------------------------------------


def test_a_new_frame_knows_no_start_or_end():
    frame = StackFrame()
    assert frame.first_context_id == 0
    assert frame.parent_frame_start_id.value is None and frame.start.transition_id.value is None
    assert frame.start.type == StackFrameStartType.Unknown
    assert frame.end.type == StackFrameEndType.AfterTrace
    start = frame.start
    start.id = 7
    del frame
    assert start.id == 7  # the frame lives on in its start


def test_in_compares_what_the_kind_uses():
    enter = StackEvent()
    enter.kind = StackEventKind.StackEnter
    enter.stack_event.id = 5
    events = kavel_api.vector_of_StackEvent()
    events.append(enter)

    same = StackEvent()
    same.kind = StackEventKind.StackEnter
    same.stack_event.id = 5
    same.frame.start.id = 99  # not compared for a stack enter
    assert same in events
    same.kind = StackEventKind.StackLeave
    assert same not in events

    frames = kavel_api.vector_of_StackFrame()
    frames.append(same.frame)
    twin = StackFrame()
    twin.start.id = 99
    assert twin in frames
    assert twin != frames[0]  # == is identity
    twin.parent_frame_start_id.value = 0
    assert twin not in frames
