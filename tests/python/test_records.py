"""What every record class shares: construction, module, vector classes, objects that refer
into other objects, and the Optional classes."""

import gc
import subprocess
import sys
import weakref

import pytest

import kavel_api
from kavel_api import (
    OptionalBookmark,
    OptionalVirtualAddress,
    PhysicalAddress,
    SegmentRegister,
    VirtualAddress,
    logical_address_range,
)

CLASSES = [
    "VirtualAddress",
    "PhysicalAddress",
    "logical_address_range",
    "execution_point",
    "execution_range",
    "Session",
    "Bookmark",
    "OptionalBookmark",
    "OptionalVirtualAddress",
    "vector_of_VirtualAddress",
    "vector_of_PhysicalAddress",
    "vector_of_logical_address_range",
    "vector_of_execution_point",
    "vector_of_execution_range",
    "vector_of_std_string",
    "vector_of_std_uint32_t",
    "vector_of_network::Session",
    "vector_of_network::Bookmark",
    "vector_of_unsigned_char",
    "UInt8Range",
    "OptionalUInt64",
    "OptionalUInt8Range",
    "UInt64Range",
    "vector_of_UInt64Range",
    "OptionalUInt64Range",
    "MemoryHistoryResumeKey",
    "MemoryHistoryQuery",
    "MemoryHistoryResult",
    "PhysicalAddressRange",
    "log",
    "vector_of_log",
    "vector_of_sequence_node_id",
    "TransitionRange",
    "String",
    "vector_of_String",
    "StringsResumeKey",
    "StringsContainQuery",
    "StringsRangeQuery",
    "StringsResult",
    "dereferenced_string_access",
    "framebuffer_information",
    "scenario_item",
    "vector_of_scenario_item",
    "memory_range",
    "port_range",
    "memory_access",
    "numeric_register",
    "float_register",
    "vector_register",
    "memory_page_chunk",
    "Context",
    "PhysicalMemoryRegion",
    "sequence_instructions",
    "mini_sequence",
    "instruction",
    "sequence_in_run",
    "symbolic",
    "criterion",
    "vector_of_criterion",
    "search_request",
    "search_item",
    "vector_of_search_item",
    "search_result",
    "running_context",
    "running_context_range",
    "symbolic_context",
    "vector_of_symbolic_context",
]


@pytest.mark.parametrize("name", CLASSES)
def test_every_class_is_made_without_arguments(name):
    cls = getattr(kavel_api, name)
    assert cls.__module__ == "kavel_api" and cls.__name__ == name
    cls()


def record(value, **fields):
    for name, field in fields.items():
        setattr(value, name, field)
    return value


def addresses(*offsets):
    vector = kavel_api.vector_of_VirtualAddress()
    vector.extend([VirtualAddress(offset) for offset in offsets])
    return vector


def offsets(vector):
    return [address.offset for address in vector]


def test_vector_protocol():
    vector = addresses(1, 2, 3)
    assert len(vector) == 3 and vector[-1].offset == 3
    assert type(iter(vector)) is kavel_api.vector_iterator
    sliced = vector[1:]
    assert type(sliced) is kavel_api.vector_of_VirtualAddress and offsets(sliced) == [2, 3]
    vector[0] = VirtualAddress(9)
    del vector[1]
    vector.append(VirtualAddress(4))
    assert offsets(vector) == [9, 3, 4]
    assert VirtualAddress(3) in vector and VirtualAddress(5) not in vector and 3 not in vector


@pytest.mark.parametrize(
    "action, error, text",
    [
        (lambda v: v[3], IndexError, "Index out of range"),
        (lambda v: v[-4], IndexError, "Index out of range"),
        (lambda v: v["0"], TypeError, "Invalid index type"),
        (lambda v: v.__setitem__(0, 5), TypeError, "Invalid assignment"),
        (lambda v: v.append(5), TypeError, "Attempting to append an invalid type"),
        (lambda v: v.extend([VirtualAddress(), 5]), TypeError, "Incompatible Data Type"),
        (lambda v: v.extend(5), TypeError, "'int' object is not iterable"),
        (lambda v: v.extend(NotAnIterator()), TypeError, "non-iterator of type 'int'"),
    ],
)
def test_vector_errors(action, error, text):
    vector = addresses(1, 2, 3)
    with pytest.raises(error, match=text):
        action(vector)
    assert offsets(vector) == [1, 2, 3]


