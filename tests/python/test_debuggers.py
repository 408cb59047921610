"""Debugger and breakpoint methods of kavel_connection against both kinds of stand-in server: the
trace debugger's steps, the VMI debugger's machine, breakpoints through whichever debugger the
server has, odd answers, and the Breakpoint and VmiStatus classes."""

import pytest

import kavel_api
from kavel_api import Breakpoint, VmiStatus, kavel_connection

from conftest import HOST
from method_helpers import composite_list_pointer, methods_called, own_text, struct_pointer
# Canned answers: unpacked Cap'n Proto messages of one segment, written word by word.
from method_helpers import one_segment_message as message

TRACE_ONLY = "Trace debugger feature not available"
VMI_ONLY = "VMI debugger feature not available"
NEITHER = "Trace debugger and VMI debugger feature not available"

STEPS = ["trace_debugger_step_out", "trace_debugger_step_out_backward", "trace_debugger_step_over",
         "trace_debugger_step_over_backward"]
MACHINE = ["vmi_debugger_resume", "vmi_debugger_stepi", "vmi_debugger_status", "vmi_debugger_pause"]


# A results struct of one data word holding `value`.
def one_word_results(value):
    return message(struct_pointer(0, 1, 0), value)


# A results struct whose one pointer leads to a struct of the given data words.
def results_with_record(*data):
    return message(struct_pointer(0, 0, 1), struct_pointer(0, len(data), 0), *data)


def breakpoints(listed):
    return [(breakpoint.id, breakpoint.addr) for breakpoint in listed]


@pytest.fixture(scope="module")
def vmi_server(start_server):
    return start_server("--scenario", "vmi")


@pytest.fixture
def vmi(vmi_server):
    """A fresh connection to the VMI server, whose machine starts paused; nothing canned."""
    vmi_server.command("clear")
    opened = kavel_connection(HOST, vmi_server.port)
    vmi_server.command("clear-calls")
    yield opened
    opened.disconnect()


# --- registration -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, parameters, result, doc",
    [
        ("trace_debugger_is_available", "(kavel_connection)self", "bool",
         "Returns True if the trace debugger interface is available."),
        ("trace_debugger_step_out", "(kavel_connection)arg1, (int)self", "OptionalUInt64",
         "Step out\n\nExit the current function, eg go to the transition after the ret.\n"
         "Throws RuntimeError if the debugger interface is not available."),
        ("trace_debugger_step_out_backward", "(kavel_connection)arg1, (int)self", "OptionalUInt64",
         "Step out backward\n\nExit the current function going backwards, eg go to the call.\n"
         "Throws RuntimeError if the debugger interface is not available."),
        ("trace_debugger_step_over", "(kavel_connection)arg1, (int)self", "OptionalUInt64",
         "Step over\n\nOn a call, skip the function and go to the transition after the ret. Otherwise go to the "
         "next transition.\nThrows RuntimeError if the debugger interface is not available."),
        ("trace_debugger_step_over_backward", "(kavel_connection)arg1, (int)self", "OptionalUInt64",
         "Step over backward\n\nIf the previous transition is a ret, skip the function and go to the call. "
         "Otherwise go to the previous transition\nThrows RuntimeError if the debugger interface is not available."),
        ("vmi_debugger_is_available", "(kavel_connection)self", "bool",
         "Returns True if the vmi debugger interface is available."),
        ("vmi_debugger_resume", "(kavel_connection)self", "None", "Unblock the VM."),
        ("vmi_debugger_stepi", "(kavel_connection)self", "None", "Stepi into the VM"),
        ("vmi_debugger_status", "(kavel_connection)self", "VmiStatus", "Get the running status of the VM"),
        ("vmi_debugger_pause", "(kavel_connection)self", "OptionalUInt64", "Pause the VM"),
        ("breakpoint_add", "(kavel_connection)self, (int)addr", "int", "Add a breakpoint"),
        ("breakpoint_remove", "(kavel_connection)self, (int)breakpoint_id", "bool", "Remove a breakpoint"),
        ("breakpoint_list", "(kavel_connection)self", "vector_of_KavelConnection::Breakpoint", "Get all breakpoints"),
    ],
)
def test_docstrings_and_keywords(name, parameters, result, doc):
    signature, text = own_text(getattr(kavel_connection, name))
    assert signature == f"{name}( {parameters}) -> {result}"
    assert text == doc


