"""Searches in memory from Python against the stand-in server: the events of the synthetic
trace's marker, the table of running searches, and what the script's callables may do while the
server calls them back."""

import gc
import os
import signal
import sys
import weakref

import pytest

from kavel_api import AccessEvent, DelEvent, FirstAccessEvent, NewEvent, kavel_connection

from conftest import HOST, LINE_TIMEOUT
from method_helpers import Alarm, alarm, own_text, releases, resumed_by_alarm, stop_server, wait_for_releases

FINISHED = "Could not find search request; did the search finish?"
NOT_FOUND = "Could not find search request"
FULL = "Too many search requests running"
CLOSING_WHILE_WAITING = "Attempt to close the connection while one of its calls waits"
MARKER = "MARKER42"
IGNORE = (lambda event: None,) * 4

# The stand-in's events of the marker over [0, 200), as Recorder writes them: init's iterations
# store it into slots 3 to 5 and read and clear the slots the trace began with (first accesses);
# from demo's second iteration on (#140), the reads meet matches written before.
MARKER_UNTIL_200 = [
    "new 1 at 14 0x104018 lin:0x404018", "first 2 at 16 0x104038 lin:0x404038", "del 2 at 17 lin:0x404038",
    "new 3 at 35 0x104020 lin:0x404020", "first 4 at 37 0x104000 lin:0x404000", "del 4 at 38 lin:0x404000",
    "new 5 at 56 0x104028 lin:0x404028", "first 6 at 58 0x104008 lin:0x404008", "del 6 at 59 lin:0x404008",
    "new 7 at 119 0x104030 lin:0x404030", "first 8 at 121 0x104010 lin:0x404010", "del 8 at 122 lin:0x404010",
    "new 9 at 140 0x104038 lin:0x404038", "access 1 at 142 +0/8 lin:0x404018", "del 1 at 143 lin:0x404018",
    "new 10 at 161 0x104000 lin:0x404000", "access 3 at 163 +0/8 lin:0x404020", "del 3 at 164 lin:0x404020",
    "new 11 at 182 0x104008 lin:0x404008", "access 5 at 184 +0/8 lin:0x404028", "del 5 at 185 lin:0x404028",
]


class Recorder:
    """The four callables of a search, writing each event as a line of `lines`; `then(event)`
    runs after each one."""

    def __init__(self, then=None):
        self.lines = []
        self.events = []
        self.then = then

    def callables(self):
        return self.on_new, self.on_first_access, self.on_access, self.on_del

    def _add(self, event, text):
        self.events.append(event)
        self.lines.append(f"{text} {event.virtual_address.value}")
        if self.then:
            return self.then(event)
        return "ignored"

    def on_new(self, event):
        return self._add(event, f"new {event.match_id} at {event.transition_id} {event.start_address:#x}")

    def on_first_access(self, event):
        return self._add(event, f"first {event.match_id} at {event.transition_id} {event.start_address:#x}")

    def on_access(self, event):
        return self._add(
            event, f"access {event.match_id} at {event.transition_id} +{event.access_offset}/{event.access_size}")

    def on_del(self, event):
        return self._add(event, f"del {event.match_id} at {event.transition_id}")


@pytest.fixture
def server(server):
    """The module's server, with its behaviours cleared after each test."""
    yield server
    server.command("clear")


def marker_search(connection, recorder, begin=0, end=200):
    return connection.search_in_memory_request_filtered(MARKER, begin, end, *recorder.callables())


# --- registration -----------------------------------------------------------------------------

CALLABLE_TAGS = (
    "@param on_new: A function that accepts a NewEvent as first parameter, called when a new match\n"
    "               is written\n"
    "@param on_first_access: A function that accepts a FirstAccessEvent as first parameter, called\n"
    "                        when a previously unknown match is read\n"
    "@param on_access: A function that accepts an AccessEvent as first parameter, called when an\n"
    "                  existing match is read\n"
    "@param on_del: A function that accepts a DelEvent as first parameter, called when an existing\n"
    "               match is overwritten\n"
    "@returns A handle to use in search_in_memory_advance and search_in_memory_cancel")
