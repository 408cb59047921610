"""String and hardware methods of kavel_connection against the stand-in server: what each sends,
what it returns, and how it fails."""

import pytest

import kavel_api
from kavel_api import StringsContainQuery, StringsRangeQuery, StringsResumeKey, TransitionRange, kavel_connection

from method_helpers import (
    NOT_ALLOWED,
    check_classic_failures,
    classic_payloads,
    methods_called,
    own_text,
    text,
    u8,
    u64,
)


def key_wire(key):
    return u8(key.valid) + u64(key.transition_id) + u64(key.row_id)


def found(result):
    return [(s.id, s.first_access, s.last_access) for s in result.strings]


GREETING = (1, 287, 99629)  # "Hello, world!": read at every syscall of demo and worker
CONFIG = (2, 413, 99837)  # "config.ini" in UTF-16
PATH = (3, 77, 77)  # "/usr/bin/demo": read once, by init's syscall


# --- registration -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, parameters, first",
    [
        ("string_search_by_content", "(kavel_connection)self, (StringsContainQuery)query",
         "Search for all strings that contains a given string."),
        ("string_search_in_range", "(kavel_connection)self, (StringsRangeQuery)query",
         "Request the dereferenced strings"),
        ("string_get_history", "(kavel_connection)arg1, (int)id, (bool)resolve_ossi, (int)timeout",
         "Request a list of accesses for a string"),
        ("hardware_analysing_dump_file", "(kavel_connection)arg1, (str)device_name, (str)subdevice_name",
         "Request the generation of a pcap file by dissecting device accesses."),
    ],
)
def test_docstrings_and_keywords(name, parameters, first):
    signature, own = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert own.startswith(first + "\n") and own.endswith(NOT_ALLOWED)


# --- what goes out ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, service, payload",
    [
        # Built from a text and a count: an invalid starting key, descending. Default: take 0, ascending.
        (lambda c: c.string_search_by_content(StringsContainQuery("O", 2)), 39484,
         text("O") + u64(2) + "00" + u64(0) + u64(0) + "01"),
        (lambda c: c.string_search_by_content(query=StringsContainQuery()), 39484,
         text("") + u64(0) + "00" + u64(0) + u64(0) + "00"),
        # A pattern holding NUL goes out whole.
        (lambda c: c.string_search_by_content(StringsContainQuery("a\0b", 1, StringsResumeKey())), 39484,
         text("a\0b") + u64(1) + "00" + u64(0) + u64(0) + "01"),
        (lambda c: c.string_search_in_range(StringsRangeQuery(TransitionRange(5, 300), 10)), 45876,
         u64(5) + u64(300) + u64(10) + "01" + u64(0) + u64(0) + "01"),
        (lambda c: c.string_search_in_range(query=StringsRangeQuery()), 45876,
         u64(0) + u64(0) + u64(0) + "00" + u64(0) + u64(0) + "00"),
        (lambda c: c.string_get_history(1, True, 0), 1589, u64(1) + "01" + u64(0)),
        (lambda c: c.string_get_history(id=2**64 - 1, resolve_ossi=False, timeout=10), 1589,
         u64(2**64 - 1) + "00" + u64(10)),
        (lambda c: c.hardware_analysing_dump_file("e1000", "eth0"), 43828, text("e1000") + text("eth0")),
        (lambda c: c.hardware_analysing_dump_file(device_name="", subdevice_name=""), 43828, text("") + text("")),
        (lambda c: c.hardware_analysing_dump_file("e1000\0", "eth0"), 43828, text("e1000\0") + text("eth0")),
    ],
)
def test_payloads(connection, server, call, service, payload):
    try:
        call(connection)
    except RuntimeError:
        pass  # what the server made of it is not the point here
    assert methods_called(server) == ["NetworkService.call"]
    assert classic_payloads(server, service) == [payload]


# --- what comes back --------------------------------------------------------------------------