def test_methods_are_registered_in_order():
    names = [name for name in vars(kavel_connection) if name.startswith(("trace_debugger", "vmi_debugger", "breakpoint_"))]
    assert names == ["trace_debugger_is_available", *STEPS, "vmi_debugger_is_available", *MACHINE,
                     "breakpoint_add", "breakpoint_remove", "breakpoint_list"]


def test_classes():
    assert VmiStatus.__doc__ == "Running state of live debugge VM"
    assert {name: int(value) for name, value in VmiStatus.names.items()} == {"Running": 0, "Break": 1, "Pause": 2,
                                                                            "Unknown": 3}
    assert Breakpoint.__doc__.startswith("A Breakpoint.")
    assert Breakpoint.id.__doc__ == "ID of the breakpoint -> integer"
    assert Breakpoint.addr.__doc__ == "Address of the breakpoint -> integer"


def test_breakpoints_compare_both_fields():
    def made(id, addr):
        breakpoint = Breakpoint()
        breakpoint.id, breakpoint.addr = id, addr
        return breakpoint

    assert (Breakpoint().id, Breakpoint().addr) == (0, 0)
    assert Breakpoint() == Breakpoint() and hash(Breakpoint()) == hash(Breakpoint())
    assert made(1, 0x10) == made(1, 0x10)
    assert made(1, 0x10) != made(1, 0x20) and made(1, 0x10) != made(2, 0x10)
    assert made(1, 0x10) != (1, 0x10)
    listed = getattr(kavel_api, "vector_of_KavelConnection::Breakpoint")()
    listed.append(made(1, 0x10))
    assert made(1, 0x10) in listed
    assert made(1, 0x20) not in listed and made(2, 0x10) not in listed
    with pytest.raises(OverflowError):
        made(-1, 0)


# --- a trace server ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, transition, reached, sent",
    [
        # #4 calls compute, #7 calls fill, which returns at #18; compute returns at #20.
        ("trace_debugger_step_over", 4, 21, "stepOver"),
        ("trace_debugger_step_over", 9, 10, "stepOver"),
        ("trace_debugger_step_out", 9, 19, "stepOut"),
        ("trace_debugger_step_out_backward", 9, 7, "reverseStepOut"),
        ("trace_debugger_step_over_backward", 21, 4, "reverseStepOver"),
        ("trace_debugger_step_over_backward", 9, 8, "reverseStepOver"),
        # Steps that leave the trace.
        ("trace_debugger_step_over", 99999, None, "stepOver"),
        ("trace_debugger_step_out", 0, None, "stepOut"),
        ("trace_debugger_step_out_backward", 0, None, "reverseStepOut"),
        ("trace_debugger_step_over_backward", 0, None, "reverseStepOver"),
    ],
)
def test_steps(connection, server, method, transition, reached, sent):
    result = getattr(connection, method)(transition)
    assert type(result) is kavel_api.OptionalUInt64
    assert result.value == reached
    assert methods_called(server) == [f"TraceDebugger.{sent}"]


def test_a_trace_server_has_the_trace_debugger(connection, server):
    assert connection.trace_debugger_is_available() is True
    assert connection.vmi_debugger_is_available() is False
    for method in MACHINE:
        with pytest.raises(RuntimeError, match=f"^{VMI_ONLY}$"):
            getattr(connection, method)()
    assert methods_called(server) == []


