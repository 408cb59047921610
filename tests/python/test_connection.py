"""kavel_connection: opening, failures, disconnect, other threads, and the connection-level
records."""

import ctypes
import gc
import inspect
import os
import socket
import threading
import time
import weakref

import pytest

import kavel_api
from kavel_api import kavel_connection

from conftest import HOST, LINE_TIMEOUT
from method_helpers import FEATURE_METHODS, SERVERS_LACKING

WRONG_THREAD = "Attempt to use the connection from a thread other than the one that opened it"

OPENING = [
    "KavelServer.networkService",
    "KavelServer.sessions",
    "KavelServer.debugger",
    "KavelServer.bookmarks",
    "KavelServer.ping",
    "KavelServer.memoryHistory",
]
FEATURES = ["KavelServer.trace", "KavelServer.prototypes", "KavelServer.ossi", "KavelServer.stackEvents"]


def requests_of(server, connection):
    """The requests of one connection, by its number in the server's log."""
    prefix = f"{connection} "
    return [
        call.removeprefix(prefix)
        for call in server.calls()
        if call.startswith(prefix) and not call.startswith(prefix + "Connection.")
    ]


def run_in_thread(action):
    """Runs `action` on a new thread; returns what it raised (None if nothing)."""
    raised = []

    def body():
        try:
            action()
        except BaseException as error:  # noqa: B902 - handed back to the test
            raised.append(error)

    thread = threading.Thread(target=body)
    thread.start()
    thread.join(timeout=60)
    assert not thread.is_alive()
    return raised[0] if raised else None


@pytest.mark.parametrize(
    "scenario, kind_questions",
    [
        ("trace", ["KavelServer.serverInfo"]),
        # Not a trace server: asked again whether it is a VMI server.
        ("vmi", ["KavelServer.serverInfo", "KavelServer.serverInfo"]),
    ],
)
def test_opening_asks_for_everything_in_order(start_server, scenario, kind_questions):
    server = start_server("--scenario", scenario)
    connection = kavel_connection(HOST, server.port)
    assert requests_of(server, 1) == OPENING + kind_questions + FEATURES
    assert connection.disconnect() is None
    server.wait_for_call("1 Connection.closed")


def test_opens_without_the_optional_features(start_server):
    absent = ["memoryHistory", "debugger", "prototypes", "ossi", "stackEvents", "bookmarks", "filters"]
    server = start_server(*[arg for name in absent for arg in ("--fault", f"KavelServer.{name}=null")])
    kavel_connection(HOST, server.port).disconnect()


@pytest.mark.parametrize(
    "fault, message",
    [
        ("KavelServer.ping=error:not now", "Could not establish the connection to the server"),
        ("KavelServer.trace=null", "Could not get trace object. Is the server recent enough?"),
    ],
)
def test_failed_opening_raises_its_text(start_server, fault, message):
    server = start_server("--fault", fault)
    with pytest.raises(RuntimeError) as raised:
        kavel_connection(HOST, server.port)
    assert str(raised.value) == message
    # Whatever was fetched went with the connection.
    server.wait_for_call("1 Connection.closed")


@pytest.mark.parametrize(
    "fault, message",
    [
        ("KavelServer.ossi=close", None),
        ("KavelServer.serverInfo=error:no", None),
        # Lost while waiting through the translating wait: the client's ConnectionError, which
        # is a RuntimeError in Python, not the built-in ConnectionError.
        ("KavelServer.trace=close", None),
        # A server-side exception whose text is only the prefix that translation removes.
        ("KavelServer.stackEvents=error:std::exception: ", ""),
        # Texts that are not UTF-8 keep their bytes as escapes.
        (b"KavelServer.trace=error:std::exception: bad \xff byte", "bad \\xff byte"),
    ],
)
def test_a_failure_of_the_server_while_opening_is_a_runtime_error(start_server, fault, message):
    server = start_server(b"--fault" if isinstance(fault, bytes) else "--fault", fault)
    with pytest.raises(RuntimeError) as raised:
        kavel_connection(HOST, server.port)
    assert type(raised.value) is RuntimeError
    if message is not None:
        assert str(raised.value) == message
    server.wait_for_call("1 Connection.closed")


