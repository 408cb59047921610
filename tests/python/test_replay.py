"""Replay methods of kavel_connection against the stand-in server: the physical memory map, the
CPU context, reads and writes of memory at a context, and how each fails."""

import pytest

import kavel_api
from kavel_api import PhysicalAddress, SegmentRegister, VirtualAddress, kavel_connection
from kavel_api.arch import amd64, sse2

from conftest import HOST
from method_helpers import NOT_ALLOWED, classic_payloads, methods_called, own_text, u64, virtual_wire

GREETING = VirtualAddress(0x402000)  # "Hello, world!" in the program's data, physical 0x102000


def buffer(data):
    vector = kavel_api.vector_of_unsigned_char()
    vector.extend(data)
    return vector


# --- registration -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, parameters, doc",
    [
        ("replay_available_physical_memory", "(kavel_connection)self", "Get the physical memory mapping.\n\n" + NOT_ALLOWED),
        (
            "replay_read_cpu_context",
            "(kavel_connection)self, (int)ctx_id",
            "Read a cpu context.\n\n@param ctx_id ID of the context to read.\n" + NOT_ALLOWED,
        ),
        (
            "replay_read_virtual_buffer",
            "(kavel_connection)arg1, (int)ctx_id, (VirtualAddress)addr, (int)size",
            "Read a virtual buffer in a context.\n\n"
            "@param ctx_id ID of the context where to read the virtual buffer.\n"
            "@param addr Virtual address of the buffer to read.\n"
            "@param size Size of the buffer to read.\n" + NOT_ALLOWED,
        ),
        (
            "replay_read_partial_virtual_buffer",
            "(kavel_connection)arg1, (int)ctx_id, (VirtualAddress)addr, (int)size",
            "Read a virtual buffer in a context.\n\n"
            "If the whole buffer is not totally mapped, read only the first mapped bytes.\n\n"
            "@param ctx_id ID of the context where to read the virtual buffer.\n"
            "@param addr Virtual address of the buffer to read.\n"
            "@param size Size of the buffer to read.",
        ),
        (
            "replay_read_physical_buffer",
            "(kavel_connection)arg1, (int)ctx_id, (PhysicalAddress)addr, (int)size",
            "Read a physical buffer in a context.\n\n"
            "@param ctx_id ID of the context where to read the physical buffer.\n"
            "@param addr Physical address of the buffer to read.\n"
            "@param size Size of the buffer to read.\n" + NOT_ALLOWED,
        ),
        (
            "replay_write_physical_buffer",
            "(kavel_connection)arg1, (int)ctx_id, (PhysicalAddress)addr, (vector_of_unsigned_char)buffer",
            "Write a buffer in a physical location.",
        ),
        (
            "replay_write_virtual_buffer",
            "(kavel_connection)arg1, (int)ctx_id, (VirtualAddress)addr, (vector_of_unsigned_char)buffer",
            "Write a buffer in a virtual location.",
        ),
    ],
)
def test_docstrings_and_keywords(name, parameters, doc):
    signature, text = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert text == doc.rstrip()


def test_arguments_by_keyword(connection):
    assert bytes(connection.replay_read_cpu_context(ctx_id=1).registers[amd64.rax].to_bytearray) == bytes.fromhex(u64(0x2A))
    read = connection.replay_read_virtual_buffer(ctx_id=1, addr=GREETING, size=5)
    assert read.to_string == "Hello"
    assert connection.replay_write_physical_buffer(ctx_id=1, addr=PhysicalAddress(0x102000), buffer=buffer(b"J"))


# --- main paths -------------------------------------------------------------------------------


def test_available_physical_memory(connection, server):
    regions = connection.replay_available_physical_memory()
    assert type(regions) is kavel_api.vector_of_PhysicalMemoryRegion
    assert [(region.begin, region.size) for region in regions] == [(0, 0x9F000), (0x100000, 0x1F00000)]
    assert classic_payloads(server, 11868) == ["-"]


def test_cpu_context(connection, server):
    context = connection.replay_read_cpu_context(316)
    assert type(context) is kavel_api.Context
    assert context.asid == 0x3000  # the process "worker", which first runs at context 303
    registers = context.registers
    assert amd64.rax in registers and len(registers) == 18
    assert bytes(registers[amd64.rax].to_bytearray) == (0x35).to_bytes(8, "little")  # the counter loaded by #315
    # What the kernel copied for the syscall of the process "demo" (#287).
    assert bytes(registers[sse2.xmm0].to_bytearray) == b"Hello, world!\0\0\0"
    assert [entry.key() for entry in registers][:3] == [amd64.rax, amd64.rbx, amd64.rcx]
    assert classic_payloads(server, 55442) == [u64(316)]


