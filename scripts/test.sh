#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal
# build, and a build under AddressSanitizer and UndefinedBehaviorSanitizer;
# then a one-minute soak of the relay and every fuzz target for a short
# bounded time.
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

echo "== soak test of the relay (one minute) =="
bash bench/soak.sh 60 || status=1

echo "== fuzz targets (clang, libFuzzer) =="
bash scripts/fuzz.sh 30 || status=1

exit $status