def test_refused_connection():
    with socket.socket() as closed_port:
        # Bound but not listening: connecting is refused, and no one else takes the port.
        closed_port.bind((HOST, 0))
        with pytest.raises(RuntimeError, match="Connection refused"):
            kavel_connection(HOST, closed_port.getsockname()[1])


@pytest.mark.parametrize(
    "args, error",
    [
        ((HOST, 65536), OverflowError),
        ((HOST, -1), OverflowError),
        ((HOST, 2**64), OverflowError),
        ((HOST, "13370"), TypeError),
        ((HOST, 1.0), TypeError),
        ((None, 13370), TypeError),
        ((13370,), TypeError),
        (("127.0.0.1\0evil", 13370), ValueError),
    ],
)
def test_bad_arguments_are_refused_before_connecting(args, error):
    with pytest.raises(error):
        kavel_connection(*args)


def test_host_may_be_bytes_and_arguments_keywords(server):
    kavel_connection(host=HOST.encode(), port=server.port).disconnect()
    kavel_connection(port=server.port, host=HOST).disconnect()


def test_defaults_are_localhost_13370():
    signature = kavel_connection.__init__.__doc__
    assert "host='localhost'" in signature
    assert "port=13370" in signature


def test_disconnect_twice_and_drop(server):
    connection = kavel_connection(HOST, server.port)
    assert connection.disconnect() is None
    assert connection.disconnect() is None
    del connection


def test_a_dropped_server_leaves_a_connection_that_still_closes(start_server):
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    server.stop()
    assert connection.disconnect() is None
    with pytest.raises(RuntimeError):
        kavel_connection(HOST, server.port)


def test_other_threads_get_a_runtime_error(server):
    connection = kavel_connection(HOST, server.port)
    error = run_in_thread(connection.disconnect)
    assert isinstance(error, RuntimeError) and str(error) == WRONG_THREAD
    # Refused before anything was released: its own thread closes it normally.
    assert connection.disconnect() is None


@pytest.mark.parametrize("lacking", SERVERS_LACKING)
def test_other_threads_are_refused_whatever_the_server_offers(start_server, lacking):
    connection = kavel_connection(HOST, start_server(*SERVERS_LACKING[lacking]).port)
    for name, arguments in FEATURE_METHODS:
        error = run_in_thread(lambda: getattr(connection, name)(*arguments))
        assert isinstance(error, RuntimeError) and str(error) == WRONG_THREAD, name
    # But for the two that send nothing, which answer there as here.
    available = lambda: (connection.trace_debugger_is_available(), connection.vmi_debugger_is_available())
    answers = []
    assert run_in_thread(lambda: answers.append(available())) is None
    assert answers == [available()]
    connection.disconnect()


def test_cancels_from_another_thread_are_refused(server):
    connection = kavel_connection(HOST, server.port)
    started = {
        "search_in_memory_cancel": lambda: connection.search_in_memory_request("MARKER42", *[print] * 4),
        "memory_history_query_cancel": connection.memory_history_view_query,
        "filter_query_cancel": lambda: connection.filter_query(
            kavel_api.vector_of_Process(), kavel_api.RingFilterPolicy.AllRings, 0, 10
        ),
        "stack_events_iterator_cancel": lambda: connection.stack_get_descendant_events_iterator(9),
    }
    for cancel, start in started.items():
        handle = start()
        error = run_in_thread(lambda: getattr(connection, cancel)(handle))
        assert isinstance(error, RuntimeError) and str(error) == WRONG_THREAD, cancel
        # Still held: the next one takes the next handle.
        assert start() == handle + 1, cancel
    connection.disconnect()
    error = run_in_thread(lambda: connection.filter_query_cancel(0))
    assert isinstance(error, RuntimeError) and str(error) == WRONG_THREAD


