# Shared by bench/run.sh and bench/soak.sh: dependencies, build, and starting
# the host, Quillarch and the reference relays on free loopback ports.
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")
BUILD=${QUILLARCH_BENCH_BUILD:-$ROOT/build-bench}
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3

# The project's installer also takes the bench's extra packages.
install_missing() {
  bash "$ROOT/scripts/install-deps.sh" "$@"
}

build_release() {
  "$ROOT/scripts/install-deps.sh" >/dev/null
  install_missing haproxy socat
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUILLARCH_WERROR=OFF >/dev/null
  ninja -C "$BUILD" Quillarch echohost loadclient | grep -v "^\[" || true
  [ -x "$BUILD/Quillarch" ] && [ -x "$BUILD/bench/loadclient" ] && [ -x "$BUILD/bench/echohost" ]
}

free_port() {
  "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Raises the descriptor limit as far as this process may (the hard limit
# cannot be raised without CAP_SYS_RESOURCE).
raise_fd_limit() {
  ulimit -Hn 1048576 2>/dev/null || true
  ulimit -n "$(ulimit -Hn)"
}

WORK=$(mktemp -d /tmp/quillarch-bench.XXXXXX)
PIDS=()
cleanup() {
  [ -n "${QUILLARCH_KEYS_FD:-}" ] && { printf x >&"$QUILLARCH_KEYS_FD"; } 2>/dev/null
  sleep 1
  local pid
  [ -n "${Q_PID:-}" ] && kill -9 "$Q_PID" 2>/dev/null || true
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # QUILLARCH_BENCH_KEEP=1 keeps the run's files (Quillarch's home and log) for a look.
  if [ "${QUILLARCH_BENCH_KEEP:-0}" = 1 ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

wait_for() { # file pattern seconds
  local n
  for ((n = 0; n < $3 * 10; n++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits until something listens on 127.0.0.1:port (without connecting to it).
wait_listening() { # port seconds
  local hex n
  hex=$(printf '0100007F:%04X' "$1")
  for ((n = 0; n < $2 * 10; n++)); do
    awk -v a="$hex" '$2 == a && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp && return 0
    sleep 0.1
  done
  return 1
}

start_host() { # max-seconds [name [echohost-options...]]: sets <name>_PORT and <name>_PID (default HOST_PORT, HOST_PID)
  local name=${2:-HOST} pid
  "$BUILD/bench/echohost" --max-seconds "$1" "${@:3}" >"$WORK/$name.out" &
  pid=$!
  PIDS+=($pid)
  wait_for "$WORK/$name.out" '^PORT' 10 || { echo "echohost did not start" >&2; exit 1; }
  printf -v "${name}_PID" %s "$pid"
  printf -v "${name}_PORT" %s "$(awk '/^PORT/{print $2}' "$WORK/$name.out")"
}

# A throwaway self-signed certificate for the TLS listeners, made for this run
# only: servercert.pem and serverkey.pem (Quillarch's default names) and both
# in one file for haproxy and socat. Sets TLS_DIR and TLS_PEM.
make_certificate() {
  TLS_DIR="$WORK/tls"
  mkdir -p "$TLS_DIR"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$TLS_DIR/serverkey.pem" -out "$TLS_DIR/servercert.pem" 2>/dev/null ||
    { echo "openssl could not make the certificate" >&2; exit 1; }
  TLS_PEM="$TLS_DIR/bench.pem"
  cat "$TLS_DIR/servercert.pem" "$TLS_DIR/serverkey.pem" >"$TLS_PEM"
}

# Quillarch in a fresh home on a pseudo-terminal; keys go through descriptor 7.
# The extra configuration text is appended to the file, and the files named
# after it are copied into the home directory. QUILLARCH_BENCH_LOGLEVEL
# changes the log level (warning by default); QUILLARCH_BENCH_BINARY runs
# another build of Quillarch (an earlier one, for a comparison).
start_quillarch() { # max-seconds [extra-configuration [file...]]
  local home="$WORK/home"
  rm -rf "$home"; mkdir -p "$home"
  Q_PORT=$(free_port)
  printf 'loglevel %s\nhostservice echo\n    connect 127.0.0.1:%s\nproxyservice main\n    listen 127.0.0.1:%s\n    server echo\n%s' \
    "${QUILLARCH_BENCH_LOGLEVEL:-warning}" "$HOST_PORT" "$Q_PORT" "${2:-}" >"$home/Quillarch.cfg"
  if (($# > 2)); then cp "${@:3}" "$home/"; fi
  rm -f "$WORK/keys"; mkfifo "$WORK/keys"
  "$PY" "$BENCH_DIR/console.py" "${QUILLARCH_BENCH_BINARY:-$BUILD/Quillarch}" "$home" "$1" <"$WORK/keys" >"$WORK/console.out" 2>&1 &
  PIDS+=($!)
  exec 7>"$WORK/keys"
  QUILLARCH_KEYS_FD=7
  wait_for "$WORK/console.out" 'Type command or h for help' 20 || { echo "Quillarch did not start" >&2; cat "$WORK/console.out" >&2; exit 1; }
  wait_listening "$Q_PORT" 20 || { echo "Quillarch does not listen on $Q_PORT" >&2; exit 1; }
  Q_PID=$(awk '/^PID/{print $2}' "$WORK/console.out")
}

stop_quillarch() {
  printf x >&7
  local n
  for ((n = 0; n < 300; n++)); do kill -0 "$Q_PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$Q_PID" 2>/dev/null || true
  exec 7>&-
  QUILLARCH_KEYS_FD=
}

# haproxy in mode tcp; with TLS_PEM set it also terminates TLS on H_TLS_PORT;
# with CROWD_PORT set it also leads H_CROWD_PORT to that host.
# H_MAXCONN bounds its connections (two descriptors each).
start_haproxy() {
  H_PORT=$(free_port)
  cat >"$WORK/haproxy.cfg" <<CFG
global
    maxconn ${H_MAXCONN:-9500}
defaults
    mode tcp
    timeout connect 5s
    timeout client 1h
    timeout server 1h
frontend bench
    bind 127.0.0.1:$H_PORT
    default_backend host
backend host
    server echo 127.0.0.1:$HOST_PORT
CFG
  if [ -n "${TLS_PEM:-}" ]; then
    H_TLS_PORT=$(free_port)
    printf 'frontend benchtls\n    bind 127.0.0.1:%s ssl crt %s\n    default_backend host\n' "$H_TLS_PORT" "$TLS_PEM" >>"$WORK/haproxy.cfg"
  fi
  if [ -n "${CROWD_PORT:-}" ]; then
    H_CROWD_PORT=$(free_port)
    printf 'frontend crowd\n    bind 127.0.0.1:%s\n    default_backend crowd\nbackend crowd\n    server crowd 127.0.0.1:%s\n' \
      "$H_CROWD_PORT" "$CROWD_PORT" >>"$WORK/haproxy.cfg"
  fi
  haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.out" 2>&1 &
  H_PID=$!
  PIDS+=($H_PID)
}

start_socat() {
  S_PORT=$(free_port)
  socat "TCP-LISTEN:$S_PORT,bind=127.0.0.1,fork,reuseaddr,backlog=4096" "TCP:127.0.0.1:$HOST_PORT" &
  S_PID=$!
  PIDS+=($S_PID)
}

# socat terminating TLS with the run's certificate, one process per connection.
start_socat_tls() {
  S_TLS_PORT=$(free_port)
  socat "OPENSSL-LISTEN:$S_TLS_PORT,bind=127.0.0.1,fork,reuseaddr,backlog=4096,cert=$TLS_PEM,verify=0" "TCP:127.0.0.1:$HOST_PORT" &
  S_TLS_PID=$!
  PIDS+=($S_TLS_PID)
}
