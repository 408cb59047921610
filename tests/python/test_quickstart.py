"""The quick-start example runs against the stand-in server, so it cannot rot unnoticed, and what it
concludes must be true of the listing it prints."""

import os
import re
import socket
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
QUICKSTART = ROOT / "examples" / "quickstart.py"
TIMEOUT = 120


def run_quickstart(*args):
    return subprocess.run([sys.executable, str(QUICKSTART), *args], capture_output=True, text=True,
                          timeout=TIMEOUT, env=dict(os.environ))


def listing(lines):
    """The listed transitions: number -> (sequence, index in it, instruction text)."""
    listed = {}
    sequence, index = None, 0
    for line in lines:
        header = re.match(r"  sequence (\d+) at ", line)
        if header:
            sequence, index = int(header.group(1)), 0
            continue
        row = re.match(r"    #(\d+) +0x[0-9a-f]{12}  (?:[0-9a-f]{2} )+ +(\S.*)$", line)
        if row:
            listed[int(row.group(1))] = (sequence, index, row.group(2))
            index += 1
    return listed


def readme_excerpt():
    """The demo's output as README.md prints it: the indented lines after its announcing line."""
    lines = (ROOT / "README.md").read_text().splitlines()
    start = lines.index("The demo's analysis ends like this:") + 2
    excerpt = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        excerpt.append(line[4:])
    return excerpt


def test_quickstart_shows_the_trace(server):
    done = run_quickstart("--host", "127.0.0.1", "--port", str(server.port))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    for expected in [
        f"Connected to 127.0.0.1:{server.port}.",
        "The trace holds 100000 transitions.",
        "  sequence 0 at lin:0x401000  [loop head]",
        "    #0      0x000000401000  48 8b 03                 mov rax, qword ptr [rbx]",
        "    #2      0x000000401007  48 89 03                 mov qword ptr [rbx], rax",
        "    #4      0x00000040100d  e8 6e 00 00 00           call 0x401080",
        "  sequence 1 at lin:0x401080",
        "    #7      0x000000401084  e8 37 00 00 00           call 0x4010c0",
        "At transition #5 (sequence 1, instruction 0):",
        "    rax     0x2b",
        "    rsp     0x7ffeeff8",
        # The return address that #4 pushed, and the counter that #2 stored.
        "    memory at rsp (lin:0x7ffeeff8): 12 10 40 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "    memory at rbx (lin:0x403000): 2b 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "The 8 bytes at rbx (lin:0x403000):",
        "    last written at #2 (sequence 0, instruction 2): mov qword ptr [rbx], rax",
        "    next written at #26 (sequence 7, instruction 2): mov qword ptr [rbx], rax",
        "    after #26 they hold 2c 00 00 00 00 00 00 00",
        "The code of sequence 0 (lin:0x401000) runs at transitions #0, #24, #45, #105, #129 ...",
    ]:
        assert expected in lines

    # The last write it reports is a store to [rbx] of the listing, named as the listing names it.
    listed = listing(lines)
    last = next(re.match(r"    last written at #(\d+) \(sequence (\d+), instruction (\d+)\): (.*)$", line)
                for line in lines if line.startswith("    last written at"))
    number, sequence, index, text = int(last.group(1)), int(last.group(2)), int(last.group(3)), last.group(4)
    assert listed[number] == (sequence, index, text)
    assert text.startswith("mov qword ptr [rbx], ")


def test_the_readme_prints_what_the_demo_prints(server):
    done = run_quickstart("--host", "127.0.0.1", "--port", str(server.port))
    excerpt = readme_excerpt()
    assert excerpt and all(line in done.stdout.splitlines() for line in excerpt), excerpt


def test_quickstart_without_a_server_says_so():
    with socket.socket() as unused:  # a port that nothing listens on
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    done = run_quickstart("--host", "127.0.0.1", "--port", str(port))
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith(f"Cannot connect to 127.0.0.1:{port}: ") and "Connection refused" in done.stderr
