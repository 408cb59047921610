"""A child process made by fork() leaves the parent's connections alone: whatever the child does
with one it inherited (uses it, drops it, disconnects it, lets the end of its interpreter or the
clearing of the other threads' states at the fork release it), the parent's next call is
answered. The child's use raises a clear error, and connections of its own work.

Each case runs in a script of its own: a child of os.fork() that returns normally would otherwise
go on running the tests. Every child is stopped by an alarm should it hang, and its exit status is
checked by its parent, which prints what it saw."""

import subprocess
import sys
import textwrap

import pytest

from conftest import HOST, LINE_TIMEOUT
from method_helpers import FEATURE_METHODS, SERVERS_LACKING

FORKED_CHILD = "Attempt to use a connection of the parent process in a forked child"
TRANSITIONS = 100000

PROLOGUE = textwrap.dedent(
    f"""
    import os, signal, sys
    from kavel_api import kavel_connection
    HOST, PORT = sys.argv[1], int(sys.argv[2])
    LIMIT = {LINE_TIMEOUT}

    def forked(child):
        '''Runs `child` in a child of os.fork() that ends as `child` makes it end; the parent's exit
        status of the child.'''
        pid = os.fork()
        if pid == 0:
            signal.alarm(LIMIT)
            child()
            return None
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    """
)

# What the child of os.fork() does with the connection it inherited. Those that return end
# normally: the interpreter's finalisation releases the connection.
CHILDREN = {
    "ends": "pass",
    "drops it": "del globals()['connection']",
    "disconnects it": "connection.disconnect(); connection.disconnect()",
    "uses it, then opens its own": textwrap.dedent(
        """
        try:
            connection.run_get_transition_count()
        except RuntimeError as error:
            print("child:", error, flush=True)
        print("child:", kavel_connection(HOST, PORT).run_get_transition_count(), flush=True)
        own = kavel_connection(HOST, PORT)
        print("child:", own.run_get_transition_count(), flush=True)
        """
    ),
    "uses it, then exits at once": textwrap.dedent(
        """
        try:
            connection.run_get_transition_count()
        except RuntimeError as error:
            print("child:", error, flush=True)
        os._exit(0)
        """
    ),
}

OS_FORK = PROLOGUE + textwrap.dedent(
    """
    connection = kavel_connection(HOST, PORT)
    connection.run_get_transition_count()

    def child():
        exec(sys.argv[3], globals())

    status = forked(child)
    if status is not None:
        print("status:", status)
        print("parent:", connection.run_get_transition_count())
    """
)

# Connections kept in the threading.local of a thread pool's workers, one per worker, and one on
# the main thread; a child of multiprocessing's fork start that does nothing. The child clears
# the states of the workers' threads, which releases their connections there, and ends with
# os._exit.
POOL = PROLOGUE + textwrap.dedent(
    """
    import multiprocessing, threading
    from concurrent.futures import ThreadPoolExecutor

    WORKERS = 4
    local = threading.local()
    # Every task waits for the others: each worker runs one.
    everyone = threading.Barrier(WORKERS)

    def count(_):
        if not hasattr(local, "connection"):
            local.connection = kavel_connection(HOST, PORT)
        everyone.wait(LIMIT)
        return local.connection.run_get_transition_count()

    connection = kavel_connection(HOST, PORT)
    with ThreadPoolExecutor(WORKERS) as pool:
        list(pool.map(count, range(WORKERS)))
        child = multiprocessing.get_context("fork").Process(target=print, args=("child: ran",))
        child.start()
        child.join(LIMIT)
        print("status:", child.exitcode)
        print("parent:", *pool.map(count, range(WORKERS)), connection.run_get_transition_count())
    """
)


def run(script, server, *args):
    """Runs `script` against `server`; its standard output and error."""
    done = subprocess.run([sys.executable, "-c", script, HOST, str(server.port), *args],
                          capture_output=True, text=True, timeout=2 * LINE_TIMEOUT)
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr


