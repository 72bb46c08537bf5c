#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal
# build, and a build under AddressSanitizer and UndefinedBehaviorSanitizer;
# then the tests where threads meet under ThreadSanitizer; then a one-minute
# soak of the relay and every fuzz target for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
status=0

echo "== normal build =="
bash scripts/build.sh build
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 || status=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
bash scripts/build.sh build-asan -DQUILLARCH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900 || status=1

echo "== ThreadSanitizer build (where threads meet) =="
# Only the programs of the tests where threads meet are built and run: the
# SSH client (unit tests and the SSH end-to-end tests, which run the
# ThreadSanitizer build of Quillarch), the I/O port and the packet fence, and
# the proxy engine's session tests. It cannot share a build with
# AddressSanitizer.
cmake -S . -B build-tsan -G Ninja -DQUILLARCH_WERROR=ON -DQUILLARCH_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target Quillarch test_ssh test_platform test_proxy
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 900 -L ssh || status=1
ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 900 -R '^(IoPort|PacketFence)' || status=1
ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 900 -L proxy -E '^e2e_' || status=1
unset TSAN_OPTIONS

echo "== soak test of the relay (one minute) =="
bash bench/soak.sh 60 || status=1

echo "== fuzz targets (clang, libFuzzer) =="
bash scripts/fuzz.sh 30 || status=1

exit $status
