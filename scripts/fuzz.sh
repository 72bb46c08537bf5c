#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz and runs
# each for a bounded time on a copy of its seed corpus:
#   scripts/fuzz.sh [seconds-per-target]   (default 30)
# Fails when a target reports a crash, a sanitizer finding, a leak, a time-out
# or a broken invariant; the input that did it is kept in
# build-fuzz/fuzz-artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2
  exit 2
fi

bash "$(dirname "$0")/install-deps.sh" clang libclang-rt-14-dev

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQUILLARCH_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target quillarch_fuzz_targets -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$build/fuzz-artifacts

# Runs one target on a copy of its corpus in the build tree, so that the
# inputs it finds stay out of the source tree but help the next local run;
# its output goes to a log that is shown on failure.
run_target() {
  local name=$1
  local corpus=$build/fuzz-corpus/$name
  mkdir -p "$corpus" "$artifacts/$name"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -R "fuzz/corpus/$name/." "$corpus/"
  fi
  local options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$artifacts/$name/")
  if [ -f "fuzz/$name.dict" ]; then
    options+=(-dict="fuzz/$name.dict")
  fi
  # The outer limit only catches a fuzzer that ignores its own time limit.
  local status=0
  timeout --kill-after=30 $((seconds + 300)) "$build/fuzz/$name" "${options[@]}" "$corpus" \
    >"$work/$name.log" 2>&1 || status=$?
  echo "$status" >"$work/$name.status"
}

targets=()
for source in fuzz/*.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

# As many targets at once as there are cores; each keeps its own time limit.
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do
    wait -n || true
  done
  echo "== fuzzing $name for ${seconds}s =="
  run_target "$name" &
done
wait

failed=()
for name in "${targets[@]}"; do
  if [ "$(cat "$work/$name.status" 2>/dev/null)" = 0 ]; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || echo "?")
    echo "$name: no finding in $runs runs"
  else
    failed+=("$name")
    echo "$name: FAILED (inputs kept in $artifacts/$name/)"
    grep -v -E '^(#[0-9]+|INFO:|MS:|base unit:)' "$work/$name.log" | tail -n 60
  fi
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