@pytest.mark.parametrize("case", CHILDREN)
def test_a_child_of_os_fork_leaves_the_parents_connection_alone(server, case):
    out, err = run(OS_FORK, server, CHILDREN[case])
    lines = out.splitlines()
    # The parent's call is answered on its own connection, which the child left open.
    assert lines[-2:] == ["status: 0", f"parent: {TRANSITIONS}"]
    if case.startswith("uses it"):
        assert lines[0] == f"child: {FORKED_CHILD}"
    if case == "uses it, then opens its own":
        assert lines[1:3] == [f"child: {TRANSITIONS}"] * 2
    # Nothing of KJ complains in the child either.
    assert err == ""


def test_a_child_of_multiprocessing_leaves_the_connections_of_a_thread_pool_alone(server):
    out, err = run(POOL, server)
    assert out.splitlines() == ["child: ran", "status: 0", "parent:" + f" {TRANSITIONS}" * 5]
    assert err == ""


# A child that lets go of the connection it inherited (argument 3) puts something of its own under
# the freed descriptor number (argument 4): a file it writes to, or one end of a socket pair whose
# other end has written to it. After a call on a fresh connection, each holds only what the child
# put there. Several children in turn, the parent's connection answering after each.
REUSED_NUMBER = PROLOGUE + textwrap.dedent(
    """
    import socket, tempfile
    LET_GO, TAKER = sys.argv[3], sys.argv[4]
    connection = kavel_connection(HOST, PORT)

    def descriptors():
        # Without opening one, as listing /proc/self/fd would.
        def is_open(number):
            try:
                os.fstat(number)
                return True
            except OSError:
                return False
        return {number for number in range(1024) if is_open(number)}

    def take(number):
        '''Puts something of the child's own under `number`; a check that it holds only that.'''
        if TAKER == "a file":
            with tempfile.TemporaryFile() as file:
                os.dup2(file.fileno(), number)
            os.write(number, b"mine")
            return lambda: os.pread(number, 100, 0) == b"mine"
        mine, peer = socket.socketpair()
        if peer.fileno() == number:
            mine, peer = peer, mine
        if mine.fileno() != number:
            os.dup2(mine.fileno(), number)
            mine.close()
            mine = socket.socket(fileno=number)
        peer.sendall(b"waiting for mine")

        def holds_its_own():
            mine.setblocking(False)
            peer.setblocking(False)
            try:
                waiting = mine.recv(100)
            except BlockingIOError:
                waiting = b""
            try:
                sent = peer.recv(100)
            except BlockingIOError:
                sent = b""
            return waiting == b"waiting for mine" and sent == b""
        return holds_its_own

    def child():
        before = descriptors()
        if LET_GO == "disconnect":
            connection.disconnect()
        else:
            del globals()["connection"]
        freed = before - descriptors()
        checks = [take(number) for number in freed]
        print("child:", len(freed), kavel_connection(HOST, PORT).run_get_transition_count(),
              [check() for check in checks], flush=True)
        os._exit(0)

    for _ in range(3):
        print("status:", forked(child))
        print("parent:", connection.run_get_transition_count())
    """
)


@pytest.mark.parametrize("taker", ["a file", "a socket pair"])
@pytest.mark.parametrize("let_go", ["disconnect", "drop"])
def test_what_a_child_puts_under_the_number_of_a_connection_it_let_go_of_is_its_own(server, let_go, taker):
    out, err = run(REUSED_NUMBER, server, let_go, taker)
    assert out.splitlines() == [f"child: 1 {TRANSITIONS} [True]", "status: 0", f"parent: {TRANSITIONS}"] * 3
    assert err == ""


