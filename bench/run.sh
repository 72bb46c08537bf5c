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
  RESUMES=24; SILENT_CROWDS=(13 100 300); HANDSHAKE_CROWD=300; PROBES=10; AFTERLOAD_SECONDS=15
else
  SECONDS_EACH=6; BULK_ONE=$((1 << 30)); BULK_EACH=$((256 << 20)); SETUP_N=2000; MEMORY_N=10000; SOCAT_MEMORY_N=1000
  RESUMES=60; SILENT_CROWDS=(13 100 1000); HANDSHAKE_CROWD=1000; PROBES=40; AFTERLOAD_SECONDS=60
fi
# Memory after load: AFTERLOAD_WAVES waves of HANDSHAKE_CROWD stalled TLS
# handshakes, then AFTERLOAD_SECONDS of bad HSP frames, then the relay's
# VmRSS AFTERLOAD_SETTLE seconds later (Quillarch deletes ended sessions
# every 15 s).
AFTERLOAD_WAVES=8
AFTERLOAD_SETTLE=40
BULK_SESSIONS=$(nproc)
# Resumption: sessions whose host wrote four times the reconnect buffer in
# screen-sized pieces, once with the buffer a host service gets by default and
# once with a larger one.
RESUME_SESSIONS=8
RESUME_PIECE=2000
DEFAULT_BUFFER=5000
LARGE_BUFFER=65536
PASSWORD=bench-link-password
# Crowds: fresh clients are timed one at a time beside peers that do not play
# along. Silent clients stop reading while their hosts write CROWD_RATE bytes
# per second; clients of hosts that stop reading send at that rate; the other
# crowds are TLS handshakes stalled after the ClientHello and clients of a
# black-holed host. The crowd host's send buffers are fixed at
# CROWD_HOST_SNDBUF (doubled by the kernel). Resumption of silent clients:
# SILENT_SESSIONS sessions, each silent for SILENT_SECONDS before it returns.
CROWD_RATE=1000000
CROWD_HOST_SNDBUF=65536
DEAF_CROWD=16
BLACKHOLE_CROWD=30
SILENT_SESSIONS=8
SILENT_SECONDS=1
if ((QUICK)); then
  echo "quick run: crowds of ${SILENT_CROWDS[*]} silent clients (full run: 13 100 1000) and $HANDSHAKE_CROWD stalled" \
    "TLS handshakes (full run: 1000); $PROBES fresh clients timed beside each crowd (full run: 40)" >&2
fi

build_release
raise_fd_limit
FD_LIMIT=$(ulimit -n)
# A relay holds two descriptors per attached session (client and host link);
# a detached Quillarch session holds one, so waves of clients that attach and
# leave can add detached sessions beyond what can be attached at once.
FD_SPARE=512
ATTACH_MAX=$(((FD_LIMIT - FD_SPARE) / 2))
MEMORY_ATTACHED=$((MEMORY_N < ATTACH_MAX ? MEMORY_N : ATTACH_MAX))
WAVE=$(((FD_LIMIT - FD_SPARE - MEMORY_N) / 2))
((WAVE > MEMORY_ATTACHED)) && WAVE=$MEMORY_ATTACHED
((WAVE < 100)) && WAVE=100
if ((MEMORY_ATTACHED < MEMORY_N)); then
  echo "warning: the descriptor limit $FD_LIMIT lets a relay hold $MEMORY_ATTACHED attached sessions, not $MEMORY_N" \
    "(raise the hard limit, ulimit -Hn, as a user allowed to); detached sessions are added in waves of $WAVE" >&2
fi
H_MAXCONN=$((MEMORY_ATTACHED + 200))
((H_MAXCONN > (FD_LIMIT - 200) / 2)) && H_MAXCONN=$(((FD_LIMIT - 200) / 2))
# Sessions by the thousand come from several loopback addresses, so that
# ephemeral ports (and those still in TIME_WAIT) do not run short.
SOURCES=4

start_host 3600
start_host 3600 REPLAY
start_host 3600 CROWD --mss 1460 --sndbuf "$CROWD_HOST_SNDBUF"
start_host 3600 BLACKHOLE --blackhole
make_certificate
LOAD="$BUILD/bench/loadclient"

