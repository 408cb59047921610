"""SegmentRegister, VirtualAddress, PhysicalAddress and logical_address_range: constructors,
properties, operators and text forms."""

import inspect

import pytest

import kavel_api
from kavel_api import PhysicalAddress, SegmentRegister, VirtualAddress, logical_address_range

S = SegmentRegister
U64 = 2**64 - 1


def fields(address):
    return (address.segment_register, address.segment_index, address.offset)


def test_segment_register_values():
    assert inspect.cleandoc(S.__doc__) == "Allows to define the segment register if used"
    expected = [("selector", 0), ("none", 1), ("cs", 2), ("ds", 3), ("es", 4), ("fs", 5), ("gs", 6), ("ss", 7)]
    assert sorted(((str(v).split(".")[-1], int(v)) for v in S.values.values()), key=lambda p: p[1]) == expected
    for name, _ in expected:
        assert not hasattr(kavel_api, name)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, (S.none, 0, 0)),
        ((0x1000,), {}, (S.none, 0, 0x1000)),
        ((), {"offset": U64}, (S.none, 0, U64)),
        ((3, 0x10), {}, (S.selector, 3, 0x10)),
        ((), {"segment_index": 0xFFFF, "offset": 1}, (S.selector, 0xFFFF, 1)),
        ((S.fs, 0x10), {}, (S.fs, 0, 0x10)),
        ((), {"segment_register": S.gs, "offset": 2}, (S.gs, 0, 2)),
    ],
)
def test_virtual_address_constructors(args, kwargs, expected):
    assert fields(VirtualAddress(*args, **kwargs)) == expected


@pytest.mark.parametrize(
    "args, kwargs, start, end",
    [
        ((), {}, (S.selector, 0, 0), (S.selector, 0, 0)),
        ((), {"offset": 0x1000, "size": 16}, (S.selector, 0, 0x1000), (S.selector, 0, 0x1010)),
        ((1, U64, 2), {}, (S.selector, 1, U64), (S.selector, 1, 1)),
        ((0x33,), {}, (S.selector, 0x33, 0), (S.selector, 0x33, 0)),
        ((VirtualAddress(5), VirtualAddress(S.cs, 9)), {}, (S.none, 0, 5), (S.cs, 0, 9)),
        ((), {"start": VirtualAddress(1), "end": VirtualAddress(2)}, (S.none, 0, 1), (S.none, 0, 2)),
    ],
)
def test_logical_address_range_constructors(args, kwargs, start, end):
    built = logical_address_range(*args, **kwargs)
    assert (fields(built.start), fields(built.end)) == (start, end)


def test_physical_address_constructors_and_properties():
    assert (PhysicalAddress().valid, PhysicalAddress().offset) == (False, 0)
    assert (PhysicalAddress(0).valid, PhysicalAddress(offset=U64).offset) == (True, U64)
    address = PhysicalAddress()
    address.valid, address.offset = True, 7
    assert (address.valid, address.offset) == (True, 7)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: VirtualAddress(-1), OverflowError),
        (lambda: VirtualAddress(2**64), OverflowError),
        (lambda: VirtualAddress(65536, 0), OverflowError),
        (lambda: PhysicalAddress(-1), OverflowError),
        (lambda: logical_address_range(65536), OverflowError),
        (lambda: logical_address_range(0, 0, 2**64), OverflowError),
        (lambda: setattr(VirtualAddress(), "segment_index", 70000), OverflowError),
        (lambda: setattr(VirtualAddress(), "offset", -1), OverflowError),
        (lambda: VirtualAddress(0, 1, 2), TypeError),
        (lambda: VirtualAddress("0x10"), TypeError),
        (lambda: VirtualAddress(1.0), TypeError),
        (lambda: logical_address_range(VirtualAddress(), 5), TypeError),
        (lambda: setattr(VirtualAddress(), "segment_register", 0), TypeError),
        (lambda: setattr(logical_address_range(), "start", 5), TypeError),
        (lambda: setattr(PhysicalAddress(), "offset", "1"), TypeError),
    ],
)
def test_bad_values_are_refused(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize(
    "address, text",
    [
        (VirtualAddress(), "lin:0"),
        (VirtualAddress(16), "lin:0x10"),
        (VirtualAddress(0, 0), "0:0"),
        (VirtualAddress(0x33, 0x40), "0x33:0x40"),
        (VirtualAddress(0, 0x10), "0:0x10"),
        (VirtualAddress(S.gs, 0x30), "gs:0x30"),
        (VirtualAddress(S.fs, 0), "fs:0"),
        (VirtualAddress(S.ss, U64), "ss:0xffffffffffffffff"),
    ],
)
def test_virtual_address_text(address, text):
    assert str(address) == text and repr(address) == text


def test_other_text_forms():
    assert repr(PhysicalAddress(0x400)) == str(PhysicalAddress(0x400)) == "phy:0x400"
    assert repr(PhysicalAddress()) == "phy:0"
    assert repr(logical_address_range(offset=0x1000, size=16)) == "logical_address_range(start=0:0x1000, end=0:0x1010)"
    assert repr(logical_address_range(VirtualAddress(1), VirtualAddress(S.cs, 2))) == (
        "logical_address_range(start=lin:0x1, end=cs:0x2)"
    )


def cs_with_index(index, offset=0):
    address = VirtualAddress(S.cs, offset)
    address.segment_index = index
    return address


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (VirtualAddress(5), VirtualAddress(5), True),
        (cs_with_index(1), cs_with_index(2), True),  # the index counts only for selectors
        (VirtualAddress(1, 5), VirtualAddress(2, 5), False),
        (VirtualAddress(5), VirtualAddress(0, 5), False),
        (VirtualAddress(S.cs, 5), VirtualAddress(S.ds, 5), False),
        (PhysicalAddress(5), PhysicalAddress(5), True),
        (PhysicalAddress(0), PhysicalAddress(), False),  # same offset, other flag
        (logical_address_range(1, 2, 3), logical_address_range(1, 2, 3), True),
        (logical_address_range(), logical_address_range(0, 0, 0), True),
        (logical_address_range(1, 2, 3), logical_address_range(1, 2, 4), False),
    ],
)
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is not equal