class NotAnIterator:
    def __iter__(self):
        return 5


class OldSequence:
    """Iterable by the old protocol only: __getitem__ until IndexError."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]


@pytest.mark.parametrize("source", [list, tuple, iter, lambda items: (item for item in items), OldSequence,
                                    dict.fromkeys],
                         ids=["list", "tuple", "iterator", "generator", "old sequence", "dict"])
def test_extend_takes_any_iterable(source):
    vector = addresses(1)
    vector.extend(source([VirtualAddress(2), VirtualAddress(3)]))
    assert offsets(vector) == [1, 2, 3]


def test_a_list_is_no_vector():
    with pytest.raises(TypeError):
        logical_address_range(VirtualAddress(), [1])
    assert offsets(addresses()) == []


def test_elements_refer_into_the_vector_until_they_leave_it():
    vector = addresses(1, 2)
    first = vector[0]
    first.offset = 10
    assert vector[0].offset == 10
    del vector[0]
    assert first.offset == 10 and offsets(vector) == [2]  # keeps its own copy once removed
    first.offset = 11
    assert offsets(vector) == [2]


def test_elements_behind_a_removed_one_stay_in_place():
    vector = addresses(1, 2, 3, 4)
    second, third, fourth = vector[1], vector[2], vector[3]
    del vector[0]
    vector[1:2] = [VirtualAddress(9)]  # the old third leaves
    second.offset, fourth.offset = 20, 40
    assert offsets(vector) == [20, 9, 40] and third.offset == 3
    assert vector[0] is second and vector[2] is fourth


def test_iterating_while_the_vector_grows():
    vector = addresses(1)
    seen = []
    for address in vector:
        seen.append(address.offset)
        if len(vector) < 64:
            vector.extend([VirtualAddress(address.offset + 1)] * 8)  # reallocates the storage
    assert seen == offsets(vector) and len(seen) == 65


def test_a_member_of_an_element_follows_the_element_when_the_vector_grows():
    ranges = kavel_api.vector_of_logical_address_range()
    ranges.append(logical_address_range(1, 0x10, 0x10))
    start = ranges[0].start
    ranges.extend([logical_address_range()] * 1000)
    start.offset = 7
    assert ranges[0].start.offset == 7
    start += 1
    assert ranges[0].start.offset == 8 and str(start) == "0x1:0x8"


def test_a_member_keeps_its_owner_alive():
    start = logical_address_range(3, 4, 5).start
    gc.collect()
    assert str(start) == "0x3:0x4"
    start.offset = 1
    assert start.offset == 1


@pytest.mark.parametrize(
    "equal, other",
    [
        ((VirtualAddress(5), VirtualAddress(5)), VirtualAddress(SegmentRegister.fs, 5)),
        # The segment index counts only for a selector.
        ((VirtualAddress(SegmentRegister.fs, 5), record(VirtualAddress(SegmentRegister.fs, 5), segment_index=3)),
         VirtualAddress(3, 5)),
        ((PhysicalAddress(7), PhysicalAddress(7)), record(PhysicalAddress(7), valid=False)),
        ((logical_address_range(1, 2, 3), logical_address_range(1, 2, 3)), logical_address_range(1, 2, 4)),
        ((kavel_api.execution_point(3, 1), kavel_api.execution_point(3, 1)), kavel_api.execution_point("run", 3, 1)),
        ((kavel_api.execution_range(3, 2), kavel_api.execution_range(3, 2)), kavel_api.execution_range(3, 2, 0)),
    ],
    ids=lambda value: type(value).__name__ if not isinstance(value, tuple) else None,
)
def test_equal_values_hash_equally(equal, other):
    first, second = equal
    assert first == second and hash(first) == hash(second) and first != other
    assert len({first, second, other}) == 2 and {first: "found"}[second] == "found"


@pytest.mark.parametrize(
    "enum, highest",
    [(SegmentRegister, 2**8 - 1), (kavel_api.QueryDirection, 2**8 - 1), (kavel_api.criterion_type, 2**8 - 1),
     (kavel_api.register_category, 2**32 - 1), (kavel_api.RegisterCategory, 2**32 - 1),
     (kavel_api.BookmarkEditResultStatus, 2**32 - 1)],
)
def test_enums_take_the_numbers_of_their_native_type(enum, highest):
    for number in (0, highest):
        assert int(enum(number)) == number and repr(enum(number))
    for number in (-1, highest + 1, 2**60, -(2**60), 2**64):
        with pytest.raises(OverflowError, match="out of the enum's range"):
            enum(number)
    assert enum(str(highest)) == highest  # whatever int() takes


def test_int_new_refuses_a_number_that_no_enum_value_holds():
    # In a child: a value that holds such a number crashes the interpreter as it goes.
    script = """
