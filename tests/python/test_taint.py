"""Taint from Python: the classes and enums of an analysis, the six methods of kavel_connection
against the stand-in server (what they send, what they return, how they fail), and the marker
parser."""

import inspect
import re

import pytest

import kavel_api
from kavel_api import (
    BackwardTaintingWarning,
    ForwardTaintingWarning,
    LiftingWarning,
    PropagationDirection,
    RegisterSlice,
    ResultGranularity,
    TaintBuilder,
    TaintedData,
    TaintProgressStatus,
    TaintQuery,
    TaintQueryType,
    TaintResultOrder,
    TaintWarning,
    TaintWarningState,
    kavel_connection,
    taint_parse_marker,
    taint_parse_memory_range,
)
from kavel_api.arch import amd64

from conftest import HOST
from method_helpers import NOT_ALLOWED, check_classic_failures, classic_payloads, methods_called, own_text, text, u64


def byte_slice(first, last):
    made = kavel_api.UInt8Range()
    made.begin, made.end = first, last
    return made


def register_slice(register, slice_=None):
    made = RegisterSlice()
    made.register = register
    made.slice.value = slice_ and byte_slice(*slice_)
    return made


def memory_range(begin, end):
    made = kavel_api.UInt64Range()
    made.begin, made.end = begin, end
    return made


def tainted_data(registers=(), memories=()):
    made = TaintedData()
    made.tainted_registers.extend(list(registers))
    made.tainted_memories.extend([memory_range(*pair) for pair in memories])
    return made


def slice_key(slice_):
    """(register name, (first, last) or None)"""
    value = slice_.slice.value
    return slice_.register.name, None if value is None else (value.begin, value.end)


def hex_range(range_):
    return hex(range_.begin), hex(range_.end)


# --- classes and enums ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "enum, doc, values",
    [
        (PropagationDirection, "Direction of the taint", {"error": 2, "forward": 0, "backward": 1}),
        (ResultGranularity, "Granularity of the taint", {"block": 1, "range": 2, "instruction": 0}),
        (TaintQueryType, "Type of the query", {"state": 0, "change": 1, "warning": 2, "slice": 3}),
        (TaintResultOrder, "Order of taint results",
         {"taint_order": 0, "reverse_taint_order": 1, "forward": 2, "backward": 3}),
        (TaintProgressStatus, "Prograss state of the taint",
         {"running": 1, "canceled": 2, "finished": 3, "not_started": 0}),
        (LiftingWarning, "Lifting warnings",
         {"data_layout_consistency_bad_state_pointer_type": 0, "data_layout_consistency_bad_state_type": 1,
          "data_layout_consistency_state_size_mismatch": 2, "memory_model_bad_fetch_and_add_signature": 3,
          "memory_model_bad_memory_address_space": 5, "memory_model_bad_memory_argument": 4,
          "remill_instruction_not_decoded": 6, "remill_instruction_not_lifted": 7,
          "unsupported_non_instruction": 8}),
        (ForwardTaintingWarning, "Tainting warning for forward taint",
         {"fpu_access": 0, "memory_load_misaligned": 1, "memory_store_misaligned": 2}),
        (BackwardTaintingWarning, "Tainting warning for backward taint",
         {"fpu_access": 0, "memory_load_misaligned": 1, "memory_store_misaligned": 2}),
        (kavel_api.ParserAddressType, "The type of the address used in memory range",
         {"logical": 0, "linear": 1, "physical": 2}),
        (kavel_api.ParserSegmentRegister, "Segment registers",
         {"ds": 0, "cs": 1, "gs": 2, "fs": 3, "es": 4, "ss": 5, "undefined": 6}),
    ],
)
def test_enums(enum, doc, values):
    assert inspect.cleandoc(enum.__doc__) == doc
    assert {name: int(value) for name, value in enum.names.items()} == values
    # One byte, 16 bits or 32 bits: a number the native type cannot hold is refused, not cut.
    with pytest.raises(OverflowError):
        enum(2**32)


RW, RO = "read-write", "read-only"

