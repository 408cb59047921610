"""Annotation, analysis and server-information methods of kavel_connection and transition_data,
against the stand-in server: what each sends, what it returns, and how it fails; and the classes
they return (ServerSummary, TransitionData)."""

import pytest

import kavel_api
from kavel_api import Mode, ServerArch, ServerMode, ServerSummary, TransitionData, VirtualAddress, kavel_connection

from conftest import HOST
from method_helpers import (
    NOT_ALLOWED,
    check_classic_failures,
    classic_payloads,
    methods_called,
    own_text,
    text,
    u8,
    u64,
    virtual_wire,
)

RUN = "Execution run"
CAN_BE_CALLED = (
    "\nThis service *can* be called during the execution."
    "\n@throws RuntimeError: If the connection is lost, in case of bad input, or in case of internal service error."
)


def mini(address, size, *annotations):
    made = kavel_api.mini_sequence()
    made.address = VirtualAddress(address)
    made.size = size
    made.annotations.extend(annotations)
    return made


def minis(*sequences):
    vector = kavel_api.vector_of_mini_sequence()
    vector.extend(sequences)
    return vector


def mini_wire(sequence):
    return (virtual_wire(sequence.address) + u64(sequence.size) + u64(len(sequence.annotations))
            + "".join(text(a) for a in sequence.annotations))


def minis_wire(*sequences):
    return u64(len(sequences)) + "".join(mini_wire(s) for s in sequences)


def shown(sequences):
    return [(s.address.offset, s.size, list(s.annotations)) for s in sequences]


def trace_infos(connection, sequence):
    found = connection.run_get_sequence_range(kavel_api.execution_range(sequence, 1))[0]
    return {entry.key(): entry.data() for entry in found.trace_infos}


# The static annotations of the stand-in's trace when a connection opens.
AT_START = [(0x401000, 0x40, ["loop head"]), (0xFFFFFFFF81003000, 31, ["syscall entry", "switches stacks"])]


# --- registration -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, parameters, first, suffix",
    [
        ("sequence_set_static_annotations", "(kavel_connection)self, (vector_of_mini_sequence)sequence",
         "Modify the annotations for a static sequence.", NOT_ALLOWED),
        ("sequence_test_and_set_static_annotations",
         "(kavel_connection)arg1, (vector_of_mini_sequence)new_sequence, (vector_of_mini_sequence)old_sequence",
         "Modify atomically the annotations for a static sequence.\nThe modification takes place only if the client "
         "knows the current value of the annotations.This prevents accidental losses of data.", NOT_ALLOWED),
        ("sequence_set_dynamic_annotations", "(kavel_connection)arg1, (str)run_name, (sequence_in_run)sequence",
         "Modify the annotations for a dynamic sequence (sequence_in_run).", NOT_ALLOWED),
        ("sequence_get_all_static_annotations", "(kavel_connection)self",
         "Find all the static sequences containing an annotation.", NOT_ALLOWED),
        ("analysis_get_logs", "(kavel_connection)self", "Get the logs raised during an analysis.", NOT_ALLOWED),
        ("analysis_get_framebuffer_information", "(kavel_connection)self", "Retrieve the framebuffer information.",
         CAN_BE_CALLED),
        ("server_set_service_timeout", "(kavel_connection)self, (int)timeout", "Defines the timeout for all services.",
         CAN_BE_CALLED),
        ("server_get_info", "(kavel_connection)self", "Retrieve information on current server instance.",
         CAN_BE_CALLED),
        ("transition_data", "(kavel_connection)self, (int)transition_id", "Get the transition data at the specified id",
         ""),
    ],
)
def test_docstrings_and_keywords(name, parameters, first, suffix):
    signature, own = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert own.startswith(first)
    assert own.endswith(suffix.rstrip()) and (suffix or "@throws" not in own)


def test_framebuffer_docstring_example_uses_methods_that_exist():
    _, own = own_text(kavel_connection.analysis_get_framebuffer_information)
    example = own.split("### Get the framebuffer contents ###\n", 1)[1]
    assert example.rstrip().endswith("~~~" + CAN_BE_CALLED)
    for used in ("kavel_connection", "analysis_get_framebuffer_information", "replay_read_physical_buffer"):
        assert used in example
        assert hasattr(kavel_api, used) or hasattr(kavel_connection, used)
    assert '"Framebuffer not available."' in example


