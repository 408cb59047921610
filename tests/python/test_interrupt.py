"""A call that waits for a server that does not answer lets Python's signal handlers run: the
exception of a handler cancels the call and comes out of the method. A signal that lands at any
moment of a call that moves a query's position costs no record, whether it comes before or
after the server answered."""

import contextlib
import os
import random
import signal
import subprocess
import sys
import textwrap

import pytest

import kavel_api
from kavel_api import Process, RingFilterPolicy, kavel_connection

from conftest import HOST, LINE_TIMEOUT
from method_helpers import Alarm, alarm, answered_before_the_check, stop_server

CLOSING_WHILE_WAITING = "Attempt to close the connection while one of its calls waits"
TRANSITIONS = 100000


@pytest.fixture
def alarm_handler():
    """Installs `handler` for SIGALRM and arms the timer for 0.2 s; restores both afterwards."""
    with contextlib.ExitStack() as armed:
        yield lambda handler: armed.enter_context(alarm(handler))


# Kills process argv[1] unless its standard input closes within argv[2] seconds. A process of its
# own: a waiting call keeps the interpreter lock, so no thread of the tests could step in.
WATCHDOG = "import os, select, sys; select.select([sys.stdin], [], [], float(sys.argv[2]))[0] or os.kill(int(sys.argv[1]), 9)"


@pytest.fixture
def hanging(start_server):
    """A server whose classic channel never answers, and a connection to it. Should a call not
    be interrupted, the server is killed after LINE_TIMEOUT, which fails the call instead."""
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    server.command("fault NetworkService.call hang")
    watchdog = subprocess.Popen([sys.executable, "-c", WATCHDOG, str(server.process.pid), str(LINE_TIMEOUT)],
                                stdin=subprocess.PIPE)
    yield server, connection
    watchdog.stdin.close()
    watchdog.wait()
    connection.disconnect()


def test_an_alarm_handler_that_raises_interrupts_the_call(hanging, alarm_handler):
    server, connection = hanging

    def ring(signum, frame):
        raise Alarm("ring")

    alarm_handler(ring)
    with pytest.raises(Alarm, match="ring"):
        connection.run_get_transition_count()
    # The call was dropped, not the connection.
    server.command("clear")
    assert connection.run_get_transition_count() == TRANSITIONS


def test_a_handler_may_call_the_connection_but_not_close_it(hanging, alarm_handler):
    server, connection = hanging
    seen = []

    def ring(signum, frame):
        # Through a service handle: the classic channel hangs.
        seen.append(connection.replay_write_virtual_buffer(5, kavel_api.VirtualAddress(0x402000),
                                                           kavel_api.vector_of_unsigned_char()))
        connection.disconnect()

    alarm_handler(ring)
    with pytest.raises(RuntimeError) as raised:
        connection.run_get_transition_count()
    assert str(raised.value) == CLOSING_WHILE_WAITING
    assert seen == [True]
    server.command("clear")
    assert connection.run_get_transition_count() == TRANSITIONS


CHILD = textwrap.dedent(
    """
    import sys
    from kavel_api import kavel_connection
    connection = kavel_connection(sys.argv[1], int(sys.argv[2]))
    try:
        connection.run_get_transition_count()
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    """
)


def test_ctrl_c_gives_keyboard_interrupt(start_server):
    server = start_server("--fault", "NetworkService.call=hang")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, HOST, str(server.port)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ),
    )
    try:
        server.wait_for_call("1 NetworkService.call 50857 -")
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=LINE_TIMEOUT)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out, err) == (0, "KeyboardInterrupt\n", "")


# --- signals that land at any moment of a call that moves a position ---------------------------

DISCONNECTED = "Attempt to call service on disconnected client"
MARKER = "MARKER42"
# The stack frame with the most events below it (10597).
BUSIEST_FRAME = 1


def demo_process():
    """The process that runs in ring 3 over many short ranges."""
    demo = Process()
    demo.name, demo.pid, demo.ppid, demo.asid = "demo", 42, 1, 0x2000
    shown = kavel_api.vector_of_Process()
    shown.append(demo)
    return shown


def stack_event_key(event):
    return (int(event.kind), event.frame.start.id, event.frame.end.transition_id.value,
            event.stack_event.id, event.stack_event.transition_id)


def search_event_key(event):
    return (type(event).__name__, event.match_id, event.transition_id)


class Walk:
    """One query of a kind that moves a position with each call: `step()` takes what one call
    hands out into `records` and says whether the walk is over."""

    def __init__(self, kind, connection):
        self.kind, self.connection, self.records = kind, connection, []
        if kind == "stack events":
            self.handle = connection.stack_get_descendant_events_iterator(BUSIEST_FRAME)
        elif kind == "memory history":
            self.handle = connection.memory_history_view_query()
        elif kind == "filter":
            self.handle = connection.filter_query(demo_process(), RingFilterPolicy.R3Only, 0, 100000)
        else:
            append = self.records.append
            self.handle = connection.search_in_memory_request_filtered(MARKER, 0, 20000, append, append, append, append)

    def page(self):
        """The records of one call, and whether it ended the walk."""
        c, h = self.connection, self.handle
        if self.kind == "stack events":
            page = [stack_event_key(e) for e in c.stack_events_iterator_get_events(h, 1000)]
            return page, len(page) < 1000
        if self.kind == "memory history":
            page = [(a.row_id, a.transition) for a in c.memory_history_query_next_n(h, 5000)]
            return page, len(page) < 5000
        if self.kind == "filter":
            # The walk's ranges do not fill the last page: the call after it, which frees the
            # handle, waits for nothing.
            page = [(r.begin, r.end) for r in c.filter_query_next_n(h, 40)]
            return page, len(page) < 40
        # Five advances in all: an odd number, so that the answer that the search is finished comes
        # to a call that a signal interrupts when every other call is.
        return [], c.search_in_memory_advance(h, 500)

    def step(self):
        page, over = self.page()
        self.records += page
        return over

    def keys(self):
        return [search_event_key(e) for e in self.records] if self.kind == "search" else self.records


