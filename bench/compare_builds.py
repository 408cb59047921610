"""Small calls of the module of two builds, side by side: what a change costs per call.

    /usr/bin/python3 bench/compare_builds.py BASELINE_BUILD BUILD [--pairs 200] [--cpu N] [--only NAME ...]

Each build's module runs in a child process of its own (one module per process: Boost.Python's
registry is global), both pinned to one processor. The parent asks them for one short timing of an
operation at a time, the two builds back to back in alternating order, so that each pair meets the
machine in the same state; on a machine whose speed drifts (a shared virtual machine), only such
pairs compare. Prints, per operation, the median ns per call of each build and the median of the
per-pair ratios BUILD / BASELINE_BUILD, with the quartiles of the ratios in brackets. The remote
calls go to one stand-in server, BUILD's, which both children connect to.

Not a test: nothing here is run by CTest or CI.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

# name -> (setup, statement, calls per timing)
OPERATIONS = {
    "VirtualAddress(5)": ("", "kavel_api.VirtualAddress(5)", 10_000),
    "property read": ("address = kavel_api.VirtualAddress(5)", "address.offset", 100_000),
    "repr, text form": ("address = kavel_api.VirtualAddress(5)", "repr(address)", 10_000),
    "repr, attributes": ("record = kavel_api.Type()", "repr(record)", 1_000),
    "extend, 1000 str": ("strings = [str(i) for i in range(1000)]",
                         "kavel_api.vector_of_std_string().extend(strings)", 200),
    # Remote calls, on the child's one connection.
    "transition count": ("", "connection.run_get_transition_count()", 200),
    "CPU context": ("", "connection.replay_read_cpu_context(1000)", 200),
    "16-byte read": ("address = kavel_api.VirtualAddress(0x400000)",
                     "connection.replay_read_virtual_buffer(1000, address, 16)", 200),
}

# Reads an operation's name per line, answers its ns per call for one timing.
CHILD = """
import json, sys, timeit
import kavel_api
connection = kavel_api.kavel_connection("127.0.0.1", int(sys.argv[2]))
names = {"kavel_api": kavel_api, "connection": connection}
timers = {name: (timeit.Timer(statement, setup, globals=names), number)
          for name, (setup, statement, number) in json.loads(sys.argv[1]).items()}
for line in sys.stdin:
    timer, number = timers[line.strip()]
    print(timer.timeit(number) / number * 1e9, flush=True)
"""


class Child:
    def __init__(self, build, cpu, port):
        self.process = subprocess.Popen(
            ["taskset", "-c", str(cpu), sys.executable, "-c", CHILD, json.dumps(OPERATIONS), str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env={"PYTHONPATH": str(Path(build) / "python")})

    def time(self, name):
        self.process.stdin.write(name + "\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("baseline")
    parser.add_argument("build")
    parser.add_argument("--pairs", type=int, default=200)
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--only", nargs="+", choices=list(OPERATIONS), default=list(OPERATIONS))
    options = parser.parse_args()
    # Its standard input held open: the server ends with it.
    server = subprocess.Popen([str(Path(options.build) / "testserver" / "kavel_test_server"), "--port", "0"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    baseline, build = Child(options.baseline, options.cpu, port), Child(options.build, options.cpu, port)
    print(f"{'operation':20} {'baseline ns':>12} {'build ns':>10}  ratio [quartiles]")
    for name in options.only:
        base, new = [], []
        for pair in range(options.pairs):
            if pair % 2 == 0:
                base.append(baseline.time(name))
                new.append(build.time(name))
            else:
                new.append(build.time(name))
                base.append(baseline.time(name))
        ratios = sorted(b / a for a, b in zip(base, new))
        quartiles = statistics.quantiles(ratios, n=4)
        print(f"{name:20} {statistics.median(base):12.1f} {statistics.median(new):10.1f}  "
              f"{statistics.median(ratios):.3f} [{quartiles[0]:.3f}, {quartiles[2]:.3f}]", flush=True)
    baseline.close()
    build.close()
    server.stdin.close()
    server.wait()


if __name__ == "__main__":
    main()
