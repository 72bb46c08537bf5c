#!/usr/bin/env bash
# Installs what is missing, builds, and runs the console build on the sample
# home directory (sample/). Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
# The web console's pages: the archive that the build packs from html/.
install -m 0644 build/QuillarchHtml.zip sample/QuillarchHtml.zip
exec ./build/Quillarch -w sample "$@"
