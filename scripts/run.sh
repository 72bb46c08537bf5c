#!/usr/bin/env bash
# Installs what is missing, builds, and runs the console build on the sample
# home directory (sample/), with the sample's echo host beside it. Extra
# arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
# The web console's pages: the archive that the build packs from html/.
install -m 0644 build/QuillarchHtml.zip sample/QuillarchHtml.zip

# The web console's account: made on the first run with a random password,
# shown this once, kept only in the owner-only account file.
if [ ! -e sample/http.cfg ]; then
    password=$(/usr/bin/python3 -c 'import secrets; print(secrets.token_urlsafe(12))')
    (umask 077 && printf 'admin:%s\n' "$password" > sample/http.cfg)
    echo "Web console http://127.0.0.1:3280/ : user admin, password $password"
    echo "(shown once; delete sample/http.cfg for a new password)"
    unset password
fi
chmod 0600 sample/http.cfg

# The host that the sample's host service connects to: it echoes every byte.
/usr/bin/python3 tests/hosts/echo_host.py --port 3271 >/dev/null &
echo_host=$!
trap 'kill "$echo_host" 2>/dev/null || true; wait "$echo_host" 2>/dev/null || true' EXIT
status=0
./build/Quillarch -w sample "$@" || status=$?
exit "$status"