def test_registration_order():
    """The string methods, then the server methods with the tsc, session and bookmark methods in
    their places; what is not built yet is left out."""
    order = [
        "string_search_by_content", "string_search_in_range", "string_get_history", "hardware_analysing_dump_file",
        "sequence_set_static_annotations", "sequence_test_and_set_static_annotations",
        "sequence_set_dynamic_annotations", "sequence_get_all_static_annotations", "analysis_get_logs",
        "analysis_get_framebuffer_information", "server_set_service_timeout", "server_get_info",
        "run_get_execution_point_by_tsc", "publish_transition", "publish_address", "ping_session", "list_sessions",
        "list_bookmarks", "add_bookmark", "bookmark", "edit_bookmark", "delete_bookmark", "transition_data",
    ]
    registered = [name for name in vars(kavel_connection) if name in order]
    assert registered == [name for name in order if name in registered]
    group = list(vars(kavel_connection))
    start = group.index("string_search_by_content")
    assert group[start:start + len(registered)] == registered  # one block, nothing between
    module = list(vars(kavel_api))
    assert module.index("Mode") < module.index("TransitionData") < module.index("kavel_connection")
    assert module.index("kavel_connection") < module.index("ServerMode") < module.index("ServerArch") < module.index(
        "ServerSummary")


# --- what goes out ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, service, payload",
    [
        (lambda c: c.sequence_set_static_annotations(minis()), 52273, u64(0)),
        (lambda c: c.sequence_set_static_annotations(sequence=minis(mini(0x401080, 9, "compute", ""))), 52273,
         minis_wire(mini(0x401080, 9, "compute", ""))),
        (lambda c: c.sequence_test_and_set_static_annotations(minis(mini(0x401080, 9, "a")), minis()), 6093,
         minis_wire(mini(0x401080, 9, "a")) + minis_wire()),
        (lambda c: c.sequence_test_and_set_static_annotations(old_sequence=minis(), new_sequence=minis(mini(1, 2))),
         6093, minis_wire(mini(1, 2)) + minis_wire()),
        (lambda c: c.sequence_get_all_static_annotations(), 35692, "-"),
        (lambda c: c.analysis_get_logs(), 4010, "-"),
        (lambda c: c.analysis_get_framebuffer_information(), 39036, "-"),
        (lambda c: c.server_set_service_timeout(0), 13969, u64(0)),
        (lambda c: c.server_set_service_timeout(timeout=-2**63), 13969, u64(-2**63, signed=True)),
        (lambda c: c.server_get_info(), 13334, "-"),
    ],
)
def test_payloads(connection, server, call, service, payload):
    call(connection)
    assert methods_called(server) == ["NetworkService.call"]
    assert classic_payloads(server, service) == [payload]


# --- annotations ------------------------------------------------------------------------------


def test_static_annotations_replaced_and_read(connection):
    held = connection.sequence_get_all_static_annotations()
    assert type(held) is kavel_api.vector_of_mini_sequence and shown(held) == AT_START
    replacement = minis(mini(0x401080, 9, "compute"), mini(0x4010C0, 25))
    assert connection.sequence_set_static_annotations(replacement) is None
    assert shown(connection.sequence_get_all_static_annotations()) == shown(replacement)
    # What the sequences show follows.
    assert list(connection.run_get_sequence_range(kavel_api.execution_range(1, 1))[0].sequence.annotations) == [
        "compute"]


def test_test_and_set_static_annotations_both_ways(connection):
    held = connection.sequence_get_all_static_annotations()
    replacement = minis(mini(0x401080, 9, "compute"))
    # An old list that is not what the server holds (one annotation differs): refused, nothing changes.
    stale = minis(mini(0x401000, 0x40, "loop"), held[1])
    assert connection.sequence_test_and_set_static_annotations(replacement, stale) is False
    assert shown(connection.sequence_get_all_static_annotations()) == AT_START
    # The list just read: accepted.
    assert connection.sequence_test_and_set_static_annotations(replacement, held) is True
    assert shown(connection.sequence_get_all_static_annotations()) == shown(replacement)
    # The same old list a second time is stale now.
    assert connection.sequence_test_and_set_static_annotations(minis(), held) is False