def test_init_again_closes_the_connection_opened_before(start_server):
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    gc.collect()
    descriptors = open_descriptors()
    connection.__init__(HOST, server.port)
    assert open_descriptors() == descriptors
    server.wait_for_call("1 Connection.closed")
    assert connection.run_get_transition_count() == 100000
    connection.disconnect()


def test_disconnect_refuses_a_search_started_by_what_it_releases(server):
    connection = kavel_connection(HOST, server.port)
    refused = []

    class StartsASearchWhenDropped:
        def __call__(self, event):
            pass

        def __del__(self):
            try:
                connection.search_in_memory_request("MARKER42", *[print] * 4)
            except RuntimeError as error:
                refused.append(str(error))

    connection.search_in_memory_request("MARKER42", StartsASearchWhenDropped(), *[print] * 3)
    connection.disconnect()
    assert refused == ["Attempt to call service on disconnected client"]


def closes_seen(server):
    return sum(call.endswith(" Connection.closed") for call in server.calls())


class Job(threading.Thread):
    """A worker that keeps its connection on itself, with a running search whose callables are
    `listener`, and a running stack-events iterator."""

    def __init__(self, port, listener):
        super().__init__()
        self.port = port
        self.listener = listener

    def run(self):
        self.connection = kavel_connection(HOST, self.port)
        self.search = self.connection.search_in_memory_request("MARKER42", *[self.listener] * 4)
        self.iterator = self.connection.stack_get_descendant_events_iterator(9)
        self.listener = None


class Listener:
    def __call__(self, *event):
        pass


def test_a_connection_kept_past_its_threads_end_closes_as_the_thread_ends(start_server):
    server = start_server()
    gc.collect()
    start = open_descriptors()
    jobs = 300
    for done in range(1, jobs + 1):
        listener = Listener()
        gone = weakref.ref(listener)
        job = Job(server.port, listener)
        del listener
        job.start()
        job.join()
        # Closed on its thread as the thread ended, its search's callables dropped there.
        assert gone() is None
        assert server.wait_for_call(f"{done} Connection.closed")
        server.command("clear-calls")
        if done == jobs:
            connection = job.connection
        del job
    assert open_descriptors() == start
    # What stays behind is a closed connection.
    assert connection.disconnect() is None
    with pytest.raises(RuntimeError, match="^Attempt to call service on disconnected client$"):
        connection.publish_transition(1)
    with pytest.raises(RuntimeError, match=f"^{WRONG_THREAD}$"):
        connection.search_in_memory_cancel(0)


OPENING_AT_THREAD_END = "Attempt to open a connection while its thread ends"


class OpensWhenReleased:
    """A search callable, or any object, whose finaliser opens a connection."""

    def __init__(self, port, outcomes):
        self.port = port
        self.outcomes = outcomes

    def __call__(self, *event):
        pass

    def __del__(self):
        try:
            self.outcomes.append(kavel_connection(HOST, self.port))
        except RuntimeError as error:
            self.outcomes.append(str(error))


@pytest.mark.parametrize("released_by", ["its search", "threading.local"])
def test_what_a_threads_end_releases_opens_no_connection(start_server, released_by):
    server = start_server()
    gc.collect()
    start = open_descriptors()
    outcomes, kept = [], []
    local = threading.local()

    def job():
        # Kept beyond the thread, so that its end closes it.
        kept.append(kavel_connection(HOST, server.port))
        finaliser = OpensWhenReleased(server.port, outcomes)
        if released_by == "its search":
            kept[-1].search_in_memory_request("MARKER42", *[finaliser] * 4)
        else:
            local.finaliser = finaliser

    jobs = 20
    for _ in range(jobs):
        thread = threading.Thread(target=job)
        thread.start()
        thread.join()
    assert outcomes == [OPENING_AT_THREAD_END] * jobs
    assert open_descriptors() == start
    assert eventually(lambda: closes_seen(server) == jobs)


