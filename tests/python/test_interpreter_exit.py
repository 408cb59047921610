"""A daemon thread that the interpreter ends at its exit, inside Python code that the module runs,
costs the process nothing, however late the module was first imported: it ends with the main
thread's status (see interpreter_exit_child.py)."""

import os
import subprocess
import sys

import pytest

from conftest import HOST

CHILD = os.path.join(os.path.dirname(__file__), "interpreter_exit_child.py")
RUNS = 3  # the end of a daemon thread is a race in principle: each case runs more than once
# What the interpreter prints when Python code ran where it must not: a finaliser or a generator's
# close on a thread without its state, or an unwind through a destructor.
CRASH_TEXTS = ("FATAL", "Fatal Python error", "terminate", "Exception ignored")
# Where the module is first imported once the exit has begun (see interpreter_exit_child.py): the
# interpreter runs no atexit callback that the module registers then.
LATE_IMPORTS = ("atexit", "atexit-thread")


def run_child(server, case, *arguments):
    child = subprocess.run([sys.executable, CHILD, HOST, str(server.port), case, *map(str, arguments)],
                           capture_output=True, text=True, timeout=60)
    return child.returncode, child.stdout, child.stderr


@pytest.mark.parametrize("case", [
    "advance", "disconnect", "drop", "thread-end", "element", "conversion",
    # Python references that a bound call holds in its own frames, as the thread is ended.
    "extend-generator", "extend-generator-close", "extend-item-finaliser",
    "slice-length-finaliser", "slice-item-finaliser", "slice-generator-close",
    "repr-property", "repr-property-finaliser", "element-leaves-vector",
])
def test_the_process_ends_with_the_main_threads_status(server, case):
    for run in range(RUNS):
        status, out, err = run_child(server, case)
        assert (status, out) == (0, "main ends\n"), f"run {run}: {err[-2000:]}"
        assert not any(text in err for text in CRASH_TEXTS), f"run {run}: {err[-2000:]}"


@pytest.mark.parametrize("first_import", ["main", *LATE_IMPORTS])
def test_daemon_threads_in_the_module_at_a_plain_exit(server, first_import):
    # Nothing arranges where the daemon threads are when the main thread ends: runs enough that
    # each place of an extend is met.
    for run in range(10):
        status, out, err = run_child(server, "daemons-extending", "--first-import", first_import)
        assert (status, out) == (0, "main ends\n"), f"run {run}: {err[-2000:]}"
        assert not any(text in err for text in CRASH_TEXTS), f"run {run}: {err[-2000:]}"


# Cases whose bound call holds Python references in its own frames as the thread is ended: their
# release must know that the exit has begun.
@pytest.mark.parametrize("first_import", LATE_IMPORTS)
@pytest.mark.parametrize("case", ["extend-generator", "extend-item-finaliser", "repr-property"])
def test_a_daemon_thread_of_a_module_first_imported_during_the_exit(server, case, first_import):
    for run in range(RUNS):
        status, out, err = run_child(server, case, "--first-import", first_import)
        assert (status, out) == (0, "main ends\n"), f"run {run}: {err[-2000:]}"
        assert not any(text in err for text in CRASH_TEXTS), f"run {run}: {err[-2000:]}"


# A finaliser that the interpreter's last collection runs, on the finalising thread, imports the
# module first and releases references in it: the thread that finalises is not parked (the child
# would never end), neither then nor as the process's exit destroys the module's static objects.
FIRST_IMPORT_IN_A_FINALISER = """
import gc
import sys

class ImportsWhenCollected:
    def __del__(self):
        import kavel_api
        kavel_api.vector_of_std_string().extend(str(item) for item in range(16))
        print("finalising", sys.is_finalizing(), flush=True)

garbage = ImportsWhenCollected()
garbage.cycle = garbage
del garbage
gc.set_threshold(0)  # no collection before the exit's own
print("main ends", flush=True)
"""


def test_a_module_first_imported_by_a_finaliser_during_the_exit():
    for run in range(RUNS):
        child = subprocess.run([sys.executable, "-c", FIRST_IMPORT_IN_A_FINALISER],
                               capture_output=True, text=True, timeout=60)
        assert (child.returncode, child.stdout) == (0, "main ends\nfinalising True\n"), \
            f"run {run}: {child.stderr[-2000:]}"
        assert not any(text in child.stderr for text in CRASH_TEXTS), f"run {run}: {child.stderr[-2000:]}"


def test_a_finaliser_run_by_the_collector_inside_a_call_with_keywords(server):
    # The collector's threshold decides at which allocation the finaliser runs: one of them is
    # inside the call, after Boost.Python made the call's own argument tuple.
    for threshold in range(1, 7):
        status, out, err = run_child(server, "keyword-call-collection", threshold)
        assert (status, out) == (0, "main ends\n"), f"threshold {threshold}: {err[-2000:]}"
        assert not any(text in err for text in CRASH_TEXTS), f"threshold {threshold}: {err[-2000:]}"
