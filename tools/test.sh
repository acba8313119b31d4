#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and end-to-end in
# ./build; in ./build-asan (AddressSanitizer + UBSan, no benchmarks) the unit
# tests again, and the start-up, command, window-teardown and tray end-to-end
# groups, so the window and tray code run under the sanitizers too. The style
# check (clang-format and clang-tidy, tools/style-check.sh) runs after the
# builds; its findings fail the run, but the tests still run so one run reports
# both.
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
# The sanitizers' options (tests/CMakeLists.txt) are the tests' own environment.
echo "== unit tests under AddressSanitizer + UBSan"
ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" || status=1
echo "== start-up, command, window-teardown and tray end-to-end tests under AddressSanitizer + UBSan"
ctest --test-dir build-asan -R '^e2e_(startup|commands|window_teardown|tray)$' --output-on-failure \
  || status=1
exit $status