import kavel_api
class Derived(kavel_api.SegmentRegister):
    pass
for cls in (kavel_api.SegmentRegister, kavel_api.BookmarkEditResultStatus, Derived):
    for number in (2**60 - 1, -(2**60 - 1), 2**60, -(2**60), 2**64, -(2**200)):
        try:
            value = int.__new__(cls, number)
        except OverflowError as error:
            print(cls.__name__, number, "refused:", error)
            continue
        print(cls.__name__, number, int(value) == number and hash(value) == hash(number),
              str(number) in repr(value) and str(number) in str(value), getattr(value, "name", None))
        del value
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    for name in ("SegmentRegister", "BookmarkEditResultStatus", "Derived"):
        fitting = [f"{name} {number} True True None" for number in (2**60 - 1, -(2**60 - 1))]
        refused = [f"{name} {number} refused: {name}: an enum value holds a number below 2**60 in magnitude"
                   for number in (2**60, -(2**60), 2**64, -(2**200))]
        assert lines[:6] == fitting + refused
        lines = lines[6:]


def test_enum_properties_take_only_enum_values():
    address = VirtualAddress()
    address.segment_register = SegmentRegister.gs
    assert address.segment_register == SegmentRegister.gs and isinstance(address.segment_register, int)
    with pytest.raises(TypeError):
        address.segment_register = 6


@pytest.mark.parametrize("cls, value", [(OptionalVirtualAddress, lambda: VirtualAddress(16)),
                                        (OptionalBookmark, kavel_api.Bookmark)])
def test_optional_classes(cls, value):
    optional = cls()
    assert optional.value is None
    optional.value = None
    assert optional.value is None
    optional.value = value()
    assert type(optional.value) is type(value())
    with pytest.raises(ValueError, match=r"Wrong type, check the type of the optional you're assigning to with type\(\)"):
        optional.value = 5
    assert optional.value is not None  # unchanged
    optional.value = None
    assert optional.value is None


def test_optional_value_refers_into_the_optional():
    optional = OptionalVirtualAddress()
    assigned = VirtualAddress(16)
    optional.value = assigned
    read = optional.value
    read.offset = 32
    assert optional.value.offset == 32
    assigned.offset = 64  # a copy went in
    assert optional.value.offset == 32

    optional.value = VirtualAddress(SegmentRegister.fs, 1)
    assert str(read) == "fs:0x1"  # the same storage shows the new value
    optional.value = None
    # Its value is gone: the old object refuses rather than reach it.
    with pytest.raises(TypeError):
        read.offset
    with pytest.raises(TypeError):
        str(read)
    optional.value = VirtualAddress(2)
    assert read.offset == 2


def test_optional_bookmark_value_after_it_is_emptied():
    optional = OptionalBookmark()
    bookmark = kavel_api.Bookmark()
    bookmark.description = "a description long enough to live on the heap" * 4
    optional.value = bookmark
    read = optional.value
    assert read.description == bookmark.description
    optional.value = None
    with pytest.raises(TypeError):
        read.description


class Kept:
    """Something a cycle keeps, seen through a weak reference."""


def element_cycle():
    vector = addresses(1, 2)
    vector.keep = vector[0]
    return vector


def linked_cycle():
    description = kavel_api.MaybeTypeDescription()
    description.keep = description.fields
    return description