def test_dynamic_annotations_set_through_a_sequence_read_from_the_run(connection, server):
    assert trace_infos(connection, 3) == {-1: "first page fault"}
    assert trace_infos(connection, 18) == {-1: "syscall of init", 0: "saves the user stack"}
    sequence = connection.run_get_sequence_range(kavel_api.execution_range(3, 1))[0]
    sequence.trace_infos[2] = "returns"
    sequence.trace_infos[-1] = "handler"
    server.command("clear-calls")
    assert connection.sequence_set_dynamic_annotations(RUN, sequence) is None
    # The run name, then the sequence as read (the server decodes both and refuses leftovers).
    assert classic_payloads(server, 39413)[0].startswith(text(RUN) + u64(0) + u64(3) + mini_wire(sequence.sequence))
    assert trace_infos(connection, 3) == {-1: "handler", 2: "returns"}
    with pytest.raises(RuntimeError, match="^Unknown run 'other'$"):
        connection.sequence_set_dynamic_annotations(run_name="other", sequence=sequence)


def in_run(run_infos=(), annotations=()):
    """A sequence_in_run with these trace infos (key, text) and annotations."""
    sequence = kavel_api.sequence_in_run()
    sequence.sequence = mini(0x401000, 0x40, *annotations)
    for key, info in run_infos:
        sequence.trace_infos[key] = info
    return sequence


ANNOTATION_UTF8 = "An annotation must be valid UTF-8"