declare -A R
run() { # target label loadclient-options...
  local target=$1 label=$2 key value
  shift 2
  echo "  $target: $label" >&2
  while read -r key value; do R[$target.$label.$key]=$value; done < <(timeout 900 "$LOAD" "$@" || true)
}
# A crowd measurement starts once the last crowd's connections are gone.
crowd() { # target label loadclient-options...
  sleep 2
  run "$@" --test crowd --probes "$PROBES" --rate "$CROWD_RATE"
}
# Fresh clients (of the echo host, plain or TLS) beside each crowd; the crowd
# options name where the silent clients and the clients of the non-reading
# hosts connect; the stalled handshakes go to the TLS listener.
crowd_figures() { # target pid plain-options-array tls-options-array crowd-options-array tls-port
  local target=$1 pid=$2 tlsport=$6 n
  local -n plain=$3 tls=$4 crowdto=$5
  for n in "${SILENT_CROWDS[@]}"; do
    crowd "$target" "silent$n" "${plain[@]}" "${crowdto[@]}" --crowd silent --crowd-sessions "$n" --pid "$pid"
  done
  crowd "$target" handshake "${plain[@]}" --crowd handshake --crowd-sessions "$HANDSHAKE_CROWD" --crowd-port "$tlsport"
  crowd "$target" handshaketls "${tls[@]}" --tls --crowd handshake --crowd-sessions "$HANDSHAKE_CROWD" --crowd-port "$tlsport"
  crowd "$target" deafhost "${plain[@]}" "${crowdto[@]}" --crowd deafhost --crowd-sessions "$DEAF_CROWD"
}
plain_figures() { # target loadclient-options...
  local target=$1
  shift
  run "$target" lat1 "$@" --test latency --sessions 1 --interval-us 1000 --seconds "$SECONDS_EACH"
  run "$target" lat100 "$@" --test latency --sessions 100 --interval-us 10000 --seconds "$SECONDS_EACH"
  run "$target" lat1000 "$@" --test latency --sessions 1000 --interval-us 10000 --seconds "$SECONDS_EACH"
  run "$target" bulk1 "$@" --test bulk --sessions 1 --bytes "$BULK_ONE"
  run "$target" bulkn "$@" --test bulk --sessions "$BULK_SESSIONS" --bytes "$BULK_EACH"
  run "$target" setup "$@" --test setup --sessions "$SETUP_N" --window 64
}
tls_figures() { # target loadclient-options...
  local target=$1
  shift
  run "$target" tlslat1 "$@" --tls --test latency --sessions 1 --interval-us 1000 --seconds "$SECONDS_EACH"
  run "$target" tlslat100 "$@" --tls --test latency --sessions 100 --interval-us 10000 --seconds "$SECONDS_EACH"
  run "$target" tlssetup "$@" --tls --test setup --sessions "$SETUP_N" --window 64
}
afterload_figures() { # target pid loadclient-options...
  local target=$1 pid=$2
  shift 2
  sleep 2
  run "$target" afterload "$@" --test afterload --pid "$pid" --sessions "$HANDSHAKE_CROWD" --waves "$AFTERLOAD_WAVES" \
    --seconds "$AFTERLOAD_SECONDS" --settle "$AFTERLOAD_SETTLE"
}
memory_figures() { # target pid sessions loadclient-options...
  local target=$1 pid=$2 sessions=$3
  shift 3
  sleep 2
  run "$target" memory "$@" --test memory --sessions "$sessions" --window 200 --pid "$pid" --sources "$SOURCES" \
    --attached-max "$MEMORY_ATTACHED" --wave "$WAVE"
}

