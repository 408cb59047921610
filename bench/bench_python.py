"""What a Python call of kavel_api costs over the same request made by a raw Cap'n Proto client.

Starts one stand-in server (kavel_test_server) on loopback and times, per request, three paths
in interleaved rounds: the Python method of kavel_connection, `bench_classic --latency NAME
--port P --via raw` (hand-written Cap'n Proto, reply read in place) and `--via typed` (the
library's typed C++ call, reply read into records), all against that one server. Each round
runs every path once, in a rotating order, so that a machine busy with other work slows all
three alike. Prints per request the median over rounds of each path's median latency, the
spread of those medians (lowest-highest), and the ratios python/raw (the library's whole
overhead over the wire) and python/typed (what the Python layer adds to the C++ call), taken
per round and summarised the same way.

    /usr/bin/python3 bench/bench_python.py [--build build] [--rounds 5] [--requests 200] [--only NAME ...]

Not a test: nothing here is run by CTest or CI.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

CONTEXT = 1000  # the context the C++ benchmark reads (bench_classic.cpp)
MIB = 1024 * 1024


def requests_by_name(kavel_api):
    """The requests of bench_classic's latency mode, as Python calls, with the share of
    --requests each round sends (large replies take fewer)."""
    address = kavel_api.VirtualAddress(0x400000)
    physical = kavel_api.PhysicalAddress(0x100000)
    sequences = kavel_api.execution_range(0, 2260)  # 2260 sequences: 10,005 transitions
    return {
        "transition_count": ("run_get_transition_count()", 1.0, lambda c: c.run_get_transition_count()),
        "cpu_context": (f"replay_read_cpu_context({CONTEXT})", 1.0, lambda c: c.replay_read_cpu_context(CONTEXT)),
        "memory_16": ("replay_read_virtual_buffer(.., 16)", 1.0,
                      lambda c: c.replay_read_virtual_buffer(CONTEXT, address, 16)),
        "memory_64k": ("replay_read_virtual_buffer(.., 64 KiB)", 1.0,
                       lambda c: c.replay_read_virtual_buffer(CONTEXT, address, 64 * 1024)),
        "memory_16m": ("replay_read_physical_buffer(.., 16 MiB)", 0.05,
                       lambda c: c.replay_read_physical_buffer(CONTEXT, physical, 16 * MIB)),
        "instructions_10k": ("run_get_instructions_range(10,000 tr.)", 0.25,
                             lambda c: c.run_get_instructions_range(sequences)),
    }


def median_micros(call, connection, requests):
    """Median latency in µs of `requests` calls, after a few unmeasured ones."""
    for _ in range(3):
        call(connection)
    micros = []
    for _ in range(requests):
        start = time.perf_counter_ns()
        call(connection)
        micros.append((time.perf_counter_ns() - start) / 1000)
    return statistics.median(micros)


def cpp_median_micros(bench_classic, name, via, port, requests):
    line = subprocess.run(
        [bench_classic, "--latency", name, "--via", via, "--port", str(port), "--requests", str(requests)],
        check=True, capture_output=True, text=True, timeout=600).stdout.strip()
    fields = dict(part.split("=", 1) for part in line.split()[2:])
    return float(fields["median_us"])


class Server:
    def __init__(self, path):
        self.process = subprocess.Popen([path, "--host", "127.0.0.1", "--port", "0"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError(f"kavel_test_server did not announce its port: {line!r}")
        self.port = int(line.split()[1])

    def stop(self):
        self.process.stdin.close()  # the server ends with its standard input
        self.process.wait(timeout=30)


def spread(values):
    """'median (lowest-highest)' of per-round figures."""
    return statistics.median(values), min(values), max(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build tree (default: build)")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per request (default 5)")
    parser.add_argument("--requests", type=int, default=200,
                        help="timed requests per path and round (default 200; large replies take fewer)")
    parser.add_argument("--only", nargs="*", help="names of the requests to time (default: all)")
    arguments = parser.parse_args()

    build = Path(arguments.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import kavel_api  # noqa: E402 (from the build tree)

    bench_classic = str(build / "bench" / "bench_classic")
    server = Server(str(build / "testserver" / "kavel_test_server"))
    rows = []
    try:
        connection = kavel_api.kavel_connection("127.0.0.1", server.port)
        for name, (description, share, call) in requests_by_name(kavel_api).items():
            if arguments.only and name not in arguments.only:
                continue
            requests = max(5, int(arguments.requests * share))
            paths = {
                "raw": lambda: cpp_median_micros(bench_classic, name, "raw", server.port, requests),
                "typed": lambda: cpp_median_micros(bench_classic, name, "typed", server.port, requests),
                "python": lambda: median_micros(call, connection, requests),
            }
            order = list(paths)
            medians = {path: [] for path in paths}
            for round_index in range(arguments.rounds):
                shift = round_index % len(order)
                for path in order[shift:] + order[:shift]:
                    medians[path].append(paths[path]())
            rows.append((name, description, requests, medians))
        connection.disconnect()
    finally:
        server.stop()

    print(f"median latency in µs, {arguments.rounds} interleaved rounds of --requests each (fewer for large "
          f"replies), loopback, one stand-in server (pid {os.getpid()}); figures are the median over rounds "
          f"of each round's median, with the lowest and highest round in brackets")
    print(f"{'request':<18} {'python method':<40} {'n':>4} {'raw':>22} {'typed':>22} {'python':>22} "
          f"{'py/raw':>18} {'py/typed':>18}")

    def cell(values, digits):
        middle, low, high = spread(values)
        return f"{middle:.{digits}f} ({low:.{digits}f}-{high:.{digits}f})"

    for name, description, requests, medians in rows:
        py_raw = [p / r for p, r in zip(medians["python"], medians["raw"])]
        py_typed = [p / t for p, t in zip(medians["python"], medians["typed"])]
        print(f"{name:<18} {description:<40} {requests:>4} {cell(medians['raw'], 1):>22} "
              f"{cell(medians['typed'], 1):>22} {cell(medians['python'], 1):>22} "
              f"{cell(py_raw, 2):>18} {cell(py_typed, 2):>18}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
