"""Sequence search records: criteria and their enums, requests, items and results."""

import inspect

import pytest

import kavel_api
from kavel_api import (
    criterion,
    criterion_accuracy,
    criterion_effect,
    criterion_type,
    execution_range,
    search_item,
    search_request,
    search_result,
    vector_of_criterion,
    vector_of_search_item,
)


def record(kind, **values):
    made = kind()
    for name, value in values.items():
        setattr(made, name, value)
    return made


def criteria(*elements):
    vector = vector_of_criterion()
    vector.extend(elements)
    return vector


def by_address(address, **values):
    return record(criterion, type=criterion_type.address, address=address, **values)


def by_symbol(pattern, **values):
    return record(criterion, type=criterion_type.symbol, pattern=pattern, **values)


@pytest.mark.parametrize(
    "cls, doc",
    [
        (criterion_type, "Allows to define the type of a criterion"),
        (criterion_effect, "Allows to tweak the meaning of a criterion"),
        (criterion_accuracy, "Allows to define the accuracy of a criterion"),
        (criterion, "Criterion to search on.\n\nWARNING: This object is an 'union-like' struct.\n"
                    "The optional members to set depend on the value of the member 'type'."),
        (search_request, "Criteria for a search."),
        (search_item, "Single result of a search."),
        (search_result, "Result of a search."),
    ],
)
def test_class_docstrings(cls, doc):
    assert inspect.cleandoc(cls.__doc__) == inspect.cleandoc(doc)


@pytest.mark.parametrize(
    "cls, name, doc",
    [
        (criterion, "type", "Type of the criterion (Always valid) -> criterion_type"),
        (criterion, "effect", "Effect (Always valid) -> criterion_effect"),
        (criterion, "pattern", "The pattern to match (Valid if type == symbol/cbinary) -> string"),
        (criterion, "accuracy", "Accuracy of the criterion (Valid if type == symbol/cbinary) -> criterion_accuracy"),
        (criterion, "case_sensitive",
         "Whether the match is case sensitive or not (Valid if type == symbol/cbinary) -> bool"),
        (criterion, "address", "Address (Valid if type == address) -> int"),
        (search_request, "criteria", "Criteria -> list(criterion)"),
        (search_request, "need_all",
         "If true, all criteria need to match (AND), else any criteria need to match (OR) -> bool"),
        (search_request, "max_results", "Maximum number of results to return. 0 for infinite. -> int"),
        (search_request, "max_sequences",
         "Maximum number of sequences to check. 0 for infinite. Acts on top of the range."),
        (search_item, "transition_id", "Transition id of the result -> int"),
        (search_item, "pc", "Program Counter at the result (rip) -> int"),
        (search_item, "asid", "Address Space IDentifier at the result (cr3)-> int"),
        (search_result, "content", "Matching items -> list(search_item)"),
        (search_result, "remaining_range", "Range not checked due to a reached limit"),
    ],
)
def test_property_docstrings(cls, name, doc):
    assert getattr(cls, name).__doc__ == doc


@pytest.mark.parametrize(
    "enum, values",
    [
        (criterion_type, {"symbol": 0, "binary": 1, "address": 2}),
        (criterion_effect, {"match": 0, "invert_match": 1}),
        (criterion_accuracy, {"exact": 0, "contains": 1, "regexp": 2}),
    ],
)
def test_enum_values(enum, values):
    assert {name: int(value) for name, value in enum.names.items()} == values
    assert list(enum.values) == sorted(values.values())
    assert not hasattr(kavel_api, next(iter(values)))  # not exported into the module


def test_defaults_and_text_forms():
    made = criterion()
    assert (made.type, made.effect, made.pattern, made.accuracy, made.case_sensitive, made.address) == (
        criterion_type.symbol, criterion_effect.match, "", criterion_accuracy.exact, False, 0)
    assert repr(made).startswith("<kavel_api.criterion object at ")

    request = search_request()
    assert (len(request.criteria), request.need_all, request.max_results, request.max_sequences) == (0, True, 0, 0)
    assert repr(request) == "search_request(<0 filters>, need_all=1)"

    item = search_item()
    assert (item.transition_id, item.pc, item.asid) == (2**64 - 1, 0, 0)
    assert repr(item) == "search_item(transition_id=18446744073709551615, pc=0, asid=0)"

    result = search_result()
    assert repr(result) == "search_result(nodes=<0 elements>)"
    remaining = result.remaining_range
    assert (remaining.run_name, remaining.sequence_identifier, remaining.instruction_index, remaining.range) == ("", 0, 0, 0)


