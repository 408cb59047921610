"""Common containers and query records: maps, the byte vector, ranges and their Optional
classes, the paging records of memory history and of the strings database, logs, strings,
the framebuffer and scenario items."""

import inspect

import pytest

import kavel_api
from kavel_api import (
    MemoryHistoryQuery,
    MemoryHistoryResumeKey,
    OptionalUInt8Range,
    OptionalUInt64,
    OptionalUInt64Range,
    QueryDirection,
    StringsContainQuery,
    StringsRangeQuery,
    StringsResumeKey,
    TransitionRange,
    UInt8Range,
    UInt64Range,
    execution_point,
)

UNFILLED = 0xBADBADBADBADCAFE
U64 = 2**64 - 1
WRONG_TYPE = r"^Wrong type, check the type of the optional you're assigning to with type\(\)$"


def cls(name):
    return getattr(kavel_api, name)


def fields(record, names):
    return {name: getattr(record, name) for name in names}


@pytest.mark.parametrize(
    "name, doc",
    [
        ("UInt8Range", "Range of u8"),
        ("UInt64Range", "Range of u64"),
        ("PhysicalAddressRange", "A range of physical addresses."),
        ("TransitionRange", "A range of transition."),
        ("MemoryHistoryResumeKey", "Key to continue a memory history query."),
        ("QueryDirection", "Direction of the query."),
        ("MemoryHistoryQuery", "A query expressing which range of accesses should be taken in memory history."),
        ("MemoryHistoryResult",
         "A partial result of memory history, obtained by a call to memory_get_history_between_partial"),
        ("level_type", "Level type of log message."),
        ("log", "Represents a Kavel log or limitation."),
        ("String", "A string that's been accessed during the execution."),
        ("StringsResumeKey", "A Key to start/continue a strings query."),
        ("StringsContainQuery", "A strings query."),
        ("StringsRangeQuery", "A strings query in a range."),
        ("StringsResult", "A result of a strings query."),
        ("dereferenced_string_access", "Represents a string that's been accessed during the execution."),
        ("framebuffer_information", "Information about the framebuffer."),
        ("scenario_item", "Event in the scenario."),
        ("OptionalUInt64", None),
        ("map_int_to_std::string", None),
        ("vector_of_unsigned_char", None),
    ],
)
def test_class_docstrings(name, doc):
    assert (inspect.cleandoc(cls(name).__doc__) if cls(name).__doc__ else None) == doc


@pytest.mark.parametrize(
    "property_, doc",
    [
        (StringsContainQuery.starting_key,
         "Starting key of the query. The query results should start from the key.-> StringsResumeKey"),
        (kavel_api.StringsResult.resume_key, "The query to do to get the next resultsNumber -> StringsContainQuery"),
        (MemoryHistoryResumeKey.row_id,
         "Native DB ID from where to resume (obtained through a previous call to memory_get_history_between_partial -> int"),
        (kavel_api.dereferenced_string_access.is_write,
         "Booleans indicating if the string is written -> list(boolean) -> string"),
        (kavel_api.vector_of_unsigned_char.to_bytearray, "the raw buffer as a bytearray python object"),
    ],
)
def test_property_docstrings(property_, doc):
    assert inspect.cleandoc(property_.__doc__).startswith(doc)


def test_aliases_are_the_same_classes():
    assert kavel_api.PhysicalMemoryRange is UInt64Range and UInt64Range.__name__ == "UInt64Range"
    assert kavel_api.vector_of_PhysicalMemoryRange is kavel_api.vector_of_UInt64Range


@pytest.mark.parametrize(
    "name, expected",
    [
        ("UInt8Range", {"begin": 0, "end": 0}),
        ("UInt64Range", {"begin": 0, "end": 0}),
        ("TransitionRange", {"begin": 0, "end": 0}),
        ("MemoryHistoryResumeKey", {"has_row_id": False, "transition_id": UNFILLED, "row_id": UNFILLED}),
        ("MemoryHistoryQuery", {"take": 0, "direction": QueryDirection.Ascending}),
        ("StringsResumeKey", {"transition_id": 0, "row_id": 0, "valid": False}),
        ("StringsContainQuery", {"string": "", "take": 0}),
        ("String", {"id": 0, "data": "", "first_access": 0, "last_access": 0, "size": 0, "is_utf16": False}),
        ("framebuffer_information", {"width": 0, "height": 0, "bpp": 0, "line_size": 0, "total_size": 0}),
        ("scenario_item", {"index": 0, "tsc": 0, "content": ""}),
        ("log", {"message": "", "type": kavel_api.level_type.success}),
        ("dereferenced_string_access", {"unique_id": 0}),
    ],
)
def test_defaults(name, expected):
    assert fields(cls(name)(), expected) == expected


