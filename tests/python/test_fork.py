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