# Every method in argument 3 ((name, arguments) pairs) called on the inherited connection in a
# child, then the two debugger availabilities, which send nothing; the parent's availabilities last.
EVERY_METHOD = PROLOGUE + textwrap.dedent(
    """
    import ast
    connection = kavel_connection(HOST, PORT)
    available = lambda: (connection.trace_debugger_is_available(), connection.vmi_debugger_is_available())

    def child():
        for name, arguments in ast.literal_eval(sys.argv[3]):
            try:
                print(f"{name}:", getattr(connection, name)(*arguments), flush=True)
            except RuntimeError as error:
                print(f"{name}:", error, flush=True)
        print("available:", available(), flush=True)
        os._exit(0)

    print("status:", forked(child))
    print("available:", available())
    """
)


@pytest.mark.parametrize("lacking", SERVERS_LACKING)
def test_a_child_is_refused_whatever_the_server_offers(start_server, lacking):
    out, err = run(EVERY_METHOD, start_server(*SERVERS_LACKING[lacking]), repr(FEATURE_METHODS))
    lines = out.splitlines()
    assert lines[:-3] == [f"{name}: {FORKED_CHILD}" for name, _ in FEATURE_METHODS]
    assert lines[-3] == lines[-1] and lines[-2] == "status: 0"
    assert err == ""


# A fork() from inside a wait of the connection: the child returns into that wait, which goes on in
# the child on the parent's loop. It must fail there, reaching nothing of the parent's, while the
# parent's wait goes on. What the child then opens is its own. With FREE descriptors left at the
# fork (argument 4, "all" for no limit), too few for the child to make the loop its own, the loop is
# cut instead: the wait fails all the same, and the child's connections open on another thread.
INSIDE_A_WAIT = PROLOGUE + textwrap.dedent(
    """
    import resource, threading

    class Alarm(Exception):
        pass

    FREE = None if sys.argv[4] == "all" else int(sys.argv[4])
    fillers = []

    def leave_free_descriptors():
        # Fills the descriptor table, under a lowered limit, but for FREE descriptors.
        if FREE is None:
            return
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        while True:
            try:
                fillers.append(os.dup(1))
            except OSError:
                break
        for _ in range(FREE):
            os.close(fillers.pop())

    def free_descriptors():
        while fillers:
            os.close(fillers.pop())

    IGNORE = lambda event: None

    def marker_news(connection):
        # The transitions of the marker's new matches, by a search: no classic call.
        news = []
        handle = connection.search_in_memory_request_filtered(
            "MARKER42", 0, 200, lambda event: news.append(event.transition_id), IGNORE, IGNORE, IGNORE)
        connection.search_in_memory_advance(handle, 10000)
        return news

    connection = kavel_connection(HOST, PORT)
    pid = None

    def fork_once():
        # Forks the first time; False in the child.
        global pid
        if pid is None:
            leave_free_descriptors()
            pid = os.fork()
            free_descriptors()
            if pid == 0:
                signal.signal(signal.SIGALRM, signal.SIG_DFL)
                signal.alarm(LIMIT)
        return pid != 0

    if sys.argv[3] == "from a search's callable":
        news = []

        def on_new(event):
            news.append(event.transition_id)
            fork_once()

        def call():
            handle = connection.search_in_memory_request_filtered("MARKER42", 0, 200, on_new, IGNORE, IGNORE, IGNORE)
            connection.search_in_memory_advance(handle, 10000)
            return news
    else:
        # The classic channel hangs: the first alarm forks, the parent's second one interrupts.
        def ring(signum, frame):
            if pid is not None:
                raise Alarm("interrupted")
            if fork_once():
                signal.setitimer(signal.ITIMER_REAL, 0.2)

        signal.signal(signal.SIGALRM, ring)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        call = connection.run_get_transition_count

    try:
        outcome = call()
    except Exception as error:
        outcome = f"{type(error).__name__}: {error}"
    if pid == 0:
        print("child:", outcome, flush=True)
        try:
            print("child:", marker_news(kavel_connection(HOST, PORT)), flush=True)
        except RuntimeError as error:
            print("child: RuntimeError:", error, flush=True)
            on_a_thread = []
            thread = threading.Thread(target=lambda: on_a_thread.append(marker_news(kavel_connection(HOST, PORT))))
            thread.start()
            thread.join()
            print("child:", on_a_thread[0], "on another thread", flush=True)
    else:
        # The child's lines first: both write to one pipe.
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        print("parent:", outcome)
        print("status:", status)
        print("parent:", marker_news(connection))
    """
)

