#!/usr/bin/env bash
# What clients that stop reading cost, on its own (bench/run.sh has the same
# figures in its full table): bulk output with and without the client
# sockets' send-buffer cap, in alternating rounds; a crowd of silent clients
# whose hosts write 1 MB/s (the relay's VmRSS, the machine's TCP memory, a
# fresh client's echo beside them, the relay's processor use), the same for
# haproxy; and the crowd's sessions once the clients have left while their
# hosts go on writing (Quillarch only). QUILLARCH_BENCH_BINARY measures
# another build of Quillarch.
# Usage: bench/silent.sh [CROWD-SIZE] [BULK-ROUNDS (0: none)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CROWD=${1:-1000}
ROUNDS=${2:-3}
RATE=1000000
PROBES=40
BULK_ONE=$((1 << 30))
BULK_EACH=$((256 << 20))
BULK_SESSIONS=$(nproc)

build_release
raise_fd_limit
start_host 3600
start_host 3600 CROWD --mss 1460 --sndbuf 65536
LOAD="$BUILD/bench/loadclient"
figures() { # prefix loadclient-options...: prints the figures with the prefix
  local prefix=$1
  shift
  timeout 900 "$LOAD" "$@" | grep -E '_(MBps|us|kb|percent)|crowd_(full|detached)|failures' | sed "s/^/$prefix /" || true
}
crowd() { # prefix loadclient-options...
  sleep 2
  figures "$@" --test crowd --probes "$PROBES" --rate "$RATE" --crowd-sessions "$CROWD"
}

# Without bulk rounds the proxy service without the cap is left out, so
# that a build from before the option can be measured too.
QN_PORT=$(free_port)
NOCAP=""
((ROUNDS > 0)) && NOCAP="proxyservice nocap
    listen 127.0.0.1:$QN_PORT
    server echo
    sendbuffer 0
"
start_quillarch 3600 "    server crowd
hostservice crowd
    connect 127.0.0.1:$CROWD_PORT
$NOCAP"
if ((ROUNDS > 0)); then
  wait_listening "$QN_PORT" 20 || { echo "Quillarch does not listen on $QN_PORT" >&2; exit 1; }
fi
ECHO_HSP=(--hsp "127.0.0.1:$HOST_PORT")
for ((round = 1; round <= ROUNDS; round++)); do
  figures "capped.$round" --port "$Q_PORT" "${ECHO_HSP[@]}" --test bulk --sessions 1 --bytes "$BULK_ONE"
  figures "nocap.$round" --port "$QN_PORT" "${ECHO_HSP[@]}" --test bulk --sessions 1 --bytes "$BULK_ONE"
  figures "capped.$round.n" --port "$Q_PORT" "${ECHO_HSP[@]}" --test bulk --sessions "$BULK_SESSIONS" --bytes "$BULK_EACH"
  figures "nocap.$round.n" --port "$QN_PORT" "${ECHO_HSP[@]}" --test bulk --sessions "$BULK_SESSIONS" --bytes "$BULK_EACH"
done
CROWD_TO=(--crowd-port "$Q_PORT" --crowd-hsp "127.0.0.1:$CROWD_PORT")
crowd quillarch.silent --port "$Q_PORT" "${ECHO_HSP[@]}" "${CROWD_TO[@]}" --crowd silent --pid "$Q_PID"
crowd quillarch.detached --port "$Q_PORT" "${ECHO_HSP[@]}" "${CROWD_TO[@]}" --crowd detached --pid "$Q_PID"
stop_quillarch

start_haproxy
wait_listening "$H_CROWD_PORT" 10 || { echo "haproxy did not start" >&2; exit 1; }
crowd haproxy.silent --port "$H_PORT" --crowd-port "$H_CROWD_PORT" --crowd silent --pid "$H_PID"