@pytest.mark.parametrize(
    "address, size, expected",
    [
        (GREETING, 13, b"Hello, world!"),
        # The address travels whole: fs has the base 0x400000 in the stand-in's machine.
        (VirtualAddress(SegmentRegister.fs, 0x2007), 5, b"world"),
        (VirtualAddress(0x2B, 0x402007), 5, b"world"),
        (GREETING, 0, b""),
        # One request, however large.
        (VirtualAddress(0x400000), 0x100000, None),
    ],
)
def test_read_virtual_buffer(connection, server, address, size, expected):
    read = connection.replay_read_virtual_buffer(9, address, size)
    assert type(read) is kavel_api.vector_of_unsigned_char and len(read) == size
    if expected is not None:
        assert bytes(read.to_bytearray) == expected
    assert classic_payloads(server, 19402) == [u64(9) + virtual_wire(address) + u64(size)]


def test_read_physical_buffer(connection, server):
    read = connection.replay_read_physical_buffer(2, PhysicalAddress(0x102000), 5)
    assert read.to_string == "Hello"
    # Not valid: sent with its flag all the same, and read at its offset.
    address = PhysicalAddress(0x102007)
    address.valid = False
    assert connection.replay_read_physical_buffer(2, address, 5).to_string == "world"
    assert classic_payloads(server, 48716) == [u64(2) + "01" + u64(0x102000) + u64(5), u64(2) + "00" + u64(0x102007) + u64(5)]


@pytest.mark.parametrize(
    "address, size, length, start",
    [
        (GREETING, 5, 5, b"Hello"),
        (VirtualAddress(SegmentRegister.fs, 0x2000), 5, 5, b"Hello"),
        # Only the mapped leading bytes: the program's mapping ends at 0x500000.
        (VirtualAddress(0x4FFFFE), 4, 2, b"\0\0"),
        (VirtualAddress(0x10), 4, 0, b""),
        # One request, however large.
        (VirtualAddress(0x400000), 0x200000, 0x100000, b"\0" * 0x1000),
    ],
)
def test_read_partial_virtual_buffer(connection, server, address, size, length, start):
    data = bytes(connection.replay_read_partial_virtual_buffer(4, address, size).to_bytearray)
    assert len(data) == length and data.startswith(start)
    assert methods_called(server) == ["Trace.contextAt", "Context.readVirtual"]


def test_a_partial_read_whose_answer_has_no_data_is_empty(start_server):
    server = start_server()
    # An answer without any field set: no data.
    server.command("results Context.readVirtual 00000000010000000000000000000000")
    opened = kavel_connection(HOST, server.port)
    assert len(opened.replay_read_partial_virtual_buffer(1, GREETING, 5)) == 0
    opened.disconnect()


def test_writes_are_read_back(connection):
    written = buffer(b"HELLO")
    assert connection.replay_write_virtual_buffer(5, GREETING, written) is True
    assert connection.replay_read_virtual_buffer(5, GREETING, 13).to_string == "HELLO, world!"
    assert connection.replay_write_physical_buffer(5, PhysicalAddress(0x102007), buffer(b"W")) is True
    assert connection.replay_read_partial_virtual_buffer(6, GREETING, 13).to_string == "HELLO, World!"
    assert connection.replay_read_physical_buffer(6, PhysicalAddress(0x102000), 13).to_string == "HELLO, World!"


@pytest.mark.parametrize(
    "write, success",
    [
        (lambda c, data: c.replay_write_virtual_buffer(1, VirtualAddress(0x10), data), False),  # unmapped
        (lambda c, data: c.replay_write_physical_buffer(1, PhysicalAddress(0xA0000), data), False),  # no memory
        (lambda c, data: c.replay_write_virtual_buffer(1, GREETING, kavel_api.vector_of_unsigned_char()), True),
        (lambda c, data: c.replay_write_physical_buffer(1, PhysicalAddress(0x100000), kavel_api.vector_of_unsigned_char()), True),
    ],
)
def test_write_answers_the_servers_success(connection, write, success):
    assert write(connection, buffer(b"x")) is success


def test_a_write_without_answer_data_is_no_success(start_server):
    server = start_server()
    server.command("results Context.writeVirtual 00000000010000000000000000000000")
    opened = kavel_connection(HOST, server.port)
    assert opened.replay_write_virtual_buffer(1, GREETING, buffer(b"x")) is False
    opened.disconnect()


# --- mends ------------------------------------------------------------------------------------


def test_a_virtual_write_lands_where_the_virtual_read_reads(connection):
    """The write goes to the address given, segment part included, not to its bare offset."""
    through_fs = VirtualAddress(SegmentRegister.fs, 0x2000)
    assert connection.replay_write_virtual_buffer(3, through_fs, buffer(b"Jello")) is True
    assert connection.replay_read_virtual_buffer(3, through_fs, 5).to_string == "Jello"
    assert connection.replay_read_virtual_buffer(3, GREETING, 5).to_string == "Jello"
    # The bare offset 0x2000 is not mapped: nothing could have been written there.
    assert len(connection.replay_read_partial_virtual_buffer(3, VirtualAddress(0x2000), 5)) == 0


