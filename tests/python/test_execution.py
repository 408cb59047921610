"""execution_point and execution_range: constructors, properties, bounds, validity, operators
and text forms."""

import inspect

import pytest

from kavel_api import execution_point, execution_range

MAIN = "Execution run"
ROOT = 2**64 - 1


def point(p):
    return (p.run_name, p.sequence_identifier, p.instruction_index)


def span(r):
    return (r.run_name, r.sequence_identifier, r.instruction_index, r.range)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, ("", ROOT, 0)),
        ((5,), {}, (MAIN, 5, 0)),
        ((5, -1), {}, (MAIN, 5, -1)),
        ((), {"sequence_identifier": 5, "instruction_index": 2}, (MAIN, 5, 2)),
        (("r", 5, 3), {}, ("r", 5, 3)),
        ((), {"run_name": "r", "sequence_identifier": ROOT, "instruction_index": -(2**31)}, ("r", ROOT, -(2**31))),
    ],
)
def test_point_constructors(args, kwargs, expected):
    assert point(execution_point(*args, **kwargs)) == expected


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, ("", 0, 0, 0)),
        ((10,), {}, (MAIN, 10, -1, 1)),
        ((10, 3), {}, (MAIN, 10, -1, 3)),
        ((10, 3, 2), {}, (MAIN, 10, 2, 3)),
        (("r", 7), {}, ("r", 7, -1, 1)),
        (("r", 7, 4), {}, ("r", 7, -1, 4)),
        (("r", 7, 4, 0), {}, ("r", 7, 0, 4)),
        ((), {"run_name": "r", "sequence_identifier": 7, "instruction_index": 1}, ("r", 7, 1, 1)),
        ((), {"sequence_identifier": 1, "range": 2, "instruction_index": 3}, (MAIN, 1, 3, 2)),
    ],
)
def test_range_constructors(args, kwargs, expected):
    assert span(execution_range(*args, **kwargs)) == expected


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: execution_point("r", 5), TypeError),
        (lambda: execution_point(5, 1.0), TypeError),
        (lambda: execution_range("r"), TypeError),
        (lambda: execution_point(-1), OverflowError),
        (lambda: execution_point(2**64), OverflowError),
        (lambda: execution_point(1, 2**31), OverflowError),
        (lambda: execution_range(1, 2**64), OverflowError),
        (lambda: execution_range(1, 1, -(2**31) - 1), OverflowError),
        (lambda: setattr(execution_point(), "instruction_index", 2**31), OverflowError),
        (lambda: setattr(execution_range(), "range", -1), OverflowError),
        (lambda: setattr(execution_point(), "run_name", 5), TypeError),
    ],
)
def test_bad_values_are_refused(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize(
    "r, begin, end",
    [
        (execution_range(10, 3), (MAIN, 10, -1), (MAIN, 13, -1)),
        (execution_range(10, 3, 2), (MAIN, 10, 2), (MAIN, 10, 5)),
        (execution_range(), ("", 0, 0), ("", 0, 0)),
        (execution_range("r", ROOT, 2), ("r", ROOT, -1), ("r", 1, -1)),  # sequences wrap modulo 2^64
        (execution_range("r", 1, 2**32 + 1, 2**31 - 1), ("r", 1, 2**31 - 1), ("r", 1, -(2**31))),  # 32-bit sums
    ],
)
def test_range_bounds(r, begin, end):
    assert point(r.begin()) == begin
    assert point(r.end()) == end


def test_validity_looks_at_the_sequence_only():
    assert not execution_point().valid()
    assert execution_point(5).valid() and execution_point("", 0, -5).valid()
    assert execution_range().valid()
    invalid = execution_range(1, 1)
    invalid.sequence_identifier = ROOT
    assert not invalid.valid()


@pytest.mark.parametrize(
    "value, text",
    [
        (execution_point(), "execution_point()"),
        (execution_point(5), "execution_point([Execution run@5:0])"),
        (execution_point("r", 5, -1), "execution_point([r@5])"),
        (execution_point("r", ROOT, 3), "execution_point()"),
        (execution_range("r", 5, 3), "execution_range([r@5-7])"),
        (execution_range(5, 3, 2), "execution_range([Execution run@5:2-4])"),
        (execution_range("r", 5), "execution_range([r@5])"),
        (execution_range(5, 1, 2), "execution_range([Execution run@5:2])"),
        (execution_range(), "execution_range([@0:0])"),
        (execution_range("r", ROOT, 3), "execution_range()"),
    ],
)
def test_text_forms(value, text):
    assert repr(value) == text and str(value) == text


def test_text_that_is_not_utf8_raises():
    p = execution_point(1)
    p.run_name = b"\xff"  # bytes are taken as they are
    with pytest.raises(UnicodeDecodeError):
        repr(p)
    with pytest.raises(UnicodeDecodeError):
        p.run_name


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (execution_point(5), execution_point(MAIN, 5, 0), True),
        (execution_point(5), execution_point(MAIN, 5, 1), False),
        (execution_point(5), execution_point("r", 5, 0), False),
        (execution_point(5), execution_point(6), False),
        (execution_range(1, 0, 0), execution_range(1, 1, 0), False),
        (execution_range(1, 2), execution_range(MAIN, 1, 2, -1), True),
    ],
)
def test_equality(a, b, equal):
    assert (a == b) is equal and (a != b) is not equal


@pytest.mark.parametrize(
    "before, after",
    [
        (execution_point("a", 9, 9), execution_point("ab", 0, 0)),
        (execution_point("b", 0, 0), execution_point("\u00e9", 0, 0)),  # bytes compared unsigned
        (execution_point("r", 1, 9), execution_point("r", 2, 0)),
        (execution_point("r", 1, -1), execution_point("r", 1, 0)),
    ],
)
def test_point_ordering(before, after):
    assert before < after and before <= after and after > before and after >= before
    assert not (after <= before)


def test_ranges_are_not_ordered_and_other_types_not_equal():
    with pytest.raises(TypeError):
        execution_range() <= execution_range()
    assert (execution_point() == execution_range()) is False
    assert (execution_point() != 1) is True


def test_docstrings():
    assert inspect.cleandoc(execution_point.__doc__) == "Execution point inside a trace."
    assert inspect.cleandoc(execution_range.__doc__) == "An range of sequences or instructions inside an execution."
    assert execution_point.run_name.__doc__ == "Name of the run -> integer"
    assert execution_range.run_name.__doc__ == "Name of the run -> string"
    assert execution_range.instruction_index.__doc__ == (
        "Instruction index in the sequence, -1 if referencing the whole sequence -> int"
    )
    valid = inspect.cleandoc(execution_range.valid.__doc__)
    assert "Returns true if the execution point is valid." in valid
    assert valid == inspect.cleandoc(execution_point.valid.__doc__).replace("execution_point", "execution_range")
    assert "Returns the end execution point of this range" in execution_range.end.__doc__
    init = execution_range.__init__.__doc__
    assert "Create a sequence-based execution range" in init and "(object)self" in init
