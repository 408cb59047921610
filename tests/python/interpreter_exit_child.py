"""A child process whose daemon thread is inside the module, running Python code, when the main
thread ends: `interpreter_exit_child.py HOST PORT CASE` prints "main ends" and exits with status 0
unless the exit kills it.

Each case makes the daemon thread spin in Python code that the module runs, and signals the main
thread, which ends: the interpreter ends the daemon thread as it takes the lock back once
finalisation has begun.
"""

import sys
import threading
import time

import kavel_api

HOST, PORT, CASE = sys.argv[1], int(sys.argv[2]), sys.argv[3]
MARKER = "MARKER42"
spinning = threading.Event()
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


CASES = {
    "advance": callable_of_an_advance,
    "disconnect": finaliser_run_by_disconnect,
    "drop": finaliser_run_by_a_drop,
    "thread-end": finaliser_run_by_the_threads_end,
    "element": finaliser_run_by_the_release_of_an_element,
    "conversion": conversion_of_an_argument,
}

class LetsTheLockGo:
    """Released as the interpreter empties sys.modules, once finalisation has begun: its pause
    lets the daemon thread take the lock back, which ends it there and then."""

    def __del__(self, sleep=time.sleep):
        # Bound early: the module's names may be gone by now.
        sleep(0.2)


sys.modules["interpreter_exit_child.lets_the_lock_go"] = LetsTheLockGo()
threading.Thread(target=CASES[CASE], daemon=True).start()
if not spinning.wait(30):
    sys.exit("the daemon thread never reached the module's Python code")
print("main ends", flush=True)
