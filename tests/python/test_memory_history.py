"""The memory history of kavel_connection against the stand-in server: the view and its filters,
the table of running queries and their pages, and the memory-history record classes."""

import time

import pytest

import kavel_api
from kavel_api import MemoryAccess, Operation, Order, SegmentRegister, kavel_connection

from conftest import HOST, LINE_TIMEOUT
from method_helpers import (
    Alarm,
    alarm,
    composite_list_pointer,
    methods_called,
    one_segment_message,
    own_text,
    releases,
    struct_pointer,
    walk_across_an_interrupted_page,
)

FINISHED = "Could not find the memory history query; did the query finish?"
NOT_FOUND = "Could not find the memory history query"
FULL = "Too many memory history query running"
MISSING = "Memory history feature not available"
ENDED = (
    "The memory history query was ended, since the server had already moved past accesses that this call could "
    "not return: "
)

# The stand-in's trace makes 58206 accesses; transitions [0, 305) make 200 of them, [0, 375) 250.
ALL = 58206


def rows(accesses):
    return [(access.row_id, access.transition) for access in accesses]


def everything(connection):
    """Every access of the connection's view, in one page."""
    return connection.memory_history_query_next_n(connection.memory_history_view_query(), ALL + 1)


# --- registration -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, parameters, doc",
    [
        (
            "memory_history_view_filter_by_transition",
            "(kavel_connection)arg1, (int)arg2, (int)self",
            "Filter the current memory history view by a transition range. \n\n"
            "@param begin: The first transition in the range\n"
            "@param end: The first transition not in the range",
        ),
        (
            "memory_history_view_filter_by_physical_address",
            "(kavel_connection)arg1, (int)arg2, (int)self",
            "Filter the current memory history view by a physical range. \n\n"
            "@param begin: The first physical address in the range\n"
            "@param end: The first physical address not in the range",
        ),
        (
            "memory_history_view_filter_by_operation",
            "(kavel_connection)arg1, (bool)arg2, (bool)arg3, (bool)self",
            "Filter the current memory history view by operations. \n\n"
            "@param read: Keep the read accesses\n"
            "@param write: Keep the write accesses\n"
            "@param execute: Keep the execute accesses",
        ),
        (
            "memory_history_view_order_by_transition",
            "(kavel_connection)arg1, (Order)self",
            "Order the current memory history view by a transition. \n\n@param order: The order of the accesses",
        ),
        (
            "memory_history_view_reset",
            "(kavel_connection)self",
            "Reset the current memory history view to remove all filters/order prevously applied",
        ),
        (
            "memory_history_view_query",
            "(kavel_connection)self",
            "Get the query corresponding to the current memory view\n\n"
            "@returns A handle to the query, to use in memory_history_query_next_n",
        ),
        (
            "memory_history_query_next_n",
            "(kavel_connection)arg1, (int)arg2, (int)self",
            "Get the N next accesses\n\n@param N: The maximum number of accesses to fetch\n\n"
            "@returns A vector of at most N accesses",
        ),
        ("memory_history_query_cancel", "(kavel_connection)arg1, (int)self", "Cancels a running memory history query."),
    ],
)
def test_docstrings_and_keywords(name, parameters, doc):
    signature, text = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert text == doc


# --- the view ---------------------------------------------------------------------------------


def test_filters_narrow_the_view_in_turn_until_a_reset(connection):
    every = everything(connection)
    assert type(every) is kavel_api.vector_of_MemoryAccess
    assert len(every) == ALL

    expected = [a for a in every if 100 <= a.transition < 300]
    connection.memory_history_view_filter_by_transition(100, 300)
    assert rows(everything(connection)) == rows(expected)

    # The counter's page; each filter meets the ones before it.
    connection.memory_history_view_filter_by_physical_address(0x103000, 0x104000)
    connection.memory_history_view_filter_by_transition(0, 200)
    expected = [a for a in expected if 0x103000 <= a.physical_address < 0x104000 and a.transition < 200]
    assert rows(everything(connection)) == rows(expected)

    connection.memory_history_view_filter_by_operation(False, True, True)
    connection.memory_history_view_order_by_transition(Order.descending)
    expected = [a for a in reversed(expected) if a.operation == Operation.write]
    assert len(expected) > 3
    assert rows(everything(connection)) == rows(expected)

    # Nothing of them stays after a reset.
    connection.memory_history_view_reset()
    assert rows(everything(connection)) == rows(every)


