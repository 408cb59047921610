"""No way of making an enum value or of calling a constructor crashes the interpreter: each shape of
enum_init_shapes_child.py runs in a child process of its own; and the ordinary ways of making
these values work as before."""

import copy
import os
import pickle
import subprocess
import sys

import pytest

import kavel_api
from kavel_api import SegmentRegister, VirtualAddress

CHILD = os.path.join(os.path.dirname(__file__), "enum_init_shapes_child.py")
# A shape takes well under a second; one that hangs fails after this.
WALL_CLOCK_LIMIT = 60

HOLDS = "an enum value holds a number below 2**60 in magnitude"
NOT_A_SUBTYPE = "SegmentRegister.__new__({0}): {0} is not a subtype of SegmentRegister"

# (shape, last line of the child)
SHAPES = [
    ("middle class does not chain", f"OverflowError: Sub: {HOLDS}"),
    ("int mixin before the enum", f"OverflowError: Sub: {HOLDS}"),
    ("replaced __init_subclass__", f"OverflowError: Sub: {HOLDS}"),
    ("type(name, bases, dict)", f"OverflowError: Sub: {HOLDS}"),
    ("types.new_class", f"OverflowError: Sub: {HOLDS}"),
    ("made while the class is made", f"OverflowError: Sub: {HOLDS}"),
    ("subclass of the base", f"OverflowError: Sub: {HOLDS}"),
    ("__module__ that raises", "ZeroDivisionError: division by zero"),
    ("base, small", "enum 5 Boost.Python.enum(5) | Boost.Python.enum(5)"),
    ("base, negative", "enum -5 Boost.Python.enum(-5) | Boost.Python.enum(-5)"),
    ("base, big", f"OverflowError: Boost.Python.enum: {HOLDS}"),
    ("base, int.__new__ big", f"OverflowError: Boost.Python.enum: {HOLDS}"),
    ("base, repr of a small one", "Boost.Python.enum(7)"),
    ("base, copied", "enum 5 Boost.Python.enum(5) | Boost.Python.enum(5)"),
    ("__new__ of bool", f"TypeError: {NOT_A_SUBTYPE.format('bool')}"),
    ("__new__ of another enum", f"TypeError: {NOT_A_SUBTYPE.format('BookmarkEditResultStatus')}"),
    ("__new__ of int", f"TypeError: {NOT_A_SUBTYPE.format('int')}"),
    ("__new__ of the base", f"TypeError: {NOT_A_SUBTYPE.format('Boost.Python.enum')}"),
    ("__new__ of a non-type", "TypeError: SegmentRegister.__new__(X): X is not a type object (int)"),
    ("__new__ of nothing", "TypeError: SegmentRegister.__new__(): not enough arguments"),
    ("two enums, through the class", "OverflowError: Both(300): the number is out of the enum's range (0 to 255)"),
    ("two enums, through the wide __new__",
     "OverflowError: Both(300): the number is out of the enum's range (0 to 255)"),
    ("out of range, to native code",
     "OverflowError: SegmentRegister(300): the number is out of the enum's range (0 to 255)"),
    ("claims the class, to native code", "ArgumentError: Python argument types in"),
    ("kavel_connection.__init__ on an int",
     "TypeError: descriptor '__init__' for 'kavel_connection' objects doesn't apply to a 'int' object"),
    ("kavel_connection.__init__ on a record",
     "TypeError: descriptor '__init__' for 'kavel_connection' objects doesn't apply to a 'VirtualAddress' object"),
]


@pytest.mark.parametrize("shape, outcome", SHAPES, ids=[shape for shape, _ in SHAPES])
def test_shape_ends_in_a_value_or_an_exception(shape, outcome):
    child = subprocess.run([sys.executable, CHILD, shape], capture_output=True, text=True, timeout=WALL_CLOCK_LIMIT)
    assert child.returncode == 0, f"signal {-child.returncode}" if child.returncode < 0 else child.stderr[-2000:]
    assert child.stdout.splitlines()[-1] == f"OUTCOME {outcome}"


def test_every_init_refuses_an_object_of_another_type():
    child = subprocess.run([sys.executable, CHILD, "__init__ on foreign objects"], capture_output=True, text=True,
                           timeout=WALL_CLOCK_LIMIT)
    lines = child.stdout.splitlines()
    calls = [line for line in lines if line.startswith("CALL ")]
    assert child.returncode == 0, f"{child.returncode} in: {calls[-1] if calls else '(before the first call)'}"
    failures = [line for line in lines if line.startswith("FAIL ")]
    assert not failures, "\n".join(failures[:20])
    classes = int(lines[-1].split()[1])
    assert lines[-1] == f"OUTCOME {classes} classes, 0 failures" and classes > 100


class Derived(SegmentRegister):
    pass


class Both(kavel_api.BookmarkEditResultStatus, SegmentRegister):
    pass


class Address(VirtualAddress):
    def __init__(self, offset):
        super().__init__(offset)
        self.extra = "kept"


def made_in_place():
    address = VirtualAddress.__new__(VirtualAddress)
    VirtualAddress.__init__(arg1=address, offset=9)
    return address.offset


@pytest.mark.parametrize("make, expected", [
    (lambda: SegmentRegister(5), (SegmentRegister, 5, "kavel_api.SegmentRegister(5)")),
    (lambda: SegmentRegister.gs, (SegmentRegister, 6, "kavel_api.SegmentRegister.gs")),
    (lambda: int.__new__(SegmentRegister, 200), (SegmentRegister, 200, "kavel_api.SegmentRegister(200)")),
    (lambda: pickle.loads(pickle.dumps(SegmentRegister.gs)), (SegmentRegister, 6, None)),
    (lambda: copy.deepcopy(Derived(7)), (Derived, 7, f"{__name__}.Derived(7)")),
    (lambda: Derived.gs, (SegmentRegister, 6, "kavel_api.SegmentRegister.gs")),
    (lambda: pickle.loads(pickle.dumps(Derived(3))), (Derived, 3, f"{__name__}.Derived(3)")),
    (lambda: Both(255), (Both, 255, f"{__name__}.Both(255)")),
])
def test_ordinary_enum_values(make, expected):
    value = make()
    cls, number, text = expected
    assert (type(value), int(value)) == (cls, number)
    assert text is None or repr(value) == text


def test_ordinary_construction_of_records():
    assert Address(4).offset == 4 and Address(4).extra == "kept"
    assert made_in_place() == 9
    address = VirtualAddress(1)
    address.__init__(2)
    assert address.offset == 2
    address.segment_register = Derived(SegmentRegister.fs)
    assert address.segment_register == SegmentRegister.fs