def map_value_cycle():
    sequences = vars(kavel_api)["map_machines::sequence_node_id_to_std::vector<sequence_in_run>"]()
    sequences[1] = kavel_api.vector_of_sequence_in_run()
    sequences[1].append(kavel_api.sequence_in_run())
    sequences.keep = sequences[1][0]  # an element object of a linked vector
    return sequences


def plain_cycle():
    point = kavel_api.execution_point()
    point.keep = point
    return point


@pytest.mark.parametrize("make", [element_cycle, linked_cycle, map_value_cycle, plain_cycle])
def test_a_cycle_through_objects_that_refer_into_others_is_collected(make):
    owner = make()
    owner.kept = Kept()
    alive = weakref.ref(owner.kept)
    del owner
    gc.collect()
    assert alive() is None


def test_init_on_an_object_that_refers_into_another_is_refused():
    vector = addresses(7)
    element = vector[0]
    description = kavel_api.MaybeTypeDescription()
    fields = description.fields
    for refused, call in [
        ("VirtualAddress", lambda: element.__init__(99)),
        ("VirtualAddress", lambda: VirtualAddress.__init__(arg1=element, offset=99)),
        ("vector_of_MaybeField", lambda: fields.__init__()),
    ]:
        with pytest.raises(TypeError, match=f"^{refused} object refers to a value inside another object and cannot "
                                            "be initialised again$"):
            call()
    # Still in place: writes through it reach the vector.
    element.offset = 5
    assert vector[0] is element and vector[0:1][0].offset == 5
    fields.append(kavel_api.MaybeField())
    assert len(description.fields) == 1
    own = VirtualAddress(1)
    own.__init__(2)  # an object of its own may still be made anew
    assert own.offset == 2


def gone_element_of_a_replaced_vector():
    access = kavel_api.dereferenced_string_access()
    access.linear_addresses = addresses(1, 2, 3)
    gone = access.linear_addresses[2]
    access.linear_addresses = addresses(1)  # through the owner's property: no element object is told
    return gone


def gone_value_of_an_emptied_optional():
    optional = OptionalVirtualAddress()
    optional.value = VirtualAddress(2)
    gone = optional.value
    optional.value = None
    return gone


def gone_member_of_a_gone_element():
    result = kavel_api.StringsResult()
    result.strings.extend([kavel_api.String() for _ in range(3)])
    gone = result.strings[2].address
    result.strings = kavel_api.vector_of_String()
    return gone


def gone_element_of_a_shorter_map_value():
    sequences = vars(kavel_api)["map_machines::sequence_node_id_to_std::vector<sequence_in_run>"]()
    sequences[1] = kavel_api.vector_of_sequence_in_run()
    sequences[1].extend([kavel_api.sequence_in_run() for _ in range(3)])
    gone = sequences[1][2]
    sequences[1] = kavel_api.vector_of_sequence_in_run()
    return gone


ADDRESS_USES = {
    "attribute": lambda gone: gone.offset,
    "assignment": lambda gone: setattr(gone, "offset", 5),
    "==": lambda gone: gone == VirtualAddress(3),
    "== from the other side": lambda gone: VirtualAddress(3) == gone,
    "!=": lambda gone: gone != VirtualAddress(3),
    "<": lambda gone: gone < VirtualAddress(3),
    "hash": hash,
    "repr": repr,
    "str": str,
    "+": lambda gone: gone + 1,
    "+=": lambda gone: gone.__iadd__(1),
    "as an argument": lambda gone: addresses().append(gone),
}


@pytest.mark.parametrize(
    "make, use",
    [(make, use) for make in (gone_element_of_a_replaced_vector, gone_value_of_an_emptied_optional,
                              gone_member_of_a_gone_element) for use in ADDRESS_USES.values()]
    + [(gone_element_of_a_shorter_map_value, lambda gone: gone.index), (gone_element_of_a_shorter_map_value, repr)],
    ids=[f"{make}-{use}" for make in ("replaced vector", "emptied optional", "member of a gone element")
         for use in ADDRESS_USES] + ["shorter map value-attribute", "shorter map value-repr"],
)
def test_every_use_of_an_object_whose_value_went_away(make, use):
    gone = make()
    with pytest.raises(TypeError, match=f"^{type(gone).__name__} object refers to a value that no longer exists$"):
        use(gone)