def test_a_query_keeps_the_view_it_was_made_from(connection):
    handle = connection.memory_history_view_query()
    connection.memory_history_view_filter_by_transition(11, 14)
    narrowed = connection.memory_history_query_next_n(connection.memory_history_view_query(), 100)
    assert [a.row_id for a in connection.memory_history_query_next_n(handle, 3)] == [0, 1, 2]

    # #11 takes a page fault: the processor pushes the interrupt frame, without a virtual address;
    # the iretq of #13 pops it through ss.
    pushed, popped = narrowed[0], narrowed[len(narrowed) - 1]
    assert (pushed.transition, pushed.operation, pushed.virtual_address.value) == (11, Operation.write, None)
    assert (popped.transition, popped.operation, popped.size) == (13, Operation.read, 8)
    assert popped.virtual_address.value.segment_register == SegmentRegister.ss
    counter = connection.memory_history_query_next_n(handle, 1)[0]
    assert counter.virtual_address.value.segment_register == SegmentRegister.none


def requests(server):
    """The memory-history requests of the call log, with what they asked."""
    return [
        call.split(" ", 1)[1]
        for call in server.calls()
        if call.split()[1].startswith(("MemoryHistoryView.", "Query."))
    ]


def test_the_call_log_shows_what_each_request_asked(connection, server):
    connection.memory_history_view_filter_by_transition(0, 400)
    connection.memory_history_view_filter_by_physical_address(0x103000, 0x104000)
    connection.memory_history_view_filter_by_operation(True, False, True)
    connection.memory_history_view_order_by_transition(Order.descending)
    handle = connection.memory_history_view_query()
    # Pages go out in requests of at most 500000 accesses.
    assert len(connection.memory_history_query_next_n(handle, 1200000)) < 100
    assert requests(server) == [
        "MemoryHistoryView.filterByTransition range=[0, 400)",
        "MemoryHistoryView.filterByPhysicalAddress range=[0x103000, 0x104000)",
        "MemoryHistoryView.filterByOperation read=1 write=0 execute=1",
        "MemoryHistoryView.orderByTransition order=2",
        "MemoryHistoryView.query",
        "Query.nextN n=500000",
        "Query.nextN n=500000",
        "Query.nextN n=200000",
    ]

    # However many are asked for, three requests at a time: the first answer is short.
    connection.memory_history_view_reset()
    handle = connection.memory_history_view_query()
    server.command("clear-calls")
    assert len(connection.memory_history_query_next_n(handle, 10**13)) == ALL
    assert requests(server) == ["Query.nextN n=500000"] * 3


def test_refusals_of_the_view(connection, server):
    for order in (Order(3), Order(-1)):
        with pytest.raises(RuntimeError, match="^Unexpected order$"):
            connection.memory_history_view_order_by_transition(order)
    connection.memory_history_view_query()
    assert "MemoryHistoryView.orderByTransition" not in methods_called(server)

    # A filter that the server refuses shows at the next query, until a reset.
    connection.memory_history_view_filter_by_transition(20, 10)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"Invalid transition range \[20, 10\)"):
            connection.memory_history_view_query()
    connection.memory_history_view_reset()
    assert connection.memory_history_view_query() == 1


def test_a_refused_filter_goes_out_with_the_next_call_that_waits_and_shows_at_the_next_query(connection, server):
    connection.memory_history_view_filter_by_transition(20, 10)
    assert methods_called(server) == []
    # Carried by whatever call waits next, which the refusal leaves alone.
    assert connection.run_get_transition_count() == 100000
    assert methods_called(server) == ["MemoryHistoryView.filterByTransition", "NetworkService.call"]
    connection.memory_history_view_filter_by_operation(True, True, True)
    with pytest.raises(RuntimeError, match=r"Invalid transition range \[20, 10\)"):
        connection.memory_history_view_query()
    connection.memory_history_view_reset()
    assert len(everything(connection)) == ALL


# --- queries and their table ------------------------------------------------------------------


