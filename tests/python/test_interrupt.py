"""A call that waits for a server that does not answer lets Python's signal handlers run: the
exception of a handler cancels the call and comes out of the method."""

import contextlib
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import kavel_api
from kavel_api import kavel_connection

from conftest import HOST, LINE_TIMEOUT
from method_helpers import Alarm, alarm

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