# Each relay's memory is measured in a fresh process: one that has run the
# other measurements keeps their freed memory and would lend it to the new
# sessions.
start_quillarch_bench() {
  QE_PORT=$(free_port)
  QT_PORT=$(free_port)
  QR_PORT=$(free_port)
  QN_PORT=$(free_port)
  start_quillarch 7200 "    server crowd, blackhole
hostservice replay
    connect 127.0.0.1:$REPLAY_PORT
    reconnect-buffer $LARGE_BUFFER
hostservice crowd
    connect 127.0.0.1:$CROWD_PORT
hostservice blackhole
    connect 127.0.0.1:$BLACKHOLE_PORT
proxyservice cipher
    listen 127.0.0.1:$QE_PORT
    server echo
    encryption $PASSWORD
proxyservice tls
    listen 127.0.0.1:$QT_PORT
    server echo
    ssl on
proxyservice replay
    listen 127.0.0.1:$QR_PORT
    server replay
proxyservice nocap
    listen 127.0.0.1:$QN_PORT
    server echo
    sendbuffer 0
" "$TLS_DIR/servercert.pem" "$TLS_DIR/serverkey.pem"
  local port
  for port in "$QE_PORT" "$QT_PORT" "$QR_PORT" "$QN_PORT"; do
    wait_listening "$port" 20 || { echo "Quillarch does not listen on $port" >&2; exit 1; }
  done
}
start_haproxy_bench() {
  start_haproxy
  wait_listening "$H_PORT" 10 && wait_listening "$H_TLS_PORT" 10 && wait_listening "$H_CROWD_PORT" 10 ||
    { echo "haproxy did not start" >&2; cat "$WORK/haproxy.out" >&2; exit 1; }
}

echo "Quillarch" >&2
start_quillarch_bench
ECHO_HSP=(--hsp "127.0.0.1:$HOST_PORT")
plain_figures quillarch --port "$Q_PORT" "${ECHO_HSP[@]}"
# Bulk output without the client sockets' send-buffer cap, for comparison.
run quillarch nocapbulk1 --port "$QN_PORT" "${ECHO_HSP[@]}" --test bulk --sessions 1 --bytes "$BULK_ONE"
run quillarch nocapbulkn --port "$QN_PORT" "${ECHO_HSP[@]}" --test bulk --sessions "$BULK_SESSIONS" --bytes "$BULK_EACH"
run quillarch ciphersetup --port "$QE_PORT" "${ECHO_HSP[@]}" --password "$PASSWORD" --test setup --sessions "$SETUP_N" --window 64
tls_figures quillarch --port "$QT_PORT" "${ECHO_HSP[@]}"
run quillarch resume --port "$Q_PORT" "${ECHO_HSP[@]}" --test resume --sessions "$RESUME_SESSIONS" \
  --resumes "$RESUMES" --piece "$RESUME_PIECE" --bytes $((4 * DEFAULT_BUFFER))
run quillarch resumelarge --port "$QR_PORT" --hsp "127.0.0.1:$REPLAY_PORT" --test resume --sessions "$RESUME_SESSIONS" \
  --resumes "$RESUMES" --piece "$RESUME_PIECE" --bytes $((4 * LARGE_BUFFER))
run quillarch silentresume --port "$Q_PORT" --hsp "127.0.0.1:$CROWD_PORT" --test silentresume --sessions "$SILENT_SESSIONS" \
  --resumes "$RESUMES" --silence "$SILENT_SECONDS" --rate "$CROWD_RATE"
# Every crowd but the stalled handshakes comes through the same proxy service
# as the fresh clients, to another host service.
Q_PLAIN=(--port "$Q_PORT" "${ECHO_HSP[@]}")
Q_TLS=(--port "$QT_PORT" "${ECHO_HSP[@]}")
Q_CROWD=(--crowd-port "$Q_PORT" --crowd-hsp "127.0.0.1:$CROWD_PORT")
crowd_figures quillarch "$Q_PID" Q_PLAIN Q_TLS Q_CROWD "$QT_PORT"
crowd quillarch blackhole "${Q_PLAIN[@]}" --crowd blackhole --crowd-sessions "$BLACKHOLE_CROWD" --crowd-port "$Q_PORT" \
  --crowd-hsp "127.0.0.1:$BLACKHOLE_PORT"
# Sessions whose silent clients left while their hosts go on writing: only
# Quillarch keeps them.
crowd quillarch detached "${Q_PLAIN[@]}" "${Q_CROWD[@]}" --crowd detached --crowd-sessions "${SILENT_CROWDS[-1]}" --pid "$Q_PID"
stop_quillarch
start_quillarch_bench
afterload_figures quillarch "$Q_PID" --port "$Q_PORT" --hsp "127.0.0.1:$HOST_PORT" --crowd-port "$QT_PORT"
stop_quillarch
start_quillarch_bench
memory_figures quillarch "$Q_PID" "$MEMORY_N" --port "$Q_PORT" "${ECHO_HSP[@]}" --keep-host
printf v >&7
sleep 1
Q_DUMP=$(grep -o 'State dump to log file completed. [0-9]* active sessions.' "$WORK/console.out" | tail -1 || true)
stop_quillarch

