"""What connections cost a Python program that holds many descriptors or runs child processes.

Starts one stand-in server (kavel_test_server) on loopback, then:

- descriptors: per holding (none, 1000 and 5000 files open, 500 epoll instances), the median ms
  of `kavel_connection` + `run_get_transition_count()` + `disconnect()` as the only connection of
  its thread, and of `os.fork()` with a connection open on the forking thread (the child's `os._exit(0)`, waitpid).
  Holdings are taken in turn, in a rotating order, for --rounds rounds; the ratio to none is
  taken per round.
- pool: with a connection open in the parent, a `multiprocessing` Pool of --workers processes
  runs --tasks tasks, each a `run_get_transition_count()` on a connection that its worker opens
  once; seconds per start method (fork, forkserver, spawn), the median of --rounds runs.

    /usr/bin/python3 bench/bench_processes.py [--build build] [--rounds 7] [--batch 20]
                                              [--workers 4] [--tasks 200] [--only descriptors|pool]

Not a test: nothing here is run by CTest or CI.
"""

import argparse
import multiprocessing
import os
import resource
import select
import statistics
import sys
import threading
import time
from pathlib import Path

from bench_python import Server

HOLDINGS = {"none": (0, 0), "1000 files": (1000, 0), "5000 files": (5000, 0), "500 epolls": (0, 500)}

# Set in the parent before the pool starts, and in each worker by the pool's initializer.
kavel_api = None
ADDRESS = None
worker_connection = None


def hold(files, epolls):
    held = [os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC) for _ in range(files)]
    return held + [select.epoll() for _ in range(epolls)]


def release(held):
    for item in held:
        item.close() if hasattr(item, "close") else os.close(item)


def median_ms(batch, operation):
    ms = []
    for _ in range(batch):
        start = time.perf_counter_ns()
        operation()
        ms.append((time.perf_counter_ns() - start) / 1e6)
    return statistics.median(ms)


def descriptors(address, rounds, batch):
    def connect():
        connection = kavel_api.kavel_connection(*address)
        connection.run_get_transition_count()
        connection.disconnect()

    kept = kavel_api.kavel_connection(*address)

    def fork():
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)

    def on_a_fresh_thread(batch, operation):
        # Where no other connection keeps the thread's event loop.
        result = []
        thread = threading.Thread(target=lambda: result.append(median_ms(batch, operation)))
        thread.start()
        thread.join()
        return result[0]

    operations = {"connect": lambda batch: on_a_fresh_thread(batch, connect),
                  "fork": lambda batch: median_ms(batch, fork)}
    for operation in operations.values():
        operation(3)
    names = list(HOLDINGS)
    ms = {(operation, name): [] for operation in operations for name in names}
    for round_index in range(rounds):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            held = hold(*HOLDINGS[name])
            for operation, run in operations.items():
                ms[operation, name].append(run(batch))
            release(held)
    kept.disconnect()

    print(f"{'':<8} {'holding':<11} {'median ms':>9} {'rounds (low-high)':>21} {'/ none':>8}")
    for operation in operations:
        for name in names:
            own = ms[operation, name]
            ratios = [mine / none for mine, none in zip(own, ms[operation, "none"])]
            print(f"{operation:<8} {name:<11} {statistics.median(own):9.3f} {min(own):10.3f}-{max(own):<10.3f} "
                  f"{statistics.median(ratios):8.2f}")


def start_worker(build, address):
    global kavel_api, ADDRESS
    sys.path.insert(0, build)
    import kavel_api as module
    kavel_api, ADDRESS = module, address


def task(_):
    global worker_connection
    if worker_connection is None:
        worker_connection = kavel_api.kavel_connection(*ADDRESS)
    return worker_connection.run_get_transition_count()


def pool(build, address, rounds, workers, tasks):
    kept = kavel_api.kavel_connection(*address)
    kept.run_get_transition_count()
    print(f"{'start':<11} {'median s':>9} {'runs (low-high)':>19}   ({workers} workers, {tasks} tasks)")
    for method in ("fork", "forkserver", "spawn"):
        context = multiprocessing.get_context(method)
        seconds = []
        for _ in range(rounds):
            start = time.perf_counter()
            with context.Pool(workers, initializer=start_worker, initargs=(build, address)) as workers_pool:
                workers_pool.map(task, range(tasks), chunksize=1)
            seconds.append(time.perf_counter() - start)
        print(f"{method:<11} {statistics.median(seconds):9.3f} {min(seconds):9.3f}-{max(seconds):<9.3f}")
    kept.disconnect()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build tree (default: build)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds (default 7)")
    parser.add_argument("--batch", type=int, default=20, help="timed operations per holding and round (default 20)")
    parser.add_argument("--workers", type=int, default=4, help="pool processes (default 4)")
    parser.add_argument("--tasks", type=int, default=200, help="pool tasks (default 200)")
    parser.add_argument("--only", choices=["descriptors", "pool"], help="one of the two parts")
    arguments = parser.parse_args()

    build = Path(arguments.build).resolve()
    start_worker(str(build / "python"), None)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    server = Server(str(build / "testserver" / "kavel_test_server"))
    address = ("127.0.0.1", server.port)
    try:
        if arguments.only != "pool":
            descriptors(address, arguments.rounds, arguments.batch)
        if arguments.only != "descriptors":
            pool(str(build / "python"), address, arguments.rounds, arguments.workers, arguments.tasks)
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
