"""Calls everything that kavel_api registers with odd call shapes; run as a child process by
test_call_shapes.py, so that a crash ends the child and not the test run.

What it walks is found at run time: every class and enum of the module, every function and
property in their dictionaries, the functions of the module and of its `arch` submodules, and every
method of kavel_connection, called on a live connection to the stand-in server. Each function's
parameters are read from the signature line that Boost.Python puts in its docstring, so that a
call can be given plausible arguments and then be distorted one way at a time.

Every call must end in a value or an exception; SystemError (an interpreter left in an error
state) and the outcomes checked for vectors, enums and hashes are reported as FAIL lines. Before
each call a CALL line names it, so a crash or a hang leaves the guilty call as the last line.

    call_shapes_child.py HOST PORT
"""

import re
import sys
import types

import kavel_api

HOST, PORT = sys.argv[1], int(sys.argv[2])

# Integers that no native integer of the module holds, one that no unsigned one holds, and the
# sizes that are cheap when they are taken (a size or count of 1 costs nothing to answer).
HUGE = [2**64, -(2**63) - 1, 2**100, -(2**100)]
ODD_INTS = HUGE + [-1]
ODD_OBJECTS = [None, -1, 1.5, "x", 2**63, -(2**63) - 1, 2**100, slice(None), slice(2**63, -(2**100))]
PLAIN = {"int": 1, "bool": False, "float": 1.0, "str": "rax", "object": None, "list": [], "dict": {}, "tuple": ()}

SIGNATURE = re.compile(r"^\s*([\w.]+)\((.*)\) -> ")
PARAMETER = re.compile(r"\(([^()]+)\)(\w+)")

failures = []


def show(value):
    """repr, with large powers of two (give or take one) spelt as such."""
    if isinstance(value, int) and abs(value) > 2**32:
        magnitude = abs(value)
        for offset, text in ((0, ""), (1, " + 1"), (-1, " - 1")):
            power = (magnitude - offset).bit_length() - 1
            if magnitude - offset == 2**power:
                spelt = f"2**{power}{text}"
                return spelt if value > 0 else f"-({spelt})"
    return repr(value)


def say(*words):
    sys.stdout.write(" ".join(str(word) for word in words) + "\n")
    sys.stdout.flush()


def fail(where, shape, what):
    failures.append(f"{where} {shape}: {what}")
    say("FAIL", where, shape, what)


def touch(where, shape, value):
    """Shows and drops a value: a corrupt object fails in repr or in its deallocation."""
    for text_of in (repr, str):
        try:
            text_of(value)
        except SystemError as error:
            fail(where, shape, f"{text_of.__name__}: SystemError {error}")
        except Exception:  # noqa: BLE001 - any exception is a fine outcome
            pass


def call(where, shape, function, args=(), kwargs=None):
    """One call; returns (raised exception or None, result)."""
    say("CALL", where, shape)
    try:
        result = function(*args, **(kwargs or {}))
    except SystemError as error:
        fail(where, shape, f"SystemError {error}")
        return error, None
    except Exception as error:  # noqa: BLE001 - any exception is a fine outcome
        return error, None
    touch(where, shape, result)
    return None, result


def signatures(function):
    """[(type, name)] per overload, from the docstring's signature lines."""
    found = []
    for line in (getattr(function, "__doc__", None) or "").splitlines():
        match = SIGNATURE.match(line)
        if match:
            found.append(PARAMETER.findall(match.group(2)))
    return found


def is_enum(cls):
    return isinstance(cls, type) and issubclass(cls, int) and isinstance(getattr(cls, "values", None), dict)


def is_boost_function(value):
    return type(value).__name__ == "function" and type(value).__module__ == "Boost.Python"


def default_instance(cls):
    if is_enum(cls):
        return next(iter(cls.values.values()), None)
    for make in (cls, getattr(cls, "_default_instance", None)):
        if make is not None:
            try:
                return make()
            except Exception:  # noqa: BLE001 - no way to make one
                pass
    return None


class Arguments:
    """Plausible values for parameters, by their printed type and name."""

    def __init__(self, connection):
        self.connection = connection

    def value(self, type_name, name):
        if name == "host":
            return HOST
        if name == "port":
            return PORT
        if type_name in PLAIN:
            return PLAIN[type_name]
        if type_name == "kavel_connection":
            return self.connection()
        cls = getattr(kavel_api, type_name, None)
        return default_instance(cls) if isinstance(cls, type) else None


def odd_values(type_name):
    if type_name == "int":
        return ODD_INTS
    if type_name == "object":
        return ODD_OBJECTS
    return [None, 2**64]


def shapes(parameters, values, method):
    """(description, args, kwargs) of the odd shapes of one overload."""
    names = [name for _, name in parameters]
    if names:
        yield "positional", values, {}
        yield "keywords", [], dict(zip(names, values))
        yield "first by position, rest by keyword", values[:1], dict(zip(names[1:], values[1:]))
        yield "keywords of None", [], dict.fromkeys(names)
        yield "misspelled keyword", values[:-1], {names[-1] + "_": values[-1]}
        yield "one too few", values[:-1], {}
    if method:
        yield "instance as keyword self", [], {"self": values[0], **dict(zip(names[1:], values[1:]))}
    yield "no arguments", [], {}
    yield "stray keyword", values, {"stray": 1}
    yield "one too many", values + [None], {}
    for position, (type_name, name) in enumerate(parameters):
        if method and position == 0:
            continue
        for odd in odd_values(type_name):
            changed = list(values)
            changed[position] = odd
            yield f"{name}={show(odd)}", changed, {}