SECOND_PARAGRAPH = "Use the returned handle as argument to search_in_memory_advance to actually advance the search."


@pytest.mark.parametrize(
    "name, parameters, doc",
    [
        ("search_in_memory_request_filtered",
         "(kavel_connection)arg1, (str)arg2, (int)arg3, (int)arg4, (object)arg5, (object)arg6, (object)arg7, "
         "(object)self",
         "Starts a new search in memory in the specified transition range. \n\n" + SECOND_PARAGRAPH + "\n\n"
         "@param pattern: The byte patterns to search for\n"
         "@param begin_transition: The first transition in the search range\n"
         "@param end_transition: The first transition not in the search range\n" + CALLABLE_TAGS),
        ("search_in_memory_request",
         "(kavel_connection)arg1, (str)arg2, (object)arg3, (object)arg4, (object)arg5, (object)self",
         "Starts a new search in memory. \n\n" + SECOND_PARAGRAPH + "\n\n"
         "@param pattern: The byte patterns to search for\n" + CALLABLE_TAGS),
        ("search_in_memory_advance", "(kavel_connection)arg1, (int)arg2, (int)self",
         "Run a started search in memory for a while. \n\n"
         "@param handle: The handle returned by a previous call to search_in_memory_request\n"
         "@param milliseconds: The approximate maximal duration during which the call should block, in\n"
         "                     milliseconds. It may be slightly exceeded because of network overhead.\n"
         "                     The call always returns as soon as the search finishes, whatever this value.\n\n"
         "@returns True if the search is over after this call, False otherwise"),
        ("search_in_memory_cancel", "(kavel_connection)arg1, (int)self", "Cancels a running search in memory."),
    ],
)
def test_docstrings_and_parameters_by_position(name, parameters, doc):
    signature, text = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert text == doc


@pytest.mark.parametrize(
    "cls, doc, properties",
    [
        (NewEvent, "Event that occurs when a new match is written",
         ["match_id", "transition_id", "start_address", "virtual_address"]),
        (FirstAccessEvent, "Event that occurs when a new match is read",
         ["match_id", "transition_id", "start_address", "virtual_address"]),
        (AccessEvent, "Event that occurs when an existing match is accessed",
         ["match_id", "transition_id", "access_offset", "access_size", "virtual_address"]),
        (DelEvent, "Event that occurs when an existing match is overwritten",
         ["match_id", "transition_id", "virtual_address"]),
    ],
)
def test_event_classes_are_read_only_records(cls, doc, properties):
    assert cls.__doc__ == doc
    assert [name for name in properties if isinstance(getattr(cls, name), property)] == properties
    event = cls()
    for name in properties[:-1]:
        assert getattr(event, name) == 0
        with pytest.raises(AttributeError):
            setattr(event, name, 1)
    assert type(event.virtual_address).__name__ == "OptionalVirtualAddress"
    assert event.virtual_address.value is None
    with pytest.raises(AttributeError):
        event.virtual_address = event.virtual_address


# --- the events -------------------------------------------------------------------------------


def test_events_reach_their_callables_in_the_traces_order(connection):
    recorder = Recorder(then=lambda event: [event])  # any return value is ignored
    handle = marker_search(connection, recorder)
    # Starting a search calls nothing; the stand-in counts time in events: 5 ms, 5 events.
    assert recorder.lines == []
    assert connection.search_in_memory_advance(handle, 5) is False
    assert recorder.lines == MARKER_UNTIL_200[:5]
    assert connection.search_in_memory_advance(handle, 10000) is True
    assert recorder.lines == MARKER_UNTIL_200
    # Each object holds its own copy of its event.
    assert [type(event).__name__ for event in recorder.events[12:15]] == ["NewEvent", "AccessEvent", "DelEvent"]
    assert recorder.events[13].match_id == 1 and recorder.events[13].virtual_address.value.offset == 0x404018


def test_events_without_a_virtual_address(connection, server):
    server.command("fault Query.advance answer no-address")
    recorder = Recorder()
    connection.search_in_memory_advance(marker_search(connection, recorder), 1)
    assert recorder.lines == ["new 1 at 14 0x104018 None"]


