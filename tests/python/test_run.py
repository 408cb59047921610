"""Run methods of kavel_connection against the stand-in server: what each sends, what it returns,
and how it fails."""

import pytest

import kavel_api
from kavel_api import (
    PhysicalAddress,
    SegmentRegister,
    VirtualAddress,
    criterion,
    criterion_type,
    execution_point,
    execution_range,
    kavel_connection,
    logical_address_range,
    search_request,
)

from conftest import HOST
from method_helpers import NOT_ALLOWED, classic_payloads, methods_called, own_text, point_wire, text, u64, virtual_wire

RUN = "Execution run"


# --- the classic byte form, for the payloads the server records --------------------------------


def u32(value):
    return value.to_bytes(4, "little").hex()


def range_wire(range_):
    return point_wire(range_) + u64(range_.range)


def ranges_wire(*ranges):
    return u64(len(ranges)) + "".join(virtual_wire(r.start) + virtual_wire(r.end) for r in ranges)


def memory_ranges(*pairs):
    vector = kavel_api.vector_of_logical_address_range()
    vector.extend([logical_address_range(VirtualAddress(start), VirtualAddress(end)) for start, end in pairs])
    return vector


def address_criterion(address):
    made = criterion()
    made.type = criterion_type.address
    made.address = address
    return made


# --- registration -----------------------------------------------------------------------------


MEMORY_DOC = (
    "\n\n@param execution_point Where to start the search\n"
    "@param forward True to search forward in time, false to search backward\n"
    "@param read True to search read memories\n"
    "@param write True to search written memories\n"
    "@param address Address to search\n"
    "@param size Size in bytes of the buffer to search\n"
)


@pytest.mark.parametrize(
    "name, parameters, doc",
    [
        (
            "run_get_running_context_between",
            "(kavel_connection)arg1, (execution_range)execution_range [, (vector_of_logical_address_range)memory_ranges]",
            "Compute the running context between two points in time.\n\n"
            "Since the memory is potentially huge, the memory is not fully returned. You can request as many "
            "memory_ranges as required, though.\n\n**Warning:** Each range must be page-aligned.\n\n"
            "@param execution_range Starting and stopping point of the context.\n"
            "@param memory_ranges Memory ranges to fetch. Each range must be page aligned.\n",
        ),
        (
            "run_get_running_context",
            "(kavel_connection)arg1, (execution_point)execution_point [, (vector_of_logical_address_range)memory_ranges]",
            "Compute the running context at a point in time.Since the memory is potentially huge, the memory is not "
            "fully returned. You can request as many memory_ranges as required, though.\n\n"
            "**Warning:** Each range must be page-aligned.\n\n"
            "@param execution_point Starting and stopping point of the context.\n"
            "@param memory_ranges Memory ranges to fetch. Each range must be page aligned.\n"
            "@see run_get_running_context_between if you need values before and after a point\n",
        ),
        ("run_get_sequence_range", "(kavel_connection)self, (execution_range)range",
         "Retrieve the sequences of a run for a specific a range.\n\n@param range Range of sequences to retrieve\n"),
        ("run_get_instructions_range", "(kavel_connection)self, (execution_range)range",
         "Get a range of instructions for one run, starting at a specific sequence timestamp.\n\n"
         "@param range Range of instructions to get (in sequences).\n"),
        ("run_get_transition_count", "(kavel_connection)self", "Get the number of transitions in the trace.\n"),
        (
            "run_search_next_register_use",
            "(kavel_connection)arg1, (execution_point)execution_point, (bool)forward, (bool)read, (bool)write, "
            "(str)register_name [, (execution_point)stop=execution_point()]",
            "Find the next use of the specified register, before or after the specified point.\n\n"
            "This service returns either when a result is found or stop if no result is found.\n"
            "@param execution_point Where to start the search\n"
            "@param forward True to search forward in time, false to search backward\n"
            "@param read True to search read registers\n"
            "@param write True to search written registers\n"
            "@param register_name Register name to search\n"
            "@param stop Stop searching when this point is reached\n",
        ),
        (
            "run_search_next_memory_use",
            "(kavel_connection)arg1, (execution_point)execution_point, (bool)forward, (bool)read, (bool)write, "
            "(VirtualAddress)address, (int)size",
            "Find the next use of the specified logical memory, before or after the specified point." + MEMORY_DOC,
        ),
        (
            "run_search_next_memory_use_physical",
            "(kavel_connection)arg1, (execution_point)execution_point, (bool)forward, (bool)read, (bool)write, "
            "(PhysicalAddress)address, (int)size",
            "Find the next use of the specified physical memory, before or after the specified point." + MEMORY_DOC,
        ),
        (
            "run_search_operand",
            "(kavel_connection)arg1, (execution_point)execution_point, (int)operand_index",
            "Find the next use of the specified symbolic value, at the specified point\n\n"
            "@param execution_point The point where to search the operand\n"
            "@param operand_index Number of operand to search (0, 1 or 2 on x86)\n",
        ),
        ("run_get_execution_point_by_tsc", "(kavel_connection)self, (int)tsc",
         "Return the first execution point with tsc greater than or equal to the given tsc.\n\n"
         "@param tsc Timestamp counter to search\n"),
    ],
)
def test_docstrings_and_keywords(name, parameters, doc):
    signature, own = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert own == (doc + NOT_ALLOWED).rstrip()


