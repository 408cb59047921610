#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. release build: the module and the Python tests (and builds the benchmarks, without
#      running them);
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build: the C++ tests;
#   3. libFuzzer targets (clang), a fixed number of inputs each.
# Each test is compiled only in the tree where it runs: compile time is most of CI's time.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line as each phase starts: a phase may say nothing for minutes (compiling, fuzzing).
phase() { echo "== $*"; }

phase "Installing missing Debian packages"
bash scripts/install-deps.sh

jobs=$(nproc)
python=/usr/bin/python3

# Tests and benchmarks named explicitly: the demo configures the same build tree without them,
# and a cached value would otherwise decide what runs. The C++ tests run in the sanitizer
# tree only (a developer's own release tree builds them by default).
phase "Release build: the module, the stand-in server, the benchmarks"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$python \
      -DKAVEL_BUILD_TESTS=ON -DKAVEL_BUILD_CPP_TESTS=OFF -DKAVEL_BUILD_BENCH=ON
cmake --build build -j "$jobs"
phase "Python tests"
ctest --test-dir build --output-on-failure -j "$jobs" -L python --no-tests=error

# Unoptimised and without debug information: sanitizer builds at -O2 cost several times the
# compile time, and the tests are small. Compiled by clang, which builds this tree in two
# thirds of GCC's time, with precompiled headers. No Python here: the module is not built.
phase "AddressSanitizer + UndefinedBehaviorSanitizer build of the C++ tests"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
      -DCMAKE_C_FLAGS_DEBUG=-O0 -DKAVEL_SANITIZE=ON -DKAVEL_BUILD_TESTS=ON -DKAVEL_BUILD_CPP_TESTS=ON \
      -DKAVEL_BUILD_PYTHON=OFF -DKAVEL_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
phase "C++ tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -L cpp --no-tests=error

phase "Fuzz targets build"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVEL_FUZZ=ON \
      -DKAVEL_BUILD_PYTHON=OFF -DKAVEL_BUILD_NETWORK=OFF -DKAVEL_BUILD_BENCH=OFF
cmake --build build-fuzz -j "$jobs"
phase "Fuzz targets, a fixed number of inputs each"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz --no-tests=ignore

echo "All tests passed."