def test_a_finished_search_frees_its_handle(connection):
    first = marker_search(connection, Recorder(), 0, 20)
    other = marker_search(connection, Recorder(), 0, 20)
    assert connection.search_in_memory_advance(first, 1000) is True
    with pytest.raises(RuntimeError) as finished:
        connection.search_in_memory_advance(first, 1000)
    assert str(finished.value) == FINISHED
    with pytest.raises(RuntimeError) as unknown:
        connection.search_in_memory_advance(2, 1000)
    assert str(unknown.value) == NOT_FOUND
    # The lowest free slot is taken first.
    assert marker_search(connection, Recorder(), 0, 20) == first
    connection.search_in_memory_cancel(other)
    for handle in (other, 17, 2**64 - 1):
        connection.search_in_memory_cancel(handle)
    assert marker_search(connection, Recorder(), 0, 20) == other


def test_a_remote_failure_keeps_the_search(connection, server):
    handle = marker_search(connection, Recorder())
    server.command("fault Query.advance error std::exception: busy")
    with pytest.raises(RuntimeError) as failed:
        connection.search_in_memory_advance(handle, 1)
    assert str(failed.value) == "busy"
    server.command("clear")
    assert connection.search_in_memory_advance(handle, 10000) is True


def test_every_end_of_a_search_releases_its_callables(start_server):
    """A search holds its callables until it ends, however it ends, and not after."""
    server = start_server()

    class Callable:
        def __call__(self, event):
            raise ValueError("stop")

    def finished(connection, handle):
        connection.search_in_memory_advance(handle, 10000)

    def raised(connection, handle):
        with pytest.raises(ValueError):
            connection.search_in_memory_advance(handle, 10000)

    ends = {
        "finished": finished,
        "raised": raised,
        "cancelled": lambda connection, handle: connection.search_in_memory_cancel(handle),
        "disconnected": lambda connection, handle: connection.disconnect(),
    }
    for name, end in ends.items():
        connection = kavel_connection(HOST, server.port)
        held = Callable()
        alive = weakref.ref(held)
        callables = (held, held, held, held) if name == "raised" else (*IGNORE[:3], held)
        handle = connection.search_in_memory_request_filtered(MARKER, 0, 15, *callables)
        del held, callables
        assert alive() is not None, name
        end(connection, handle)
        gc.collect()
        assert alive() is None, name
        connection.disconnect()


def test_a_full_table_refuses_a_search_and_drops_its_callables(connection, server):
    def on_new(event):
        pass

    searches = [connection.search_in_memory_request(MARKER, *IGNORE) for _ in range(2048)]
    assert searches == list(range(2048))
    references = sys.getrefcount(on_new)
    with pytest.raises(RuntimeError) as full:
        connection.search_in_memory_request(MARKER, on_new, on_new, on_new, on_new)
    assert str(full.value) == FULL
    assert sys.getrefcount(on_new) == references
    connection.search_in_memory_cancel(1000)
    assert connection.search_in_memory_request(MARKER, *IGNORE) == 1000


def test_a_closed_connection_refuses_searches(connection):
    handle = marker_search(connection, Recorder())
    connection.disconnect()
    with pytest.raises(RuntimeError) as refused:
        marker_search(connection, Recorder())
    assert str(refused.value) == "Attempt to call service on disconnected client"
    with pytest.raises(RuntimeError) as unknown:
        connection.search_in_memory_advance(handle, 1)
    assert str(unknown.value) == NOT_FOUND


# --- what a callable raises -------------------------------------------------------------------