def test_search_sequences_docstring():
    _, own = own_text(kavel_connection.run_search_sequences)
    head, examples = own.split("\n\n### ", 1)
    assert head == (
        "Search sequences matching the specified set of criteria.\n\n"
        "@param range Range of sequences where to restrict the search. This range can be (0, 0xffffffff) to "
        "search the entire run\n@param search Search request object with the specified criteria")
    assert [line for line in examples.splitlines() if line.startswith("### ")] == [
        "### Example: Search sequences contained in binary test or binary kernel",
        "### Example: Find the first result incrementally search",
    ]
    assert examples.startswith("Example: Simple search by address\n") and examples.endswith("~~~" + NOT_ALLOWED)


# --- what goes out, what comes back ------------------------------------------------------------

POINT = execution_point(4, 2)  # transition 16: mov rdx, qword ptr [rax*8 + 0x404000]
REGISTER_USE_STOP_DEFAULT = text("") + u64(2**64 - 1) + u32(0)


@pytest.mark.parametrize(
    "call, service, payload",
    [
        (lambda c: c.run_get_transition_count(), 50857, "-"),
        # With no ranges and with an empty vector: the same payload.
        (lambda c: c.run_get_running_context(POINT), 15901, point_wire(POINT) + ranges_wire()),
        (lambda c: c.run_get_running_context(POINT, kavel_api.vector_of_logical_address_range()), 15901,
         point_wire(POINT) + ranges_wire()),
        (lambda c: c.run_get_running_context(execution_point=POINT, memory_ranges=memory_ranges((0x402000, 0x403000))),
         15901, point_wire(POINT) + ranges_wire(*memory_ranges((0x402000, 0x403000)))),
        (lambda c: c.run_get_running_context_between(execution_range(3, 2)), 6870,
         range_wire(execution_range(3, 2)) + ranges_wire()),
        (lambda c: c.run_get_running_context_between(execution_range(3, 2), memory_ranges((0x403000, 0x404000),
                                                                                          (0x402000, 0x403000))),
         6870, range_wire(execution_range(3, 2)) + ranges_wire(*memory_ranges((0x403000, 0x404000), (0x402000, 0x403000)))),
        (lambda c: c.run_get_sequence_range(range=execution_range(4, 3, 5)), 43076, range_wire(execution_range(4, 3, 5))),
        # The run name, the sequence and the count in 32 bits; the instruction index stays home.
        (lambda c: c.run_get_instructions_range(execution_range(RUN, 7, 2, 5)), 56863, text(RUN) + u64(7) + u32(2)),
        (lambda c: c.run_search_next_register_use(POINT, True, True, False, "rax"), 2784,
         point_wire(POINT) + "010100" + u64(3) + b"rax".hex() + REGISTER_USE_STOP_DEFAULT),
        (lambda c: c.run_search_next_register_use(POINT, False, False, True, "rcx", execution_point(4, 0)), 2784,
         point_wire(POINT) + "000001" + text("rcx") + point_wire(execution_point(4, 0))),
        (lambda c: c.run_search_next_memory_use(POINT, True, True, False, VirtualAddress(SegmentRegister.fs, 0x3000), 8),
         65242, point_wire(POINT) + "010100" + virtual_wire(VirtualAddress(SegmentRegister.fs, 0x3000)) + u64(8)),
        (lambda c: c.run_search_next_memory_use_physical(POINT, False, True, True, PhysicalAddress(0x103000), 2**64 - 1),
         51322, point_wire(POINT) + "000101" + "01" + u64(0x103000) + u64(2**64 - 1)),
        # The operand index sign-extended to 64 bits.
        (lambda c: c.run_search_operand(POINT, 1), 6778, point_wire(POINT) + u64(1)),
        (lambda c: c.run_search_operand(execution_point=POINT, operand_index=-1), 6778, point_wire(POINT) + "ff" * 8),
        (lambda c: c.run_get_execution_point_by_tsc(tsc=1000294), 7304, u64(1000294)),
    ],
)
def test_payloads(connection, server, call, service, payload):
    try:
        call(connection)
    except RuntimeError:
        pass  # what the server made of it is not the point here (operand -1 has no value)
    assert methods_called(server) == ["NetworkService.call"]
    assert classic_payloads(server, service) == [payload]


