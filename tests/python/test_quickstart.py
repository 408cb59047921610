"""The quick-start example runs against the stand-in server, so it cannot rot unnoticed."""

import os
import socket
import subprocess
import sys
from pathlib import Path

QUICKSTART = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"
TIMEOUT = 120


def run_quickstart(*args):
    return subprocess.run([sys.executable, str(QUICKSTART), *args], capture_output=True, text=True,
                          timeout=TIMEOUT, env=dict(os.environ))


def test_quickstart_shows_the_trace(server):
    done = run_quickstart("--host", "127.0.0.1", "--port", str(server.port))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for expected in [
        f"Connected to 127.0.0.1:{server.port}.",
        "The trace holds 100000 transitions.",
        "  sequence 0 at lin:0x401000  [loop head]",
        "    #0      0x000000401000  48 8b 03                 mov rax, qword ptr [rbx]",
        "    #19     0x00000040105c  75 e2                    jne 0x401040",
        "At transition #10 (sequence 1, instruction 0):",
        "    rax     0xa",
        "    memory at rbx (lin:0x403000): 2a 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "The 8 bytes at rbx (lin:0x403000) were last written at sequence 0, instruction 3,",
        "and are next written at sequence 1, instruction 3.",
        "The code of sequence 0 (lin:0x401000) runs at transitions #0, #40, #80, #120, #160 ...",
    ]:
        assert expected in lines
    assert done.stderr == ""


def test_quickstart_without_a_server_says_so():
    with socket.socket() as unused:  # a port that nothing listens on
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    done = run_quickstart("--host", "127.0.0.1", "--port", str(port))
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith(f"Cannot connect to 127.0.0.1:{port}: ") and "Connection refused" in done.stderr