@pytest.mark.parametrize(
    "end, pages",
    [
        # The short page frees the handle.
        (375, [100, 100, 50]),
        # Pages of exactly n keep it: the next one, empty, frees it.
        (305, [100, 100, 0]),
    ],
)
def test_a_query_lives_until_a_short_page(connection, end, pages):
    connection.memory_history_view_filter_by_transition(0, end)
    handle = connection.memory_history_view_query()
    assert len(connection.memory_history_query_next_n(handle, 0)) == 0
    assert [len(connection.memory_history_query_next_n(handle, 100)) for _ in pages] == pages
    with pytest.raises(RuntimeError) as finished:
        connection.memory_history_query_next_n(handle, 100)
    assert str(finished.value) == FINISHED
    # The freed handle is handed out again.
    assert connection.memory_history_view_query() == handle


def test_handles_and_cancel(connection, server):
    assert [connection.memory_history_view_query() for _ in range(3)] == [0, 1, 2]
    connection.memory_history_query_cancel(1)
    connection.memory_history_query_cancel(0)
    for unknown in (0, 7, 2**64 - 1):
        assert connection.memory_history_query_cancel(unknown) is None
    assert [connection.memory_history_view_query() for _ in range(3)] == [0, 1, 3]
    with pytest.raises(RuntimeError) as not_found:
        connection.memory_history_query_next_n(4, 1)
    assert str(not_found.value) == NOT_FOUND

    released = releases(server, "Query")
    assert [connection.memory_history_view_query() for _ in range(2044)] == list(range(4, 2048))
    with pytest.raises(RuntimeError) as full:
        connection.memory_history_view_query()
    assert str(full.value) == FULL
    # The query made for nothing is released; its release leaves with the next request.
    connection.memory_history_query_next_n(0, 1)
    deadline = time.monotonic() + LINE_TIMEOUT
    while releases(server, "Query") < released + 1:
        assert time.monotonic() < deadline

    connection.disconnect()
    with pytest.raises(RuntimeError) as not_found:
        connection.memory_history_query_next_n(0, 1)
    assert str(not_found.value) == NOT_FOUND
    assert connection.memory_history_query_cancel(0) is None
    with pytest.raises(RuntimeError, match="^Attempt to call service on disconnected client$"):
        connection.memory_history_view_reset()
    with pytest.raises(RuntimeError, match=f"^{MISSING}$"):
        connection.memory_history_view_query()


def page_of(row, transition, operation):
    """An unpacked results message of Query.nextN, in hex: one access of 8 bytes at 0x103000. One
    segment: the root pointer, the results (one pointer), the list's tag word, the access's five
    data words and its null pointer (no virtual address)."""
    root = struct_pointer(0, 0, 1)  # no data, one pointer
    listed = composite_list_pointer(0, 6)
    tag = struct_pointer(1, 5, 1)  # one element of five data words and one pointer
    return one_segment_message(root, listed, tag, row, transition, 0x103000, 8, operation, 0)


def test_a_failed_page_ends_the_query_only_once_the_server_moved_it(connection, server):
    handle = connection.memory_history_view_query()
    # Refused by the server: nothing was handed out, the query goes on.
    server.command("fault Query.nextN error std::exception: boom")
    try:
        with pytest.raises(RuntimeError, match="boom"):
            connection.memory_history_query_next_n(handle, 10)
    finally:
        server.command("clear")
    assert [a.row_id for a in connection.memory_history_query_next_n(handle, 2)] == [0, 1]

    # An access that does not convert was handed out all the same: the query ends.
    server.command(f"results Query.nextN {page_of(7, 11, 4)}")
    try:
        with pytest.raises(RuntimeError) as failed:
            connection.memory_history_query_next_n(handle, 1000001)
    finally:
        server.command("clear")
    assert str(failed.value) == ENDED + "Unknown memory access operation"
    with pytest.raises(RuntimeError) as finished:
        connection.memory_history_query_next_n(handle, 10)
    assert str(finished.value) == FINISHED


def interrupted_page(connection, handle, on_alarm):
    """next_n on a server that does not answer, interrupted by a SIGALRM handler that calls
    on_alarm() and raises Alarm."""

    def ring(signum, frame):
        on_alarm()
        raise Alarm("ring")

    with alarm(ring), pytest.raises(Alarm):
        connection.memory_history_query_next_n(handle, 10)


