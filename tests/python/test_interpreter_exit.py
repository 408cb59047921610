"""A daemon thread that the interpreter ends at its exit, inside Python code that the module runs,
costs the process nothing: it ends with the main thread's status (see interpreter_exit_child.py)."""

import os
import subprocess
import sys

import pytest

from conftest import HOST

CHILD = os.path.join(os.path.dirname(__file__), "interpreter_exit_child.py")
RUNS = 3  # the end of a daemon thread is a race in principle: each case runs more than once


@pytest.mark.parametrize("case", ["advance", "disconnect", "drop", "thread-end", "element", "conversion"])
def test_the_process_ends_with_the_main_threads_status(server, case):
    for run in range(RUNS):
        child = subprocess.run([sys.executable, CHILD, HOST, str(server.port), case], capture_output=True, text=True,
                               timeout=60)
        assert (child.returncode, child.stdout) == (0, "main ends\n"), f"run {run}: {child.stderr[-2000:]}"
        assert "FATAL" not in child.stderr and "terminate" not in child.stderr, child.stderr[-2000:]
