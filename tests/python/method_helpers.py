"""Helpers of the tests of kavel_connection's methods: the docstring as registered, the classic
byte form of the payloads the stand-in server records, its call log read back, canned Cap'n Proto
answers written word by word, an alarm that interrupts a waiting call, a stand-in server
stopped until that alarm, or until its signal lands, and the methods that tell a missing feature
with servers that lack some."""

import contextlib
import inspect
import os
import signal
import subprocess
import textwrap
import time

import pytest

from kavel_api import kavel_connection

from conftest import HOST, LINE_TIMEOUT

NOT_ALLOWED = (
    "\n@throws ServiceNotAllowedDuringExecutionError If this service is called during the execution."
    "\n@throws RuntimeError: If the connection is lost, in case of bad input, or in case of internal service error."
)


# The methods that raise a "... feature not available" text when the server lacks their feature:
# every debugger and breakpoint method, and one per other optional service. Arguments are plain
# literals, so that a child script can be handed them.
FEATURE_METHODS = [
    ("trace_debugger_step_out", (4,)),
    ("trace_debugger_step_out_backward", (9,)),
    ("trace_debugger_step_over", (4,)),
    ("trace_debugger_step_over_backward", (21,)),
    ("vmi_debugger_resume", ()),
    ("vmi_debugger_stepi", ()),
    ("vmi_debugger_status", ()),
    ("vmi_debugger_pause", ()),
    ("breakpoint_add", (0x401000,)),
    ("breakpoint_remove", (1,)),
    ("breakpoint_list", ()),
    ("memory_history_view_filter_by_transition", (0, 1)),
    ("memory_history_view_query", ()),
    ("ossi_query_os", ()),
    ("prototypes_parse", ("int f(void);",)),
    ("stack_get_frames_at_ctx", (5, 1)),
]

# Stand-in servers, each lacking some of those features, by their command-line arguments.
SERVERS_LACKING = {
    "the VMI debugger": (),
    "the trace debugger": ("--scenario", "vmi"),
    "both debuggers": ("--fault", "KavelServer.debugger=null"),
    "the other optional services": tuple(
        arg for name in ("memoryHistory", "ossi", "prototypes", "stackEvents")
        for arg in ("--fault", f"KavelServer.{name}=null")
    ),
}


def own_text(method):
    """The docstring as registered: without Boost.Python's signature line and indentation."""
    signature, body = inspect.cleandoc(method.__doc__).split(" :\n", 1)
    return signature, textwrap.dedent(body).rstrip()


def u8(value):
    return f"{value:02x}"


def u64(value, signed=False):
    return value.to_bytes(8, "little", signed=signed).hex()


def text(value):
    """The classic byte form of a string (str, or bytes as they are): its length, then its bytes."""
    data = value.encode() if isinstance(value, str) else value
    return u64(len(data)) + data.hex()


def point_wire(point):
    """The classic byte form of an execution_point: run name, sequence, instruction index."""
    return text(point.run_name) + u64(point.sequence_identifier) + point.instruction_index.to_bytes(4, "little", signed=True).hex()


def virtual_wire(address):
    """The classic byte form of a VirtualAddress: offset, segment index, segment register."""
    return u64(address.offset) + address.segment_index.to_bytes(2, "little").hex() + u8(int(address.segment_register))


def classic_payloads(server, service):
    """Payloads (hex) of the classic calls with this service id, in order."""
    return [call.split()[3] for call in server.calls() if call.split()[1:3] == ["NetworkService.call", str(service)]]


def methods_called(server):
    return [call.split()[1] for call in server.calls() if not call.split()[1].startswith("Connection.")]


def releases(server, interface):
    """How many served objects of the interface were released so far."""
    (line,) = server.command(f"releases {interface}")
    return int(line.split()[1])


def wait_for_releases(server, interface, count):
    """Asks until `count` objects of the interface were released (releases leave the client
    after the answers that precede them)."""
    deadline = time.monotonic() + LINE_TIMEOUT
    while releases(server, interface) < count:
        assert time.monotonic() < deadline, f"{interface}: fewer than {count} released"


