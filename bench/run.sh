#!/usr/bin/env bash
# Measures Quillarch beside haproxy (mode tcp), socat and a direct connection
# to the same host, in one run, and writes the table to bench/results.md.
# Usage: bench/run.sh [--quick]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

QUICK=0
[ "${1:-}" = "--quick" ] && QUICK=1
if ((QUICK)); then
  SECONDS_EACH=2; BULK_ONE=$((256 << 20)); BULK_EACH=$((64 << 20)); SETUP_N=500; MEMORY_N=2000; SOCAT_MEMORY_N=300
else
  SECONDS_EACH=6; BULK_ONE=$((1 << 30)); BULK_EACH=$((256 << 20)); SETUP_N=2000; MEMORY_N=9000; SOCAT_MEMORY_N=1000
fi
BULK_SESSIONS=$(nproc)

build_release
raise_fd_limit
start_host 3600
LOAD="$BUILD/bench/loadclient"

declare -A R
measure() { # target port hsp pid memory-sessions
  local target=$1 port=$2 hsp=$3 pid=$4 memn=$5 args=(--port "$2") line key value
  [ -n "$hsp" ] && args+=(--hsp "$hsp")
  run() { # label options...
    local label=$1; shift
    echo "  $target: $label" >&2
    while read -r key value; do R[$target.$label.$key]=$value; done < <(timeout 900 "$LOAD" "${args[@]}" "$@" || true)
  }
  run lat1 --test latency --sessions 1 --interval-us 1000 --seconds "$SECONDS_EACH"
  run lat100 --test latency --sessions 100 --interval-us 10000 --seconds "$SECONDS_EACH"
  run lat1000 --test latency --sessions 1000 --interval-us 10000 --seconds "$SECONDS_EACH"
  run bulk1 --test bulk --sessions 1 --bytes "$BULK_ONE"
  run bulkn --test bulk --sessions "$BULK_SESSIONS" --bytes "$BULK_EACH"
  run setup --test setup --sessions "$SETUP_N" --window 64
  if [ "$pid" != 0 ]; then
    sleep 2
    run memory --test memory --sessions "$memn" --window 200 --pid "$pid" --keep-host
  fi
}

echo "Quillarch" >&2
start_quillarch 7200
measure quillarch "$Q_PORT" "127.0.0.1:$HOST_PORT" "$Q_PID" "$MEMORY_N"
printf v >&7
sleep 1
Q_DUMP=$(grep -o 'State dump to log file completed. [0-9]* active sessions.' "$WORK/console.out" | tail -1 || true)
stop_quillarch
echo "haproxy" >&2
start_haproxy
sleep 0.5
measure haproxy "$H_PORT" "" "$H_PID" "$MEMORY_N"
kill "$H_PID" 2>/dev/null || true
echo "socat" >&2
start_socat
sleep 0.5
measure socat "$S_PORT" "" "$S_PID" "$SOCAT_MEMORY_N"
kill "$S_PID" 2>/dev/null || true
echo "direct" >&2
measure direct "$HOST_PORT" "" 0 0

get() { echo "${R[$1]:-n/a}"; }
ratio() { # quillarch-value reference-value
  awk -v q="$1" -v r="$2" 'BEGIN { if (q + 0 > 0 && r + 0 > 0) printf "%.2f", q / r; else printf "n/a" }'
}
row() { # title key unit
  local q h s d
  q=$(get "quillarch.$2"); h=$(get "haproxy.$2"); s=$(get "socat.$2"); d=$(get "direct.$2")
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1 ($3)" "$q" "$h" "$(ratio "$q" "$h")" "$s" "$(ratio "$q" "$s")" "$d" "$(ratio "$q" "$d")"
}

{
  echo "# Relay benchmark results"
  echo
  echo "Produced by \`bench/run.sh$( ((QUICK)) && echo ' --quick')\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)."
  echo "Descriptor limit per process: $(ulimit -n). Everything ran on this one machine over 127.0.0.1,"
  echo "client, host and relay sharing the CPUs. Ratios are Quillarch divided by the reference"
  echo "(for latency and memory lower is better; for rates higher is better)."
  echo
  echo "| figure | Quillarch | haproxy | Q/haproxy | socat | Q/socat | direct | Q/direct |"
  echo "|---|---|---|---|---|---|---|---|"
  for n in 1 100 1000; do
    row "echo round trip p50, $n sessions" "lat$n.echo_p50_us" µs
    row "echo round trip p99, $n sessions" "lat$n.echo_p99_us" µs
    row "echo round trip p99.9, $n sessions" "lat$n.echo_p999_us" µs
  done
  row "bulk host→client, 1 session" bulk1.bulk_total_MBps MB/s
  row "bulk host→client, $BULK_SESSIONS sessions, total" bulkn.bulk_total_MBps MB/s
  row "bulk host→client, $BULK_SESSIONS sessions, slowest session" bulkn.bulk_per_session_MBps MB/s
  row "session set-up, $SETUP_N sessions, 64 at a time" setup.setup_per_s "per s"
  row "session set-up time p50" setup.setup_p50_us µs
  row "session set-up time p99" setup.setup_p99_us µs
  row "RSS per attached session" memory.rss_per_attached_kb KiB
  row "RSS per detached session" memory.rss_per_detached_kb KiB
  echo
  echo "Memory: Quillarch and haproxy with $(get quillarch.memory.sessions) and $(get haproxy.memory.sessions) sessions"
  echo "open at once (VmRSS of the process); socat forks one process per connection, so its figure is"
  echo "the summed VmRSS of the listener and its $(get socat.memory.sessions) children (shared pages counted in each)."
  echo "Detached sessions are sessions whose client closed while the host link stays: only Quillarch"
  echo "keeps them (the references close the host connection), so only its figure is meaningful; its"
  echo "RSS base was $(get quillarch.memory.rss_base_kb) KiB, $(get quillarch.memory.rss_attached_kb) KiB attached, $(get quillarch.memory.rss_detached_kb) KiB after the clients left."
  echo "Quillarch's console after the run: \"${Q_DUMP:-no state dump}\"."
  echo "The set-up of a session is: connect, HSP request and reply (Quillarch only), first byte echoed"
  echo "by the host. Echo round trips: every session sends one byte and waits for it, one every 1 ms"
  echo "(1 session) or 10 ms (100 and 1000 sessions). The client link is plain TCP (no TLS, no link cipher)."
} >"$BENCH_DIR/results.md"
cat "$BENCH_DIR/results.md"