def test_search_sequences_payload_and_result(connection, server):
    request = search_request(address_criterion(0x401080))
    request.max_results = 2
    result = connection.run_search_sequences(execution_range(0, 20), request)
    # need_all, the criterion (type, effect, accuracy, case, address, pattern), the flag, the limits
    criterion_wire = "02000000" + u64(0x401080) + text("")
    assert classic_payloads(server, 55484) == [
        range_wire(execution_range(0, 20)) + "01" + u64(1) + criterion_wire + "01" + u32(2) + u64(0)]
    # compute starts sequences 1, 8, 13...: two found, the rest of the range left.
    assert type(result) is kavel_api.search_result
    assert [(item.transition_id, item.pc) for item in result.content] == [(5, 0x401080), (29, 0x401080)]
    assert result.remaining_range == execution_range(RUN, 9, 11, -1)


def test_transition_count(connection):
    count = connection.run_get_transition_count()
    assert type(count) is int and count == 100000


def test_running_context(connection):
    context = connection.run_get_running_context(POINT, memory_ranges((0x402000, 0x403000), (0x10, 0x20)))
    assert type(context) is kavel_api.running_context
    assert context.numeric_registers["rax"].value == 7 and context.register_ids["rax"] == 0  # the slot read
    assert context.vector_registers["xmm0"].value == "\0" * 16  # no syscall has used it yet
    assert [page.paged for page in context.memory_pages] == [True, False]  # 0x10 is not mapped
    greeting = VirtualAddress(0x402000)
    assert bytes(context.read_byte(greeting + i) for i in range(5)) == b"Hello"
    assert context.physical_address(greeting + 7).offset == 0x102007 and not context.is_paged(VirtualAddress(0x10))

    # Sequences 3 and 4: the page-fault handler (#12), then fill up to its return (#18).
    states = connection.run_get_running_context_between(execution_range(3, 2))
    assert type(states) is kavel_api.running_context_range
    assert (states.before.numeric_registers["rip"].value, states.after.numeric_registers["rip"].value) == (
        0xFFFFFFFF81003100, 0x401089)
    assert len(states.before.memory_pages) == 0