def test_default_members_of_record_type():
    assert kavel_api.MemoryHistoryQuery().starting_point.row_id == UNFILLED
    assert kavel_api.MemoryHistoryResult().resume_key.transition_id == UNFILLED
    assert str(kavel_api.String().address) == "lin:0"
    assert kavel_api.StringsRangeQuery().range.end == 0
    assert kavel_api.scenario_item().validation_point == execution_point()
    assert not kavel_api.PhysicalAddressRange().begin.valid and not kavel_api.framebuffer_information().address.valid
    assert len(kavel_api.StringsResult().strings) == 0 and len(kavel_api.dereferenced_string_access().is_write) == 0


def test_enum_values():
    assert [(n, int(v)) for n, v in sorted(QueryDirection.names.items(), key=lambda kv: int(kv[1]))] == [
        ("Ascending", 0), ("Descending", 1)]
    level = kavel_api.level_type
    assert [int(level.success), int(level.general), int(level.error), int(level.warning)] == [0, 1, 2, 3]
    assert not hasattr(kavel_api, "Ascending")


@pytest.mark.parametrize(
    "make, take, key",
    [
        (lambda: StringsContainQuery("abc", 10), 10, (False, 0, 0)),
        (lambda: StringsContainQuery(string="abc", max_result=3, resume_key=resume_key(True, 5, 6)), 3, (True, 5, 6)),
        (lambda: StringsRangeQuery(TransitionRange(0, 5), 10), 10, (True, 0, 0)),
        (lambda: StringsRangeQuery(TransitionRange(0, 5), 4, resume_key(False, 7, 8)), 4, (False, 7, 8)),
    ],
)
def test_strings_query_constructors(make, take, key):
    query = make()
    assert query.take == take
    assert (query.starting_key.valid, query.starting_key.transition_id, query.starting_key.row_id) == key


def resume_key(valid, transition, row):
    key = StringsResumeKey()
    key.valid, key.transition_id, key.row_id = valid, transition, row
    return key


def test_members_of_record_type_refer_into_their_owner():
    query = StringsContainQuery("abc", 10)
    query.starting_key.row_id = 9
    assert query.starting_key.row_id == 9
    history = MemoryHistoryQuery()
    history.starting_point.has_row_id = True
    assert history.starting_point.has_row_id
    given = resume_key(True, 1, 2)
    copied = StringsRangeQuery(TransitionRange(1, 2), 1, given)
    given.row_id = 99  # the query holds a copy
    assert copied.starting_key.row_id == 2 and copied.range.end == 2


@pytest.mark.parametrize(
    "action, error",
    [
        (lambda: setattr(UInt8Range(), "begin", 256), OverflowError),
        (lambda: setattr(UInt64Range(), "end", -1), OverflowError),
        (lambda: setattr(kavel_api.framebuffer_information(), "bpp", 256), OverflowError),
        (lambda: setattr(MemoryHistoryQuery(), "direction", 1), TypeError),
        (lambda: setattr(kavel_api.log(), "location", 5), TypeError),
        (lambda: TransitionRange(1), TypeError),
        (lambda: StringsRangeQuery("abc", 1), TypeError),
    ],
)
def test_wrong_values_are_refused(action, error):
    with pytest.raises(error):
        action()


def test_transition_range_constructor():
    assert fields(TransitionRange(begin=3, end=U64), ["begin", "end"]) == {"begin": 3, "end": U64}
    assert TransitionRange.__init__.__doc__.count("@param begin The begin transition of the range") == 1


def test_log_text_form():
    entry = kavel_api.log()
    assert repr(entry) == str(entry) == "log(message=, type=success,location=[@18446744073709551615:0])"
    entry.message, entry.type, entry.location = "m", kavel_api.level_type.error, execution_point(5, 2)
    assert repr(entry) == "log(message=m, type=error,location=[Execution run@5:2])"


@pytest.mark.parametrize(
    "data, text, error",
    [(b"", "", None), (b"Hi\0", "Hi\0", None), (b"\xff\xfe", None, UnicodeDecodeError)],
)
def test_byte_vector_views(data, text, error):
    buffer = kavel_api.vector_of_unsigned_char()
    buffer.extend(data)
    assert buffer.to_bytearray == bytearray(data) and type(buffer.to_bytearray) is bytearray
    if error:
        with pytest.raises(error):
            buffer.to_string
    else:
        assert buffer.to_string == text
    with pytest.raises(AttributeError):
        buffer.to_string = "x"


def released_view():
    view = memoryview(b"abc")
    view.release()
    return view