def test_a_connection_opened_by_the_end_of_a_thread_without_connections_closes_with_it(start_server):
    # The thread's end, which opened it, keeps it: nothing of Python is left to close it then.
    server = start_server()
    gc.collect()
    start = open_descriptors()
    outcomes = []
    local = threading.local()
    jobs = 20
    for _ in range(jobs):
        thread = threading.Thread(target=lambda: setattr(local, "finaliser", OpensWhenReleased(server.port, outcomes)))
        thread.start()
        thread.join()
    assert len(outcomes) == jobs and all(isinstance(opened, kavel_connection) for opened in outcomes)
    assert eventually(lambda: closes_seen(server) == jobs)
    assert eventually(lambda: open_descriptors() == start)


def test_a_later_thread_state_of_the_same_thread_opens_connections(server):
    # C code that enters Python on a thread of its own, then again as that thread ends: two
    # thread states, one after the other, on one thread.
    libc = ctypes.CDLL(None)
    opened = []
    server.command("clear-calls")

    def again(_):
        opened.append(kavel_connection(HOST, server.port))

    at_the_threads_end = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(again)

    def first(_):
        opened.append(kavel_connection(HOST, server.port))
        libc.__cxa_thread_atexit_impl(at_the_threads_end, None, None)

    start_routine = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(first)
    thread = ctypes.c_ulong()
    assert libc.pthread_create(ctypes.byref(thread), None, start_routine, None) == 0
    assert libc.pthread_join(thread, None) == 0
    assert len(opened) == 2
    # Each thread state's end closed the one it opened.
    assert eventually(lambda: closes_seen(server) == 2)


def test_a_connection_opened_on_a_thread_that_ended(server):
    opened = []
    assert run_in_thread(lambda: opened.append(kavel_connection(HOST, server.port))) is None
    connection = opened.pop()
    # A new thread often takes over the ended thread's identifier; it is another thread still.
    error = run_in_thread(lambda: connection.search_in_memory_cancel(0))
    assert isinstance(error, RuntimeError) and str(error) == WRONG_THREAD
    assert run_in_thread(connection.disconnect) is None
    del connection


def test_a_connection_dropped_on_another_thread(server):
    holder = [kavel_connection(HOST, server.port)]
    assert run_in_thread(holder.clear) is None
    kavel_connection(HOST, server.port).disconnect()


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def eventually(condition):
    """Whether `condition()` holds within LINE_TIMEOUT (asked again and again until then)."""
    deadline = time.monotonic() + LINE_TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            return False
    return True


@pytest.mark.parametrize("owner", ["runs a call", "runs a failing call", "ends", "ended before the drop"])
def test_connections_dropped_on_another_thread_are_closed_at_once(start_server, owner):
    server = start_server()
    count = 50
    # Connections of earlier tests that only a reference cycle keeps (a traceback kept by
    # pytest.raises) would otherwise close in the middle of the count.
    gc.collect()
    start = open_descriptors()
    made, dropped, ran, finish = (threading.Event() for _ in range(4))
    connections = []
    owner_alone = []

    def work():
        # The owner's own connection, whose call fails or succeeds after the drop.
        own = kavel_connection(HOST, server.port)
        owner_alone.append(open_descriptors())
        connections.extend(kavel_connection(HOST, server.port) for _ in range(count))
        made.set()
        if owner == "ended before the drop":
            return
        dropped.wait()
        if owner == "runs a call":
            own.publish_transition(1)
        elif owner == "runs a failing call":
            server.command("fault Sessions.publishTransition error std::exception: boom")
            with pytest.raises(RuntimeError, match="^boom$"):
                own.publish_transition(1)
        ran.set()
        finish.wait()

    thread = threading.Thread(target=work)
    thread.start()
    assert made.wait(LINE_TIMEOUT)
    if owner == "ended before the drop":
        thread.join()
        # Its end closed them all.
        assert open_descriptors() == start
        assert eventually(lambda: closes_seen(server) == count + 1)
    connections.clear()
    # The server sees every close before the owner thread runs again.
    assert eventually(lambda: closes_seen(server) == count + (owner == "ended before the drop"))
    if owner == "ended before the drop":
        assert open_descriptors() == start
        return
    dropped.set()
    if owner != "ends":
        assert ran.wait(LINE_TIMEOUT)
        assert open_descriptors() == owner_alone[0]
    finish.set()
    thread.join()
    assert open_descriptors() == start


