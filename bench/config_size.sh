#!/usr/bin/env bash
# Times how long Quillarch takes to load, check and start a large
# configuration, until every proxy service listens, and then to end: N host services and a
# proxy service for every hundred of them (bench/config_size.py makes the
# configuration and runs the program). Builds a Release tree in build-bench/
# and writes the figures into the "Configuration size" section of
# bench/results.md.
# Usage: bench/config_size.sh [SIZE...]   (default: 1000 10000 100000)
# QUILLARCH_BENCH_RUNS (default 3) runs per size, the median is kept;
# QUILLARCH_BENCH_LIMIT (default 300) seconds before a run counts as failed.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")
BUILD=${QUILLARCH_BENCH_BUILD:-$ROOT/build-bench}
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
RUNS=${QUILLARCH_BENCH_RUNS:-3}
LIMIT=${QUILLARCH_BENCH_LIMIT:-300}
SIZES=("$@")
((${#SIZES[@]})) || SIZES=(1000 10000 100000)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUILLARCH_WERROR=OFF >/dev/null
ninja -C "$BUILD" Quillarch | grep -v "^\[" || true

# The middle value of the runs.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

ROWS=()
for size in "${SIZES[@]}"; do
  times=()
  stops=()
  cpus=()
  proxies=0
  for ((run = 0; run < RUNS; run++)); do
    line=$("$PY" "$BENCH_DIR/config_size.py" "$BUILD/Quillarch" "$LIMIT" "$size" | awk '/^SIZE/')
    echo "$line"
    proxies=$(awk '{print $3}' <<<"$line")
    times+=("$(awk '{print $4}' <<<"$line")")
    stops+=("$(awk '{print $5}' <<<"$line")")
    cpus+=("$(awk '{print $6}' <<<"$line")")
  done
  ROWS+=("| $size | $proxies | $(median "${times[@]}") | ${times[*]} | $(median "${cpus[@]}") | $(median "${stops[@]}") |")
done

SECTION=$(
  echo "## Configuration size"
  echo
  echo "Produced by \`bench/config_size.sh\` on $(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) CPUs, Release build."
  echo "Seconds from the start of Quillarch until every proxy service listens (load, check, summary,"
  echo "services started); each proxy service leads to its own hundred host services, the log level"
  echo "is warning (the configuration summary is logged before the level applies). Median of $RUNS runs;"
  echo "processor seconds are what Quillarch had used by then (all threads; a busy machine skews them"
  echo "less than the elapsed time, load average $(cut -d' ' -f1 /proc/loadavg) at the end of the run); the last column is the"
  echo "time from the console's quit key until the process has ended."
  echo
  echo "| host services | proxy services | seconds to listen (median) | runs | processor seconds (median) | seconds to end (median) |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
)
RESULTS="$BENCH_DIR/results.md"
# The section replaces an earlier one; everything before it stays.
if [ -f "$RESULTS" ] && grep -q '^## Configuration size$' "$RESULTS"; then
  KEPT=$(sed '/^## Configuration size$/,$d' "$RESULTS")
else
  KEPT=$(cat "$RESULTS" 2>/dev/null || true)
fi
{
  [ -n "$KEPT" ] && printf '%s\n\n' "$KEPT"
  printf '%s\n' "$SECTION"
} >"$RESULTS.tmp"
mv "$RESULTS.tmp" "$RESULTS"
printf '%s\n' "$SECTION"