@pytest.mark.parametrize(
    "make, count, need_all",
    [
        (lambda: search_request(by_address(1)), 1, True),
        (lambda: search_request(filter=by_address(1)), 1, True),
        (lambda: search_request(criteria(by_address(1), by_address(2)), False), 2, False),
        (lambda: search_request(filters=criteria(by_address(1), by_address(2))), 2, True),
        (lambda: search_request(criteria()), 0, True),
    ],
)
def test_request_constructors(make, count, need_all):
    request = make()
    assert (len(request.criteria), request.need_all, request.max_results, request.max_sequences) == (count, need_all, 0, 0)
    assert repr(request) == f"search_request(<{count} filters>, need_all={int(need_all)})"


def test_a_request_copies_its_vector_and_refers_through_criteria():
    given = criteria(by_address(1), by_address(2))
    request = search_request(given, False)
    given.append(by_address(3))
    assert [c.address for c in request.criteria] == [1, 2]

    held = request.criteria
    held.append(by_symbol("main"))
    held[0].address = 7
    del request
    assert [c.address for c in held] == [7, 2, 0] and held[2].pattern == "main"


def test_remaining_range_refers_into_the_result():
    result = search_result()
    remaining = result.remaining_range
    remaining.range = 5
    result.remaining_range.run_name = "Execution run"
    assert (result.remaining_range.range, remaining.run_name) == (5, "Execution run")
    result.remaining_range = execution_range(3, 4)
    assert (remaining.sequence_identifier, remaining.range) == (3, 4)


@pytest.mark.parametrize(
    "stored, probe, contained",
    [
        # Only the fields that the type makes count are compared.
        (by_address(0x1000, pattern="a"), by_address(0x1000, pattern="b", accuracy=criterion_accuracy.regexp), True),
        (by_address(0x1000), by_address(0x1001), False),
        (by_symbol("main", address=1), by_symbol("main", address=2), True),
        (by_symbol("main"), by_symbol("Main"), False),
        (by_symbol("main"), by_symbol("main", case_sensitive=True), False),
        (by_symbol("main"), by_symbol("main", accuracy=criterion_accuracy.contains), False),
        (by_symbol("main"), by_symbol("main", effect=criterion_effect.invert_match), False),
        (by_symbol("main"), record(criterion, type=criterion_type.binary, pattern="main"), False),
    ],
)
def test_criterion_membership(stored, probe, contained):
    assert (probe in criteria(stored)) is contained


def test_item_membership_compares_transition_ids():
    items = vector_of_search_item()
    items.append(record(search_item, transition_id=10, pc=1, asid=2))
    assert record(search_item, transition_id=10, pc=99, asid=98) in items
    assert record(search_item, transition_id=11, pc=1, asid=2) not in items
    assert 10 not in items


@pytest.mark.parametrize(
    "action, error",
    [
        (lambda: search_request([criterion(), criterion()]), TypeError),
        (lambda: search_request(criteria(), 1, 2), TypeError),
        (lambda: setattr(search_request(), "max_results", 2**32), OverflowError),
        (lambda: setattr(search_request(), "max_results", -1), OverflowError),
        (lambda: setattr(search_request(), "max_sequences", -1), OverflowError),
        (lambda: setattr(search_item(), "transition_id", 2**64), OverflowError),
        (lambda: setattr(criterion(), "type", 2), TypeError),
        (lambda: setattr(criterion(), "accuracy", criterion_effect.match), TypeError),
        (lambda: setattr(search_request(), "criteria", [criterion()]), TypeError),
    ],
)
def test_wrong_values_are_refused(action, error):
    with pytest.raises(error):
        action()
