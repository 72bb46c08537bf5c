#!/usr/bin/python3
"""SSH figures of Quillarch beside a reference in the same run: dropbear in a
private mount namespace (as in the SSH end-to-end tests) is reached through
Quillarch by an HSP client over TLS, and directly by dropbear's own client
dbclient with the same cipher and MAC. Writes the table to stdout and to
bench/ssh-results.md.

Usage: ssh_bench.py QUILLARCH [--quick]"""

import os
import pty
import socket
import ssl
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(BENCH, "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "tools"))
sys.path.insert(0, os.path.join(TESTS, "ssh"))
import hspc  # noqa: E402
import qtest  # noqa: E402
from dropbear_e2e_test import ROOT_PASSWORD, Dropbear  # noqa: E402

CIPHER = "aes128-ctr"
MAC = "hmac-sha1"
PROMPT = b"# "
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
        self.console = qtest.Console([program, "-w", home.path], cwd=home.path)
        self.console.expect("Type command or h for help\n")
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.load_verify_locations(home.file("servercert.pem"))
        self.dropbear = dropbear

    def shell(self):
        """A TLS connection logged in to the root shell, at its prompt."""
        s = self.context.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=WAIT))
        s.sendall(hspc.Request(host="127.0.0.1:%d" % self.dropbear.port, ssh_user="root", ssh_password=ROOT_PASSWORD,
                               term_type="xterm").frame())
        reply = hspc.read_reply(s)
        if reply.error_status != 0:
            raise RuntimeError("HSP reply %d" % reply.error_status)
        read_until(s, PROMPT)
        return s

    def stop(self):
        self.console.send("x")
        self.console.wait(60)


def read_until(s, marker, keep=b""):
    data = keep
    while marker not in data:
        piece = s.recv(1 << 20)
        if not piece:
            raise RuntimeError("closed before %r" % marker)
        data += piece
    return data[data.index(marker) + len(marker):]


def read_count(s, count, data):
    """Reads until count bytes (beyond what data already holds) have come."""
    got = len(data)
    while got < count:
        piece = s.recv(1 << 20)
        if not piece:
            raise RuntimeError("closed after %d of %d bytes" % (got, count))
        got += len(piece)


def quillarch_setups(quillarch, count):
    start = time.monotonic()
    for _ in range(count):
        s = quillarch.shell()
        s.sendall(b"exit\r")
        while s.recv(65536):
            pass
        s.close()
    return count / (time.monotonic() - start)


def dbclient(dropbear, home, command):
    """dbclient running the command on a pty of the host, as a terminal
    session does; its own input is a pseudo-terminal too, as it needs one."""
    # No host-key file is read or written; HOME points into the run's home.
    env = dict(os.environ, DROPBEAR_PASSWORD=ROOT_PASSWORD, HOME=home.path)
    master, slave = pty.openpty()
    try:
        return subprocess.run(["dbclient", "-y", "-y", "-t", "-c", CIPHER, "-m", MAC, "-p", str(dropbear.port),
                               "root@127.0.0.1", command], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, stdin=slave, timeout=600, check=True)
    finally:
        os.close(slave)
        os.close(master)


def direct_setups(dropbear, home, count):
    start = time.monotonic()
    for _ in range(count):
        dbclient(dropbear, home, "exit")
    return count / (time.monotonic() - start)


def quillarch_bulk(quillarch, size):
    s = quillarch.shell()
    # The marker is split in the command line, so its echo does not hold it.
    s.sendall(b"echo ST''ART; head -c %d /dev/zero; exit\r" % size)
    rest = read_until(s, b"START\r\n")
    start = time.monotonic()
    read_count(s, size, rest)
    elapsed = time.monotonic() - start
    s.close()
    return size / elapsed / 1e6


def direct_bulk(dropbear, home, size):
    start = time.monotonic()
    dbclient(dropbear, home, "head -c %d /dev/zero" % size)
    return size / (time.monotonic() - start) / 1e6


def main():
    program = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    setups = 20 if quick else 100
    size = (64 if quick else 512) << 20
    home = qtest.Home()
    dropbear = quillarch = None
    try:
        dropbear = Dropbear(home)
        quillarch = Quillarch(program, home, dropbear)
        # One session first: the host key is saved, so every timed one finds it.
        quillarch.shell().close()
        rows = [
            ("SSH session set-ups per second (login to the shell's prompt, exit)",
             quillarch_setups(quillarch, setups), direct_setups(dropbear, home, setups)),
            ("SSH bulk output, MB/s (%d MiB from the shell on a pty)" % (size >> 20),
             quillarch_bulk(quillarch, size), direct_bulk(dropbear, home, size)),
        ]
    finally:
        if quillarch:
            quillarch.stop()
        if dropbear:
            dropbear.stop()
        home.remove()
    lines = ["| figure | through Quillarch | dbclient direct | ratio |", "|---|---|---|---|"]
    lines += ["| %s | %.1f | %.1f | %.2f |" % (name, ours, direct, ours / direct) for name, ours, direct in rows]
    lines += ["", "Quillarch: an HSP client over TLS (Python's ssl) to a TLS proxy service, SSH to dropbear %s "
              "with %s and %s (the choice both make); dbclient: a new process per session, the same cipher and "
              "MAC, a pty. Set-ups: %d one after another; each is a full login with key exchange and "
              "password authentication. %s" % (subprocess.run(["dropbear", "-V"], capture_output=True).stderr
                                               .decode().strip(), CIPHER, MAC, setups,
                                               "Quick run." if quick else "")]
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(BENCH, "ssh-results.md"), "w") as f:
        f.write("# SSH figures\n\n" + text)


if __name__ == "__main__":
    main()