def test_an_interrupted_page_keeps_its_query_but_not_the_one_that_took_its_slot(start_server):
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    server.command("fault Query.nextN hang")
    # Its answer may still come: the query keeps its handle, and the next call waits for it.
    handle = connection.memory_history_view_query()
    interrupted_page(connection, handle, lambda: None)
    interrupted_page(connection, handle, lambda: None)
    connection.memory_history_query_cancel(handle)
    with pytest.raises(RuntimeError) as finished:
        connection.memory_history_query_next_n(handle, 10)
    assert str(finished.value) == FINISHED

    # The script let go of the query while the call waited; a new one took its handle.
    handle = connection.memory_history_view_query()
    started = []

    def restart():
        connection.memory_history_query_cancel(handle)
        started.append(connection.memory_history_view_query())

    interrupted_page(connection, handle, restart)
    server.command("clear")
    assert started == [handle]
    assert [a.row_id for a in connection.memory_history_query_next_n(handle, 2)] == [0, 1]
    connection.disconnect()


def test_a_page_interrupted_after_the_server_answered_is_handed_out_first(start_server):
    server = start_server()
    connection = kavel_connection(HOST, server.port)
    handle = connection.memory_history_view_query()
    # The interrupted page comes first, whatever the sizes (300 of it, then 700 and 300 more from
    # the server).
    walked = walk_across_an_interrupted_page(
        server, lambda n: connection.memory_history_query_next_n(handle, n), 1000, [300, 1000] + [10000] * 6)
    assert rows(walked) == rows(everything(connection))
    with pytest.raises(RuntimeError) as finished:
        connection.memory_history_query_next_n(handle, 1)
    assert str(finished.value) == FINISHED
    connection.disconnect()


def test_without_the_feature(start_server):
    server = start_server("--fault", "KavelServer.memoryHistory=null")
    connection = kavel_connection(HOST, server.port)
    try:
        for method, arguments in [
            (connection.memory_history_view_filter_by_transition, (0, 1)),
            (connection.memory_history_view_filter_by_physical_address, (0, 1)),
            (connection.memory_history_view_filter_by_operation, (True, True, True)),
            (connection.memory_history_view_order_by_transition, (Order.ascending,)),
            (connection.memory_history_view_query, ()),
            (connection.memory_history_view_reset, ()),
        ]:
            with pytest.raises(RuntimeError, match=f"^{MISSING}$"):
                method(*arguments)
        assert connection.memory_history_query_cancel(0) is None
    finally:
        connection.disconnect()


# --- records ----------------------------------------------------------------------------------


def test_memory_access_is_read_only_and_compared_by_row_id(connection, server):
    access = MemoryAccess()
    assert (access.row_id, access.transition, access.physical_address, access.size) == (0, 0, 0, 0)
    assert access.operation == Operation.unknown
    assert access.virtual_address.value is None
    for name in ("row_id", "transition", "physical_address", "virtual_address", "size", "operation"):
        with pytest.raises(AttributeError):
            setattr(access, name, getattr(access, name))

    connection.memory_history_view_filter_by_transition(2, 3)
    page = everything(connection)
    assert rows(page) == [(1, 2)]
    # The address refers into its access, which it keeps alive.
    address = page[0].virtual_address
    del page
    assert address.value.offset == 0x403000

    # `in` looks at the row id alone.
    server.command(f"results Query.nextN {page_of(1, 99, 2)}")
    try:
        (other,) = connection.memory_history_query_next_n(connection.memory_history_view_query(), 1)
    finally:
        server.command("clear")
    assert rows([other]) == [(1, 99)]
    assert other in everything(connection)
    assert MemoryAccess() not in everything(connection)


def test_enums():
    assert Operation.__doc__ == "Operation type of a memory access"
    assert [int(v) for v in (Operation.unknown, Operation.read, Operation.write, Operation.execute)] == [0, 1, 2, 3]
    assert Order.__doc__ == "Order value "
    assert [int(v) for v in (Order.unordered, Order.ascending, Order.descending)] == [0, 1, 2]
    assert MemoryAccess.__doc__.startswith("A memory access from the memory history")