CLASSES = [
    (RegisterSlice, "Range of bytes of register",
     [("register", RW, "Register of the slice"), ("slice", RW, "Slice range")]),
    (TaintedData, "Registers and Memories tainted by the taint",
     [("tainted_registers", RW, "Vector of register slice"),
      ("tainted_memories", RW, "Vector of physical memory range")]),
    (TaintBuilder, "Data needed to create a taint",
     [("tainted_range", RW, "Transition range of the taint"), ("propagation_direction", RW, "taint direction"),
      ("tainted_data", RW, "Register and memories to taint"),
      ("result_granularity", RW, "make taint per instruction, block or range")]),
    (kavel_api.TaintMap, "Map tainted data to markers",
     [("tainted_registers", RW, "Tainted register slices"), ("tainted_memories", RW, "Tainted memory ranges")]),
    (kavel_api.TaintState, "The TaintMap at a specified state cursor",
     [("state_id", RW, "State cursor id of the state"), ("taint_map", RW, "The taint map of the state")]),
    (kavel_api.TaintDiffValue, "A set of gained and lost markers for tainted data",
     [("gained_markers", RO, "Marker gained by the tainted date"),
      ("lost_markers", RO, "Marker lost by the tainted data")]),
    (kavel_api.TaintDiff, "Difference between two TaintMaps",
     [("tainted_register_changes", RO, "changed registers"), ("tainted_memory_changes", RO, "changed memories")]),
    (kavel_api.TaintChange, "Taint diff at a specified transition cursor",
     [("transition_id", RO, "Transition cursor id of the chaneg"), ("taint_diff", RO, "Taint diff")]),
    (TaintQuery, "Define a set of constraints to query the taint result",
     [("type", RW, "Type of query state or change"), ("range", RW, "Range of state/transition of the query"),
      ("resume_at", RW, "Resume result at state/transition of the query"),
      ("take_n", RW, "Take only n result from taint results"),
      ("markers", RW, "Get results only for the requested marker"),
      ("tainted_date", RW, "Get results only for the requested tainted data"),
      ("order", RW, "Get results ordered according to order")]),
    (kavel_api.TaintProgress, "The progress state of the taint",
     [("status", RO, "Status of the taint"), ("last_known_state", RO, "Last known state handled by the taint")]),
    (TaintWarning, "Represent a taint warning",
     [("code", RO, "Uint16 code of the warning"), ("message", RO, "warning string message")]),
    (TaintWarningState, "The warnings that occurred during the taint",
     [("range", RO, "Transition range where the warnings occurred"), ("warnings", RO, "vector of Warning"),
      ("lifting_warnings", RO, "Vector of lifting warning occurred in this range during the taint"),
      ("forward_tainting_warnings", RO, "Vector of taint warning occurred in this range during the forward taint"),
      ("backward_tainting_warnings", RO, "Vector of taint warning occurred in this range during the backward taint")]),
    (kavel_api.ParserRegisterSlice, "Register slice resulting from parser",
     [("name", RO, "String: Register name"), ("begin", RO, "Unsigned: first byte of the slice"),
      ("end", RO, "Unsigned: last byte of the slice may be not included"),
      ("with_slice", RO, "Bool: if false only register name token into account"),
      ("end_included", RO, "Bool: true if the end included in the slice")]),
    (kavel_api.ParserMemoryRange, "Memory range resulting from parser",
     [("type", RO, "ParserAddressType: Type of memory address"),
      ("segment_register", RO, "ParserSegmentRegister: segment register"),
      ("segment_value", RO, "Unsigned: segment value "), ("offset", RO, "Unsigned long: memory address offset"),
      ("size", RO, "Unsigned: memory range size")]),
    (kavel_api.ParserTaintedData, "Register slices and memory ranges resulting from parser",
     [("parser_tainted_registers", RO, "Vector of tainted register slice"),
      ("parser_tainted_memories", RO, "Vector of tainted memory range")]),
    (kavel_api.ParserMarkerData, "Marker name with its register slices and memory ranges resulting from parser",
     [("marker_name", RO, "String: name of marker"),
      ("parser_tainted_data", RO, "ParserTaintedData : tainted data for this marker")]),
]


