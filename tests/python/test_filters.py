"""The filters of kavel_connection against the stand-in server: filter queries over processes and
rings, the walk of their ranges, the filter-query table, and the filter record classes."""

import pytest

import kavel_api
from kavel_api import FilterRange, Process, RingFilterPolicy, kavel_connection

from conftest import HOST
from method_helpers import one_segment_message, own_text, wait_for_releases

FINISHED = "Could not find the filter query; did the query finish?"
NOT_FOUND = "Could not find the filter query"
FULL = "Too many filter queries running"

# demo (pid 42) runs in ring 3 over [105, 117), [119, 281), [441, 615), [857, 1031), ...; init
# (pid 1) over [0, 93) in both rings.


def process(name, pid, ppid, asid, valid=True):
    made = Process()
    made.name, made.pid, made.ppid, made.asid, made.valid = name, pid, ppid, asid, valid
    return made


def processes(*listed):
    made = kavel_api.vector_of_Process()
    for one in listed:
        made.append(one)
    return made


INIT = process("init", 1, 0, 0x1000)
DEMO = process("demo", 42, 1, 0x2000)


def pairs(ranges):
    assert type(ranges) is kavel_api.vector_of_FilterRange
    return [(r.begin, r.end) for r in ranges]


def filter_details(server):
    """The parameters of the filters the server received, in order."""
    return [" ".join(call.split()[1:]) for call in server.calls() if ".filterBy" in call]


# --- registration and classes ---------------------------------------------------------------


@pytest.mark.parametrize(
    "name, parameters, doc",
    [
        (
            "filter_query",
            "(kavel_connection)arg1, (vector_of_Process)arg2, (RingFilterPolicy)arg3, (int)arg4, (int)self",
            "Get a filter query corresponding to the given process and ring policies.\n\n"
            "@param process_policies: The process policies that the filter should match\n"
            "@param ring_policy: The ring policies that the filter should match\n"
            "@param from: The first context included in the returned filter ranges\n"
            "@param to: The last context included in the returned filter ranges\n"
            "@return: A handle to use in the filter_query_ functions",
        ),
        (
            "filter_query_next_n",
            "(kavel_connection)arg1, (int)arg2, (int)self",
            "Get the N next ranges matching the process and ring policies.\n\n"
            "@param handle: The query handle\n"
            "@param N: The maximum number of ranges to fetch\n"
            "@return: A vector of filter ranges",
        ),
        ("filter_query_cancel", "(kavel_connection)arg1, (int)self", "Cancels a running filter query."),
    ],
)
def test_docstrings_and_keywords(name, parameters, doc):
    signature, text = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert text == doc


def test_filter_classes():
    assert RingFilterPolicy.__doc__ == "Ring policy to filter"
    assert [(p.name, int(p)) for p in RingFilterPolicy.values.values()] == [
        ("AllRings", 0), ("R3Only", 1), ("R0Only", 2)]
    assert FilterRange.__doc__ == "A filter range"
    empty = FilterRange()
    assert (empty.begin, empty.end) == (0, 0)
    for name in ("begin", "end"):
        with pytest.raises(AttributeError):
            setattr(empty, name, 1)
    assert empty != FilterRange()  # no equality of its own


def test_the_list_of_ranges_compares_both_bounds(connection):
    listed = connection.filter_query_next_n(connection.filter_query(processes(DEMO), RingFilterPolicy.R3Only, 110, 300), 9)
    assert pairs(listed) == [(110, 117), (119, 281)]
    other = connection.filter_query_next_n(connection.filter_query(processes(DEMO), RingFilterPolicy.R3Only, 119, 280), 9)
    assert pairs(other) == [(119, 281)]
    assert other[0] in listed
    assert FilterRange() not in listed


# --- the walk ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shown, ring, first, last, n, pages",
    [
        # Forward and backward, cut to the span between the two contexts, both included.
        ([DEMO], RingFilterPolicy.R3Only, 110, 500, 9, [[(110, 117), (119, 281), (441, 501)], [], None]),
        ([DEMO], RingFilterPolicy.R3Only, 500, 110, 9, [[(441, 501), (119, 281), (110, 117)], [], None]),
        # A page of n; the call that reaches the end returns its ranges and keeps the handle.
        ([DEMO], RingFilterPolicy.R3Only, 110, 200, 1, [[(110, 117)], [(119, 201)], [], None]),
        ([DEMO], RingFilterPolicy.R3Only, 200, 110, 1, [[(119, 201)], [(110, 117)], [], None]),
        # A start range whose last context is the start, or whose first context is (backward).
        ([DEMO], RingFilterPolicy.R3Only, 116, 500, 1, [[(116, 117)], [(119, 281)], [(441, 501)], [], None]),
        ([DEMO], RingFilterPolicy.R3Only, 119, 100, 1, [[(119, 120)], [(105, 117)], [], [], None]),
        # A start equal to the end.
        ([DEMO], RingFilterPolicy.R3Only, 115, 115, 5, [[(115, 116)], [], None]),
        # Outside every range: nothing at the start, the walk goes on from there.
        ([DEMO], RingFilterPolicy.R3Only, 90, 120, 5, [[(105, 117), (119, 121)], [], None]),
        ([DEMO], RingFilterPolicy.R0Only, 0, 104, 5, [[(93, 105)], [], None]),
        # Adjacent spans of two processes shown make one range.
        ([INIT, DEMO], RingFilterPolicy.AllRings, 0, 500, 5, [[(0, 303), (429, 501)], [], None]),
        ([INIT], RingFilterPolicy.AllRings, 2**64 - 1, 0, 5, [[(0, 93)], [], None]),
        ([INIT], RingFilterPolicy.AllRings, 0, 2**64 - 1, 5, [[(0, 93)], [], None]),
        # Nothing left: two empty lists in a row.
        ([DEMO], RingFilterPolicy.R3Only, 0, 100, 5, [[], [], None]),
        ([], RingFilterPolicy.AllRings, 0, 100000, 5, [[], [], None]),
    ],
)
def test_walks(connection, shown, ring, first, last, n, pages):
    handle = connection.filter_query(processes(*shown), ring, first, last)
    for page in pages:
        if page is None:
            with pytest.raises(RuntimeError) as finished:
                connection.filter_query_next_n(handle, n)
            assert str(finished.value) == FINISHED
        else:
            assert pairs(connection.filter_query_next_n(handle, n)) == page


