"""Calls everything that kavel_api registers with odd call shapes; run as a child process by
test_call_shapes.py, so that a crash ends the child and not the test run.

What it walks is found at run time: every class and enum of the module, every function and
property in their dictionaries, the functions of the module and of its `arch` submodules, and every
method of kavel_connection, called on a live connection to the stand-in server. Each function's
parameters are read from the signature line that Boost.Python puts in its docstring, so that a
call can be given plausible arguments and then be distorted one way at a time. Every vector and
map class is also handed objects whose Python code (a slice bound's __index__, a sequence's
__len__ or __getitem__, an iterable, a dropped item's __del__, the collector) empties or grows the
very container while the operation runs.

Every call must end in a value or an exception; SystemError (an interpreter left in an error
state) and the outcomes checked for vectors, maps, enums and hashes are reported as FAIL lines. Before
each call a CALL line names it, so a crash or a hang leaves the guilty call as the last line.

    call_shapes_child.py HOST PORT
"""

import gc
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


def samples():
    """Values to fill containers with: plain values, a register and a default instance of each class
    and enum."""
    found = [0, "", b"", next(iter(vars(kavel_api.arch.amd64).values()))]
    for cls in vars(kavel_api).values():
        if isinstance(cls, type) and cls is not kavel_api.kavel_connection:
            instance = default_instance(cls)
            if instance is not None:
                found.append(instance)
    return found


def first_that(samples, works):
    """The first sample for which works(sample) raises nothing, else None."""
    for sample in samples:
        try:
            works(sample)
            return sample
        except Exception:  # noqa: BLE001 - not of this container's type
            continue
    return None


def check_vector(cls, element):
    """Any integer outside a vector is an IndexError, however large."""
    name = cls.__name__
    vector = cls()
    if element is not None:
        vector.append(element)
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


# --- Python code that a container operation runs, changing that very container ------------------


class Change:
    """Changes a container when called, at most `times` times: `how` is one of the ways below."""

    def __init__(self, container, how, times=2):
        self.container, self.how, self.left = container, how, times

    def __call__(self):
        if self.left > 0:
            self.left -= 1
            self.how(self.container)


class Bound:
    """A slice bound whose __index__ changes the container."""

    def __init__(self, change, value):
        self.change, self.value = change, value

    def __index__(self):
        self.change()
        return self.value


class Sequence:
    """A sequence whose __len__ (or __getitem__) changes the container."""

    def __init__(self, change, items, in_len=True):
        self.change, self.items, self.in_len = change, items, in_len

    def __len__(self):
        if self.in_len:
            self.change()
        return len(self.items)

    def __getitem__(self, index):
        if not self.in_len:
            self.change()
        return self.items[index]()


class OldSequence:
    """Iterable by the old protocol only: __getitem__ until IndexError."""

    def __init__(self, change, items):
        self.change, self.items = change, items

    def __getitem__(self, index):
        self.change()
        return self.items[index]()


class Iterable:
    """An iterable whose __iter__ changes the container, and so does each step."""

    def __init__(self, change, items):
        self.change, self.items = change, items

    def __iter__(self):
        self.change()
        for item in self.items:
            yield item()
            self.change()


def dropping(value, change):
    """Makes fresh objects that convert like `value` and change the container when they are
    dropped (or gives `value` itself when its type takes no subclass)."""
    base = type(value)
    if base is bool or not (isinstance(value, (int, str)) or hasattr(base, "__instance_size__")):
        return lambda: value
    dropped = type("Dropped", (base,), {"__del__": lambda self: change()})
    if isinstance(value, (int, str)):
        return lambda: dropped(value)
    return dropped  # a class of the module: a default instance converts as well


def collecting(change, action):
    """Runs action() with the collector running change() at each of its starts, and starting at
    each allocation."""

    def started(phase, info):
        if phase == "start":
            change()

    threshold = gc.get_threshold()
    gc.callbacks.append(started)
    gc.set_threshold(1)
    try:
        return action()
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(started)


def empty_vector(vector):
    del vector[:]


def grow_vector(vector):
    vector.extend([vector[0]] * 64 if len(vector) else [])


