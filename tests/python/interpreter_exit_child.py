"""A child process whose daemon thread is inside the module, running Python code, when the main
thread ends: `interpreter_exit_child.py HOST PORT CASE [THRESHOLD] [--first-import PLACE]` prints
"main ends" and exits with status 0 unless the exit kills it.

Each case makes the daemon thread spin in Python code that the module runs, and signals the main
thread, which ends: the interpreter ends the daemon thread as it takes the lock back once
finalisation has begun.

The case "daemons-extending" is the exit without any arrangement: daemon threads extend vectors
from generators while the main thread ends as soon as they all run.

PLACE is where the module is first imported. "main": at the start, before the daemon threads are
started. Late, once the exit has begun (the interpreter runs no atexit callback that the module
registers then): "atexit", an atexit callback of the child's own imports it and starts the daemon
threads; "atexit-thread", such a callback starts them and they import it.
"""

import argparse
import atexit
import functools
import gc
import sys
import threading
import time

FIRST_IMPORTS = ("main", "atexit", "atexit-thread")
parser = argparse.ArgumentParser()
parser.add_argument("host")
parser.add_argument("port", type=int)
parser.add_argument("case")
parser.add_argument("threshold", type=int, nargs="?", default=0)
parser.add_argument("--first-import", choices=FIRST_IMPORTS, default="main")
arguments = parser.parse_args()
HOST, PORT, CASE, THRESHOLD = arguments.host, arguments.port, arguments.case, arguments.threshold
FIRST_IMPORT = arguments.first_import
MARKER = "MARKER42"
spinning = threading.Event()
main_waits = threading.Lock()  # released as the main thread starts waiting for `spinning`
main_waits.acquire()
SWITCH_INTERVAL = sys.getswitchinterval()
kept = []  # what outlives the daemon thread's own frames


def spin(*_):
    spinning.set()
    while True:
        pass


class SpinsWhenDropped:
    """A search callable whose finaliser spins; calling it does nothing."""

    def __call__(self, event):
        pass

    def __del__(self):
        spin()


def search_with_spinning_finalisers(connection):
    callables = [SpinsWhenDropped() for _ in range(4)]
    connection.search_in_memory_request(MARKER, *callables)


def callable_of_an_advance():
    connection = kavel_api.kavel_connection(HOST, PORT)
    handle = connection.search_in_memory_request(MARKER, spin, spin, spin, spin)
    connection.search_in_memory_advance(handle, 10000)


def finaliser_run_by_disconnect():
    connection = kavel_api.kavel_connection(HOST, PORT)
    search_with_spinning_finalisers(connection)
    connection.disconnect()


def finaliser_run_by_a_drop():
    connection = kavel_api.kavel_connection(HOST, PORT)
    search_with_spinning_finalisers(connection)
    del connection


def finaliser_run_by_the_threads_end():
    # Kept beyond the thread: the thread's end, not a drop, closes it.
    connection = kavel_api.kavel_connection(HOST, PORT)
    search_with_spinning_finalisers(connection)
    kept.append(connection)


def finaliser_run_by_the_release_of_an_element():
    # The element object is the last to keep its vector, which is the last to keep its owner.
    owner = kavel_api.dereferenced_string_access()
    owner.linear_addresses.append(kavel_api.VirtualAddress(1))
    owner.finaliser = SpinsWhenDropped()
    element = owner.linear_addresses[0]
    del owner
    del element


def conversion_of_an_argument():
    def strings():
        spin()
        yield "never"

    kavel_api.vector_of_std_string().extend(strings())


class SpinningStr(str):
    """Converts as a str; its finaliser spins."""

    def __del__(self):
        spin()


class SpinningInt(int):
    """Converts as an int; its finaliser spins."""

    def __del__(self):
        spin()


def closing_spins():
    """A generator that spins as it is closed, once started."""
    try:
        yield "first"
        yield 1  # an element no vector of strings takes
    finally:
        spin()


