#!/usr/bin/env bash
# Installs what is missing, builds, and runs the console build on the sample
# home directory (sample/). Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
exec ./build/Quillarch -w sample "$@"