# (shape, action(vector, same, change), length of the vector after it when `change` empties it, if
# fixed): `same()` gives a value of the element type, `change` is the hostile call. The vector holds
# four elements before.
VECTOR_ACTIONS = [
    ("v[B:B]", lambda v, same, change: v[Bound(change, 1):Bound(change, 3)], 0),
    ("v[B:B] = [x, x]", lambda v, same, change: v.__setitem__(slice(Bound(change, 1), Bound(change, 3)),
                                                              [same(), same()]), 2),
    ("v[B:] = x", lambda v, same, change: v.__setitem__(slice(Bound(change, -1), None), same()), 1),
    ("del v[B:B]", lambda v, same, change: v.__delitem__(slice(Bound(change, 1), Bound(change, 3))), 0),
    ("v[1:3] = sequence, __len__ changes", lambda v, same, change: v.__setitem__(
        slice(1, 3), Sequence(change, [same] * 2)), 2),
    ("v[1:3] = sequence, __getitem__ changes", lambda v, same, change: v.__setitem__(
        slice(1, 3), Sequence(change, [same] * 2, in_len=False)), 2),
    ("v[-1:] = items that change when dropped", lambda v, same, change: v.__setitem__(
        slice(-1, None), Sequence(lambda: None, [dropping(same(), change)] * 3)), None),
    ("v.extend(old sequence)", lambda v, same, change: v.extend(OldSequence(change, [same] * 2)), 2),
    ("v.extend(iterable)", lambda v, same, change: v.extend(Iterable(change, [same] * 3)), 3),
    ("v.extend(items that change when dropped)", lambda v, same, change: v.extend(
        Iterable(lambda: None, [dropping(same(), change)] * 3)), None),
    ("v[0], collecting", lambda v, same, change: collecting(change, lambda: v[0]), None),
    ("v[-1], collecting", lambda v, same, change: collecting(change, lambda: v[-1]), None),
    ("v[1:3], collecting", lambda v, same, change: collecting(change, lambda: v[1:3]), None),
    ("list(v), collecting", lambda v, same, change: collecting(change, lambda: list(v)), None),
    ("x in v, collecting", lambda v, same, change: collecting(change, lambda: same() in v), None),
    ("for e in v: change", lambda v, same, change: [change() for _ in v], 0),
]


def check_container_contents(where, container):
    """What is left is whole: as many items by iteration as by len(), each one shown."""
    items = list(container)
    if len(items) != len(container):
        fail(where, "after", f"{len(items)} items iterated, len() {len(container)}")
    for item in items:
        touch(where, "after", item)
        if type(item).__name__.endswith("_entry"):
            touch(where, "after", item.data())


def check_hostile_vector(cls, element):
    """Every action of VECTOR_ACTIONS on a vector of four `element`s, while it empties or grows."""
    name = cls.__name__

    def same():
        return element

    for how_name, how in (("empties", empty_vector), ("grows", grow_vector)):
        for shape, action, emptied_length in VECTOR_ACTIONS:
            vector = cls()
            vector.extend([same() for _ in range(4)])
            change = Change(vector, how)
            where = f"{shape}, {how_name} it"
            error, _ = call(name, where, action, (vector, same, change))
            check_container_contents(f"{name} {where}", vector)
            if how is empty_vector and emptied_length is not None and (error, len(vector)) != (None, emptied_length):
                fail(name, where, f"gave {error!r} and {len(vector)} elements instead of {emptied_length}")


def check_hostile_map(cls, key, value):
    """Reading a map of one entry, and its entries, while the entry goes or is made anew."""
    name = cls.__name__

    def refill(values):
        del values[key]
        values[key] = value

    def empty(values):
        del values[key]

    for how_name, how in (("empties", empty), ("refills", refill)):
        for shape, action in [
            ("list(m), collecting", lambda m, change: collecting(change, lambda: list(m))),
            ("entries shown, collecting", lambda m, change: collecting(
                change, lambda: [(repr(e), e.key(), e.data()) for e in list(m)])),
            ("m[k], collecting", lambda m, change: collecting(change, lambda: m[key])),
            ("for e in m: change, then the entry", lambda m, change: [
                (change(), repr(e), e.key(), e.data()) for e in m]),
        ]:
            values = cls()
            values[key] = value
            call(name, f"{shape}, {how_name} it", action, (values, Change(values, how)))
            check_container_contents(f"{name} {shape}, {how_name} it", values)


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
    found_samples = samples()
    for cls in classes:
        if is_enum(cls):
            check_enum(cls)
        elif cls is not kavel_api.kavel_connection:
            walk_class(cls, arguments)
            check_hash(cls)
            if cls.__name__.startswith("vector_of_"):
                element = first_that(found_samples, cls().append)
                check_vector(cls, element)
                if element is not None:
                    check_hostile_vector(cls, element)
            elif cls.__name__.startswith("map_") and not cls.__name__.startswith("map_indexing_suite_"):
                key = first_that(found_samples, cls().__delitem__)
                value = None if key is None else first_that(found_samples, lambda v: cls().__setitem__(key, v))
                if value is not None:
                    check_hostile_map(cls, key, value)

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