INSTANCE = object()  # stands for the instance until a call takes a fresh one


def walk_function(where, function, arguments, instance=None, skip=lambda args, kwargs: False):
    """Every shape of every overload; `instance` makes the first parameter the instance, made
    anew for each call."""
    overloads = signatures(function) or [[]]
    for parameters in overloads:
        method = instance is not None and bool(parameters)
        values = [arguments.value(type_name, name) for type_name, name in parameters]
        if method:
            values[0] = INSTANCE
        for description, args, kwargs in shapes(parameters, values, method):
            if skip(args, kwargs):
                continue
            args = [instance() if value is INSTANCE else value for value in args]
            kwargs = {key: instance() if value is INSTANCE else value for key, value in kwargs.items()}
            call(where, description, function, args, kwargs)


def walk_class(cls, arguments):
    name = cls.__name__
    for attribute, value in list(vars(cls).items()):
        where = f"{name}.{attribute}"
        if isinstance(value, property):
            instance = default_instance(cls)
            call(where, "get", getattr, (instance, attribute))
            if value.fset is not None and instance is not None:
                for odd in [None, "x", 1.5, *ODD_INTS]:
                    call(where, f"set {show(odd)}", setattr, (instance, attribute, odd))
        elif isinstance(value, staticmethod):
            walk_function(where, getattr(cls, attribute), arguments)
        elif is_boost_function(value):
            if attribute == "__init__":
                # A fresh instance that no constructor has run on yet.
                walk_function(where, value, arguments, instance=lambda: cls.__new__(cls))
            else:
                walk_function(where, value, arguments, instance=lambda: default_instance(cls))


def without_host(args, kwargs):
    """kavel_connection without a host would try the default server, which is not ours."""
    return len(args) < 2 and "host" not in kwargs


def check_enum(cls):
    name = cls.__name__
    for number in [0, 1, -1, 255, 256, 257, 2**31, 2**32, 2**60 - 1, "1", None, 1.5]:
        error, value = call(name, f"({show(number)})", cls, (number,))
        if error is None and isinstance(number, int) and int(value) != number:
            fail(name, f"({show(number)})", f"holds {int(value)}")
    for number in [2**60, -(2**60), *HUGE]:
        error, _ = call(name, f"({show(number)})", cls, (number,))
        if not isinstance(error, OverflowError):
            fail(name, f"({show(number)})", f"gave {error!r} instead of OverflowError")


def check_vector(cls):
    """Any integer outside a vector is an IndexError, however large."""
    name = cls.__name__
    vector = cls()
    element_class = getattr(kavel_api, name.removeprefix("vector_of_"), None)
    for candidate in ([element_class()] if isinstance(element_class, type) else []) + [0, "", b""]:
        try:
            vector.append(candidate)
            break
        except Exception:  # noqa: BLE001 - not this element type
            continue
    for index in [len(vector), -len(vector) - 1, 2**63, -(2**63) - 1, 2**100, -(2**100)]:
        for shape, action in [
            (f"[{show(index)}]", lambda: vector[index]),
            (f"[{show(index)}] = element", lambda: vector.__setitem__(index, vector[0])),
            (f"del [{show(index)}]", lambda: vector.__delitem__(index)),
        ]:
            if not vector and "element" in shape:
                continue
            error, _ = call(name, shape, action)
            if not isinstance(error, IndexError):
                fail(name, shape, f"gave {error!r} instead of IndexError")


def check_hash(cls):
    """Equal values hash equally (checked on two default instances)."""
    if "__eq__" not in vars(cls) or cls.__hash__ is None:
        return
    first, second = default_instance(cls), default_instance(cls)
    if first is not None and first == second and hash(first) != hash(second):
        fail(cls.__name__, "hash", "equal default instances hash differently")


def main():
    connections = []

    def connection():
        opened = kavel_api.kavel_connection(HOST, PORT)
        connections.append(opened)
        return opened

    arguments = Arguments(connection)
    # Each class once, also when the module holds it under a second name.
    classes = list({id(value): value for value in vars(kavel_api).values() if isinstance(value, type)}.values())
    say("CLASSES", len(classes))
    for cls in classes:
        if is_enum(cls):
            check_enum(cls)
        elif cls is not kavel_api.kavel_connection:
            walk_class(cls, arguments)
            check_hash(cls)
            if cls.__name__.startswith("vector_of_"):
                check_vector(cls)

    # The methods of the connection: each on a connection of its own, so that one method
    # (disconnect, for one) cannot spoil the next.
    for attribute, value in list(vars(kavel_api.kavel_connection).items()):
        if is_boost_function(value) and attribute != "__init__":
            opened = connection()
            walk_function(f"kavel_connection.{attribute}", value, arguments, instance=lambda: opened)
            for each in connections:
                each.disconnect()
            connections.clear()
    walk_function("kavel_connection.__init__", vars(kavel_api.kavel_connection)["__init__"], arguments,
                  instance=lambda: kavel_api.kavel_connection.__new__(kavel_api.kavel_connection),
                  skip=without_host)

    submodules = [value for value in vars(kavel_api.arch).values() if isinstance(value, types.ModuleType)]
    for module in [kavel_api, kavel_api.arch, *submodules]:
        for attribute, value in list(vars(module).items()):
            if is_boost_function(value):
                walk_function(f"{module.__name__}.{attribute}", value, arguments)

    for each in connections:
        each.disconnect()
    say("DONE", len(failures), "failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
