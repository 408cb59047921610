"""Ctrl-C at random moments of walks that move a server position: no record lost, repeated or
reordered.

Starts one stand-in server (kavel_test_server) on loopback and walks, for each kind, a query to
its end twice: once undisturbed, once with SIGALRM on `signal.default_int_handler` (so every alarm
is a KeyboardInterrupt, as Ctrl-C is) armed before every call at a random moment between 0 and
--spread times the mean duration of a call of the undisturbed walk, so that it lands before the
server's answer, after it, while the result is built, or in the script between calls. A call that
raised is simply made again, as a user would continue the walk. Prints per kind the calls made,
the interrupts that reached the script, the records walked, and how many records the interrupted
walk lost, repeated or reordered against the undisturbed one; all three must be 0. The search's
callables are builtin list appends: no Python code of the script runs inside them, so every
record it lacks was lost by the library. The script exits 1 when any count is not 0.

    /usr/bin/python3 bench/stress_interrupts.py [--build build] [--seed 39] [--spread 2]

Not a test: nothing here is run by CTest or CI.
"""

import argparse
import collections
import random
import signal
import sys
import time
from pathlib import Path

from bench_python import Server  # the stand-in on a free port, stopped by stop()

MARKER = "MARKER42"
BUSIEST_FRAME = 1  # the stack frame with the most events below it


def kinds(kavel_api):
    """Per kind: open(connection) -> (handle, records), the call (connection, handle) -> its
    result, and take(result, records) -> whether the walk is over."""

    def demo():
        process = kavel_api.Process()
        process.name, process.pid, process.ppid, process.asid = "demo", 42, 1, 0x2000
        shown = kavel_api.vector_of_Process()
        shown.append(process)
        return shown

    def take_stack_events(page, records):
        records += [(int(e.kind), e.frame.start.id, e.frame.end.transition_id.value, e.stack_event.id,
                     e.stack_event.transition_id) for e in page]
        return len(page) < 20

    def take_accesses(page, records):
        records += [(a.row_id, a.transition) for a in page]
        return len(page) < 100

    def take_ranges(page, records):
        records += [(r.begin, r.end) for r in page]
        return len(page) == 0

    def open_search(c):
        found = []
        append = found.append
        return c.search_in_memory_request_filtered(MARKER, 0, 100000, append, append, append, append), found

    return {
        "stack events": (lambda c: (c.stack_get_descendant_events_iterator(BUSIEST_FRAME), []),
                         lambda c, h: c.stack_events_iterator_get_events(h, 20), take_stack_events),
        "memory history": (lambda c: (c.memory_history_view_query(), []),
                           lambda c, h: c.memory_history_query_next_n(h, 100), take_accesses),
        "filter": (lambda c: (c.filter_query(demo(), kavel_api.RingFilterPolicy.R3Only, 0, 100000), []),
                   lambda c, h: c.filter_query_next_n(h, 1), take_ranges),
        "search": (open_search, lambda c, h: c.search_in_memory_advance(h, 20), lambda finished, records: finished),
    }


def search_key(event):
    return (type(event).__name__, event.match_id, event.transition_id)


def walk(connection, kind, arm):
    """Walks one query to its end; `arm()` arms the alarm before each call (or does nothing).
    Returns the records, the calls made and the interrupts caught."""
    opened, call, take = kind
    handle, records = opened(connection)
    calls = interrupts = 0
    over = False
    while not over:
        calls += 1
        result = None
        try:
            arm()
            result = call(connection, handle)
            signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            # Out of the call, or right after it returned (then `result` holds what it returned).
            # The timer fires once: nothing else is armed now.
            interrupts += 1
        if result is not None:
            over = take(result, records)
    return records, calls, interrupts


def compare(walked, reference):
    """Records of `reference` missing from `walked`, records of `walked` beyond their count in
    `reference`, and records that come before one that precedes them in `reference`."""
    wanted, got = collections.Counter(reference), collections.Counter(walked)
    lost = sum((wanted - got).values())
    repeated = sum((got - wanted).values())
    position = {record: index for index, record in reversed(list(enumerate(reference)))}
    places = [position[record] for record in walked if record in position]
    reordered = sum(1 for before, after in zip(places, places[1:]) if after < before)
    return lost, repeated, reordered


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build tree (default: build)")
    parser.add_argument("--seed", type=int, default=39, help="seed of the alarm moments (default 39)")
    parser.add_argument("--spread", type=float, default=2,
                        help="alarms land between 0 and this many mean call durations after each call starts (default 2)")
    arguments = parser.parse_args()

    build = Path(arguments.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import kavel_api  # noqa: E402 (from the build tree)

    moments = random.Random(arguments.seed)

    server = Server(str(build / "testserver" / "kavel_test_server"))
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    failed = False
    try:
        connection = kavel_api.kavel_connection("127.0.0.1", server.port)
        print(f"{'kind':<16}{'calls':>8}{'interrupts':>12}{'records':>10}{'lost':>7}{'repeated':>10}{'reordered':>11}"
              f"{'seconds':>9}")
        for kind, steps in kinds(kavel_api).items():
            start = time.monotonic()
            reference, calls, _ = walk(connection, steps, lambda: None)
            spread = arguments.spread * (time.monotonic() - start) / calls

            def arm():
                signal.setitimer(signal.ITIMER_REAL, moments.uniform(1e-6, spread))

            start = time.monotonic()
            walked, calls, interrupts = walk(connection, steps, arm)
            seconds = time.monotonic() - start
            if kind == "search":
                reference, walked = [search_key(e) for e in reference], [search_key(e) for e in walked]
            lost, repeated, reordered = compare(walked, reference)
            failed = failed or lost or repeated or reordered
            print(f"{kind:<16}{calls:>8}{interrupts:>12}{len(walked):>10}{lost:>7}{repeated:>10}{reordered:>11}"
                  f"{seconds:>9.2f}")
        connection.disconnect()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        server.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