@pytest.mark.parametrize("cls, doc, properties", CLASSES, ids=[c[0].__name__ for c in CLASSES])
def test_classes_and_properties(cls, doc, properties):
    assert inspect.cleandoc(cls.__doc__) == doc
    made = cls()
    assert [name for name, value in vars(cls).items() if isinstance(value, property)] == [p[0] for p in properties]
    for name, access, property_doc in properties:
        assert inspect.cleandoc(getattr(cls, name).__doc__) == property_doc, name
        value = getattr(made, name)
        if access == RW:
            setattr(made, name, value)
        else:
            with pytest.raises(AttributeError):
                setattr(made, name, value)


@pytest.mark.parametrize(
    "name",
    ["vector_of_RegisterSlice", "map_MarkerName_to_TaintedData", "map_RegisterSlice_to_MarkerSet",
     "map_PhysicalMemoryRange_to_MarkerSet", "vector_of_TaintState", "map_RegisterSlice_to_TaintDiffValue",
     "map_PhysicalMemoryRange_to_TaintDiffValue", "vector_of_TaintChange", "OptionalMarkerSet", "OptionalTaintedData",
     "vector_of_LiftingWarning", "vector_of_ForwardAnalysisInformation", "vector_of_BackwardAnalysisInformation",
     "vector_of_TaintWarning", "vector_of_TaintWarningState", "vector_of_ParserResgiterSlice",
     "vector_of_ParserMemoryRange"],
)
def test_container_classes(name):
    made = getattr(kavel_api, name)()
    assert made.value is None if name.startswith("Optional") else len(made) == 0


def test_defaults():
    builder = TaintBuilder()
    assert (builder.tainted_range.begin, builder.tainted_range.end) == (0, 0)
    assert builder.propagation_direction is PropagationDirection.error
    assert builder.result_granularity is ResultGranularity.instruction and len(builder.tainted_data) == 0
    query = TaintQuery()
    assert (query.type, query.order) == (TaintQueryType.state, TaintResultOrder.taint_order)
    optionals = ("range", "resume_at", "take_n", "markers", "tainted_date")
    assert [getattr(query, name).value for name in optionals] == [None] * 5
    assert kavel_api.TaintProgress().status is TaintProgressStatus.not_started
    assert slice_key(RegisterSlice()) == ("rax", None) and RegisterSlice().register.id == 0


@pytest.mark.parametrize(
    "make, code, message",
    [
        (lambda: TaintWarning(), 0xFFFF, "No warning"),
        (lambda: TaintWarning(LiftingWarning.memory_model_bad_memory_address_space), 5,
         "incorrect memory address space"),
        (lambda: TaintWarning(lifting_warning=LiftingWarning.remill_instruction_not_lifted), 7,
         "unable to lift instruction"),
        (lambda: TaintWarning(ForwardTaintingWarning.fpu_access), 0x8000, "X87 FPU access in forward taint analysis"),
        (lambda: TaintWarning(taint_warning=BackwardTaintingWarning.memory_store_misaligned), 0xA002,
         "Memory write misalignment in backward taint analysis"),
        (lambda: TaintWarning(warning_code=0x8001), 0x8001, "Memory read misalignment in forward taint analysis"),
        (lambda: TaintWarning(0xA000), 0xA000, "X87 FPU access in backward taint analyis"),
    ],
)
def test_warning_codes_and_messages(make, code, message):
    warning = make()
    assert (warning.code, warning.message, str(warning), repr(warning)) == (code, message, message, message)


def test_warnings_that_name_nothing():
    # Kept as given, refused when shown.
    for code, error in ((9, "Unknown lifting warning"), (0x8003, "Unknown Tainting warning"),
                        (0xC000, "Unknown taint warning type")):
        warning = TaintWarning(code)
        assert warning.code == code
        for show in (str, repr, lambda w: w.message):
            with pytest.raises(RuntimeError, match=f"^{error}$"):
                show(warning)
    # A code built from Python must fit 16 bits: refused, not cut to 0x0001 or 0xFFFF.
    for code in (0x10001, -1):
        with pytest.raises(OverflowError):
            TaintWarning(code)


