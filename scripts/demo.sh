#!/usr/bin/env bash
# Installs what is missing, builds the module and the stand-in server, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 \
      -DKAVEL_BUILD_TESTS=OFF -DKAVEL_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)"

PYTHONPATH=build/python /usr/bin/python3 -c 'import kavel_api; print("kavel_api imported from", kavel_api.__file__)'