def test_search_by_content_pages(connection):
    # Case does not matter to the server; latest first access first.
    page = connection.string_search_by_content(StringsContainQuery("O", 2))
    assert type(page) is kavel_api.StringsResult
    assert found(page) == [CONFIG, GREETING]
    key = page.resume_key
    assert (key.valid, key.transition_id, key.row_id) == (True, 77, 3)
    greeting = page.strings[1]
    assert (greeting.data, greeting.address.offset, greeting.size, greeting.is_utf16) == (
        "Hello, world!", 0x402000, 13, False)
    assert page.strings[0].is_utf16

    rest = connection.string_search_by_content(StringsContainQuery("O", 2, key))
    assert found(rest) == [PATH] and not rest.resume_key.valid
    assert found(connection.string_search_by_content(StringsContainQuery("no such text", 5))) == []


def test_search_in_range(connection):
    result = connection.string_search_in_range(StringsRangeQuery(TransitionRange(0, 300), 10))
    assert type(result) is kavel_api.StringsResult
    assert found(result) == [GREETING, PATH]
    # The end is excluded: init's read of the path at #77 is the only access before #78.
    assert found(connection.string_search_in_range(StringsRangeQuery(TransitionRange(0, 78), 10))) == [PATH]
    assert found(connection.string_search_in_range(StringsRangeQuery(TransitionRange(0, 77), 10))) == []


def test_history(connection):
    history = connection.string_get_history(3, True, 10)
    assert type(history) is kavel_api.dereferenced_string_access
    # init's syscall copies 16 bytes of the path through xmm0 (#77, sequence 19).
    assert history.unique_id == 3 and list(history.sequences) == [19]
    assert [a.offset for a in history.physical_addresses] == [0x102080]
    assert [a.offset for a in history.linear_addresses] == [0x402080]
    assert (list(history.sizes), list(history.is_write)) == ([16], [0])
    # The greeting: read at every syscall of demo and worker.
    greeting = connection.string_get_history(id=1, resolve_ossi=False, timeout=0)
    assert len(greeting.sequences) == len(greeting.sizes) > 100
    assert not any(greeting.is_write)


def test_hardware_capture(connection):
    assert connection.hardware_analysing_dump_file("e1000", "eth0") == 17
    assert connection.hardware_analysing_dump_file("usb", "port1") == 3


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.string_get_history(9, False, 0), "^Unknown string id 9$"),
        (lambda c: c.hardware_analysing_dump_file("e1000", "eth1"), "^No capture of device 'e1000/eth1'$"),
        (lambda c: c.hardware_analysing_dump_file("", ""), "^No capture of device '/'$"),
    ],
)
def test_refusals_by_the_server(connection, call, message):
    with pytest.raises(RuntimeError, match=message):
        call(connection)


# --- failures ---------------------------------------------------------------------------------

EVERY_METHOD = [
    (39484, True, lambda c: c.string_search_by_content(StringsContainQuery("o", 1))),
    (45876, True, lambda c: c.string_search_in_range(StringsRangeQuery(TransitionRange(0, 300), 1))),
    (1589, True, lambda c: c.string_get_history(1, False, 0)),
    (43828, True, lambda c: c.hardware_analysing_dump_file("e1000", "eth0")),
]


def test_failures(start_server):
    check_classic_failures(start_server(), EVERY_METHOD)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.string_search_by_content(StringsRangeQuery(TransitionRange(0, 1), 1)), TypeError),
        (lambda c: c.string_search_in_range(StringsContainQuery("o", 1)), TypeError),
        (lambda c: c.string_search_by_content("o"), TypeError),
        (lambda c: c.string_get_history(-1, False, 0), OverflowError),
        (lambda c: c.string_get_history(1, False, 2**64), OverflowError),
        (lambda c: c.hardware_analysing_dump_file("e1000", 0), TypeError),
    ],
)
def test_wrong_arguments_send_nothing(connection, server, call, error):
    with pytest.raises(error):
        call(connection)
    assert methods_called(server) == []