KINDS = ["stack events", "memory history", "filter", "search"]


def walked_whole(kind, connection):
    """A walk of the kind taken to its end without interruption."""
    whole = Walk(kind, connection)
    while not whole.step():
        pass
    return whole


@pytest.mark.parametrize("kind", KINDS)
def test_a_signal_before_the_answer_costs_nothing_though_it_is_handled_after(start_server, kind):
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    whole = walked_whole(kind, connection)
    walk = Walk(kind, connection)
    calls = 0
    # Every call is first tried once with the signal landing while the server holds its answer.
    while True:
        with answered_before_the_check(server):
            walk.step()
        calls += 1
        if walk.step():
            break
    assert calls > 2 and len(whole.keys()) > 100
    assert walk.keys() == whole.keys()
    connection.disconnect()


def test_keyboard_interrupts_at_random_moments_of_a_search_cost_no_event(start_server):
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    whole = walked_whole("search", connection)
    walk = Walk("search", connection)
    shuffled = random.Random(39)
    interrupts = 0
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        finished = False
        while not finished:
            try:
                signal.setitimer(signal.ITIMER_REAL, shuffled.uniform(0.001, 0.008))
                finished = walk.connection.search_in_memory_advance(walk.handle, 1000)
                signal.setitimer(signal.ITIMER_REAL, 0)
            except KeyboardInterrupt:
                # Out of the advance, or just after it returned (then `finished` holds its answer).
                interrupts += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert interrupts > 5 and len(whole.keys()) > 2000
    assert walk.keys() == whole.keys()
    connection.disconnect()


def test_a_signal_meant_for_a_page_never_reaches_a_late_search_event(start_server):
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    whole_page_walk, whole_search = walked_whole("stack events", connection), walked_whole("search", connection)
    walk, search = Walk("stack events", connection), Walk("search", connection)
    delivered = search.records

    def record(event):
        delivered.append(event)

    search.handle = connection.search_in_memory_request_filtered(MARKER, 0, 20000, record, record, record, record)
    # The advance's only event is held back until the next call of the connection.
    server.command("fault Query.advance answer late")
    assert connection.search_in_memory_advance(search.handle, 1) is False
    with answered_before_the_check(server):
        walk.step()
    # The signal left the page's call, and the event waits for its search.
    assert delivered == []
    server.command("clear")
    while not walk.step():
        pass
    while not search.step():
        pass
    assert walk.keys() == whole_page_walk.keys()
    assert search.keys() == whole_search.keys()
    connection.disconnect()


@pytest.mark.parametrize("kind, busy", [
    ("stack events", "The stack events iterator is in use by a call that waits for its events"),
    ("filter", "The filter query is in use by a call that waits for its ranges"),
    ("memory history", "The memory history query is in use by a call that waits for its accesses"),
    ("search", "The search request is in use by a call that waits for its advance"),
])
def test_a_handler_cannot_take_a_page_of_the_handle_whose_page_waits(start_server, kind, busy):
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    whole = walked_whole(kind, connection)
    walk = Walk(kind, connection)
    refused = []

    def page_in_the_handler(signum, frame):
        server.process.send_signal(signal.SIGCONT)
        try:
            walk.step()
        except RuntimeError as error:
            refused.append(str(error))

    walk.step()
    stop_server(server)
    try:
        with alarm(page_in_the_handler):
            over = walk.step()
    finally:
        server.process.send_signal(signal.SIGCONT)
    while not over:
        over = walk.step()
    assert refused == [busy]
    assert walk.keys() == whole.keys()
    connection.disconnect()


def test_code_run_by_disconnect_starts_nothing(start_server):
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    attempts = [
        lambda: connection.run_get_transition_count(),
        lambda: connection.stack_get_frames_at_ctx(10, 1),
        lambda: connection.memory_history_view_query(),
        lambda: connection.stack_get_descendant_events_iterator(BUSIEST_FRAME),
        lambda: connection.filter_query(demo_process(), RingFilterPolicy.R3Only, 0, 100),
        lambda: connection.search_in_memory_request(MARKER, *[print] * 4),
        lambda: connection.__init__(HOST, server.port),
    ]
    outcomes = []

    class Dropped:
        def __del__(self):
            for attempt in attempts:
                try:
                    attempt()
                    outcomes.append("ran")
                except RuntimeError as error:
                    outcomes.append(str(error))

    connection.search_in_memory_request(MARKER, Dropped(), print, print, print)
    connection.disconnect()
    assert len(outcomes) == len(attempts)
    assert all(outcome.startswith("Attempt to ") and outcome.endswith(" disconnected client") for outcome in outcomes), outcomes
    # Still closed: __init__ from there opened nothing.
    with pytest.raises(RuntimeError, match=f"^{DISCONNECTED}$"):
        connection.run_get_transition_count()
