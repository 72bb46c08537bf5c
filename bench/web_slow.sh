#!/usr/bin/env bash
# The web console's login time at idle and beside crowds of 50 and 500 slow
# clients, in one run; writes its section of bench/results.md.
# Usage: bench/web_slow.sh [--quick]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build_release
ninja -C "$BUILD" html_archive | grep -v "^\[" || true
raise_fd_limit
QUILLARCH_BIN_DIR="$BUILD" QUILLARCH_REGISTRY="$WORK/registry" "$PY" "$BENCH_DIR/web_slow.py" "$@"
