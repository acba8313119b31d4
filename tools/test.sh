#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and end-to-end in
# ./build; in ./build-asan (AddressSanitizer + UBSan, no benchmarks) the unit
# tests again, and the start-up and command end-to-end groups, so the window
# code runs under the sanitizers too. The style check (clang-format and
# clang-tidy, tools/style-check.sh) runs after the builds; its findings fail
# the run, but the tests still run so one run reports both.
set -uo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh || exit 1

jobs=$(nproc)
set -e
cmake -S . -B build -G Ninja -DZELVANE_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVANE_WERROR=ON \
  -DZELVANE_SANITIZE=ON -DZELVANE_UNIT_ONLY=OFF -DZELVANE_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
set +e

status=0
echo "== style (clang-format, clang-tidy)"
tools/style-check.sh build || status=1
echo "== unit and end-to-end tests"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
echo "== unit tests under AddressSanitizer + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" || status=1
# The program ends through _Exit (or a signal), so the leak checker covers the
# test programs only (less the toolkit libraries' own caches); every other
# check covers the program too.
echo "== start-up, command and window-teardown end-to-end tests under AddressSanitizer + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/e2e/lsan.supp" \
  ctest --test-dir build-asan -R '^e2e_(startup|commands|window_teardown)$' --output-on-failure || status=1
exit $status
