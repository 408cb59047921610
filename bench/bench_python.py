"""What a Python call of kavel_api costs over the same request made by a raw Cap'n Proto client.

Starts one stand-in server (kavel_test_server) on loopback, times a few methods of
kavel_connection from Python, then runs `bench_classic --latency NAME --port P` against the same
server for the raw call (hand-written Cap'n Proto) and the library's typed C++ call, and prints,
per request, the median latencies and the ratios python/raw (the library's whole overhead over
the wire) and python/typed (what the Python layer adds to the C++ call).

    /usr/bin/python3 bench/bench_python.py [--build build] [--requests 1000]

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


def requests_by_name(kavel_api):
    """The requests of bench_classic's latency mode, as Python calls."""
    address = kavel_api.VirtualAddress(0x400000)
    sequences = kavel_api.execution_range(0, 2260)  # 2260 sequences: 10,005 transitions
    return {
        "transition_count": ("run_get_transition_count()", lambda c: c.run_get_transition_count()),
        "cpu_context": (f"replay_read_cpu_context({CONTEXT})", lambda c: c.replay_read_cpu_context(CONTEXT)),
        "memory_16": ("replay_read_virtual_buffer(.., 16)",
                      lambda c: c.replay_read_virtual_buffer(CONTEXT, address, 16)),
        "memory_64k": ("replay_read_virtual_buffer(.., 64 KiB)",
                       lambda c: c.replay_read_virtual_buffer(CONTEXT, address, 64 * 1024)),
        "instructions_10k": ("run_get_instructions_range(10,000 tr.)",
                             lambda c: c.run_get_instructions_range(sequences)),
    }


def summary(micros):
    micros = sorted(micros)
    return {
        "min": micros[0],
        "median": statistics.median(micros),
        "p90": micros[int(0.9 * (len(micros) - 1))],
        "mean": statistics.fmean(micros),
    }


def time_python(connection, call, requests):
    for _ in range(10):
        call(connection)
    micros = []
    for _ in range(requests):
        start = time.perf_counter_ns()
        call(connection)
        micros.append((time.perf_counter_ns() - start) / 1000)
    return summary(micros)


def time_cpp(bench_classic, name, via, port, requests):
    line = subprocess.run(
        [bench_classic, "--latency", name, "--via", via, "--port", str(port), "--requests", str(requests)],
        check=True, capture_output=True, text=True, timeout=600).stdout.strip()
    fields = dict(part.split("=", 1) for part in line.split()[2:])
    return {key[: -len("_us")]: float(value) for key, value in fields.items() if key.endswith("_us")}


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build tree (default: build)")
    parser.add_argument("--requests", type=int, default=1000, help="timed requests per figure (default 1000)")
    parser.add_argument("--only", nargs="*", help="names of the requests to time (default: all)")
    arguments = parser.parse_args()

    build = Path(arguments.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import kavel_api  # noqa: E402 (from the build tree)

    bench_classic = str(build / "bench" / "bench_classic")
    server = Server(str(build / "testserver" / "kavel_test_server"))
    try:
        connection = kavel_api.kavel_connection("127.0.0.1", server.port)
        rows = []
        for name, (description, call) in requests_by_name(kavel_api).items():
            if arguments.only and name not in arguments.only:
                continue
            python = time_python(connection, call, arguments.requests)
            raw = time_cpp(bench_classic, name, "raw", server.port, arguments.requests)
            typed = time_cpp(bench_classic, name, "typed", server.port, arguments.requests)
            rows.append((name, description, raw, typed, python))
        connection.disconnect()
    finally:
        server.stop()

    print(f"median latency in µs over {arguments.requests} requests, loopback, one stand-in server "
          f"(pid {os.getpid()})")
    print(f"{'request':<18} {'python method':<40} {'raw':>9} {'typed':>9} {'python':>9} "
          f"{'py/raw':>7} {'py/typed':>8}")
    for name, description, raw, typed, python in rows:
        print(f"{name:<18} {description:<40} {raw['median']:9.1f} {typed['median']:9.1f} {python['median']:9.1f} "
              f"{python['median'] / raw['median']:7.2f} {python['median'] / typed['median']:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