# Text the server keeps and hands to every client, which could then never read it back.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.sequence_set_static_annotations(minis(mini(1, 2, b"\xc0\x80"))), ANNOTATION_UTF8),
        (lambda c: c.sequence_set_static_annotations(minis(mini(1, 2), mini(3, 4, "ok", b"caf\xe9"))), ANNOTATION_UTF8),
        (lambda c: c.sequence_test_and_set_static_annotations(minis(mini(1, 2, b"\xed\xa0\x80")), minis()),
         ANNOTATION_UTF8),
        (lambda c: c.sequence_test_and_set_static_annotations(minis(), minis(mini(1, 2, b"\xff"))), ANNOTATION_UTF8),
        (lambda c: c.sequence_set_dynamic_annotations(b"run\x80", in_run()), "A run name must be valid UTF-8"),
        (lambda c: c.sequence_set_dynamic_annotations(RUN, in_run(run_infos=[(2, b"\xe2\x82")])),
         "A trace info must be valid UTF-8"),
        (lambda c: c.sequence_set_dynamic_annotations(RUN, in_run(annotations=[b"\xf8\x88\x80\x80\x80"])),
         ANNOTATION_UTF8),
    ],
)
def test_annotation_text_that_is_not_utf8_is_refused_before_sending(connection, server, call, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(connection)
    assert methods_called(server) == []


@pytest.mark.parametrize("service, call", [
    (52273, lambda c: c.sequence_set_static_annotations(minis())),
    (39413, lambda c: c.sequence_set_dynamic_annotations(RUN, kavel_api.sequence_in_run())),
])
def test_setters_ignore_what_the_server_answers(start_server, service, call):
    server = start_server()
    opened = kavel_connection(HOST, server.port)
    for answer in ("-", "01", "ff" * 40):
        server.command(f"reply {service} {answer}")
        assert call(opened) is None
    opened.disconnect()


# --- analysis and server ----------------------------------------------------------------------


def test_logs_and_framebuffer(connection):
    logs = connection.analysis_get_logs()
    assert type(logs) is kavel_api.vector_of_log
    assert [(entry.message, entry.type) for entry in logs] == [
        ("Trace loaded", kavel_api.level_type.success),
        ("Missing symbols for /lib/libc.so.6", kavel_api.level_type.warning),
        ("Unsupported instruction skipped", kavel_api.level_type.error),
    ]
    # Transitions 40 and 41: sequence 10, instructions 0 and 1; the first applies nowhere.
    assert not logs[0].location.valid()
    assert [(e.location.sequence_identifier, e.location.instruction_index) for e in logs[1:]] == [(10, 0), (10, 1)]

    frame = connection.analysis_get_framebuffer_information()
    assert type(frame) is kavel_api.framebuffer_information
    assert (frame.width, frame.height, frame.bpp, frame.line_size, frame.total_size) == (640, 480, 4, 2560, 1228800)
    assert frame.address == kavel_api.PhysicalAddress(0x1E00000) and frame.address.valid


def test_service_timeout_read_and_changed(connection, server):
    # 0 reads without changing; every other value replaces the previous one, which comes back.
    assert [connection.server_set_service_timeout(t) for t in (0, 0, 5, 0, -1, 2**63 - 1, 0)] == [
        30, 30, 30, 5, 5, -1, 2**63 - 1]
    # Another connection starts from the trace's value.
    other = kavel_connection(HOST, server.port)
    assert other.server_set_service_timeout(0) == 30
    other.disconnect()


@pytest.mark.parametrize("scenario, mode, number", [("trace", ServerMode.Trace, 1), ("vmi", ServerMode.Vmi, 0)])
def test_server_info(start_server, scenario, mode, number):
    server = start_server("--scenario", scenario)
    opened = kavel_connection(HOST, server.port)
    info = opened.server_get_info()
    opened.disconnect()
    assert type(info) is ServerSummary
    assert (info.project, info.trace_path, info.version) == ("synthetic", "/traces/synthetic", "0.1-stand-in")
    assert info.server_mode is mode and info.server_arch is ServerArch.Amd64
    assert str(info) == ("server_summary(project=synthetic, trace path=/traces/synthetic, version=0.1-stand-in, "
                         f"server mode={number}, server arch=0)")
    assert repr(info).startswith("<kavel_api.ServerSummary object at 0x")


def test_server_info_as_sent(start_server):
    """What the server sends is kept: numbers outside the enums, and strings that are not UTF-8
    (refused by str() and by the property, with UnicodeDecodeError, not a crash)."""
    server = start_server()
    opened = kavel_connection(HOST, server.port)
    server.command("reply 13334 " + text("p") + text(b"\xff\xfe") + text("v") + u8(1)
                   + (7).to_bytes(4, "little").hex() + (-2).to_bytes(4, "little", signed=True).hex())
    info = opened.server_get_info()
    assert (int(info.server_mode), int(info.server_arch)) == (7, -2)
    with pytest.raises(UnicodeDecodeError):
        str(info)
    with pytest.raises(UnicodeDecodeError):
        info.trace_path
    assert info.project == "p"
    opened.disconnect()


def test_server_summary_class():
    made = ServerSummary()
    assert str(made) == "server_summary(project=, trace path=, version=, server mode=0, server arch=0)"
    assert made.server_mode is ServerMode.Vmi and made.server_arch is ServerArch.Amd64
    for name, value in [("project", "x"), ("trace_path", "x"), ("version", "x"), ("server_mode", ServerMode.Trace),
                        ("server_arch", ServerArch.AArch64)]:
        with pytest.raises(AttributeError):
            setattr(made, name, value)
    assert [(v.name, int(v)) for _, v in sorted(ServerMode.values.items())] == [("Vmi", 0), ("Trace", 1)]
    assert [(v.name, int(v)) for _, v in sorted(ServerArch.values.items())] == [
        ("Amd64", 0), ("AArch32", 1), ("AArch64", 2)]


# --- transition data --------------------------------------------------------------------------


def test_transition_data_of_an_instruction_and_an_interrupt(connection, server):
    data = connection.transition_data(0)
    assert type(data) is TransitionData
    assert methods_called(server) == ["Trace.transition", "Transition.transitionData"]
    assert (str(data.pc), data.is_instruction, data.mode) == ("lin:0x401000", True, Mode.x86_64)
    assert type(data.data) is kavel_api.vector_of_unsigned_char and bytes(data.data) == bytes.fromhex("488b03")
    assert (data.instruction_description, data.exception_description) == ("mov rax, qword ptr [rbx]", "")

    # The first page fault: no instruction ran; the one it interrupted comes with it.
    fault = connection.transition_data(transition_id=11)
    assert (str(fault.pc), fault.is_instruction, fault.mode) == ("lin:0x4010d1", False, Mode.x86_64)
    assert bytes(fault.data) == bytes.fromhex("488914c500404000")
    assert (fault.instruction_description, fault.exception_description) == (
        "mov qword ptr [rax*8 + 0x404000], rdx", "page fault")

    # pc and data refer into the record and keep it alive.
    pc, code = fault.pc, fault.data
    del fault
    assert pc.offset == 0x4010D1 and len(code) == 8


def test_transition_data_failures(connection, server):
    # The stand-in reports mode 8 for transition 50000: a mode no client knows.
    with pytest.raises(RuntimeError, match="^Unsupported mode$"):
        connection.transition_data(50000)
    # The trace service's failure passes untranslated, with the text the RPC library gives it.
    with pytest.raises(RuntimeError, match="remote exception: std::exception: Unknown transition id 100000"):
        connection.transition_data(100000)
    for wrong, error in [(-1, OverflowError), (2**64, OverflowError), ("0", TypeError)]:
        server.command("clear-calls")
        with pytest.raises(error):
            connection.transition_data(wrong)
        assert methods_called(server) == []
    assert connection.transition_data(1).is_instruction  # the connection still works
    connection.disconnect()
    with pytest.raises(RuntimeError, match="^bad optional access$"):
        connection.transition_data(0)


def test_transition_data_class():
    made = TransitionData()
    assert (str(made.pc), made.is_instruction, made.mode) == ("lin:0", False, Mode.x86_64)
    assert made.data.to_bytearray == bytearray() and made.instruction_description == made.exception_description == ""
    for name, value in [("pc", VirtualAddress(1)), ("is_instruction", True), ("mode", Mode.x86_32),
                        ("data", kavel_api.vector_of_unsigned_char()), ("instruction_description", "x"),
                        ("exception_description", "x")]:
        with pytest.raises(AttributeError):
            setattr(made, name, value)
    assert [(v.name, int(v)) for _, v in sorted(Mode.values.items())] == [
        ("x86_64", 0), ("x86_32", 1), ("x86_16", 2), ("AArch64_A64", 3), ("AArch64_A32", 4), ("AArch64_T32", 5),
        ("AArch32_A32", 6), ("AArch32_T32", 7)]


# --- failures of the classic methods ----------------------------------------------------------

# One call of each classic method, with arguments the stand-in answers; True when it reads an answer.
EVERY_METHOD = [
    (52273, False, lambda c: c.sequence_set_static_annotations(minis())),
    (6093, True, lambda c: c.sequence_test_and_set_static_annotations(minis(), minis())),
    (39413, False, lambda c: c.sequence_set_dynamic_annotations(RUN, kavel_api.sequence_in_run())),
    (35692, True, lambda c: c.sequence_get_all_static_annotations()),
    (4010, True, lambda c: c.analysis_get_logs()),
    (39036, True, lambda c: c.analysis_get_framebuffer_information()),
    (13969, True, lambda c: c.server_set_service_timeout(0)),
    (13334, True, lambda c: c.server_get_info()),
]


def test_failures(start_server):
    check_classic_failures(start_server(), EVERY_METHOD)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.sequence_set_static_annotations([mini(1, 2)]), TypeError),
        (lambda c: c.sequence_test_and_set_static_annotations(minis(), [mini(1, 2)]), TypeError),
        (lambda c: c.sequence_set_dynamic_annotations(RUN, mini(1, 2)), TypeError),
        (lambda c: c.server_set_service_timeout(2**63), OverflowError),
        (lambda c: c.server_set_service_timeout(-2**63 - 1), OverflowError),
    ],
)
def test_wrong_arguments_send_nothing(connection, server, call, error):
    with pytest.raises(error):
        call(connection)
    assert methods_called(server) == []
