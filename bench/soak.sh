#!/usr/bin/env bash
# Soak test of the relay: hundreds of sessions through Quillarch while the host
# writes numbered lines and echoes numbered text; clients are cut off at random
# (connection reset, unread bytes lost) and come back with their session ID
# (line sessions) or as new sessions (echo sessions). Beside them, sessions of
# a second host that writes a fast line stream drop silently: the client
# stops reading but keeps its connection open, the relay's writes fill it and
# stall (or time out after the proxy service's write time-out), and the client
# comes back on a new connection with its session ID while the old one is
# still open; once it is back it reads the old connection to its end. Every
# stream is checked byte for byte: a client that comes back while still
# attached must get, on the old connection and then the new one, every line
# (with the default reconnect buffer: what the relay never handed to the old
# socket it still holds), one that the write time-out let go may find the
# oldest of it gone (counted), and from the first line of a replay on every
# line must follow.
# At the end the hosts are stopped, and Quillarch must be back to its start:
# no session, no extra descriptor or thread, memory near its start.
# Usage: bench/soak.sh DURATION-SECONDS [--sessions N] [--streams N] [--no-resume]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

DURATION=${1:?usage: bench/soak.sh DURATION-SECONDS [--sessions N] [--streams N] [--no-resume]}
shift
SESSIONS=300
RESUME=(--resume)
# Stream sessions: their host's rate (bytes per second) and the proxy
# service's write time-out; the stream host service keeps the default
# reconnect buffer. A client silent for less than the write time-out is
# still attached when it comes back (its relay socket full after a second or
# two): what its old socket got it reads from the old connection, and all
# the relay did not hand to that socket must follow on the new one. A client
# silent for longer is let go by the write time-out, and the host's output
# then goes to the reconnect buffer alone, which keeps the newest of it.
STREAMS=2
STREAM_RATE=262144
STREAM_HOST_SNDBUF=65536
WRITE_TIMEOUT=3s
while (($#)); do
  case $1 in
    --sessions) SESSIONS=$2; shift 2 ;;
    --streams) STREAMS=$2; shift 2 ;;
    --no-resume) RESUME=(); STREAMS=0; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

build_release
raise_fd_limit
start_host $((DURATION + 300))
start_host $((DURATION + 300)) STREAM --mss 1460 --sndbuf "$STREAM_HOST_SNDBUF"
start_quillarch $((DURATION + 300)) "    server stream
    writetimeout $WRITE_TIMEOUT
hostservice stream
    connect 127.0.0.1:$STREAM_PORT
"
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
  --seconds "$DURATION" --kills-per-second 5 "${RESUME[@]}" \
  --streams "$STREAMS" --stream-hsp "127.0.0.1:$STREAM_PORT" --rate "$STREAM_RATE" | tee "$WORK/soak.out" || STATUS=1
echo "under load: sessions $(active), descriptors $(fds), threads $(threads), VmRSS $(rss) KiB"

# Stopping the hosts ends every session from the host side, kept ones included.
kill "$HOST_PID" "$STREAM_PID" 2>/dev/null || true
for ((n = 0; n < 300; n++)); do
  [ "$(active)" = "$S0" ] && [ "$(fds)" -le "$FD0" ] && break
  sleep 0.2
done
# Ended sessions are deleted by the proxy service's removal task (every 15 s):
# memory is looked at once it has run.
RSS_BOUND=$((RSS0 * 3 / 2 + 16384))
for ((n = 0; n < 40; n++)); do
  (($(rss) <= RSS_BOUND)) && break
  sleep 1
done
FD1=$(fds); TH1=$(threads); RSS1=$(rss); S1=$(active)
echo "end:   sessions $S1, descriptors $FD1, threads $TH1, VmRSS $RSS1 KiB"

[ "$S1" = "$S0" ] || { echo "LEAK: $S1 sessions left (start $S0)"; STATUS=1; }
((FD1 <= FD0)) || { echo "LEAK: $((FD1 - FD0)) descriptors"; STATUS=1; }
((TH1 <= TH0)) || { echo "LEAK: $((TH1 - TH0)) threads"; STATUS=1; }
((RSS1 <= RSS_BOUND)) || { echo "MEMORY: VmRSS $RSS1 KiB against $RSS0 KiB at the start"; STATUS=1; }
grep -q '^soak_result ok' "$WORK/soak.out" || STATUS=1
stop_quillarch
((STATUS == 0)) && echo "soak: ok" || echo "soak: FAILED"
exit $STATUS