# Buffers copied whole and objects converted item by item must fill the byte vector alike: the
# same bytes, or the same exception as iterating the source raises.
BYTE_SOURCES = [
    ("bytes", lambda: bytes(range(256)) * 3),
    ("empty bytes", lambda: b""),
    ("bytearray", lambda: bytearray(b"\x00\xff\x80")),
    ("memoryview", lambda: memoryview(b"abcdef")[1:4]),
    ("strided memoryview", lambda: memoryview(b"abcdef")[::2]),
    ("memoryview of bytearray", lambda: memoryview(bytearray(b"xyz"))),
    ("memoryview of signed bytes", lambda: memoryview(b"\x01\xff").cast("b")),
    ("memoryview of chars", lambda: memoryview(b"ab").cast("c")),
    ("memoryview of ints", lambda: memoryview(bytes(8)).cast("I")),
    ("memoryview of 300", lambda: memoryview(bytes([44, 1, 0, 0])).cast("I")),
    ("2-d memoryview", lambda: memoryview(bytes(6)).cast("B", (2, 3))),
    ("released memoryview", released_view),
]


def items_or_error(source):
    """The items of `source` as a list fills the vector with them, or the error it raises."""
    try:
        items = list(source)
        kavel_api.vector_of_unsigned_char().extend(items)
        return items, None
    except Exception as error:  # noqa: BLE001 - the error that the vector must raise too
        return None, type(error)


@pytest.mark.parametrize("make", [make for _, make in BYTE_SOURCES], ids=[name for name, _ in BYTE_SOURCES])
def test_byte_vector_from_buffers(make):
    items, error = items_or_error(make())
    fills = {
        "extend": lambda vector, source: vector.extend(source),
        "slice assignment": lambda vector, source: vector.__setitem__(slice(1, 2), source),
    }
    for how, fill in fills.items():
        vector = kavel_api.vector_of_unsigned_char()
        vector.extend(b"<>")
        if error:
            with pytest.raises(error):
                fill(vector, make())
            assert bytes(vector.to_bytearray) == b"<>", how  # nothing changed
        else:
            fill(vector, make())
            expected = b"<>" + bytes(items) if how == "extend" else b"<" + bytes(items)
            assert bytes(vector.to_bytearray) == expected, how


# --- maps -------------------------------------------------------------------------------------

MAPS = [
    # name, key, value, another value, (key of the wrong type, its error)
    ("map_std::uint64_t_to_std::string", U64, "a", "b", ("1", TypeError)),
    ("map_int_to_std::string", -(2**31), "a", "b", (2**31, OverflowError)),
    ("map_std::string_to_std::size_t", "k", U64, 0, (1, TypeError)),
    ("map_std::string_to_register_category", "k", kavel_api.register_category.flags,
     kavel_api.register_category.unknown, (1, TypeError)),
]


@pytest.mark.parametrize("name, key, value, other, wrong", MAPS)
def test_map_protocol(name, key, value, other, wrong):
    mapping = cls(name)()
    mapping[key] = value
    assert len(mapping) == 1 and key in mapping and mapping[key] == value
    mapping[key] = other
    assert mapping[key] == other
    entry = next(iter(mapping))
    assert type(entry).__name__ == f"map_indexing_suite_{name}_entry"
    assert entry.key() == key and entry.data() == other and repr(entry) == f"({key}, {other})"
    absent = type(key)()
    with pytest.raises(KeyError, match="Invalid key"):
        mapping[absent]
    with pytest.raises(wrong[1]):
        mapping[wrong[0]]
    with pytest.raises(RuntimeError, match="Slicing not supported"):
        mapping[1:2]
    del mapping[absent]  # nothing happens
    del mapping[key]
    assert len(mapping) == 0 and list(mapping) == []


def test_map_iterates_in_key_order():
    mapping = cls("map_int_to_std::string")()
    for key in (5, -1, 3):
        mapping[key] = str(key)
    assert [(entry.key(), entry.data()) for entry in mapping] == [(-1, "-1"), (3, "3"), (5, "5")]


def test_map_entries_stay_safe_when_their_key_goes():
    """An entry found by iteration refers to its pair by key, also through data()."""
    registers = cls("map_std::string_to_numeric_register")()
    registers["rax"] = kavel_api.numeric_register()
    registers["rbx"] = kavel_api.numeric_register()
    first, second = list(registers)
    value = first.data()
    value.value = 7
    assert registers["rax"].value == 7
    registers["rcx"] = kavel_api.numeric_register()  # a new node does not disturb them
    assert first.key() == "rax" and second.data().value == 0
    del registers["rax"]
    for use in (first.key, first.data, lambda: value.value, lambda: repr(first)):
        with pytest.raises(TypeError):
            use()
    assert second.key() == "rbx"