class Bag:
    """An iterable whose iterator is a new generator, which only the module holds."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        yield from self.items()


class Sequence:
    """A sequence for slice assignment: its length and its items are made by `length` and `item`."""

    def __init__(self, length, item):
        self.length = length
        self.item = item

    def __len__(self):
        return self.length()

    def __getitem__(self, index):
        return self.item()


def started(generator):
    next(generator)
    return generator


def spinning_items():
    spin()
    yield "never"


def extend_from_a_spinning_generator():
    kavel_api.vector_of_std_string().extend(Bag(spinning_items))


def extend_from_a_generator_whose_close_spins():
    kavel_api.vector_of_std_string().extend(Bag(closing_spins))


def extend_by_an_item_with_a_spinning_finaliser():
    kavel_api.vector_of_std_string().extend(Bag(lambda: iter([SpinningStr("item")])))


def slice_of_a_length_with_a_spinning_finaliser():
    kavel_api.vector_of_std_string()[0:0] = Sequence(lambda: SpinningInt(1), lambda: "item")


def slice_of_an_item_with_a_spinning_finaliser():
    kavel_api.vector_of_std_string()[0:0] = Sequence(lambda: 1, lambda: SpinningStr("item"))


def slice_of_a_generator_whose_close_spins():
    # The generator is no string: the assignment refuses it and lets it go.
    kavel_api.vector_of_std_string()[0:0] = Sequence(lambda: 1, lambda: started(closing_spins()))


def repr_of_a_spinning_property():
    class Spinning(kavel_api.Type):
        spinning = property(spin)

    repr(Spinning())


def repr_of_a_property_with_a_spinning_finaliser():
    class Dropped(kavel_api.Type):
        dropped = property(lambda self: SpinsWhenDropped())

    repr(Dropped())


def element_lets_go_of_its_vector():
    # The element object holds the last reference to the vector object it was taken from; the
    # deletion through another object of the same vector makes it let go.
    owner = kavel_api.dereferenced_string_access()
    owner.linear_addresses.append(kavel_api.VirtualAddress(1))
    vector = owner.linear_addresses
    vector.finaliser = SpinsWhenDropped()
    element = vector[0]
    del vector
    del owner.linear_addresses[0]
    kept.append(element)


class SpinsWhenCollected:
    def __del__(self):
        sys.setswitchinterval(SWITCH_INTERVAL)  # the main thread takes the lock back as usual
        spin()


def collection_in_a_call_with_keywords():
    # Boost.Python makes a new argument tuple for a call with keywords (the partial object passes
    # them without making anything itself). The collector runs at the allocation that takes its
    # count of new objects past THRESHOLD, and the finaliser of the garbage with it: at the
    # result's object, inside the call, for one of the thresholds that the test tries. The count
    # must be this thread's alone: with a switch interval of a minute, the main thread, once it
    # let main_waits go, keeps the lock until it waits for `spinning`, and allocates no more.
    call = functools.partial(kavel_api.running_context.physical_address, kavel_api.running_context(),
                             address=kavel_api.VirtualAddress(5))
    sys.setswitchinterval(60)
    main_waits.acquire()
    gc.disable()
    gc.collect()
    garbage = SpinsWhenCollected()
    garbage.cycle = garbage
    del garbage
    gc.set_threshold(THRESHOLD)
    gc.enable()
    call()
    # The collection comes after the call at this threshold: the finaliser spins here, and not on
    # the main thread as it ends.
    gc.collect()


CASES = {
    "advance": callable_of_an_advance,
    "disconnect": finaliser_run_by_disconnect,
    "drop": finaliser_run_by_a_drop,
    "thread-end": finaliser_run_by_the_threads_end,
    "element": finaliser_run_by_the_release_of_an_element,
    "conversion": conversion_of_an_argument,
    "extend-generator": extend_from_a_spinning_generator,
    "extend-generator-close": extend_from_a_generator_whose_close_spins,
    "extend-item-finaliser": extend_by_an_item_with_a_spinning_finaliser,
    "slice-length-finaliser": slice_of_a_length_with_a_spinning_finaliser,
    "slice-item-finaliser": slice_of_an_item_with_a_spinning_finaliser,
    "slice-generator-close": slice_of_a_generator_whose_close_spins,
    "repr-property": repr_of_a_spinning_property,
    "repr-property-finaliser": repr_of_a_property_with_a_spinning_finaliser,
    "element-leaves-vector": element_lets_go_of_its_vector,
    "keyword-call-collection": collection_in_a_call_with_keywords,
}


class LetsTheLockGo:
    """Released as the interpreter empties sys.modules, once finalisation has begun: its pause
    lets the daemon thread take the lock back, which ends it there and then."""

    def __del__(self, sleep=time.sleep):
        # Bound early: the module's names may be gone by now.
        sleep(0.2)


def extend_without_end(running):
    while True:
        kavel_api.vector_of_std_string().extend(Bag(lambda: ("item" for _ in range(16))))
        running.set()


def import_the_module():
    global kavel_api
    import kavel_api


def start_daemon_thread(target, *arguments):
    def run():
        if FIRST_IMPORT == "atexit-thread":
            import_the_module()
        target(*arguments)

    threading.Thread(target=run, daemon=True).start()


def start_the_case():
    """Returns once the case's daemon threads work inside the module."""
    if FIRST_IMPORT != "atexit-thread":
        import_the_module()
    if CASE == "daemons-extending":
        running = [threading.Event() for _ in range(8)]
        for ran in running:
            start_daemon_thread(extend_without_end, ran)
        for ran in running:
            if not ran.wait(30):
                sys.exit("a daemon thread never extended a vector")
    else:
        sys.modules["interpreter_exit_child.lets_the_lock_go"] = LetsTheLockGo()
        start_daemon_thread(CASES[CASE])
        main_waits.release()
        if not spinning.wait(30):
            sys.exit("the daemon thread never reached the module's Python code")


if FIRST_IMPORT == "main":
    start_the_case()
else:
    atexit.register(start_the_case)
print("main ends", flush=True)