def test_warning_state_lists():
    state = TaintWarningState()
    state.warnings.extend([TaintWarning(6), TaintWarning(0x8001), TaintWarning(0xA002), TaintWarning(8)])
    assert list(state.lifting_warnings) == [LiftingWarning.remill_instruction_not_decoded,
                                            LiftingWarning.unsupported_non_instruction]
    assert list(state.forward_tainting_warnings) == [ForwardTaintingWarning.memory_load_misaligned]
    assert list(state.backward_tainting_warnings) == [BackwardTaintingWarning.memory_store_misaligned]
    assert type(state.lifting_warnings) is kavel_api.vector_of_LiftingWarning
    assert LiftingWarning.unsupported_non_instruction in state.lifting_warnings
    # Each read is a new list: changing it leaves the state alone.
    state.lifting_warnings.append(LiftingWarning.remill_instruction_not_lifted)
    assert len(state.lifting_warnings) == 2
    # 0xFFFF is no lifting code and skipped there, but the analysis lists cannot place it.
    state.warnings.append(TaintWarning())
    assert len(state.lifting_warnings) == 2
    for name in ("forward_tainting_warnings", "backward_tainting_warnings"):
        with pytest.raises(RuntimeError, match="^Unknown taint warning type$"):
            getattr(state, name)


def test_register_maps_order_and_membership():
    markers = kavel_api.TaintMap().tainted_registers
    for key, marker in ((register_slice(amd64.rdi), 1), (register_slice(amd64.rdi, (0, 1)), 2),
                        (register_slice(amd64.rax, (0, 3)), 3)):
        vector = kavel_api.vector_of_sequence_node_id()
        vector.append(marker)
        markers[key] = vector
    assert [(slice_key(entry.key()), list(entry.data())) for entry in markers] == [
        (("rax", (0, 3)), [3]), (("rdi", (0, 1)), [2]), (("rdi", None), [1])]
    # Keys and elements compare by value: same register, both whole or the same bounds.
    assert register_slice(amd64.rdi, (0, 1)) in markers and register_slice(amd64.rdi, (0, 2)) not in markers
    assert register_slice(amd64.rax) not in markers
    slices = kavel_api.vector_of_RegisterSlice()
    slices.append(register_slice(amd64.rdi, (0, 1)))
    assert register_slice(amd64.rdi, (0, 1)) in slices
    assert register_slice(amd64.rdi) not in slices and 5 not in slices
    warnings = kavel_api.vector_of_TaintWarning()
    warnings.append(TaintWarning(6))
    assert TaintWarning(6) in warnings and TaintWarning(7) not in warnings


def test_optional_members_refer_into_the_query():
    query = TaintQuery()
    with pytest.raises(ValueError, match=r"^Wrong type, check the type of the optional you're assigning to"):
        query.markers.value = [1, 2]
    markers = kavel_api.vector_of_sequence_node_id()
    markers.extend([1, 2])
    query.markers.value = markers
    markers.append(3)  # a copy went in
    query.markers.value.append(4)  # the value refers into the query
    assert list(query.markers.value) == [1, 2, 4]
    query.tainted_date.value = tainted_data(memories=[(0x1000, 0x1008)])
    query.tainted_date.value.tainted_registers.append(register_slice(amd64.rbx))
    assert [slice_key(s) for s in query.tainted_date.value.tainted_registers] == [("rbx", None)]
    query.tainted_date.value = None
    assert query.tainted_date.value is None


# --- the methods ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, parameters, doc",
    [
        ("taint_start_taint", "(kavel_connection)self, (TaintBuilder)taint_builder",
         "Start tainting the requested data.\n\n@param taint_builder The taint initialization\n"),
        ("taint_cancel_taint", "(kavel_connection)self", "Cancel current taint.\n\n"),
        ("taint_query_taint_states", "(kavel_connection)self, (TaintQuery)taint_query",
         "Request a list of taint states\n\n@param taint_query The taint query constraints \n"),
        ("taint_query_taint_changes", "(kavel_connection)self, (TaintQuery)taint_query",
         "Request a list of taint changes\n\n@param taint_query The taint query constraints \n"),
        ("taint_query_taint_warnings", "(kavel_connection)self, (TaintQuery)taint_query",
         "Request a list of taint warnings\n\n@param taint_query The taint query constraints \n"),
        ("taint_query_taint_progress", "(kavel_connection)self", "Request the taint progress\n\n"),
    ],
)
def test_docstrings_and_keywords(name, parameters, doc):
    signature, own = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert own == (doc + NOT_ALLOWED).strip()


