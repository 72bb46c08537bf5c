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
failed_steps=()
excerpts=$(mktemp)
trap 'rm -f "$excerpts"' EXIT

# Runs one step; on failure, remembers the step and, for a ctest step, the
# tests that failed, so the summary at the end names them even when only the
# tail of the output is kept.
step() {
    local name=$1; shift
    if ! "$@"; then
        status=1
        failed_steps+=("$name")
    fi
}

# A ctest step: the tests that failed are copied into the summary at once,
# before a later ctest run in the same build folder overwrites the list.
ctest_step() {
    local name=$1 dir=$2; shift 2
    if ! ctest --test-dir "$dir" "$@"; then
        status=1
        failed_steps+=("$name")
        local log=$dir/Testing/Temporary/LastTestsFailed.log
        if [ -s "$log" ]; then
            local line
            while IFS= read -r line; do
                failed_steps+=("    $line")
                # The last lines of the failed test's output, for the summary.
                awk -v name="${line#*:}" -v step="$name" '
                    $0 ~ ("^[0-9]+/[0-9]+ Testing: " name "$") { on = 1; n = 0; next }
                    on && /^<end of output>$/ {
                        print "---- " step ": " name " (last lines) ----"
                        for (i = (n > 40 ? n - 40 : 0); i < n; i++) print buf[i]
                        on = 0; next
                    }
                    on { buf[n++] = $0 }
                ' "$dir/Testing/Temporary/LastTest.log" >>"$excerpts" || true
            done <"$log"
        fi
    fi
}

echo "== normal build =="
bash scripts/build.sh build
ctest_step "normal tests" build -j "$jobs" --output-on-failure --timeout 600

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
bash scripts/build.sh build-asan -DQUILLARCH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest_step "sanitizer tests" build-asan -j "$jobs" --output-on-failure --timeout 900

echo "== ThreadSanitizer build (where threads meet) =="
# Only the programs of the tests where threads meet are built and run: the
# SSH client (unit tests and the SSH end-to-end tests, which run the
# ThreadSanitizer build of Quillarch), the I/O port and the packet fence, and
# the proxy engine's session tests. It cannot share a build with
# AddressSanitizer.
cmake -S . -B build-tsan -G Ninja -DQUILLARCH_WERROR=ON -DQUILLARCH_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target Quillarch test_ssh test_platform test_proxy
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
ctest_step "ThreadSanitizer ssh tests" build-tsan -j "$jobs" --output-on-failure --timeout 900 -L ssh
ctest_step "ThreadSanitizer platform tests" build-tsan -j "$jobs" --output-on-failure --timeout 900 -R '^(IoPort|PacketFence)'
ctest_step "ThreadSanitizer proxy tests" build-tsan -j "$jobs" --output-on-failure --timeout 900 -L proxy -E '^e2e_'
unset TSAN_OPTIONS

echo "== soak test of the relay (one minute) =="
step "soak" bash bench/soak.sh 60

echo "== fuzz targets (clang, libFuzzer) =="
step "fuzz" bash scripts/fuzz.sh 30

echo "== summary =="
if [ $status -eq 0 ]; then
    echo "every step passed"
else
    cat "$excerpts"
    for name in "${failed_steps[@]}"; do
        case $name in
            " "*) echo "$name" ;;
            *) echo "FAILED: $name" ;;
        esac
    done
fi
exit $status