# --- vectors ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, element",
    [
        ("vector_of_sequence_node_id", lambda i: i),
        ("vector_of_unsigned_char", lambda i: i % 256),
        ("vector_of_UInt64Range", lambda i: UInt64Range()),
        ("vector_of_String", lambda i: kavel_api.String()),
    ],
)
def test_iterating_while_the_vector_grows(name, element):
    vector = cls(name)()
    vector.append(element(0))
    seen = 0
    for _ in vector:
        seen += 1
        if len(vector) < 64:
            vector.extend([element(i) for i in range(8)])  # reallocates the storage
    assert seen == len(vector) == 65


def test_an_element_whose_vector_shrank_behind_its_back():
    result = kavel_api.StringsResult()
    result.strings.extend([kavel_api.String() for _ in range(3)])
    last = result.strings[2]
    result.strings = kavel_api.vector_of_String()  # not through the vector: no proxy is told
    with pytest.raises(TypeError, match="^String object refers to a value that no longer exists$"):
        last.data


@pytest.mark.parametrize(
    "name, make, same, other",
    [
        ("vector_of_UInt64Range", lambda: range_of(UInt64Range, 1, 2), lambda: range_of(UInt64Range, 1, 2),
         lambda: range_of(UInt64Range, 1, 3)),
        ("vector_of_sequence_node_id", lambda: 5, lambda: 5, lambda: 6),
        ("vector_of_scenario_item", lambda: item(1, "a"), lambda: item(1, "b"), lambda: item(2, "a")),  # index only
    ],
)
def test_vector_membership(name, make, same, other):
    vector = cls(name)()
    vector.append(make())
    assert same() in vector and other() not in vector and "x" not in vector


def fill_vector(vector, item):
    vector.append(item)


def fill_map(value):
    return lambda mapping, key: mapping.__setitem__(key, value)


@pytest.mark.parametrize(
    "name, fill, held, out_of_type",
    [
        ("vector_of_sequence_node_id", fill_vector, 5, [-1, 2**64, 2**70]),
        ("vector_of_std_uint32_t", fill_vector, 5, [-1, 2**32]),
        ("vector_of_unsigned_char", fill_vector, 5, [-1, 256]),
        ("vector_of_std_string", fill_vector, "a", ["\ud800", "a\udfff"]),
        ("map_std::uint64_t_to_std::string", fill_map("v"), 5, [-1, 2**64, 2**70]),
        ("map_int_to_std::string", fill_map("v"), 5, [2**31, -(2**31) - 1]),
        ("map_std::string_to_std::size_t", fill_map(1), "a", ["\ud800"]),
    ],
)
def test_a_value_out_of_the_element_type_is_not_contained(name, fill, held, out_of_type):
    container = cls(name)()
    fill(container, held)
    assert held in container
    for value in out_of_type:
        assert value not in container, value


def range_of(kind, begin, end):
    value = kind()
    value.begin, value.end = begin, end
    return value


def item(index, content):
    value = kavel_api.scenario_item()
    value.index, value.content = index, content
    return value


# --- Optional classes -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, stored, error",
    [
        (U64, U64, None),
        (True, 1, None),
        (0, 0, None),
        (-1, None, OverflowError),
        (2**64, None, OverflowError),
        (1.5, None, ValueError),
        ("1", None, ValueError),
        (kavel_api.vector_of_sequence_node_id(), None, ValueError),
    ],
)
def test_optional_uint64(value, stored, error):
    optional = OptionalUInt64()
    optional.value = 3
    if error:
        with pytest.raises(error):
            optional.value = value
        assert optional.value == 3  # unchanged
    else:
        optional.value = value
        assert optional.value == stored and type(optional.value) is int
    optional.value = None
    assert optional.value is None


@pytest.mark.parametrize("optional_class, range_class", [(OptionalUInt8Range, UInt8Range),
                                                         (OptionalUInt64Range, UInt64Range)])
def test_optional_ranges_refer_into_the_optional(optional_class, range_class):
    optional = optional_class()
    assert optional.value is None
    optional.value = None
    assert optional.value is None
    assigned = range_of(range_class, 1, 2)
    optional.value = assigned
    read = optional.value
    assert type(read) is range_class
    read.end = 200
    assert optional.value.end == 200
    assigned.end = 9  # a copy went in
    assert optional.value.end == 200
    optional.value = range_of(range_class, 3, 4)  # replaced: the same storage
    assert (read.begin, read.end) == (3, 4)
    with pytest.raises(ValueError, match=WRONG_TYPE):
        optional.value = range_of(range_class is UInt8Range and UInt64Range or UInt8Range, 0, 0)
    assert optional.value.begin == 3
    optional.value = None  # cleared: the object read before refuses instead of reaching it
    with pytest.raises(TypeError):
        read.begin
    assert optional.value is None and optional.__class__.__doc__ is None
