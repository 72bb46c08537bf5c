#!/usr/bin/python3
"""SSH figures of Quillarch beside a reference in the same run: dropbear in a
private mount namespace (as in the SSH end-to-end tests) is reached through
Quillarch by an HSP client over TLS, and directly by dropbear's own client
dbclient with the same cipher and MAC. Writes the table to stdout and to
bench/ssh-results.md.

Usage: ssh_bench.py QUILLARCH SSHLOAD [--quick]"""

import os
import socket
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(BENCH, "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "tools"))
sys.path.insert(0, os.path.join(TESTS, "ssh"))
import qtest  # noqa: E402
from dropbear_e2e_test import ROOT_PASSWORD, Dropbear  # noqa: E402

CIPHER = "aes128-ctr"
MAC = "hmac-sha1"
WAIT = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(home):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "serverkey.pem", "-out",
                    "servercert.pem", "-days", "2", "-subj", "/CN=127.0.0.1"], cwd=home.path, check=True,
                   capture_output=True, timeout=60)


class Quillarch:
    """Quillarch with a TLS proxy service in front of the dropbear host service."""

    def __init__(self, program, home, dropbear):
        self.port = free_port()
        make_certificate(home)
        home.write("Quillarch.cfg", "loglevel warning\nhostservice dropbear\n    connect 127.0.0.1:%d\n    ssh on\n"
                   "proxyservice main\n    listen 127.0.0.1:%d\n    server dropbear\n    ssl on\n"
                   % (dropbear.port, self.port))
        # QUILLARCH_BENCH_WRAP runs Quillarch under a tool (a profiler), e.g.
        # "valgrind --tool=callgrind".
        wrap = os.environ.get("QUILLARCH_BENCH_WRAP", "").split()
        self.console = qtest.Console(wrap + [program, "-w", home.path], cwd=home.path)
        self.console.expect("Type command or h for help\n", timeout=300 if wrap else 20)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def stop(self):
        self.console.send("x")
        self.console.wait(60)


def sshload(program, arguments):
    """Runs the C++ load client and returns its "name value" lines as a dict."""
    result = subprocess.run([program] + arguments, capture_output=True, timeout=900)
    values = {}
    for line in result.stdout.decode().splitlines():
        name, _, value = line.partition(" ")
        values[name] = value
    if result.returncode != 0 or "error" in values:
        raise RuntimeError("sshload %s: %s %s" % (" ".join(arguments), values.get("error", ""),
                                                   result.stderr.decode()[-500:]))
    return values


class Clients:
    """The two paths of the figures, each driven by bench/sshload."""

    def __init__(self, sshload_program, quillarch, dropbear, home):
        self.program = sshload_program
        self.through = ["--port", str(quillarch.port), "--target", "127.0.0.1:%d" % dropbear.port,
                        "--ca", home.file("servercert.pem"), "--password", ROOT_PASSWORD]
        self.direct = ["--direct", "--port", str(dropbear.port), "--password", ROOT_PASSWORD, "--home", home.path]

    def both(self, mode, name):
        """(through Quillarch, dbclient direct) of one figure."""
        return (float(sshload(self.program, self.through + mode)[name]),
                float(sshload(self.program, self.direct + mode)[name]))


def main():
    program, sshload_program = sys.argv[1], sys.argv[2]
    quick = "--quick" in sys.argv[3:]
    setups = 20 if quick else 100
    size = (64 if quick else 512) << 20
    seconds = 5 if quick else 20
    home = qtest.Home()
    dropbear = quillarch = None
    try:
        dropbear = Dropbear(home)
        quillarch = Quillarch(program, home, dropbear)
        clients = Clients(sshload_program, quillarch, dropbear, home)
        # One session first: the host key is saved, so every timed one finds it.
        sshload(program=sshload_program, arguments=clients.through + ["setups", "1"])
        rows = [("SSH session set-ups per second (login to the shell's prompt, exit)",)
                + clients.both(["setups", str(setups)], "setups_per_s"),
                ("SSH bulk output, MB/s (%d MiB from the shell on a pty)" % (size >> 20),)
                + clients.both(["bulk", str(size)], "bulk_mb_s")]
        for sessions in (1, 100):
            through = sshload(sshload_program, clients.through + ["echo", str(sessions), str(seconds), "20"])
            direct = sshload(sshload_program, clients.direct + ["echo", str(sessions), str(seconds), "20"])
            for q in ("p50", "p99"):
                key = "echo_%s_us" % q
                rows.append(("SSH keystroke echo %s, µs, %d session%s (lower is better)"
                             % (q, sessions, "" if sessions == 1 else "s"), float(through[key]), float(direct[key])))
    finally:
        if quillarch:
            quillarch.stop()
        if dropbear:
            dropbear.stop()
        home.remove()
    lines = ["| figure | through Quillarch | dbclient direct | ratio |", "|---|---|---|---|"]
    lines += ["| %s | %.1f | %.1f | %.2f |" % (name, ours, direct, ours / direct) for name, ours, direct in rows]
    lines += ["", "Client for both columns: bench/sshload (C++). Through Quillarch it speaks TLS (OpenSSL) to a "
              "TLS proxy service and HSP; SSH to dropbear %s with %s and %s (the choice both make). dbclient "
              "direct: a new dbclient process per session started by sshload, the same cipher and MAC, its input "
              "a pseudo-terminal and its output a pipe read by sshload. Set-ups: %d one after another; each is a "
              "full login with key exchange and password authentication to the shell's prompt, then exit. "
              "Echo: each session types a key every 20 ms into a reader with the pty's echo on (stty -icanon; "
              "cat), %d s; the time from the key to its echo. %s"
              % (subprocess.run(["dropbear", "-V"], capture_output=True).stderr.decode().strip(), CIPHER, MAC,
                 setups, seconds, "Quick run." if quick else "")]
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(BENCH, "ssh-results.md"), "w") as f:
        f.write("# SSH figures\n\n" + text)


if __name__ == "__main__":
    main()
