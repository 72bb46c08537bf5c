#!/usr/bin/env bash
# Memory after load, on its own: Quillarch (and haproxy, unless --quillarch-only)
# freshly started, then waves of TLS handshakes stalled after the ClientHello
# and a flood of bad HSP frames, then the relay's VmRSS once the load is over.
# bench/run.sh measures the same in its full table; this script is for
# comparing allocators: QUILLARCH_BENCH_PRELOAD names a library that Quillarch
# is started with (LD_PRELOAD), e.g. /usr/lib/x86_64-linux-gnu/libjemalloc.so.2.
# Usage: bench/afterload.sh [SECONDS-OF-BAD-FRAMES] [--quillarch-only]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SECONDS_OF_FRAMES=${1:-60}
ONLY_QUILLARCH=0
[ "${2:-}" = "--quillarch-only" ] && ONLY_QUILLARCH=1
WAVES=8
HANDSHAKES=1000
SETTLE=40

build_release
raise_fd_limit
start_host 3600
make_certificate
LOAD="$BUILD/bench/loadclient"
QT_PORT=$(free_port)
if [ -n "${QUILLARCH_BENCH_PRELOAD:-}" ]; then export LD_PRELOAD=$QUILLARCH_BENCH_PRELOAD; fi
start_quillarch 3600 "proxyservice tls
    listen 127.0.0.1:$QT_PORT
    server echo
    ssl on
" "$TLS_DIR/servercert.pem" "$TLS_DIR/serverkey.pem"
unset LD_PRELOAD
wait_listening "$QT_PORT" 20 || { echo "Quillarch does not listen on $QT_PORT" >&2; exit 1; }
echo "Quillarch${QUILLARCH_BENCH_PRELOAD:+ with $QUILLARCH_BENCH_PRELOAD}:"
timeout 900 "$LOAD" --test afterload --port "$Q_PORT" --hsp "127.0.0.1:$HOST_PORT" --crowd-port "$QT_PORT" --pid "$Q_PID" \
  --sessions "$HANDSHAKES" --waves "$WAVES" --seconds "$SECONDS_OF_FRAMES" --settle "$SETTLE" | sed 's/^/  /'
stop_quillarch
((ONLY_QUILLARCH)) && exit 0
start_haproxy
wait_listening "$H_TLS_PORT" 10 || { echo "haproxy did not start" >&2; exit 1; }
echo "haproxy:"
timeout 900 "$LOAD" --test afterload --port "$H_PORT" --crowd-port "$H_TLS_PORT" --pid "$H_PID" \
  --sessions "$HANDSHAKES" --waves "$WAVES" --seconds "$SECONDS_OF_FRAMES" --settle "$SETTLE" | sed 's/^/  /'
