#!/usr/bin/env bash
# Soak test of the relay: hundreds of sessions through Quillarch while the host
# writes numbered lines and echoes numbered text; clients are cut off at random
# (connection reset, unread bytes lost) and come back with their session ID
# (line sessions) or as new sessions (echo sessions); every stream is checked.
# At the end the host is stopped, and Quillarch must be back to its start:
# no session, no extra descriptor or thread, memory near its start.
# Usage: bench/soak.sh DURATION-SECONDS [--sessions N] [--no-resume]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

DURATION=${1:?usage: bench/soak.sh DURATION-SECONDS [--sessions N] [--no-resume]}
shift
SESSIONS=300
RESUME=(--resume)
while (($#)); do
  case $1 in
    --sessions) SESSIONS=$2; shift 2 ;;
    --no-resume) RESUME=(); shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

build_release
raise_fd_limit
start_host $((DURATION + 300))
start_quillarch $((DURATION + 300))
sleep 1

fds() { ls "/proc/$Q_PID/fd" | wc -l; }
threads() { awk '/^Threads:/{print $2}' "/proc/$Q_PID/status"; }
rss() { awk '/^VmRSS:/{print $2}' "/proc/$Q_PID/status"; }
active() {
  local before
  before=$(grep -c 'State dump to log file completed' "$WORK/console.out" || true)
  printf v >&7
  local n
  for ((n = 0; n < 100; n++)); do
    (($(grep -c 'State dump to log file completed' "$WORK/console.out" || true) > before)) && break
    sleep 0.1
  done
  grep -o 'State dump to log file completed. [0-9]* active sessions' "$WORK/console.out" | tail -1 | awk '{print $7}'
}

FD0=$(fds); TH0=$(threads); RSS0=$(rss); S0=$(active)
echo "start: sessions $S0, descriptors $FD0, threads $TH0, VmRSS $RSS0 KiB"

STATUS=0
"$BUILD/bench/loadclient" --test soak --port "$Q_PORT" --hsp "127.0.0.1:$HOST_PORT" --sessions "$SESSIONS" \
  --seconds "$DURATION" --kills-per-second 5 "${RESUME[@]}" | tee "$WORK/soak.out" || STATUS=1
echo "under load: sessions $(active), descriptors $(fds), threads $(threads), VmRSS $(rss) KiB"

# Stopping the host ends every session from the host side, kept ones included.
kill "$HOST_PID" 2>/dev/null || true
for ((n = 0; n < 300; n++)); do
  [ "$(active)" = "$S0" ] && [ "$(fds)" -le "$FD0" ] && break
  sleep 0.2
done
FD1=$(fds); TH1=$(threads); RSS1=$(rss); S1=$(active)
echo "end:   sessions $S1, descriptors $FD1, threads $TH1, VmRSS $RSS1 KiB"

[ "$S1" = "$S0" ] || { echo "LEAK: $S1 sessions left (start $S0)"; STATUS=1; }
((FD1 <= FD0)) || { echo "LEAK: $((FD1 - FD0)) descriptors"; STATUS=1; }
((TH1 <= TH0)) || { echo "LEAK: $((TH1 - TH0)) threads"; STATUS=1; }
((RSS1 <= RSS0 * 3 / 2 + 16384)) || { echo "MEMORY: VmRSS $RSS1 KiB against $RSS0 KiB at the start"; STATUS=1; }
grep -q '^soak_result ok' "$WORK/soak.out" || STATUS=1
stop_quillarch
((STATUS == 0)) && echo "soak: ok" || echo "soak: FAILED"
exit $STATUS
