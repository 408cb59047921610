"""No call shape crashes the interpreter: a child process calls every class, enum, function and
kavel_connection method of the module with odd shapes (see call_shapes_child.py)."""

import os
import subprocess
import sys

from conftest import HOST

CHILD = os.path.join(os.path.dirname(__file__), "call_shapes_child.py")
# The whole walk takes about a second; a call that hangs fails the test after this.
WALL_CLOCK_LIMIT = 120


def report(output):
    lines = output.splitlines()
    calls = [line.removeprefix("CALL ") for line in lines if line.startswith("CALL ")]
    failures = [line.removeprefix("FAIL ") for line in lines if line.startswith("FAIL ")]
    last = calls[-1] if calls else "(before the first call)"
    return last, failures


def test_every_call_ends_in_a_value_or_an_exception(server):
    try:
        child = subprocess.run([sys.executable, CHILD, HOST, str(server.port)], capture_output=True, text=True,
                               timeout=WALL_CLOCK_LIMIT)
    except subprocess.TimeoutExpired as expired:
        output = expired.stdout.decode() if isinstance(expired.stdout, bytes) else expired.stdout or ""
        raise AssertionError(f"no end after {WALL_CLOCK_LIMIT} s, in: {report(output)[0]}") from None
    last, failures = report(child.stdout)
    problems = failures + ([f"signal {-child.returncode} in: {last}"] if child.returncode < 0 else [])
    assert not problems, "\n".join(problems)
    assert child.returncode == 0 and child.stdout.endswith("DONE 0 failures\n"), child.stderr[-2000:]