def test_class_and_docstrings():
    assert inspect.cleandoc(kavel_connection.__doc__) == "Handles the connection to a Kavel server."
    init_doc = kavel_connection.__init__.__doc__
    assert "Create a Kavel connection with the specified host and port." in init_doc
    assert "@param host Host to connect" in init_doc and "@param port Port to connect" in init_doc
    doc = inspect.cleandoc(kavel_connection.disconnect.__doc__)
    assert doc.split("\n")[:2] == ["disconnect( (kavel_connection)self) -> None :", "    Immediately close the connection."]
    assert "C++ signature" not in init_doc + doc
    assert not hasattr(kavel_api, "ServiceNotAllowedDuringExecutionError")


def test_session_and_bookmark_records():
    session = kavel_api.Session()
    assert (session.name, session.subscriber_count) == ("", 0)
    session.name, session.subscriber_count = "s", 2**64 - 1
    assert (session.name, session.subscriber_count) == ("s", 2**64 - 1)
    with pytest.raises(OverflowError):
        session.subscriber_count = -1

    bookmark = kavel_api.Bookmark()
    assert (bookmark.id, bookmark.transition_id, bookmark.description) == (0, 0, "")
    bookmark.transition_id, bookmark.description = 42, "here"
    with pytest.raises(AttributeError):
        bookmark.id = 3
    assert inspect.cleandoc(kavel_api.Session.__doc__) == "A session on the server"
    assert inspect.cleandoc(kavel_api.Bookmark.__doc__) == "A bookmark on the server"


def test_vector_membership_uses_the_records_equality():
    bookmarks = getattr(kavel_api, "vector_of_network::Bookmark")()
    stored = kavel_api.Bookmark()
    stored.transition_id, stored.description = 7, "stored"
    bookmarks.append(stored)
    other = kavel_api.Bookmark()
    other.transition_id, other.description = 8, "other"
    assert other in bookmarks  # same id (0), whatever the rest holds

    sessions = getattr(kavel_api, "vector_of_network::Session")()
    a = kavel_api.Session()
    a.name, a.subscriber_count = "a", 1
    sessions.append(a)
    same, fewer = kavel_api.Session(), kavel_api.Session()
    same.name, same.subscriber_count = "a", 1
    fewer.name = "a"
    assert same in sessions and fewer not in sessions

    strings = kavel_api.vector_of_std_string()
    strings.extend(["a", "é"])
    assert list(strings) == ["a", "é"] and "é" in strings and 1 not in strings
    numbers = kavel_api.vector_of_std_uint32_t()
    numbers.append(2**32 - 1)
    with pytest.raises(OverflowError):
        numbers.append(2**32)
    assert list(numbers) == [2**32 - 1]


def test_bookmark_edit_status_values():
    status = kavel_api.BookmarkEditResultStatus
    assert inspect.cleandoc(status.__doc__) == "Status of an edit/delete operation"
    assert [(name, int(value)) for name, value in sorted(status.names.items(), key=lambda kv: int(kv[1]))] == [
        ("CouldEdit", 0),
        ("DoesNotExist", 1),
        ("AlreadyLocked", 2),
        ("OutOfDate", 3),
    ]
    assert not hasattr(kavel_api, "CouldEdit")
