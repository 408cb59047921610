"""The process contract of kavel_test_server: the PORT line, commands on standard input,
and the ways it ends."""

import os
import signal
import socket
import subprocess
import time

import pytest

SERVER = os.environ.get("KAVEL_TEST_SERVER", "")

pytestmark = pytest.mark.skipif(not SERVER, reason="kavel_test_server was not built")


class Server:
    def __init__(self, *args):
        self.process = subprocess.Popen(
            [SERVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        line = self.process.stdout.readline()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])

    def command(self, line):
        """Sends one command; returns its reply lines up to and including OK or ERR."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        replies = []
        while True:
            reply = self.process.stdout.readline().rstrip("\n")
            replies.append(reply)
            if reply == "OK" or reply.startswith("ERR ") or reply == "":
                return replies

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=30)
        self.process.stdin.close()
        self.process.stdout.close()


@pytest.fixture
def server():
    started = Server()
    yield started
    started.stop()


def test_it_listens_on_the_announced_port(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=30):
        pass


@pytest.mark.parametrize(
    "line, reply",
    [
        ("fault KavelServer.ping error not now", "OK"),
        ("fault Bookmarks.Edit.deleteBookmark hang", "OK"),
        ("fault Connection.accept close", "OK"),
        ("clear", "OK"),
        ("clear-calls", "OK"),
        ("fault KavelServer.ping", "ERR"),
        ("fault KavelServer.ping sometimes", "ERR"),
        ("fault ping error", "ERR"),
        ("reboot", "ERR"),
    ],
)
def test_each_command_gets_one_reply(server, line, reply):
    assert server.command(line)[-1].split(" ")[0] == reply
    # The next command is answered in turn: nothing extra was printed.
    assert server.command("clear-calls") == ["OK"]


def test_fault_on_accept_closes_new_connections(server):
    assert server.command("fault Connection.accept close") == ["OK"]
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as client:
        assert client.recv(1) == b""
    assert server.command("calls") == [
        "CALL 1 Connection.accept",
        "CALL 1 Connection.closed",
        "OK",
    ]


def test_the_call_log_keeps_the_newest_calls_up_to_its_limit():
    started = Server("--call-log-limit", "3")
    try:
        for number in (1, 2, 3):
            with socket.create_connection(("127.0.0.1", started.port), timeout=30):
                pass
            # Its close is recorded once the server has seen the socket end: waited for, so that the
            # log's order is the connections' order.
            deadline = time.monotonic() + 30
            while f"CALL {number} Connection.closed" not in (calls := started.command("calls")):
                assert time.monotonic() < deadline, calls
        assert calls == ["CALL 2 Connection.closed", "CALL 3 Connection.accept", "CALL 3 Connection.closed", "OK"]
    finally:
        started.stop()


def test_end_of_input_ends_it():
    started = Server("--scenario", "no-bookmarks")
    started.process.stdin.close()
    assert started.process.wait(timeout=30) == 0
    started.process.stdout.close()


def test_sigterm_ends_it():
    started = Server("--scenario", "vmi")
    started.process.send_signal(signal.SIGTERM)
    assert started.process.wait(timeout=30) == 0
    started.stop()


def test_help_lists_the_scenarios():
    result = subprocess.run([SERVER, "--help"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    for scenario in ("trace", "vmi", "no-bookmarks"):
        assert f"  {scenario} " in result.stdout


@pytest.mark.parametrize(
    "args",
    [
        ["--port", "70000"],
        ["--port"],
        ["--scenario", "nope"],
        ["--fault", "KavelServer.ping"],
        ["--fault", "KavelServer.ping=explode"],
        ["--call-log-limit", "many"],
        ["--call-log-limit", "10:"],
        ["--verbose"],
    ],
)
def test_bad_arguments_are_refused(args):
    result = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "kavel_test_server:" in result.stderr
