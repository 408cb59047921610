"""The records of a parsed translation unit, their attribute repr, and prototypes_parse against the
stand-in server's line parser of C declarations."""

import inspect
import re

import pytest

import kavel_api
from kavel_api import Argument, Function, ParsedTranslationUnit, Type, kavel_connection

from conftest import HOST
from method_helpers import own_text

# --- registration -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, doc, properties",
    [
        ("Type", "Parsed type",
         {"name": "Type name -> string", "canonical": "Type canonical type -> string", "size": "Type size -> integer"}),
        ("Argument", "Parsed argument", {"name": "Argument name -> string", "type": "Argument type -> Type"}),
        ("Function", "Parsed function",
         {"name": "Function name -> string", "result": "Function result -> Type",
          "arguments": "Function arguments -> list(Arguments)"}),
        ("ParsedTranslationUnit", "Parsed translation unit",
         {"functions": "Parsed functions -> list(Function)", "unknown_types": "Unknown types -> list(string)",
          "diagnostics": "Diagnostics -> list(string)"}),
    ],
)
def test_classes_and_properties(name, doc, properties):
    cls = getattr(kavel_api, name)
    assert inspect.cleandoc(cls.__doc__) == doc
    documented = {key: inspect.cleandoc(value.__doc__) for key, value in vars(cls).items() if isinstance(value, property)}
    assert documented == properties
    assert all(vars(cls)[key].fset is not None for key in properties)


def test_the_parse_method_is_documented_and_takes_its_keyword():
    signature, text = own_text(kavel_connection.prototypes_parse)
    assert signature.startswith("prototypes_parse( (kavel_connection)self, (str)translation_unit)")
    assert text == (
        "Parse a translation unit\n\n"
        "@param translation_unit: Translation unit as a string.\n"
        "@returns the parsed translation unit as a ParsedTranslationUnit.\n"
        "@throws RuntimeError: if the prototypes interface is not available."
    )


# --- the attribute repr -----------------------------------------------------------------------

LIST = r"<kavel_api\.{}\ object at 0x[0-9a-f]+>"


def made(cls, **values):
    record = cls()
    for key, value in values.items():
        setattr(record, key, value)
    return record


class Subtype(Type):
    """A subclass defined in Python, with attributes of its own."""

    def method(self):
        return 1


def with_instance_attributes():
    record = made(Subtype, name="int", size=4)
    record.bits = 32  # between canonical and name
    record.hook = len  # callable: not shown
    return record


@pytest.mark.parametrize(
    "record, pattern",
    [
        (Type(), re.escape("Type(canonical='', name='', size=0)")),
        (made(Type, name="size_t", canonical="unsigned long", size=8),
         re.escape("Type(canonical='unsigned long', name='size_t', size=8)")),
        (made(Argument, name="p", type=made(Type, name="char *", size=8)),
         re.escape("Argument(name='p', type=Type(canonical='', name='char *', size=8))")),
        (Function(),
         LIST.format(re.escape("vector_of_prototypes::Argument")).join(
             [re.escape("Function(arguments="), re.escape(", name='', result=Type(canonical='', name='', size=0))")])),
        (ParsedTranslationUnit(),
         r"ParsedTranslationUnit\(diagnostics={}, functions={}, unknown_types={}\)".format(
             LIST.format("vector_of_std_string"), LIST.format(re.escape("vector_of_prototypes::Function")),
             LIST.format("vector_of_std_string"))),
        (with_instance_attributes(), re.escape("Subtype(bits=32, canonical='', name='int', size=4)")),
    ],
)
def test_repr_lists_the_attributes_in_sorted_order(record, pattern):
    assert re.fullmatch(pattern, repr(record))


def test_repr_of_an_element_shows_the_element_as_it_is():
    function = Function()
    function.arguments.append(made(Argument, name="a"))
    element = function.arguments[0]
    element.type.name = "int"
    assert repr(element) == "Argument(name='a', type=Type(canonical='', name='int', size=0))"


def test_repr_raises_what_an_attribute_raises():
    class Failing(Type):
        @property
        def broken(self):
            raise ValueError("unreadable")

    with pytest.raises(ValueError, match="unreadable"):
        repr(Failing())

    looped = Type()
    looped.itself = looped
    with pytest.raises(RecursionError):
        repr(looped)
    looped.itself = None
    assert repr(looped) == "Type(canonical='', itself=None, name='', size=0)"


# --- prototypes_parse -------------------------------------------------------------------------


def shown(unit):
    """(functions as (name, result, [(argument, type)]), unknown types, diagnostics); a type as
    (name, canonical, size)."""

    def type_of(t):
        return (t.name, t.canonical, t.size)

    functions = [(f.name, type_of(f.result), [(a.name, type_of(a.type)) for a in f.arguments]) for f in unit.functions]
    return functions, list(unit.unknown_types), list(unit.diagnostics)


INT = ("int", "int", 4)


def test_parse_answers_functions_arguments_and_texts_in_order(connection):
    unit = connection.prototypes_parse(
        "void tick(void);\n"
        "int add(int a, int b);\n"
        "uint8_t *copy(uint8_t *to, const FILE *from, size_t);\n"
        "peek(handle_t h);\n"
        "int broken(int, );\n"
    )
    assert shown(unit) == (
        [
            ("tick", ("void", "void", 0), []),
            ("add", INT, [("a", INT), ("b", INT)]),
            ("copy", ("uint8_t *", "unsigned char *", 8),
             [("to", ("uint8_t *", "unsigned char *", 8)), ("from", ("const FILE *", "const FILE *", 8)),
              ("", ("size_t", "unsigned long", 8))]),
            ("peek", ("", "", 0), [("h", ("handle_t", "handle_t", 0))]),
        ],
        ["FILE", "handle_t"],
        ["line 4: no result type for 'peek'", "line 5: empty argument"],
    )


def test_parse_by_keyword_and_of_nothing(connection):
    assert shown(connection.prototypes_parse(translation_unit="")) == ([], [], [])


def test_parse_without_the_service(start_server, server):
    without = kavel_connection(HOST, start_server("--fault", "KavelServer.prototypes=null").port)
    closed = kavel_connection(HOST, server.port)
    closed.disconnect()
    for opened in [without, closed]:
        with pytest.raises(RuntimeError, match="^Prototypes feature not available$"):
            opened.prototypes_parse("int f(void);")
    without.disconnect()


def test_a_failure_of_the_server_is_a_runtime_error(start_server):
    server = start_server("--fault", "Proto.parse=error:std::exception: cannot parse")
    opened = kavel_connection(HOST, server.port)
    with pytest.raises(RuntimeError, match="remote exception: std::exception: cannot parse"):
        opened.prototypes_parse("int f(void);")
    server.command("clear")
    assert [f.name for f in opened.prototypes_parse("int f(void);").functions] == ["f"]
    opened.disconnect()