def test_a_physical_write_at_an_address_that_is_not_valid_is_refused(connection, server):
    address = PhysicalAddress(0x102000)
    address.valid = False
    with pytest.raises(ValueError, match="^Cannot write at a physical address that is not valid$"):
        connection.replay_write_physical_buffer(3, address, buffer(b"Jello"))
    assert methods_called(server) == []  # nothing went out
    assert connection.replay_read_physical_buffer(3, PhysicalAddress(0x102000), 5).to_string == "Hello"


# --- failures ---------------------------------------------------------------------------------

CLASSIC = [
    lambda c, n: c.replay_available_physical_memory(),
    lambda c, n: c.replay_read_cpu_context(n),
    lambda c, n: c.replay_read_virtual_buffer(n, GREETING, 4),
    lambda c, n: c.replay_read_physical_buffer(n, PhysicalAddress(0x102000), 4),
]
THROUGH_THE_TRACE = [
    lambda c, n: c.replay_read_partial_virtual_buffer(n, GREETING, 4),
    lambda c, n: c.replay_write_physical_buffer(n, PhysicalAddress(0x102000), buffer(b"x")),
    lambda c, n: c.replay_write_virtual_buffer(n, GREETING, buffer(b"x")),
]


@pytest.mark.parametrize("call", CLASSIC[1:] + THROUGH_THE_TRACE)
def test_unknown_context(connection, call):
    with pytest.raises(RuntimeError, match="Unknown context id 100001"):
        call(connection, 100001)


@pytest.mark.parametrize(
    "call, fault, message",
    [(call, "NetworkService.call", "^boom$") for call in CLASSIC]
    + [(THROUGH_THE_TRACE[0], "Context.readVirtual", "boom"),
       (THROUGH_THE_TRACE[1], "Context.writePhysical", "boom"),
       (THROUGH_THE_TRACE[2], "Trace.contextAt", "boom")],
)
def test_remote_failure(start_server, call, fault, message):
    server = start_server()
    opened = kavel_connection(HOST, server.port)
    server.command(f"fault {fault} error std::exception: boom")
    with pytest.raises(RuntimeError, match=message):
        call(opened, 1)
    server.command("clear")
    call(opened, 1)  # the connection still works
    opened.disconnect()


@pytest.mark.parametrize(
    "call, fault",
    [(call, "NetworkService.call") for call in CLASSIC]
    + [(call, "Trace.contextAt") for call in THROUGH_THE_TRACE]
    + [(THROUGH_THE_TRACE[2], "Context.writeVirtual")],
)
def test_dropped_connection(start_server, call, fault):
    server = start_server()
    opened = kavel_connection(HOST, server.port)
    server.command(f"fault {fault} close")
    with pytest.raises(RuntimeError):
        call(opened, 1)
    opened.disconnect()


@pytest.mark.parametrize(
    "call, message",
    [(call, "^Attempt to call service on disconnected client$") for call in CLASSIC]
    + [(call, "^bad optional access$") for call in THROUGH_THE_TRACE],
)
def test_after_disconnect(server, call, message):
    opened = kavel_connection(HOST, server.port)
    opened.disconnect()
    with pytest.raises(RuntimeError, match=message):
        call(opened, 1)


@pytest.mark.parametrize(
    "reply, error, message",
    [
        ("-", RuntimeError, "^I/O operation failed$"),
        # A register id beyond the catalogue.
        (u64(0) + u64(1) + u64(0xFFFFFFFF) + u64(0), IndexError, "^The requested register id is out of range$"),
    ],
)
def test_a_cpu_context_answer_that_cannot_be_read(start_server, reply, error, message):
    server = start_server()
    server.command(f"reply 55442 {reply}")
    opened = kavel_connection(HOST, server.port)
    with pytest.raises(error, match=message):
        opened.replay_read_cpu_context(1)
    opened.disconnect()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.replay_read_cpu_context(-1), OverflowError),
        (lambda c: c.replay_read_virtual_buffer(1, GREETING, 2**64), OverflowError),
        (lambda c: c.replay_read_virtual_buffer(1, 0x402000, 4), TypeError),
        (lambda c: c.replay_read_physical_buffer(1, GREETING, 4), TypeError),
        (lambda c: c.replay_write_virtual_buffer(1, GREETING, b"bytes"), TypeError),
        (lambda c: c.replay_write_physical_buffer(1, PhysicalAddress(0x102000), [1, 2]), TypeError),
    ],
)
def test_wrong_arguments_send_nothing(connection, server, call, error):
    with pytest.raises(error):
        call(connection)
    assert methods_called(server) == []