def test_processes_shown_match_by_pid_ppid_asid_and_name(connection, server):
    # valid is not compared; a process the server does not know changes nothing.
    shown = processes(process("demo", 42, 1, 0x2000, valid=False), process("demo", 42, 1, 0x3000),
                      process("worke", 43, 42, 0x3000), process("ghost", 7, 7, 7))
    connection.filter_query(shown, RingFilterPolicy.R0Only, 0, 10)
    connection.filter_query(processes(), RingFilterPolicy.AllRings, 0, 10)
    assert filter_details(server) == [
        "View.filterByProcess entries=0:hidden,1:shown,2:hidden",
        "View.filterByRing ring=2",
        "View.filterByProcess entries=0:hidden,1:hidden,2:hidden",
        "View.filterByRing ring=0",
    ]


def test_a_failed_call_loses_no_range(connection, server):
    expected = pairs(connection.filter_query_next_n(
        connection.filter_query(processes(DEMO), RingFilterPolicy.R3Only, 110, 900), 9))
    handle = connection.filter_query(processes(DEMO), RingFilterPolicy.R3Only, 110, 900)
    # The range at the start came, the next one failed.
    server.command("fault Query.nextRange error std::exception: boom")
    try:
        with pytest.raises(RuntimeError, match="boom"):
            connection.filter_query_next_n(handle, 9)
    finally:
        server.command("clear")
    assert pairs(connection.filter_query_next_n(handle, 9)) == expected == [
        (110, 117), (119, 281), (441, 615), (857, 901)]


def test_an_answer_that_does_not_move_on_ends_the_walk(connection, server):
    handle = connection.filter_query(processes(DEMO), RingFilterPolicy.R3Only, 110, 900)
    # Every nextRange answers [105, 117) (a `some` holding a ContextRange of two data words).
    words = [1 << 32, 1 << 48, 1 | (1 << 32) | (1 << 48), 1 << 16, 2 << 32, 105, 117]
    server.command(f"results Query.nextRange {one_segment_message(*words)}")
    try:
        assert pairs(connection.filter_query_next_n(handle, 9)) == [(110, 117)]
        assert [call.split()[1] for call in server.calls()].count("Query.nextRange") == 1
        assert pairs(connection.filter_query_next_n(handle, 9)) == []
    finally:
        server.command("clear")


def test_bad_arguments_and_missing_filters(connection, start_server):
    for ring in (3, -1):
        with pytest.raises(RuntimeError, match="^Unknown ring filter policy$"):
            connection.filter_query(processes(DEMO), RingFilterPolicy(ring), 0, 10)
    handle = connection.filter_query(processes(DEMO), RingFilterPolicy.R3Only, 0, 10)
    assert pairs(connection.filter_query_next_n(handle, 5)) == []
    # n = 0 is refused even once the walk has ended, and leaves the handle.
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^`n` argument must be > 0$"):
            connection.filter_query_next_n(handle, 0)
    assert pairs(connection.filter_query_next_n(handle, 5)) == []

    server = start_server("--fault", "KavelServer.filters=null")
    opened = kavel_connection(HOST, server.port)
    with pytest.raises(RuntimeError, match="^OSSI range feature not available$"):
        opened.filter_query(processes(DEMO), RingFilterPolicy.R3Only, 0, 10)
    opened.disconnect()


# --- the table --------------------------------------------------------------------------------


def open_query(connection):
    return connection.filter_query(processes(DEMO), RingFilterPolicy.R3Only, 0, 1000)


def test_handles_cancel_and_a_full_table(connection, server):
    assert [open_query(connection) for _ in range(3)] == [0, 1, 2]
    connection.filter_query_cancel(1)
    connection.filter_query_cancel(0)
    for unknown in (0, 7, 2**64 - 1):
        assert connection.filter_query_cancel(unknown) is None
    assert [open_query(connection) for _ in range(3)] == [0, 1, 3]
    with pytest.raises(RuntimeError) as not_found:
        connection.filter_query_next_n(4, 1)
    assert str(not_found.value) == NOT_FOUND
    connection.filter_query_cancel(3)
    with pytest.raises(RuntimeError) as finished:
        connection.filter_query_next_n(3, 1)
    assert str(finished.value) == FINISHED

    assert [open_query(connection) for _ in range(2045)] == list(range(3, 2048))
    released = int(server.command("releases Query")[0].split()[1])
    with pytest.raises(RuntimeError) as full:
        open_query(connection)
    assert str(full.value) == FULL
    # The query made for nothing is released; its release leaves with the next request.
    assert pairs(connection.filter_query_next_n(0, 1)) == [(105, 117)]
    wait_for_releases(server, "Query", released + 1)

    connection.disconnect()
    with pytest.raises(RuntimeError) as not_found:
        connection.filter_query_next_n(0, 1)
    assert str(not_found.value) == NOT_FOUND
    assert connection.filter_query_cancel(0) is None
    with pytest.raises(RuntimeError, match="^Attempt to call service on disconnected client$"):
        open_query(connection)