MARKER_NEWS = [14, 35, 56, 119, 140, 161, 182]
INHERITED_LOOP = "Attempt to open a connection in a forked child on a thread whose event loop is the parent process's"
# The child's lines after its wait's error: its own connection on the thread, or, when the loop was
# cut, the refusal and one on another thread.
OWN_CONNECTION = [f"child: {MARKER_NEWS}"]
ON_ANOTHER_THREAD = [f"child: RuntimeError: {INHERITED_LOOP}", f"child: {MARKER_NEWS} on another thread"]


@pytest.mark.parametrize("where, fault, parents_wait, free, childs_own", [
    ("from a search's callable", None, str(MARKER_NEWS), "all", OWN_CONNECTION),
    # Making the loop the child's own takes three descriptors for a moment.
    ("from a search's callable", None, str(MARKER_NEWS), "0", ON_ANOTHER_THREAD),
    ("from a search's callable", None, str(MARKER_NEWS), "1", ON_ANOTHER_THREAD),
    ("from a search's callable", None, str(MARKER_NEWS), "2", ON_ANOTHER_THREAD),
    ("from a search's callable", None, str(MARKER_NEWS), "3", OWN_CONNECTION),
    ("from a signal handler", "NetworkService.call=hang", "Alarm: interrupted", "all", OWN_CONNECTION),
])
def test_a_child_forked_inside_a_wait_leaves_the_parents_wait_alone(start_server, where, fault, parents_wait, free,
                                                                     childs_own):
    server = start_server(*(("--fault", fault) if fault else ()))
    out, err = run(INSIDE_A_WAIT, server, where, free)
    lines = out.splitlines()
    child = [line for line in lines if line.startswith("child:")]
    assert child == [f"child: RuntimeError: {FORKED_CHILD}"] + childs_own
    assert [line for line in lines if not line.startswith("child:")] == [
        f"parent: {parents_wait}", "status: 0", f"parent: {MARKER_NEWS}"]
    assert err == ""


# A child's wait on a call that the server never answers, on the loop of the thread that forked with
# a connection open (made the child's own), sleeps as the parent's does: nothing that the child's
# loop keeps from the parent's wakes it.
WAIT_CPU = PROLOGUE + textwrap.dedent(
    """
    import resource

    class Alarm(Exception):
        pass

    def ring(signum, frame):
        raise Alarm()

    def cpu_of_a_one_second_wait():
        own = kavel_connection(HOST, PORT)
        before = resource.getrusage(resource.RUSAGE_SELF)
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        try:
            own.run_get_transition_count()
        except Alarm:
            pass
        after = resource.getrusage(resource.RUSAGE_SELF)
        return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime

    signal.signal(signal.SIGALRM, ring)
    connection = kavel_connection(HOST, PORT)

    def child():
        print("child:", cpu_of_a_one_second_wait(), flush=True)
        os._exit(0)

    print("status:", forked(child))
    print("parent:", cpu_of_a_one_second_wait())
    """
)


def test_a_forked_childs_wait_sleeps(start_server):
    server = start_server("--fault", "NetworkService.call=hang")
    out, err = run(WAIT_CPU, server)
    lines = dict(line.split(": ") for line in out.splitlines())
    assert lines["status"] == "0"
    # A loop that wakes at once on every wait spends the whole second.
    assert float(lines["child"]) < 0.3, out
    assert float(lines["parent"]) < 0.3, out
    assert err == ""