echo "haproxy" >&2
start_haproxy_bench
plain_figures haproxy --port "$H_PORT"
tls_figures haproxy --port "$H_TLS_PORT"
# The crowd host has its own frontend.
H_PLAIN=(--port "$H_PORT")
H_TLS=(--port "$H_TLS_PORT")
H_CROWD=(--crowd-port "$H_CROWD_PORT")
crowd_figures haproxy "$H_PID" H_PLAIN H_TLS H_CROWD "$H_TLS_PORT"
kill "$H_PID" 2>/dev/null || true
start_haproxy_bench
afterload_figures haproxy "$H_PID" --port "$H_PORT" --crowd-port "$H_TLS_PORT"
kill "$H_PID" 2>/dev/null || true
start_haproxy_bench
memory_figures haproxy "$H_PID" "$MEMORY_N" --port "$H_PORT"
kill "$H_PID" 2>/dev/null || true

echo "socat" >&2
start_socat
start_socat_tls
wait_listening "$S_PORT" 10 && wait_listening "$S_TLS_PORT" 10 || { echo "socat did not start" >&2; exit 1; }
plain_figures socat --port "$S_PORT"
tls_figures socat --port "$S_TLS_PORT"
kill "$S_PID" "$S_TLS_PID" 2>/dev/null || true
start_socat
wait_listening "$S_PORT" 10 || { echo "socat did not start" >&2; exit 1; }
memory_figures socat "$S_PID" "$SOCAT_MEMORY_N" --port "$S_PORT"
kill "$S_PID" 2>/dev/null || true

echo "direct" >&2
plain_figures direct --port "$HOST_PORT"

get() { echo "${R[$1]:-n/a}"; }
ratio() { # quillarch-value reference-value
  awk -v q="$1" -v r="$2" 'BEGIN { if (q + 0 > 0 && r + 0 > 0) printf "%.2f", q / r; else printf "n/a" }'
}
row() { # title key unit
  local q h s d
  q=$(get "quillarch.$2"); h=$(get "haproxy.$2"); s=$(get "socat.$2"); d=$(get "direct.$2")
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1 ($3)" "$q" "$h" "$(ratio "$q" "$h")" "$s" "$(ratio "$q" "$s")" "$d" "$(ratio "$q" "$d")"
}
crowd_rows() { # crowd-text label
  row "fresh client's echo beside $1, p50" "$2.probe_p50_us" µs
  row "fresh client's echo beside $1, worst of $PROBES" "$2.probe_max_us" µs
}
# Failed or unfinished sessions of every measurement, so that a figure made
# of fewer sessions than its row says is not taken at face value.
shortfalls() {
  local key
  for key in "${!R[@]}"; do
    case $key in
      *.setup_failures | *.memory_open_failures | *.resume_failures | *.bulk_unfinished | *_error | \
        *.silent_failures | *.crowd_failures | *.probe_failures)
        [ "${R[$key]}" != 0 ] && echo "$key ${R[$key]}" ;;
    esac
  done | sort
}