def test_breakpoints_of_the_trace_debugger(connection, server):
    listed = connection.breakpoint_list()
    assert type(listed) is getattr(kavel_api, "vector_of_KavelConnection::Breakpoint") and len(listed) == 0
    assert connection.breakpoint_add(0x401000) == 1
    assert connection.breakpoint_add(addr=0x4010C0) == 2
    assert connection.breakpoint_remove(1) is True
    assert connection.breakpoint_remove(breakpoint_id=1) is False
    listed = connection.breakpoint_list()
    assert breakpoints(listed) == [(2, 0x4010C0)]
    assert listed[0] == connection.breakpoint_list()[0]
    # The trace never runs: no status is asked for.
    assert methods_called(server) == ["TraceDebugger.breakpoints"] + ["TraceDebugger.addBreakpoint"] * 2 + [
        "TraceDebugger.delBreakpoint"] * 2 + ["TraceDebugger.breakpoints"] * 2


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.breakpoint_add(-1), OverflowError),
        (lambda c: c.breakpoint_add(2**64), OverflowError),
        (lambda c: c.breakpoint_remove(-1), OverflowError),
        (lambda c: c.trace_debugger_step_over("4"), TypeError),
        (lambda c: c.trace_debugger_step_out(-1), OverflowError),
    ],
)
def test_wrong_arguments_send_nothing(connection, server, call, error):
    with pytest.raises(error):
        call(connection)
    assert methods_called(server) == []


def test_a_failure_of_the_server_keeps_its_own_text(start_server):
    server = start_server("--fault", "TraceDebugger.stepOut=error:std::exception: no frame here",
                          "--fault", "TraceDebugger.breakpoints=disconnected:gone")
    opened = kavel_connection(HOST, server.port)
    # The exception's own text, with its place and stack: not shortened, nor a ConnectionError.
    with pytest.raises(RuntimeError, match="remote exception: std::exception: no frame here") as raised:
        opened.trace_debugger_step_out(9)
    assert type(raised.value) is RuntimeError
    with pytest.raises(RuntimeError, match="remote exception: gone"):
        opened.breakpoint_list()
    opened.disconnect()


def test_after_disconnect(server):
    opened = kavel_connection(HOST, server.port)
    opened.disconnect()
    assert opened.trace_debugger_is_available() is False
    assert opened.vmi_debugger_is_available() is False
    with pytest.raises(RuntimeError, match=f"^{TRACE_ONLY}$"):
        opened.trace_debugger_step_over(4)
    for call in (lambda c: c.breakpoint_add(1), lambda c: c.breakpoint_remove(1), lambda c: c.breakpoint_list()):
        with pytest.raises(RuntimeError, match=f"^{NEITHER}$"):
            call(opened)


def test_a_trace_server_without_its_debugger(start_server):
    server = start_server("--fault", "KavelServer.debugger=null")
    opened = kavel_connection(HOST, server.port)
    assert opened.trace_debugger_is_available() is False
    with pytest.raises(RuntimeError, match=f"^{NEITHER}$"):
        opened.breakpoint_add(0x401000)
    opened.disconnect()


@pytest.mark.parametrize(
    "answer, listed",
    [
        # An element of one data word: its address reads as 0.
        (message(struct_pointer(0, 0, 1), composite_list_pointer(0, 1), struct_pointer(1, 1, 0), 9), [(9, 0)]),
        # No list at all.
        (message(struct_pointer(0, 0, 1), 0), []),
    ],
)
def test_short_breakpoint_answers(start_server, answer, listed):
    server = start_server()
    server.command(f"results TraceDebugger.breakpoints {answer}")
    opened = kavel_connection(HOST, server.port)
    assert breakpoints(opened.breakpoint_list()) == listed
    opened.disconnect()