def test_what_a_callable_raises_ends_its_search_from_its_advance(connection):
    raised = ValueError("not this one")

    def fail(event):
        raise raised

    recorder = Recorder(then=fail)
    handle = marker_search(connection, recorder)
    with pytest.raises(ValueError) as caught:
        connection.search_in_memory_advance(handle, 10000)
    assert caught.value is raised
    assert any(frame.name == "fail" for frame in caught.traceback)
    # The rest of the events reached no callable, and the handle is free.
    assert recorder.lines == MARKER_UNTIL_200[:1]
    with pytest.raises(RuntimeError) as finished:
        connection.search_in_memory_advance(handle, 1)
    assert str(finished.value) == FINISHED
    # A callable that is not one fails like any other.
    handle = connection.search_in_memory_request(MARKER, 42, 42, 42, 42)
    with pytest.raises(TypeError):
        connection.search_in_memory_advance(handle, 1)
    assert connection.run_get_transition_count() == 100000


def test_a_callable_that_raised_ends_its_advance_at_once(connection, server):
    # The server sends the advance's events but never answers it: only the error can end it.
    server.command("fault Query.advance answer hold")

    def fail(event):
        raise ValueError("enough")

    def hung(signum, frame):
        raise Alarm("the advance went on waiting")

    try:
        with alarm(hung, LINE_TIMEOUT / 4), pytest.raises(ValueError, match="enough"):
            connection.search_in_memory_advance(marker_search(connection, Recorder(then=fail)), 10000)
    finally:
        server.command("clear")
    assert connection.run_get_transition_count() == 100000


def test_an_interrupted_advance_delivers_its_events_before_the_next_ones(start_server):
    server = start_server()
    connection = kavel_connection(HOST, server.port)

    def stop_after_the_third(event):
        if len(recorder.lines) == 3:
            # The rest of this advance comes once the alarm resumed the server and ended the call.
            stop_server(server)
            signal.setitimer(signal.ITIMER_REAL, 0.2)

    recorder = Recorder(then=stop_after_the_third)
    handle = marker_search(connection, recorder)
    with resumed_by_alarm(server, LINE_TIMEOUT):
        connection.search_in_memory_advance(handle, 10)
    assert recorder.lines == MARKER_UNTIL_200[:3]
    # The next advance is the interrupted one's end; those after it go on in the server's order.
    assert connection.search_in_memory_advance(handle, 10) is False
    assert recorder.lines == MARKER_UNTIL_200[:10]
    while not connection.search_in_memory_advance(handle, 10):
        pass
    assert recorder.lines == MARKER_UNTIL_200
    connection.disconnect()


def test_an_owner_whose_callables_refer_back_to_it_is_collected_with_its_connection(start_server):
    server = start_server()
    gc.collect()
    descriptors = len(os.listdir("/proc/self/fd"))

    class Owner:
        def __init__(self):
            self.connection = kavel_connection(HOST, server.port)
            self.lines = []
            handle = self.connection.search_in_memory_request(MARKER, self.seen, self.seen, self.seen, self.seen)
            self.connection.search_in_memory_advance(handle, 5)

        def seen(self, event):
            self.lines.append(event.transition_id)

    owner = Owner()
    assert owner.lines == [14, 16, 17, 35, 37]
    alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert alive() is None
    assert len(os.listdir("/proc/self/fd")) == descriptors
    server.wait_for_call("1 Connection.closed")


def test_a_late_event_raises_from_its_own_search_only(connection, server):
    """An event that the server sends after its answer runs during the next call of the
    connection: what its callable raises waits for that search's next advance."""
    server.command("fault Query.advance answer late")

    def fail(event):
        raise KeyError("late")

    late = Recorder(then=fail)
    handle = marker_search(connection, late)
    # The advance's only event is held back: the answer leaves first.
    assert connection.search_in_memory_advance(handle, 1) is False
    assert late.lines == []
    assert connection.run_get_transition_count() == 100000
    assert late.lines == MARKER_UNTIL_200[:1]

    server.command("clear")
    other = Recorder()
    other_handle = marker_search(connection, other)
    assert connection.search_in_memory_advance(other_handle, 10000) is True
    assert other.lines == MARKER_UNTIL_200
    with pytest.raises(KeyError, match="late"):
        connection.search_in_memory_advance(handle, 10000)
    with pytest.raises(RuntimeError, match="did the search finish"):
        connection.search_in_memory_advance(handle, 1)