@pytest.mark.parametrize(
    "before, after",
    [
        (VirtualAddress(0, U64), VirtualAddress(0)),  # selector before linear, whatever the offsets
        (VirtualAddress(0xFF), VirtualAddress(S.cs, 0)),
        (VirtualAddress(S.cs, 9), VirtualAddress(S.ds, 0)),
        (VirtualAddress(1, 9), VirtualAddress(2, 0)),
        (VirtualAddress(4), VirtualAddress(5)),
        (PhysicalAddress(1), PhysicalAddress(2)),
    ],
)
def test_ordering(before, after):
    assert before < after and after > before
    assert before <= after and after >= before
    assert not (after < before) and not (before > after) and not (after <= before)


def test_ordering_and_equality_of_physical_addresses_disagree_on_the_flag():
    valid, invalid = PhysicalAddress(0), PhysicalAddress()
    assert valid != invalid and valid <= invalid and valid >= invalid


@pytest.mark.parametrize("make", [VirtualAddress, PhysicalAddress])
def test_arithmetic(make):
    zero = make(0)
    assert (zero - 1).offset == U64 and (zero - 1 + 1).offset == 0
    assert (zero + (2**31 - 1)).offset == 2**31 - 1 and (zero - -(2**31)).offset == 2**31
    assert (make(10) + -1).offset == 9 and (make(10) - -1).offset == 11
    assert (zero - 1).__class__ is make and zero.offset == 0
    with pytest.raises(OverflowError):
        zero + 2**31
    with pytest.raises(OverflowError):
        zero - (-(2**31) - 1)
    with pytest.raises(TypeError):
        1 + zero
    with pytest.raises(TypeError):
        zero + 1.5
    with pytest.raises(TypeError):
        zero += 1.5
    with pytest.raises(OverflowError):
        zero += 2**31
    assert zero.offset == 0


def test_arithmetic_keeps_the_other_fields():
    selector = VirtualAddress(0x33, 0)
    assert fields(selector + 1) == (S.selector, 0x33, 1)
    assert (PhysicalAddress() + 1).valid is False


def test_in_place_arithmetic_changes_the_object_itself():
    address = VirtualAddress(0x10)
    alias = address
    address += 0x10
    assert address is alias and alias.offset == 0x20
    address -= 0x30
    assert alias.offset == U64 - 0xF

    span = logical_address_range(0, 0x1000, 0x10)
    start = span.start
    start += 4
    assert span.start.offset == 0x1004


def test_comparison_with_another_type():
    address = VirtualAddress(5)
    assert (address == 5) is False and (address != 5) is True
    assert (PhysicalAddress(5) == VirtualAddress(5)) is False
    for compare in (lambda: address < 5, lambda: address <= None, lambda: address > 1.0):
        with pytest.raises(TypeError):
            compare()
    with pytest.raises(TypeError):
        logical_address_range() < logical_address_range()


def test_range_ends_refer_into_the_range():
    span = logical_address_range(0, 0x1000, 0x10)
    start = span.start
    start.offset = 5
    assert span.start.offset == 5
    span.end = VirtualAddress(S.fs, 1)
    assert fields(span.end) == (S.fs, 0, 1)
    # The end object keeps its range alive.
    end = logical_address_range(1, 2, 3).end
    assert fields(end) == (S.selector, 1, 5)


def test_docstrings():
    assert inspect.cleandoc(VirtualAddress.__doc__) == "Represents a virtual address."
    assert inspect.cleandoc(PhysicalAddress.__doc__) == "Represents a physical address."
    assert inspect.cleandoc(logical_address_range.__doc__) == "A range of virtual addresses."
    properties = {
        (VirtualAddress, "offset"): "Offset -> integer",
        (VirtualAddress, "segment_index"): "Segment index -> integer",
        (VirtualAddress, "segment_register"): "Segment register -> SegmentRegister",
        (PhysicalAddress, "valid"): "True if the physical address represents a successfully translated address. -> boolean",
        (logical_address_range, "start"): "Start of the range -> VirtualAddress",
        (logical_address_range, "end"): "End of the range -> VirtualAddress",
    }
    for (cls, name), doc in properties.items():
        assert getattr(cls, name).__doc__ == doc
    init = VirtualAddress.__init__.__doc__
    for text in [
        "Create a linear address from an offset.",
        "Create a virtual address from a segment index and an offset.",
        "@param segment_register Segment register of the virtual address",
    ]:
        assert text in init
    assert "Create a virtual address range from a segment, an address, and a size." in logical_address_range.__init__.__doc__
    assert "@param offset Physical offset of the address in main RAM" in PhysicalAddress.__init__.__doc__