def test_sequences_and_instructions(connection):
    # fill again after the page fault, compute after fill returns, main after compute returns.
    sequences = connection.run_get_sequence_range(execution_range(4, 3))
    assert type(sequences) is kavel_api.vector_of_sequence_in_run
    assert [s.index for s in sequences] == [4, 5, 6]
    assert [s.sequence.address.offset for s in sequences] == [0x4010D1, 0x401089, 0x401012]
    assert [s.sequence.size for s in sequences] == [33, 2, 12]

    # The trace's last two of 22598 sequences; the last one is cut after compute's call of fill.
    blocks = connection.run_get_instructions_range(execution_range(22596, 5))
    assert type(blocks) is kavel_api.vector_of_sequence_instructions
    assert [b.sequence.index for b in blocks] == [22596, 22597]
    assert [[i.mnemonic for i in b.instructions] for b in blocks] == [
        ["mov", "add", "mov", "mov", "call"], ["push", "mov", "call"]]


@pytest.mark.parametrize(
    "call, found",
    [
        (lambda c: c.run_search_next_register_use(execution_point(0, 0), True, True, False, "rax"), (0, 1)),
        # The counter: #0 loads it, #2 stores it, #24 (sequence 7) loads it again.
        (lambda c: c.run_search_next_memory_use(execution_point(0, 0), True, True, True, VirtualAddress(0x403000), 8),
         (0, 2)),
        (lambda c: c.run_search_next_memory_use(execution_point(1, 0), False, True, False, VirtualAddress(0x403000), 8),
         (0, 0)),
        (lambda c: c.run_search_next_memory_use(execution_point(0, 2), True, True, False, VirtualAddress(0x403004), 1),
         (7, 0)),
        (lambda c: c.run_search_next_memory_use_physical(execution_point(0, 0), True, True, True,
                                                         PhysicalAddress(0x103000), 1), (0, 2)),
        # The first transition whose time stamp (1000000 + 7 t) is not below the one given.
        (lambda c: c.run_get_execution_point_by_tsc(1000294), (11, 0)),
        (lambda c: c.run_get_execution_point_by_tsc(1000288), (11, 0)),
        (lambda c: c.run_get_execution_point_by_tsc(0), (0, 0)),
        (lambda c: c.run_get_execution_point_by_tsc(1000000 + 7 * 99999), (22597, 2)),
        # Nothing found: the point comes back as the server sends it (here an invalid one).
        (lambda c: c.run_search_next_memory_use(execution_point(0, 0), True, True, True, VirtualAddress(0x10), 8),
         (2**64 - 1, 0)),
        (lambda c: c.run_get_execution_point_by_tsc(1000000 + 7 * 99999 + 1), (2**64 - 1, 0)),
    ],
)
def test_searches_return_a_point(connection, call, found):
    point = call(connection)
    assert type(point) is execution_point
    assert (point.sequence_identifier, point.instruction_index) == found


def test_search_operand(connection):
    value = connection.run_search_operand(execution_point(0, 0), 1)
    assert type(value) is kavel_api.symbolic
    assert (value.type, value.physical_address.offset, value.content) == (
        kavel_api.symbolic_type.memory_physical, 0x103000, "0x2a")


# --- failures ---------------------------------------------------------------------------------

# One call of each method, with arguments the stand-in answers.
EVERY_METHOD = [
    (50857, lambda c: c.run_get_transition_count()),
    (15901, lambda c: c.run_get_running_context(POINT)),
    (15901, lambda c: c.run_get_running_context(POINT, memory_ranges((0x402000, 0x403000)))),
    (6870, lambda c: c.run_get_running_context_between(execution_range(3, 2))),
    (6870, lambda c: c.run_get_running_context_between(execution_range(3, 2), memory_ranges())),
    (43076, lambda c: c.run_get_sequence_range(execution_range(4, 3))),
    (56863, lambda c: c.run_get_instructions_range(execution_range(4, 3))),
    (55484, lambda c: c.run_search_sequences(execution_range(0, 20), search_request())),
    (2784, lambda c: c.run_search_next_register_use(POINT, True, True, False, "rax")),
    (65242, lambda c: c.run_search_next_memory_use(POINT, True, True, True, VirtualAddress(0x403000), 8)),
    (51322, lambda c: c.run_search_next_memory_use_physical(POINT, True, True, True, PhysicalAddress(0x103000), 8)),
    (6778, lambda c: c.run_search_operand(POINT, 0)),
    (7304, lambda c: c.run_get_execution_point_by_tsc(1000294)),
]
CALLS = [call for _, call in EVERY_METHOD]


