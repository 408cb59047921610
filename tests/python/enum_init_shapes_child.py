"""Makes enum values and runs record constructors in odd shapes; run as a child process by
test_enum_init_shapes.py, one shape per process, so that a crash ends the child and not the test
run, and every shape is tried whatever the others do.

    enum_init_shapes_child.py SHAPE

The last line is the outcome: "OUTCOME <type> <int> <repr> | <str>" of the value the shape made
(shown, then released and collected), or "OUTCOME <Exception>: <first line of its message>".
"""

import copy
import gc
import sys
import types

import kavel_api

NARROW = kavel_api.SegmentRegister  # 8 bits: 0 to 255
WIDE = kavel_api.BookmarkEditResultStatus  # 32 bits: 0 to 2**32 - 1
BASE = NARROW.__base__  # Boost.Python.enum
BIG = 2**60  # no enum instance holds it


def ignoring(cls, **keywords):
    """An __init_subclass__ that does not chain to the next one."""


def middle_class_does_not_chain():
    class Middle(NARROW):
        __init_subclass__ = classmethod(ignoring)

    class Sub(Middle):
        pass

    return int.__new__(Sub, BIG)


def int_mixin_before_the_enum():
    class Mixin(int):
        __slots__ = ()
        __init_subclass__ = classmethod(ignoring)

    class Sub(Mixin, NARROW):
        pass

    return int.__new__(Sub, BIG)


def replaced_init_subclass():
    NARROW.__init_subclass__ = classmethod(ignoring)

    class Sub(NARROW):
        pass

    return int.__new__(Sub, BIG)


def made_by_type():
    middle = type("Middle", (NARROW,), {"__init_subclass__": classmethod(ignoring)})
    return int.__new__(type("Sub", (middle,), {}), -BIG)


def made_by_new_class():
    middle = types.new_class("Middle", (NARROW,), exec_body=lambda space: space.update(
        __init_subclass__=classmethod(ignoring)))
    return int.__new__(types.new_class("Sub", (middle,)), 2**100)


def made_while_the_class_is_made():
    """Python code run by type() itself (__init_subclass__) makes a value of the class."""
    made = []

    class Middle(NARROW):
        def __init_subclass__(cls, **keywords):
            made.append(int.__new__(cls, BIG))

    class Sub(Middle):
        pass

    return made[0]


def subclass_of_the_base():
    class Sub(BASE):
        pass

    return int.__new__(Sub, BIG)


def module_that_raises():
    """repr reads __module__: an error there is an exception, not an abort."""

    class Sub(NARROW):
        __module__ = property(lambda self: 1 / 0)

    return repr(Sub(3))


def both_enums(constructor_of, number):
    """A value of a class derived from both enums, made by constructor_of(that class)."""

    class Both(WIDE, NARROW):
        pass

    return constructor_of(Both)(number)


def through_native(value):
    address = kavel_api.VirtualAddress()
    address.segment_register = value
    return address.segment_register


class Claims:
    """Claims to be a NARROW value through __class__ without being an int."""

    __class__ = property(lambda self: NARROW)


FOREIGN = [-1, 1.5, "x", {}, None, (), kavel_api.PhysicalAddress(3), Claims()]


def every_init_on_foreign_objects():
    """__init__ of every class of the module, given an object that is no instance of it, by
    position and by keyword; prints a FAIL line for each outcome other than the refusal."""
    classes = {id(value): value for value in vars(kavel_api).values()
               if isinstance(value, type) and type(vars(value).get("__init__")).__name__ == "function"}
    failures = 0
    for cls in classes.values():
        for foreign in FOREIGN:
            if isinstance(foreign, cls):
                continue
            expected = f"descriptor '__init__' for '{cls.__name__}' objects doesn't apply to a " \
                       f"'{type(foreign).__name__}' object"
            for shape, call in [("position", lambda: cls.__init__(foreign)),
                                ("position, more", lambda: cls.__init__(foreign, 1)),
                                ("keyword arg1", lambda: cls.__init__(arg1=foreign)),
                                ("keyword self", lambda: cls.__init__(self=foreign, filter=None))]:
                print("CALL", cls.__name__, shape, type(foreign).__name__, flush=True)
                try:
                    call()
                    outcome = "no error"
                except Exception as error:  # noqa: BLE001 - compared below
                    outcome = f"{type(error).__name__}: {error}"
                # A keyword that is not the instance's leaves the call to the constructors.
                if outcome != f"TypeError: {expected}" and not (shape.startswith("keyword")
                                                                  and outcome.startswith("ArgumentError")):
                    failures += 1
                    print("FAIL", cls.__name__, shape, outcome, flush=True)
    gc.collect()
    return f"{len(classes)} classes, {failures} failures"


SHAPES = {
    "middle class does not chain": middle_class_does_not_chain,
    "int mixin before the enum": int_mixin_before_the_enum,
    "replaced __init_subclass__": replaced_init_subclass,
    "type(name, bases, dict)": made_by_type,
    "types.new_class": made_by_new_class,
    "made while the class is made": made_while_the_class_is_made,
    "subclass of the base": subclass_of_the_base,
    "__module__ that raises": module_that_raises,
    "base, small": lambda: BASE(5),
    "base, negative": lambda: BASE(-5),
    "base, big": lambda: BASE(BIG),
    "base, int.__new__ big": lambda: int.__new__(BASE, -(2**100)),
    "base, repr of a small one": lambda: repr(int.__new__(BASE, 7)),
    "base, copied": lambda: copy.copy(BASE(5)),
    "__new__ of bool": lambda: NARROW.__new__(bool, 5),
    "__new__ of another enum": lambda: NARROW.__new__(WIDE, 5),
    "__new__ of int": lambda: NARROW.__new__(int, 5),
    "__new__ of the base": lambda: NARROW.__new__(BASE, 5),
    "__new__ of a non-type": lambda: NARROW.__new__(5, 5),
    "__new__ of nothing": lambda: NARROW.__new__(),
    "two enums, through the class": lambda: both_enums(lambda cls: cls, 300),
    "two enums, through the wide __new__": lambda: both_enums(lambda cls: lambda n: WIDE.__new__(cls, n), 300),
    "out of range, to native code": lambda: through_native(int.__new__(NARROW, 300)),
    "claims the class, to native code": lambda: through_native(Claims()),
    "__init__ on foreign objects": every_init_on_foreign_objects,
    "kavel_connection.__init__ on an int": lambda: kavel_api.kavel_connection.__init__(-1, "127.0.0.1", 1),
    "kavel_connection.__init__ on a record": lambda: kavel_api.kavel_connection.__init__(
        kavel_api.VirtualAddress(), "127.0.0.1", 1),
}


def main():
    try:
        value = SHAPES[sys.argv[1]]()
    except Exception as error:  # noqa: BLE001 - the outcome
        print(f"OUTCOME {type(error).__name__}: {str(error).splitlines()[0]}", flush=True)
        return
    if isinstance(value, str):
        outcome = value
    else:
        outcome = f"{type(value).__name__} {int(value)} {value!r} | {value!s}"
    del value
    gc.collect()
    print("OUTCOME", outcome, flush=True)


if __name__ == "__main__":
    main()
