"""Memory methods of kavel_connection against the stand-in server: the payloads they send, what
they return, and how they fail."""

import pytest

import kavel_api
from kavel_api import (
    MemoryHistoryQuery,
    PhysicalAddress,
    PhysicalAddressRange,
    QueryDirection,
    SegmentRegister,
    VirtualAddress,
    execution_point,
    kavel_connection,
    logical_address_range,
)

from method_helpers import (
    NOT_ALLOWED,
    check_classic_failures,
    classic_payloads,
    own_text,
    point_wire,
    text,
    u8,
    u64,
    virtual_wire,
)

POINT = execution_point(0, 0)  # transition 0: mov rax, qword ptr [rbx], the counter at 0x403000
COUNTER = VirtualAddress(0x403000)  # physical 0x103000
UNFILLED = 0xBADBADBADBADCAFE


def physical_wire(address):
    return u8(int(address.valid)) + u64(address.offset)


def counter_range():
    addresses = PhysicalAddressRange()
    addresses.begin = PhysicalAddress(0x103000)
    addresses.end = PhysicalAddress(0x103008)
    return addresses


# --- registration -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, parameters, doc",
    [
        (
            "memory_get_history_between",
            "(kavel_connection)arg1, (PhysicalAddress)start, (PhysicalAddress)end",
            "Request the RAM history for a range of physical addresses\n\n"
            "It will return all the memory accesses for the requested memories (in physical form).\n\n"
            "Since we require physical address, logical addresses cannot be used here. See the "
            "[memory_get_physical_address] service if needed.\n\n"
            "@param start First memory to search\n@param end Last memory to search (excluded)\n",
        ),
        (
            "memory_get_history_between_partial",
            "(kavel_connection)arg1, (MemoryHistoryQuery)query, (PhysicalAddressRange)addresses",
            "Request the RAM history for a range of physical addresses\n\n"
            "This service requires the generation of the memory_history database.\n\n"
            "It will return a slice of the memory accesses for the requested memories (in physical form).\n\n"
            "Since we require physical addresses, logical addresses cannot be used here. See the "
            "[memory_get_physical_address] service if needed.\n\n"
            "@param query Where to start the request, and how many results to fetch\n"
            "@param addresses Range of physical addresses in the query\n",
        ),
        (
            "memory_get_history_instruction",
            "(kavel_connection)self, (execution_point)point",
            "Request the memory accesses for a specified execution point\n\n"
            "It will return all the memory accesses that occurred of a specific instruction.\n\n"
            "@param point Execution point when to search the memory accesses",
        ),
        (
            "memory_search_buffer",
            "(kavel_connection)arg1, (execution_point)point, (VirtualAddress)first_address, "
            "(VirtualAddress)last_address, (str)pattern",
            "Search in an arbitrary buffer from a memory segment at the specified point in time.\n\n"
            "@param point Point in time where to search data\n"
            "@param first_address First address to search (included)\n"
            "@param last_address Last address to search (included)\n"
            "@param pattern Raw string of the pattern to search. See binascii.unhexify if you need binary data.\n",
        ),
        (
            "memory_get_physical_address",
            "(kavel_connection)arg1, (execution_point)point, (VirtualAddress)address",
            "Get the physical address of a logical one at a specific timestamp.\n\n"
            "**Warning**: This service will not execute page fault exceptions. If the specified address is not "
            "mapped, it will return an unmapped physical address.\n\n"
            "@param point Execution point when to translate\n@param address Address to translate\n",
        ),
        (
            "memory_get_physical_memory_range",
            "(kavel_connection)arg1, (int)context_id, (logical_address_range)logical_range",
            "Get the physical memory ranges corresponding to a logical range at a specific context.\n\n"
            "If the specified address is not fully mapped, it will throw.\n\n"
            "@param context_id id of the context\n@param logical_range Logical range",
        ),
    ],
)
def test_docstrings_and_keywords(name, parameters, doc):
    signature, own = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert own == doc + NOT_ALLOWED


# --- payloads and answers ---------------------------------------------------------------------


