"""The stand-in analysis server as a process, for the tests that connect.

`server` is a trace server shared by the tests of one module; `start_server(*args)` starts
more (scenarios, faults) for the module, all stopped when the module ends; `connection` is a
fresh connection to `server` for one test. The path of the
executable comes from KAVEL_TEST_SERVER; without it the tests that use these fixtures skip.
"""

import os
import select
import subprocess
import time

import pytest

SERVER = os.environ.get("KAVEL_TEST_SERVER", "")
HOST = "127.0.0.1"
# Longest wait for one line of the server: a hang fails the test instead of blocking it.
LINE_TIMEOUT = 30


class TestServer:
    """One kavel_test_server process listening on HOST at `port`."""

    __test__ = False  # not a test class

    def __init__(self, *args):
        self.args = args
        self.process = subprocess.Popen(
            [SERVER, "--host", HOST, "--port", "0", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            bufsize=0,
        )
        self._pending = b""
        line = self._line()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError(f"kavel_test_server {args} did not announce its port: {line!r}")
        self.port = int(line.split()[1])

    def _line(self):
        """The next line of the server's output, without its end; raises after LINE_TIMEOUT."""
        fd = self.process.stdout.fileno()
        while b"\n" not in self._pending:
            ready, _, _ = select.select([fd], [], [], LINE_TIMEOUT)
            if not ready:
                raise TimeoutError(f"kavel_test_server {self.args} said nothing for {LINE_TIMEOUT} s")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise EOFError(f"kavel_test_server {self.args} ended")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def command(self, line):
        """Sends one command; returns its reply lines before the final OK. ERR raises."""
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        replies = []
        while True:
            reply = self._line()
            if reply == "OK":
                return replies
            if reply.startswith("ERR"):
                raise RuntimeError(f"{line!r}: {reply}")
            replies.append(reply)

    def calls(self):
        """The call log as "<connection> <Interface>.<method>[ <details>]" lines."""
        return [reply.removeprefix("CALL ") for reply in self.command("calls")]

    def wait_for_call(self, call, limit=LINE_TIMEOUT):
        """Asks for the call log until it holds `call` (events such as "1 Connection.closed"
        are recorded after the answer that precedes them has left)."""
        deadline = time.monotonic() + limit
        while call not in self.calls():
            if time.monotonic() > deadline:
                raise TimeoutError(f"no {call!r} in the call log")
        return True

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=LINE_TIMEOUT)
        self.process.stdin.close()
        self.process.stdout.close()


@pytest.fixture(scope="module")
def start_server():
    """Starts a server with the given command-line arguments; all stop with the module."""
    if not SERVER:
        pytest.skip("kavel_test_server was not built")
    started = []

    def start(*args):
        server = TestServer(*args)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture(scope="module")
def server(start_server):
    """A trace server for the whole module."""
    return start_server()


@pytest.fixture
def connection(server):
    """A fresh connection (memory writes belong to one connection) and an empty call log."""
    import kavel_api  # only the tests that connect need the module

    opened = kavel_api.kavel_connection(HOST, server.port)
    server.command("clear-calls")
    yield opened
    opened.disconnect()