def counter_and_low(begin=0, end=30):
    """The loop's counter (physical, 8 bytes) as marker 0 and eax (rax's low half) as marker 1,
    tainted forward."""
    builder = TaintBuilder()
    builder.tainted_range.begin, builder.tainted_range.end = begin, end
    builder.propagation_direction = PropagationDirection.forward
    builder.tainted_data["low"] = tainted_data(registers=[register_slice(amd64.eax)])
    builder.tainted_data["counter"] = tainted_data(memories=[(0x103000, 0x103008)])
    return builder


def query_with_everything():
    query = TaintQuery()
    query.type = TaintQueryType.change
    query.range.value = memory_range(2, 9)
    query.resume_at.value = 3
    query.take_n.value = 2**64 - 1
    query.markers.value = kavel_api.vector_of_sequence_node_id()
    query.markers.value.extend([1, 0])
    query.tainted_date.value = tainted_data(registers=[register_slice(amd64.rdi, (0, 3))])
    query.order = TaintResultOrder.backward
    return query


QUERY_WITH_EVERYTHING_WIRE = (
    "01" + "01" + u64(2) + u64(9) + "01" + u64(3) + "01" + "ff" * 8 + "01" + u64(2) + u64(1) + u64(0)
    + "01" + u64(1) + u64(5) + "01" + "00" + "03" + u64(0) + "03")


@pytest.mark.parametrize(
    "call, service, payload",
    [
        # range, direction, the markers by name (name, slices, ranges), granularity
        (lambda c: c.taint_start_taint(counter_and_low(0, 30)), 49822,
         u64(0) + u64(30) + "00" + u64(2)
         + text("counter") + u64(0) + u64(1) + u64(0x103000) + u64(0x103008)
         + text("low") + u64(1) + u64(9) + "00" + u64(0) + "00"),
        (lambda c: c.taint_cancel_taint(), 37554, "-"),
        # type, five absent optionals (one zero byte each), order
        (lambda c: c.taint_query_taint_states(TaintQuery()), 6869, "00" * 7),
        (lambda c: c.taint_query_taint_changes(taint_query=query_with_everything()), 33580, QUERY_WITH_EVERYTHING_WIRE),
        # The type goes out as set, whatever the method.
        (lambda c: c.taint_query_taint_warnings(query_with_everything()), 63090, QUERY_WITH_EVERYTHING_WIRE),
        (lambda c: c.taint_query_taint_progress(), 49228, "-"),
    ],
)
def test_payloads(connection, server, call, service, payload):
    call(connection)
    assert methods_called(server) == ["NetworkService.call"]
    assert classic_payloads(server, service) == [payload]


def test_an_analysis_from_start_to_results(connection):
    names = connection.taint_start_taint(counter_and_low())
    assert type(names) is kavel_api.vector_of_std_string and list(names) == ["counter", "low"]

    query = TaintQuery()
    query.take_n.value = 2
    states = connection.taint_query_taint_states(query)
    assert type(states) is kavel_api.vector_of_TaintState
    shown = [(state.state_id, [(slice_key(e.key()), list(e.data())) for e in state.taint_map.tainted_registers],
              [(hex_range(e.key()), list(e.data())) for e in state.taint_map.tainted_memories]) for state in states]
    # eax is rax's bytes 0 to 3 until #0 loads the counter into the whole of rax.
    assert shown == [(0, [(("rax", (0, 3)), [1])], [(("0x103000", "0x103008"), [0])]),
                     (1, [(("rax", None), [0])], [(("0x103000", "0x103008"), [0])])]
    low = states[0].taint_map.tainted_registers[register_slice(amd64.rax, (0, 3))]
    assert type(low) is kavel_api.vector_of_sequence_node_id

    query.take_n.value = 0
    changes = connection.taint_query_taint_changes(query)
    assert type(changes) is kavel_api.vector_of_TaintChange
    diff = [(change.transition_id,
             [(slice_key(e.key()), list(e.data().gained_markers), list(e.data().lost_markers))
              for e in change.taint_diff.tainted_register_changes],
             [(hex_range(e.key()), list(e.data().gained_markers), list(e.data().lost_markers))
              for e in change.taint_diff.tainted_memory_changes]) for change in changes]
    # The page fault (#11) pushes the tainted rflags with five more values; iretq (#13) pops them.
    assert diff == [
        (0, [(("rax", (0, 3)), [], [1]), (("rax", None), [0], [])], []),
        (1, [(("rflags", None), [0], [])], []),
        (3, [(("rdi", None), [0], [])], []),
        (11, [(("cs", None), [0], [])], [(("0x10f3fd0", "0x10f4000"), [0], [])]),
        (12, [(("rflags", None), [], [0])], []),
        (13, [(("rflags", None), [0], [])], []),
        (21, [(("rflags", None), [], [0])], []),
        (25, [(("rflags", None), [0], [])], []),
    ]

    warnings = connection.taint_query_taint_warnings(TaintQuery())
    assert type(warnings) is kavel_api.vector_of_TaintWarningState
    assert [((state.range.begin, state.range.end), [w.code for w in state.warnings]) for state in warnings] == [
        ((0, 30), [0x0006, 0x8001]), ((11, 12), [8]), ((13, 14), [7])]
    assert str(warnings[1].warnings[0]) == "unsupported non-instruction type"