def test_history_of_addresses_and_of_an_instruction(connection, server):
    start, end = PhysicalAddress(0x103000), PhysicalAddress(0x103008)
    accesses = connection.memory_get_history_between(start=start, end=end)
    assert type(accesses) is kavel_api.vector_of_memory_access
    # The counter is loaded at #0 and stored at #2, and so on every 21 transitions.
    assert [(a.read, a.write, a.physical.offset) for a in accesses[:2]] == [(True, False, 0x103000), (False, True, 0x103000)]
    assert classic_payloads(server, 9204) == [physical_wire(start) + physical_wire(end)]

    # A default query: take 0, the key's flag 0 and both ids unfilled, ascending.
    connection.memory_get_history_between_partial(MemoryHistoryQuery(), counter_range())
    query = MemoryHistoryQuery()
    query.take = 2
    query.direction = QueryDirection.Descending
    page = connection.memory_get_history_between_partial(query=query, addresses=counter_range())
    assert type(page) is kavel_api.MemoryHistoryResult
    assert len(page.results) == 2
    addresses = physical_wire(PhysicalAddress(0x103000)) + physical_wire(PhysicalAddress(0x103008))
    assert classic_payloads(server, 47310) == [
        u64(0) + u8(0) + u64(UNFILLED) + u64(UNFILLED) + u8(0) + addresses,
        u64(2) + u8(0) + u64(UNFILLED) + u64(UNFILLED) + u8(1) + addresses,
    ]

    at_0 = connection.memory_get_history_instruction(point=POINT)
    assert [(a.read, a.logical.offset, a.physical.offset, a.size) for a in at_0] == [(True, 0x403000, 0x103000, 8)]
    assert classic_payloads(server, 19567) == [point_wire(POINT)]


@pytest.mark.parametrize(
    "pattern, sent",
    [
        ("MARKER42", b"MARKER42"),
        # Sent whole: a NUL ends nothing, a str travels as UTF-8, bytes as they are.
        (b"MA\x00KER", b"MA\x00KER"),
        ("\u00e9\x00", b"\xc3\xa9\x00"),
        (b"\xff\xfe", b"\xff\xfe"),
    ],
)
def test_search_buffer_sends_the_pattern_whole(connection, server, pattern, sent):
    first, last = VirtualAddress(SegmentRegister.ds, 0x404000), VirtualAddress(0x404040)
    found = connection.memory_search_buffer(POINT, first, last, pattern)
    assert type(found) is kavel_api.vector_of_VirtualAddress
    assert classic_payloads(server, 65250) == [point_wire(POINT) + virtual_wire(first) + virtual_wire(last) + text(sent)]
    if pattern == "MARKER42":
        # Slots 7, 0, 1 and 2 of the buffer hold the marker at the start.
        assert [address.offset for address in found] == [0x404000, 0x404008, 0x404010, 0x404038]


def test_search_buffer_with_an_empty_pattern_sends_a_zero_length(connection, server):
    with pytest.raises(RuntimeError, match="Empty search pattern"):
        connection.memory_search_buffer(
            point=POINT, first_address=VirtualAddress(0), last_address=VirtualAddress(0x10), pattern=""
        )
    assert classic_payloads(server, 65250)[0].endswith(u64(0x10) + "000001" + u64(0))


def test_translations(connection, server):
    # The address travels before the point.
    translated = connection.memory_get_physical_address(point=POINT, address=COUNTER)
    assert (translated.valid, translated.offset) == (True, 0x103000)
    assert not connection.memory_get_physical_address(POINT, VirtualAddress(0x10)).valid
    assert classic_payloads(server, 24488)[0] == virtual_wire(COUNTER) + point_wire(POINT)

    logical_range = logical_address_range(offset=0x403000, size=0x10)
    ranges = connection.memory_get_physical_memory_range(context_id=7, logical_range=logical_range)
    assert type(ranges) is kavel_api.vector_of_UInt64Range
    assert [(r.begin, r.end) for r in ranges] == [(0x103000, 0x103010)]
    assert classic_payloads(server, 47825) == [
        u64(7) + virtual_wire(logical_range.start) + virtual_wire(logical_range.end)
    ]


def test_failures(server):
    check_classic_failures(
        server,
        [
            (9204, True, lambda c: c.memory_get_history_between(PhysicalAddress(0), PhysicalAddress(8))),
            (47310, True, lambda c: c.memory_get_history_between_partial(MemoryHistoryQuery(), counter_range())),
            (19567, True, lambda c: c.memory_get_history_instruction(POINT)),
            (65250, True, lambda c: c.memory_search_buffer(POINT, VirtualAddress(0), VirtualAddress(8), "x")),
            (24488, True, lambda c: c.memory_get_physical_address(POINT, COUNTER)),
            (47825, True, lambda c: c.memory_get_physical_memory_range(0, logical_address_range(0, 8))),
        ],
    )