{
  echo "# Relay benchmark results"
  echo
  echo "Produced by \`bench/run.sh$( ((QUICK)) && echo ' --quick')\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)."
  echo "Descriptor limit per process: $FD_LIMIT. Everything ran on this one machine over 127.0.0.1,"
  echo "client, host and relay sharing the CPUs. Ratios are Quillarch divided by the reference"
  echo "(for latency, time and memory lower is better; for rates higher is better); n/a where a"
  echo "reference has no such figure."
  echo
  echo "| figure | Quillarch | haproxy | Q/haproxy | socat | Q/socat | direct | Q/direct |"
  echo "|---|---|---|---|---|---|---|---|"
  for n in 1 100 1000; do
    row "echo round trip p50, $n sessions" "lat$n.echo_p50_us" µs
    row "echo round trip p99, $n sessions" "lat$n.echo_p99_us" µs
    row "echo round trip p99.9, $n sessions" "lat$n.echo_p999_us" µs
  done
  for n in 1 100; do
    row "echo round trip over TLS p50, $n sessions" "tlslat$n.echo_p50_us" µs
    row "echo round trip over TLS p99, $n sessions" "tlslat$n.echo_p99_us" µs
    row "echo round trip over TLS p99.9, $n sessions" "tlslat$n.echo_p999_us" µs
  done
  row "bulk host→client, 1 session" bulk1.bulk_total_MBps MB/s
  row "bulk host→client, $BULK_SESSIONS sessions, total" bulkn.bulk_total_MBps MB/s
  row "bulk host→client, $BULK_SESSIONS sessions, slowest session" bulkn.bulk_per_session_MBps MB/s
  row "bulk host→client, 1 session, no send-buffer cap" nocapbulk1.bulk_total_MBps MB/s
  row "bulk host→client, $BULK_SESSIONS sessions, total, no send-buffer cap" nocapbulkn.bulk_total_MBps MB/s
  row "session set-up, plain, $SETUP_N sessions, 64 at a time" setup.setup_per_s "per s"
  row "session set-up time, plain, p50" setup.setup_p50_us µs
  row "session set-up time, plain, p99" setup.setup_p99_us µs
  row "session set-up, link cipher, $SETUP_N sessions, 64 at a time" ciphersetup.setup_per_s "per s"
  row "session set-up time, link cipher, p50" ciphersetup.setup_p50_us µs
  row "session set-up time, link cipher, p99" ciphersetup.setup_p99_us µs
  row "session set-up, TLS, $SETUP_N sessions, 64 at a time" tlssetup.setup_per_s "per s"
  row "session set-up time, TLS, p50" tlssetup.setup_p50_us µs
  row "session set-up time, TLS, p99" tlssetup.setup_p99_us µs
  row "resumption with a full $DEFAULT_BUFFER-byte reconnect buffer, p50" resume.resume_p50_us µs
  row "resumption with a full $DEFAULT_BUFFER-byte reconnect buffer, p99" resume.resume_p99_us µs
  row "resumption with a full $LARGE_BUFFER-byte reconnect buffer, p50" resumelarge.resume_p50_us µs
  row "resumption with a full $LARGE_BUFFER-byte reconnect buffer, p99" resumelarge.resume_p99_us µs
  row "resumption of a silently dropped client, HSP reply, p50" silentresume.silent_reply_p50_us µs
  row "resumption of a silently dropped client, HSP reply, p99" silentresume.silent_reply_p99_us µs
  row "resumption of a silently dropped client, first kept byte, p50" silentresume.silent_kept_p50_us µs
  row "resumption of a silently dropped client, first kept byte, p99" silentresume.silent_kept_p99_us µs
  for n in "${SILENT_CROWDS[@]}"; do
    crowd_rows "$n silent clients" "silent$n"
  done
  crowd_rows "$HANDSHAKE_CROWD TLS handshakes stalled after the ClientHello" handshake
  crowd_rows "$HANDSHAKE_CROWD TLS handshakes stalled after the ClientHello, fresh TLS client" handshaketls
  crowd_rows "$DEAF_CROWD hosts that stop reading while their clients send" deafhost
  crowd_rows "$BLACKHOLE_CROWD clients of a black-holed host" blackhole
  crowd_rows "${SILENT_CROWDS[-1]} detached sessions whose hosts write" detached
  row "relay's processor use beside ${SILENT_CROWDS[-1]} silent clients" "silent${SILENT_CROWDS[-1]}.crowd_cpu_percent" %
  row "relay's processor use beside ${SILENT_CROWDS[-1]} detached sessions whose hosts write" detached.crowd_cpu_percent %
  row "RSS added by ${SILENT_CROWDS[-1]} silent clients" "silent${SILENT_CROWDS[-1]}.crowd_rss_added_kb" KiB
  row "TCP memory added by ${SILENT_CROWDS[-1]} silent clients (machine)" "silent${SILENT_CROWDS[-1]}.crowd_tcp_mem_added_kb" KiB
  row "RSS added by ${SILENT_CROWDS[-1]} detached sessions whose hosts write" detached.crowd_rss_added_kb KiB
  row "RSS before load" afterload.afterload_rss_base_kb KiB
  row "RSS at the height of the load" afterload.afterload_rss_peak_kb KiB
  row "RSS ${AFTERLOAD_SETTLE} s after the load" afterload.afterload_rss_after_kb KiB
  row "RSS per attached session" memory.rss_per_attached_kb KiB
  row "RSS per detached session" memory.rss_per_detached_kb KiB
  echo
  echo "Echo round trips: every session sends one byte and waits for it, one every 1 ms (1 session)"
  echo "or 10 ms (100 and 1000 sessions); the client link is plain TCP, or TLS in the TLS rows."
  echo "The set-up of a session is: connect, TLS handshake (TLS rows), HSP request and reply"
  echo "(Quillarch only), first byte echoed by the host. TLS: a self-signed RSA-2048 certificate made"
  echo "for the run, full handshakes (no session reuse), $(get quillarch.tlssetup.tls_protocol) with $(get quillarch.tlssetup.tls_cipher) towards"
  echo "Quillarch, $(get haproxy.tlssetup.tls_protocol) with $(get haproxy.tlssetup.tls_cipher) towards haproxy (\`bind ... ssl crt\`, mode tcp),"
  echo "$(get socat.tlssetup.tls_protocol) with $(get socat.tlssetup.tls_cipher) towards socat (\`openssl-listen\`); the direct link has no TLS."
  echo "Link cipher: the HSP request asks for encryption (password check both ways, then RC4 on the"
  echo "link); the references have no equivalent."
  echo "Resumption: $RESUME_SESSIONS sessions each had the host echo four times the reconnect buffer in"
  echo "$RESUME_PIECE-byte pieces and then a marker byte, read it all and closed; then $RESUMES times a client came"
  echo "back with a session ID, one at a time, timed from its connect until the last replayed byte"
  echo "had arrived. A replay starts at the oldest whole piece in the buffer: $(get quillarch.resume.resume_replay_max_bytes) bytes from the"
  echo "$DEFAULT_BUFFER-byte buffer (what a host service gets by default), $(get quillarch.resumelarge.resume_replay_max_bytes) from the $LARGE_BUFFER-byte one."
  echo "Only Quillarch keeps sessions to resume: the references have no such figure (n/a)."
  echo "Silently dropped clients: $SILENT_SESSIONS sessions whose host writes $CROWD_RATE bytes per second to a client that"
  echo "stops reading but keeps its connection open (a 4096-byte receive buffer and a 1460-byte"
  echo "segment size, as on a real network); after $SILENT_SECONDS s of silence, when the relay's socket to it is"
  echo "full ($(get quillarch.silentresume.silent_relay_queue_min_bytes) to $(get quillarch.silentresume.silent_relay_queue_max_bytes) bytes unacknowledged), a new connection asks for the session by its ID,"
  echo "$RESUMES times in all, timed from its connect to the HSP reply and to the first kept byte behind it."
  echo "Crowd rows: fresh clients of the echo host, one at a time, $PROBES beside each crowd and 50 ms"
  echo "apart, each timed from its connect until its first byte came back (TLS handshake in the TLS"
  echo "row, HSP request and reply towards Quillarch); \"worst\" is the slowest of them. Each crowd is"
  echo "built first and held in place while they run: silent clients as above, whose hosts write"
  echo "$CROWD_RATE bytes per second (each had filled its receive buffer); TLS connections that sent a"
  echo "ClientHello and then nothing (each had the server's answer unread); clients sending $CROWD_RATE"
  echo "bytes per second to hosts that read nothing after their first line (until no more was"
  echo "taken); clients whose host, a listener with a full accept queue, never answers the relay's"
  echo "connect. Crowd connections use the small buffer and segment size above, and the crowd host's"
  echo "send buffer is fixed at $CROWD_HOST_SNDBUF bytes. Towards Quillarch the crowds come through the fresh"
  echo "clients' own proxy service to another host service (the handshakes through its TLS proxy"
  echo "service); towards haproxy through a second frontend to the crowd host (the handshakes"
  echo "through its TLS frontend). The black-holed host has no haproxy figure (n/a). In place before"
  echo "the fresh clients ran, towards Quillarch (haproxy): $(get quillarch.silent${SILENT_CROWDS[-1]}.crowd_full) ($(get haproxy.silent${SILENT_CROWDS[-1]}.crowd_full)) of ${SILENT_CROWDS[-1]} silent clients with a full"
  echo "buffer, $(get quillarch.handshake.crowd_answered) ($(get haproxy.handshake.crowd_answered)) of $HANDSHAKE_CROWD handshakes answered, $(get quillarch.deafhost.crowd_blocked) ($(get haproxy.deafhost.crowd_blocked)) of $DEAF_CROWD clients of"
  echo "non-reading hosts unable to send more, $(get quillarch.blackhole.crowd_unanswered) of $BLACKHOLE_CROWD clients of the black-holed host without"
  echo "a reply. Beside ${SILENT_CROWDS[-1]} detached sessions: silent clients as above that closed their connections"
  echo "once their buffers were full ($(get quillarch.detached.crowd_detached) of ${SILENT_CROWDS[-1]}), while their hosts went on writing $CROWD_RATE bytes"
  echo "per second to the sessions (only Quillarch keeps them). Processor use is the relay's user and"
  echo "system time while the fresh clients ran, per second of that time. TCP memory is the machine's"
  echo "(/proc/net/sockstat), the crowd's own sockets included; it grew while the crowd was built."
  echo "Memory after load: each relay freshly started; $AFTERLOAD_WAVES waves of $HANDSHAKE_CROWD TLS handshakes stalled"
  echo "after the ClientHello ($(get quillarch.afterload.afterload_handshakes) answered by Quillarch, $(get haproxy.afterload.afterload_handshakes) by haproxy), then"
  echo "$AFTERLOAD_SECONDS s of HSP requests with a wrong checksum from 16 connections at a time"
  echo "($(get quillarch.afterload.afterload_bad_frames) to Quillarch; haproxy relays them to the echo host, $(get haproxy.afterload.afterload_bad_frames) in that time);"
  echo "the RSS after the load is the lowest VmRSS seen over the following $AFTERLOAD_SETTLE s."
  echo "The RSS row is"
  echo "what the relay's VmRSS grew by while the largest silent crowd was built, in the process that"
  echo "had run the figures above (Quillarch from $(get quillarch.silent${SILENT_CROWDS[-1]}.crowd_rss_base_kb) KiB, haproxy from $(get haproxy.silent${SILENT_CROWDS[-1]}.crowd_rss_base_kb) KiB)."
  ((QUICK)) && echo "This quick run used smaller crowds than the full run (1000 silent clients, 1000 handshakes)."
  echo "Memory, each relay freshly started for it: $(get quillarch.memory.sessions) attached sessions in Quillarch,"
  echo "$(get haproxy.memory.sessions) in haproxy (VmRSS of the process); socat forks one process per connection,"
  echo "so its figure is the summed VmRSS of the listener and its $(get socat.memory.sessions) children (shared pages"
  echo "counted in each). Detached sessions are sessions whose client closed while the host link"
  echo "stays: only Quillarch keeps them (the references close the host connection), so only its"
  echo "figure is meaningful. Quillarch held $(get quillarch.memory.detached_sessions) detached sessions at the end$( ((MEMORY_ATTACHED < MEMORY_N)) && echo ", made in waves of at most $WAVE attached clients (the descriptor limit does not let $MEMORY_N attach at once)");"
  echo "its RSS base was $(get quillarch.memory.rss_base_kb) KiB, $(get quillarch.memory.rss_attached_kb) KiB attached, $(get quillarch.memory.rss_detached_kb) KiB with the detached sessions."
  echo "Quillarch's console after the run: \"${Q_DUMP:-no state dump}\"."
  SHORT=$(shortfalls)
  if [ -n "$SHORT" ]; then
    echo
    echo "Failed or unfinished sessions (measurement, count):"
    echo
    echo "$SHORT" | sed 's/^/    /'
  fi
} >"$BENCH_DIR/results.md.new"
# The web console's section (bench/web_slow.sh) stays, then the
# configuration-size sections (bench/config_size.sh) at the end.
sed -n '/^<!-- web-slow begin -->$/,/^<!-- web-slow end -->$/p' "$BENCH_DIR/results.md" 2>/dev/null |
  { read -r first && { echo; echo "$first"; cat; }; } >>"$BENCH_DIR/results.md.new" || true
sed -n '/^## Configuration/,$p' "$BENCH_DIR/results.md" 2>/dev/null | sed '1s/^/\n/' >>"$BENCH_DIR/results.md.new" || true
mv "$BENCH_DIR/results.md.new" "$BENCH_DIR/results.md"
cat "$BENCH_DIR/results.md"
