#!/usr/bin/env bash
# SSH figures: Quillarch in front of dropbear beside dropbear's own client
# connected directly, in one run; writes bench/ssh-results.md.
# Usage: bench/ssh.sh [--quick]
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")
BUILD=${QUILLARCH_BENCH_BUILD:-$ROOT/build-bench}
bash "$ROOT/scripts/install-deps.sh" >/dev/null
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUILLARCH_WERROR=OFF >/dev/null
ninja -C "$BUILD" Quillarch sshload | grep -v "^\[" || true
exec /usr/bin/python3 "$BENCH_DIR/ssh_bench.py" "$BUILD/Quillarch" "$BUILD/bench/sshload" "$@"