def late_event_during_another_call(server, searching, callable):
    """Runs the first event of a search of `searching` as a late event, while a call of another
    connection waits; `callable` receives it. The other call hangs until an alarm ends it."""
    waiting = kavel_connection(HOST, server.port)
    server.command("fault Query.advance answer late")
    handle = searching.search_in_memory_request_filtered(MARKER, 0, 200, callable, *IGNORE[:3])
    assert searching.search_in_memory_advance(handle, 1) is False
    # Sent without a wait: this request lets the late event go while the other call waits.
    searching.search_in_memory_request(MARKER, *IGNORE)
    server.command("fault NetworkService.call hang")

    def ring(signum, frame):
        raise Alarm()

    with alarm(ring, 0.3), pytest.raises(Alarm):
        waiting.run_get_transition_count()
    server.command("clear")
    assert waiting.run_get_transition_count() == 100000
    waiting.disconnect()
    return handle


def test_a_late_event_may_run_during_another_connections_call(start_server):
    """The connections of a thread share one event loop: one connection's late event runs while
    another connection's call waits. Its callable cannot close its own connection there, and what
    it raises stays with its search."""
    server = start_server()
    searching = kavel_connection(HOST, server.port)
    seen = []

    def close_and_fail(event):
        seen.append(event.transition_id)
        try:
            searching.disconnect()
        except RuntimeError as refused:
            seen.append(str(refused))
        raise ValueError("from the late event")

    handle = late_event_during_another_call(server, searching, close_and_fail)
    assert seen == [14, CLOSING_WHILE_WAITING]
    with pytest.raises(ValueError, match="from the late event"):
        searching.search_in_memory_advance(handle, 1)
    searching.disconnect()


def test_a_callable_may_drop_its_connection_during_another_connections_call(start_server):
    """The connection is closed for the server at once; what its late event still uses goes later."""
    server = start_server()
    holder = [kavel_connection(HOST, server.port)]
    seen = []

    def drop(event):
        seen.append(event.transition_id)
        holder.clear()

    late_event_during_another_call(server, holder[0], drop)
    assert seen == [14] and holder == []
    server.wait_for_call("1 Connection.closed")


# --- what a callable may do -------------------------------------------------------------------


def test_a_callable_may_cancel_its_own_search(connection, server):
    released = releases(server, "Query")
    handle = None

    def cancel(event):
        connection.search_in_memory_cancel(handle)

    recorder = Recorder(then=cancel)
    handle = marker_search(connection, recorder)
    connection.search_in_memory_advance(handle, 10000)
    # Silent from its cancel on, and gone once its advance returned.
    assert recorder.lines == MARKER_UNTIL_200[:1]
    with pytest.raises(RuntimeError) as finished:
        connection.search_in_memory_advance(handle, 1)
    assert str(finished.value) == FINISHED
    connection.run_get_transition_count()
    wait_for_releases(server, "Query", released + 1)


def test_a_callable_may_start_many_searches(connection):
    started = []

    def start(event):
        if not started:
            started.extend(marker_search(connection, Recorder()) for _ in range(100))

    recorder = Recorder(then=start)
    handle = marker_search(connection, recorder)
    assert connection.search_in_memory_advance(handle, 10000) is True
    assert recorder.lines == MARKER_UNTIL_200
    assert started == list(range(1, 101))
    assert connection.search_in_memory_advance(started[-1], 10000) is True


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda connection: connection.run_get_transition_count(), "is not allowed from within event callbacks"),
        (lambda connection: connection.disconnect(), CLOSING_WHILE_WAITING),
    ],
    ids=["waiting method", "disconnect"],
)
def test_a_callable_cannot_wait_or_close_and_its_advance_says_so(connection, call, message):
    recorder = Recorder(then=lambda event: call(connection))
    handle = marker_search(connection, recorder)
    with pytest.raises(RuntimeError, match=message):
        connection.search_in_memory_advance(handle, 10000)
    assert recorder.lines == MARKER_UNTIL_200[:1]
    # Nothing was torn down.
    assert connection.run_get_transition_count() == 100000
    assert marker_search(connection, Recorder()) == handle