@pytest.mark.parametrize("call", CALLS)
def test_after_disconnect(server, call):
    opened = kavel_connection(HOST, server.port)
    opened.disconnect()
    with pytest.raises(RuntimeError, match="^Attempt to call service on disconnected client$"):
        call(opened)


@pytest.mark.parametrize("service, call", EVERY_METHOD)
def test_an_answer_that_cannot_be_read(start_server, service, call):
    server = start_server()
    server.command(f"reply {service} -")
    opened = kavel_connection(HOST, server.port)
    with pytest.raises(RuntimeError, match="^I/O operation failed$"):
        call(opened)
    opened.disconnect()


def test_remote_failure_and_dropped_connection(start_server):
    server = start_server()
    opened = kavel_connection(HOST, server.port)
    server.command("fault NetworkService.call error std::exception: boom")
    for call in CALLS:
        with pytest.raises(RuntimeError, match="^boom$"):
            call(opened)
    server.command("clear")
    assert opened.run_get_transition_count() == 100000  # the connection still works
    server.command("fault NetworkService.call close")
    with pytest.raises(RuntimeError):
        opened.run_get_transition_count()
    opened.disconnect()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.run_get_running_context(execution_point("other run", 0, 0)), "^Unknown run 'other run'$"),
        (lambda c: c.run_get_sequence_range(execution_range(22598, 1)), "^No sequence 22598 in the trace$"),
        (lambda c: c.run_search_next_register_use(POINT, True, True, False, "nope"), "^Unknown register 'nope'$"),
    ],
)
def test_refusals_by_the_server(connection, call, message):
    with pytest.raises(RuntimeError, match=message):
        call(connection)


def test_a_range_too_long_for_one_instructions_request_is_refused(connection, server):
    """The count travels in 32 bits: 2^32 would ask for no sequence at all. Refused, nothing sent."""
    with pytest.raises(OverflowError, match="run_get_instructions_range: the range holds 4294967296 sequences, "
                                            "more than the 4294967295 that one request can ask for"):
        connection.run_get_instructions_range(execution_range(0, 2**32))
    assert methods_called(server) == []
    # The largest count goes out whole (the run is unknown, so the server answers nothing more).
    with pytest.raises(RuntimeError, match="^Unknown run 'other'$"):
        connection.run_get_instructions_range(execution_range("other", 0, 2**32 - 1, -1))
    assert classic_payloads(server, 56863) == [text("other") + u64(0) + "ffffffff"]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.run_get_running_context(POINT, [logical_address_range()]), TypeError),
        (lambda c: c.run_get_running_context_between(execution_range(3, 2), []), TypeError),
        (lambda c: c.run_get_running_context(execution_range(3, 2)), TypeError),
        (lambda c: c.run_search_operand(POINT, 2**31), OverflowError),
        (lambda c: c.run_search_operand(POINT, -2**31 - 1), OverflowError),
        (lambda c: c.run_search_next_memory_use(POINT, True, True, True, VirtualAddress(0), -1), OverflowError),
        (lambda c: c.run_search_next_memory_use(POINT, "yes", True, True, VirtualAddress(0), 1), TypeError),
        (lambda c: c.run_search_next_memory_use_physical(POINT, True, True, True, VirtualAddress(0), 1), TypeError),
        (lambda c: c.run_search_next_register_use(POINT, True, True, False), TypeError),
        (lambda c: c.run_search_sequences(execution_range(0, 1), [criterion()]), TypeError),
        (lambda c: c.run_get_execution_point_by_tsc(-1), OverflowError),
        (lambda c: c.run_get_execution_point_by_tsc(2**64), OverflowError),
    ],
)
def test_wrong_arguments_send_nothing(connection, server, call, error):
    with pytest.raises(error):
        call(connection)
    assert methods_called(server) == []