def check_classic_failures(server, calls):
    """Each of `calls` ((service id, reads an answer, call of a connection)) on its own connection
    to `server`: a reply that cannot be read raises the reader's error (for the calls that read
    one), a remote failure raises its text, and a closed connection refuses before sending."""
    opened = kavel_connection(HOST, server.port)
    for service, reads, call in calls:
        if reads:
            server.command(f"reply {service} -")
            with pytest.raises(RuntimeError, match="^I/O operation failed$"):
                call(opened)
    server.command("clear")
    server.command("fault NetworkService.call error std::exception: boom")
    for _, _, call in calls:
        with pytest.raises(RuntimeError, match="^boom$"):
            call(opened)
    server.command("clear")
    opened.disconnect()
    for _, _, call in calls:
        with pytest.raises(RuntimeError, match="^Attempt to call service on disconnected client$"):
            call(opened)


def struct_pointer(offset, data_words, pointers):
    """A Cap'n Proto struct pointer to the struct `offset` words after it (also the tag word of a
    list of structs, whose offset is then the count of elements)."""
    return (offset << 2) | (data_words << 32) | (pointers << 48)


def composite_list_pointer(offset, words):
    """A Cap'n Proto pointer to a list of structs of `words` words (the tag word not counted)."""
    return 1 | (offset << 2) | (7 << 32) | (words << 35)


def one_segment_message(*words):
    """An unpacked Cap'n Proto message of one segment holding `words`, in hex."""
    segment = b"".join(word.to_bytes(8, "little") for word in words)
    return ((0).to_bytes(4, "little") + len(words).to_bytes(4, "little") + segment).hex()


class Alarm(Exception):
    """Raised by the SIGALRM handlers that interrupt a waiting call."""


@contextlib.contextmanager
def alarm(handler, seconds=0.2):
    """Installs `handler` for SIGALRM and arms the timer for `seconds`; restores both on leaving."""
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def stop_server(server):
    """Stops the stand-in's process and returns once it is stopped: requests sent from now on wait
    unanswered until it resumes."""
    server.process.send_signal(signal.SIGSTOP)
    os.waitpid(server.process.pid, os.WUNTRACED)


@contextlib.contextmanager
def resumed_by_alarm(server, seconds=0.2):
    """The block runs a call while the stand-in is stopped (stop_server); after `seconds` an alarm
    resumes the server and raises Alarm out of that call, which must end with it. The server then
    answers what the call asked for only after the call was interrupted."""

    def resume(signum, frame):
        server.process.send_signal(signal.SIGCONT)
        raise Alarm("resumed")

    try:
        with alarm(resume, seconds), pytest.raises(Alarm):
            yield
    finally:
        server.process.send_signal(signal.SIGCONT)


@contextlib.contextmanager
def answered_before_the_check(server, seconds=0.01):
    """The block runs a call while the stand-in is stopped (stop_server). After `seconds` a SIGALRM
    lands; at once, before Python runs its handler, the signal resumes the server (through the
    signal wake-up descriptor and a shell that waits on it), which answers long before the wait's
    next interrupt check. The handler raises Alarm, which the block must end with: out of the call,
    or from the caller's next bytecode if the call returned first."""

    def ring(signum, frame):
        raise Alarm("ring")

    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    resumer = subprocess.Popen(["sh", "-c", f"head -c 1 >/dev/null; kill -CONT {server.process.pid}"],
                               stdin=wake_read)
    os.close(wake_read)
    previous = signal.set_wakeup_fd(wake_write, warn_on_full_buffer=False)
    try:
        stop_server(server)
        with alarm(ring, seconds), pytest.raises(Alarm):
            yield
    finally:
        signal.set_wakeup_fd(previous)
        os.close(wake_write)
        resumer.wait()
        server.process.send_signal(signal.SIGCONT)


def walk_across_an_interrupted_page(server, next_page, first, limits):
    """Takes a page of `first`, then asks for the next one while the stand-in is stopped, so that
    the server answers it (its cursor moves on) only once the call was interrupted; then takes
    pages of `limits` in turn until one comes short. Returns every record taken."""
    walked = list(next_page(first))
    stop_server(server)
    with resumed_by_alarm(server):
        next_page(first)
    for limit in limits:
        page = next_page(limit)
        walked += page
        if len(page) < limit:
            break
    return walked
