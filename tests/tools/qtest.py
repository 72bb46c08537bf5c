"""Helpers for end-to-end tests: run the real programs in a temporary home
directory, talk to them through a pseudo-terminal, and bound every wait."""

import fcntl
import os
import pty
import random
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest


# Ports this process has reserved: the open lock files are the reservations,
# released when the process ends.
_reserved_ports = []


def _reserve(port):
    """Takes the port for this process unless another test process (or this
    one) already has it. Tests run in parallel: a port that is free when one
    test looks may be chosen by another before either program listens."""
    folder = os.path.join(tempfile.gettempdir(), "quillarch-test-ports")
    os.makedirs(folder, exist_ok=True)
    fd = os.open(os.path.join(folder, str(port)), os.O_CREAT | os.O_RDWR, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _reserved_ports.append(fd)
    return True


def free_port():
    """A port of 127.0.0.1 that nothing listens on and no other test has
    chosen, for a program that a test starts. It is taken below the kernel's
    range of ephemeral ports: a port the kernel hands out for bind(0) may
    meanwhile become the local port of another test's outgoing connection,
    and the program's listen fails."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    chooser = random.SystemRandom()
    if low > 11000:
        for _ in range(200):
            port = chooser.randrange(10000, low)
            with socket.socket() as probe:
                try:
                    probe.bind(("127.0.0.1", port))
                except OSError:
                    continue
            if _reserve(port):
                return port
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def program(name="Quillarch"):
    """The path of a built program, given to the test on its command line or
    in the environment."""
    path = os.environ.get("QUILLARCH_BIN_DIR")
    if not path:
        raise unittest.SkipTest("QUILLARCH_BIN_DIR is not set")
    return os.path.join(path, name)


class Home:
    """A fresh home directory that is removed afterwards."""

    def __init__(self, config=None):
        self.path = tempfile.mkdtemp(prefix="quillarch-home-")
        if config is not None:
            self.write("Quillarch.cfg", config)

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, text):
        with open(self.file(name), "w") as f:
            f.write(text)

    def read(self, name, default=""):
        try:
            with open(self.file(name), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return default

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Console:
    """A program running on a pseudo-terminal."""

    def __init__(self, argv, cwd=None, env=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                if cwd:
                    os.chdir(cwd)
                os.execve(argv[0], argv, env or os.environ)
            finally:
                os._exit(127)
        self.output = ""
        self.seen = 0
        self.status = None

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            data = b""
        if not data:
            return None
        self.output += data.decode("latin-1").replace("\r\n", "\n")
        return True

    def expect(self, text, timeout=20.0):
        """Waits until `text` appears after what earlier expects consumed;
        returns the output up to and including it."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.output.find(text, self.seen)
            if at >= 0:
                chunk = self.output[self.seen:at + len(text)]
                self.seen = at + len(text)
                return chunk
            left = deadline - time.monotonic()
            if left <= 0 or self._read(min(left, 0.5)) is None:
                if self.output.find(text, self.seen) >= 0:
                    continue
                raise AssertionError("did not see %r; output so far:\n%s" % (text, self.output))

    def send(self, text):
        os.write(self.fd, text.encode())

    def signal(self, number):
        os.kill(self.pid, number)

    def wait(self, timeout=60.0):
        """Drains the output until the program ends; returns its exit code."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(status)
                while self._read(0.1):
                    pass
                break
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                raise AssertionError("program did not end; output:\n%s" % self.output)
            self._read(0.2)
        return self.status

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            self.status = -9
        try:
            os.close(self.fd)
        except OSError:
            pass


def run(argv, timeout=30.0, stdin=subprocess.DEVNULL, cwd=None):
    """Runs a program to its end without a terminal; returns (code, out, err)."""
    done = subprocess.run(argv, stdin=stdin, capture_output=True, timeout=timeout, cwd=cwd)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")