def test_progress_moves_until_finished_or_canceled(connection):
    progress = connection.taint_query_taint_progress()
    assert type(progress) is kavel_api.TaintProgress
    assert (progress.status, progress.last_known_state) == (TaintProgressStatus.not_started, 0)
    connection.taint_start_taint(counter_and_low(0, 30))
    seen = [connection.taint_query_taint_progress() for _ in range(5)]
    assert [(p.status, p.last_known_state) for p in seen] == [
        (TaintProgressStatus.running, 8), (TaintProgressStatus.running, 16), (TaintProgressStatus.running, 24),
        (TaintProgressStatus.finished, 30), (TaintProgressStatus.finished, 30)]
    connection.taint_start_taint(counter_and_low(0, 30))
    connection.taint_query_taint_progress()
    assert connection.taint_cancel_taint() is None
    progress = connection.taint_query_taint_progress()
    assert (progress.status, progress.last_known_state) == (TaintProgressStatus.canceled, 8)


def test_a_register_beyond_the_catalogue(start_server):
    server = start_server()
    # One state (id 3) holding register 5000 whole with marker 7, and no memory.
    server.command("reply 6869 " + u64(1) + u64(3) + u64(1) + u64(5000) + "00" + u64(1) + u64(7) + u64(0))
    opened = kavel_connection(HOST, server.port)
    with pytest.raises(IndexError, match="^The requested register id is out of range$"):
        opened.taint_query_taint_states(TaintQuery())
    opened.disconnect()


# (service id, reads an answer, call)
EVERY_METHOD = [
    (49822, True, lambda c: c.taint_start_taint(counter_and_low())),
    (37554, False, lambda c: c.taint_cancel_taint()),
    (6869, True, lambda c: c.taint_query_taint_states(TaintQuery())),
    (33580, True, lambda c: c.taint_query_taint_changes(TaintQuery())),
    (63090, True, lambda c: c.taint_query_taint_warnings(TaintQuery())),
    (49228, True, lambda c: c.taint_query_taint_progress()),
]


def test_failures(start_server):
    check_classic_failures(start_server(), EVERY_METHOD)


def test_a_cancel_does_not_read_its_answer(start_server):
    server = start_server()
    server.command("reply 37554 ff")
    opened = kavel_connection(HOST, server.port)
    assert opened.taint_cancel_taint() is None
    opened.disconnect()


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.taint_start_taint({"range": (0, 1)}),
        lambda c: c.taint_start_taint(TaintQuery()),
        lambda c: c.taint_query_taint_states(TaintBuilder()),
        lambda c: c.taint_query_taint_changes(),
        lambda c: c.taint_query_taint_progress(TaintQuery()),
    ],
)
def test_wrong_arguments_send_nothing(connection, server, call):
    with pytest.raises(TypeError):
        call(connection)
    assert methods_called(server) == []


def test_refusals_by_the_server(connection):
    with pytest.raises(RuntimeError, match="^Taint direction 2 is neither forward nor backward$"):
        connection.taint_start_taint(TaintBuilder())
    wide = counter_and_low()
    wide.tainted_data["low"].tainted_registers[0].slice.value = byte_slice(0, 4)
    with pytest.raises(RuntimeError, match=r"^Slice \[0, 4\] is not within register eax$"):
        connection.taint_start_taint(wide)