def test_a_list_of_breakpoints_that_occupy_no_bytes_is_refused(start_server):
    server = start_server()
    # A million elements of no data at all: the answer is four words long.
    answer = message(struct_pointer(0, 0, 1), composite_list_pointer(0, 0), struct_pointer(1 << 20, 0, 0))
    server.command(f"results TraceDebugger.breakpoints {answer}")
    opened = kavel_connection(HOST, server.port)
    with pytest.raises(RuntimeError, match="refers to the same data more than once"):
        opened.breakpoint_list()
    opened.disconnect()


# --- a VMI server -----------------------------------------------------------------------------


def test_a_vmi_server_has_the_vmi_debugger(vmi, vmi_server):
    assert vmi.vmi_debugger_is_available() is True
    assert vmi.trace_debugger_is_available() is False
    for method in STEPS:
        with pytest.raises(RuntimeError, match=f"^{TRACE_ONLY}$"):
            getattr(vmi, method)(4)
    assert methods_called(vmi_server) == []


def test_the_machine_and_its_breakpoints(vmi, vmi_server):
    assert vmi.vmi_debugger_status() == VmiStatus.Pause
    assert vmi.breakpoint_add(0x401000) == 1
    assert vmi.vmi_debugger_stepi() is None
    assert vmi.vmi_debugger_status() == VmiStatus.Break
    assert vmi.vmi_debugger_resume() is None
    assert vmi.vmi_debugger_status() == VmiStatus.Running
    # While it runs, only the status is asked for.
    vmi_server.command("clear-calls")
    with pytest.raises(RuntimeError, match="^Impossible to remove breakpoint while VM is running$"):
        vmi.breakpoint_remove(1)
    with pytest.raises(RuntimeError, match="^Impossible to add breakpoint while VM is running$"):
        vmi.breakpoint_add(0x401000)
    assert methods_called(vmi_server) == ["VmiDebugger.status", "VmiDebugger.status"]
    assert breakpoints(vmi.breakpoint_list()) == [(1, 0x401000)]
    # The stand-in's machine stops at the first breakpoint.
    paused = vmi.vmi_debugger_pause()
    assert type(paused) is kavel_api.OptionalUInt64 and paused.value == 1
    assert vmi.vmi_debugger_pause().value is None
    assert vmi.breakpoint_remove(1) is True
    assert methods_called(vmi_server)[-2:] == ["VmiDebugger.status", "VmiDebugger.delBreakpoint"]


@pytest.mark.parametrize(
    "command, status",
    [
        (f"results VmiDebugger.status {one_word_results(7)}", VmiStatus.Unknown),
        (f"results VmiDebugger.status {one_word_results(3)}", VmiStatus.Unknown),
        (f"results VmiDebugger.status {one_word_results(1)}", VmiStatus.Break),
        # No status at all reads as running, so breakpoints stay as they are.
        ("fault VmiDebugger.status empty", VmiStatus.Running),
        (f"results VmiDebugger.status {message(struct_pointer(0, 0, 0))}", VmiStatus.Running),
    ],
)
def test_odd_status_answers(vmi, vmi_server, command, status):
    vmi_server.command(command)
    assert vmi.vmi_debugger_status() == status
    if status == VmiStatus.Running:
        with pytest.raises(RuntimeError, match="^Impossible to add breakpoint while VM is running$"):
            vmi.breakpoint_add(0x401000)
    else:
        assert vmi.breakpoint_add(0x401000) == 1


@pytest.mark.parametrize(
    "answer, value",
    [
        # `some` with its tag but without the word that holds the number.
        (results_with_record(1), 0),
        # A tag that the record does not declare means a breakpoint too.
        (results_with_record(2, 0x33), 0x33),
        (results_with_record(0, 0x33), None),
        # No record.
        (message(struct_pointer(0, 0, 1), 0), None),
    ],
)
def test_odd_pause_answers(vmi, vmi_server, answer, value):
    vmi_server.command(f"results VmiDebugger.pause {answer}")
    assert vmi.vmi_debugger_pause().value == value
