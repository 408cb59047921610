#!/usr/bin/env bash
# Installs what is missing, builds the module and the stand-in server, starts the server on a
# free port and runs examples/quickstart.py against it. The server is stopped on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 \
      -DKAVEL_BUILD_TESTS=OFF -DKAVEL_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)"

# The server runs as long as its standard input stays open: a coprocess holds it.
coproc SERVER { exec build/testserver/kavel_test_server --host 127.0.0.1 --port 0; }
server_pid=$SERVER_PID
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT

if ! read -r -t 30 word port <&"${SERVER[0]}" || [ "$word" != PORT ]; then
    echo "demo: kavel_test_server did not announce its port" >&2
    exit 1
fi
echo "Stand-in analysis server listening on 127.0.0.1:$port"
echo

PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py --host 127.0.0.1 --port "$port"