# --- the marker parser ------------------------------------------------------------------------

LOGICAL, LINEAR, PHYSICAL = (kavel_api.ParserAddressType.logical, kavel_api.ParserAddressType.linear,
                             kavel_api.ParserAddressType.physical)
SEG = kavel_api.ParserSegmentRegister


def spans(parsed):
    return [(s.name, s.begin, s.end, s.with_slice, s.end_included) for s in parsed]


def ranges(parsed):
    return [(r.type, r.segment_register, r.segment_value, r.offset, r.size) for r in parsed]


@pytest.mark.parametrize(
    "text, name, registers, memories",
    [
        ("m1:{rax}", "m1", [("rax", 0, 0, False, False)], []),
        # trailing blanks; registers and ranges kept apart, each in text order
        ("input : { rbx[0:3], [phy:0x103000;8], eax[1:4[ }  \n", "input",
         [("rbx", 0, 3, True, True), ("eax", 1, 4, True, False)], [(PHYSICAL, SEG.ds, 0, 0x103000, 8)]),
        ("m:{[fs:0x28;8], [0x33:0x1000;4], [lin:0x7ff0]}", "m", [],
         [(LOGICAL, SEG.fs, 0, 0x28, 8), (LOGICAL, SEG.undefined, 0x33, 0x1000, 4), (LINEAR, SEG.ds, 0, 0x7ff0, 1)]),
    ],
)
def test_markers_that_parse(text, name, registers, memories):
    parsed = taint_parse_marker(text)
    assert type(parsed) is kavel_api.ParserMarkerData and parsed.marker_name == name
    data = parsed.parser_tainted_data
    assert type(data.parser_tainted_registers) is kavel_api.vector_of_ParserResgiterSlice
    assert spans(data.parser_tainted_registers) == registers
    assert ranges(data.parser_tainted_memories) == memories


@pytest.mark.parametrize(
    "text",
    [
        "m:{rax} x",
        "m:{rax}}",
        "m:{}",
        "",
        "m:{r\u00e9}",
        "m:{rax}\0x",  # the NUL is part of the text; the message ends at it
    ],
)
def test_markers_that_fail(text):
    message = f"Invalid input for marker parser: '{text}'"
    with pytest.raises(RuntimeError) as raised:
        taint_parse_marker(text)
    assert str(raised.value) == message.split("\0")[0]


def test_memory_ranges():
    assert ranges([taint_parse_memory_range("[0x10]")]) == [(LOGICAL, SEG.ds, 0, 0x10, 1)]
    assert ranges([taint_parse_memory_range(" [ 16 ; 0x8 ] ")]) == [(LOGICAL, SEG.ds, 0, 16, 8)]
    for text in ("[phy:0x10]", "[0x10;8", "m:{[5]}"):
        with pytest.raises(RuntimeError, match=r"^Invalid input for address parser: '" + re.escape(text) + "'$"):
            taint_parse_memory_range(text)


def test_parse_results_are_read_only_values_that_refer_inward():
    parsed = taint_parse_marker("m:{rax, [ds:0x10], rbx}")
    with pytest.raises(AttributeError):
        parsed.marker_name = "other"
    with pytest.raises(AttributeError):
        parsed.parser_tainted_data.parser_tainted_registers[0].name = "rcx"
    registers = parsed.parser_tainted_data.parser_tainted_registers
    registers.append(taint_parse_marker("n:{rcx}").parser_tainted_data.parser_tainted_registers[0])
    assert spans(parsed.parser_tainted_data.parser_tainted_registers)[-1] == ("rcx", 0, 0, False, False)
    # `in` compares all fields.
    def first_register(text):
        return taint_parse_marker(text).parser_tainted_data.parser_tainted_registers[0]

    assert first_register("other:{rbx}") in registers and first_register("o:{rbx[0]}") not in registers
    assert taint_parse_memory_range("[0x10]") in parsed.parser_tainted_data.parser_tainted_memories
    assert not hasattr(kavel_api, "vector_of_ParserRegisterSlice")
    # One str, by position only.
    with pytest.raises(TypeError):
        taint_parse_marker(text="m:{rax}")
    with pytest.raises(TypeError):
        taint_parse_memory_range(5)
