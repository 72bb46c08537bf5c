"""A paste into an SSH host that takes nothing for a while: the paramiko
test host that opens its session channel with a window of 0 and opens it a
few seconds later, and dropbear running a command that sleeps before it
reads. The proxy stops reading the client while the host takes nothing and
reads again as the host drains, so the paste arrives byte for byte, the
session lives, the proxy's memory stays within a bound, and a plain session
beside it keeps its echo meanwhile.

The paste is made of 16-byte blocks that each carry their own offset, so a
gap or a repeat shows where it happened."""

import hashlib
import os
import select
import socket
import sys
import threading
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from dropbear_e2e_test import PROMPT, ROOT_PASSWORD, Dropbear  # noqa: E402
from sshproxy import LINK_PASSWORD, PASSWORD, USER, WAIT, SshProxyTestCase, wait_until  # noqa: E402

import hspc  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

PASTE_BYTES = 16 << 20
BLOCK = 16
SEND_CHUNK = 64 << 10
# The growth of the proxy's resident memory that a paste may cause. The SSH
# client holds about 64 KiB of the client's input; without that bound its
# input stream grew to its 10 MiB limit and the session ended. The proxy runs
# with one malloc arena, so that what its worker threads' own arenas keep
# does not hide the session's growth. Sanitizer builds keep freed blocks
# aside (quarantine) and shadow every byte: their resident size says nothing
# about the session, so there the growth is only shown.
RSS_BOUND_KIB = 6 << 10
PASTE_TIMEOUT = 300


def paste_bytes(size):
    return b"".join(b"%015d\n" % offset for offset in range(0, size, BLOCK))


def first_difference(got, expected):
    """A description of where got first departs from expected."""
    for offset in range(0, max(len(got), len(expected)), SEND_CHUNK):
        a, b = got[offset:offset + SEND_CHUNK], expected[offset:offset + SEND_CHUNK]
        if a != b:
            at = offset + next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            return "first difference at offset %d: got %r, expected %r (got %d of %d bytes)" % (
                at, got[at:at + 32], expected[at:at + 32], len(got), len(expected))
    return "no difference"


class FastLink:
    """The client-link cipher (RC4 with 256 keystream bytes dropped) at the
    speed of the cryptography package, for pastes of many megabytes; sending
    and receiving may run in two threads, each with its own stream."""

    def __init__(self, sock, request, reply):
        self.sock = sock
        self.out = self._stream(hspc.sha1(request.nonce, request.digest, reply.server_nonce)[:8])
        self.inp = self._stream(hspc.sha1(reply.server_nonce, request.digest, request.nonce)[:8])

    @staticmethod
    def _stream(key):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            stream = Cipher(algorithms.ARC4(key), mode=None).encryptor()
        stream.update(bytes(hspc.DROPPED_KEYSTREAM))
        return stream

    def sendall(self, data):
        self.sock.sendall(self.out.update(data))

    def recv(self, size):
        return self.inp.update(self.sock.recv(size))


class Client:
    """The client's side of one session: a thread of its own takes what the
    proxy sends, so that another may block in a paste meanwhile."""

    def __init__(self, link):
        self.link = link
        self.link.sock.settimeout(None)
        self.data = bytearray()
        self.closed = False
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        deadline = time.monotonic() + PASTE_TIMEOUT + 2 * WAIT
        while self.running and time.monotonic() < deadline:
            readable, _, _ = select.select([self.link.sock], [], [], 0.2)
            if not readable:
                continue
            try:
                chunk = self.link.recv(1 << 16)
            except OSError:
                chunk = b""
            with self.lock:
                if not chunk:
                    self.closed = True
                    return
                self.data += chunk

    def received(self):
        with self.lock:
            return bytes(self.data)

    def wait_for(self, text, timeout=WAIT):
        if wait_until(lambda: text in self.received() or self.closed, timeout) and text in self.received():
            return
        raise AssertionError("did not see %r; got %r" % (text, self.received()[-2000:]))

    def send(self, data):
        self.link.sendall(data)

    def stop(self):
        self.running = False
        self.thread.join(5)


class Paste(threading.Thread):
    """Sends the paste in pieces, blocking while the proxy takes nothing."""

    def __init__(self, client, data):
        super().__init__(daemon=True)
        self.client = client
        self.payload = data
        self.sent = 0
        self.error = None

    def run(self):
        try:
            for offset in range(0, len(self.payload), SEND_CHUNK):
                piece = self.payload[offset:offset + SEND_CHUNK]
                self.client.send(piece)
                self.sent = offset + len(piece)
        except OSError as e:
            self.error = e


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


class ResidentPeak(threading.Thread):
    """The highest resident size of a process while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.start_kib = resident_kib(pid)
        self.peak_kib = self.start_kib
        self.running = True
        self.gone = False
        self.start()

    def run(self):
        while self.running:
            try:
                self.peak_kib = max(self.peak_kib, resident_kib(self.pid))
            except OSError:
                self.gone = True
                return
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.join(5)
        return self.peak_kib - self.start_kib


class PasteTestCase(SshProxyTestCase):
    """An SSH host behind the proxy service, with a plain echo host service
    "echo" beside it."""

    def console_options(self):
        return {"env": dict(os.environ, MALLOC_ARENA_MAX="1")}

    def extra_config(self):
        self.echo = self.start_host("echo")
        return "hostservice echo\n    connect 127.0.0.1:%d\n" % self.echo.port

    def proxy_options(self):
        return "    server echo\n" + super().proxy_options()

    def open_client(self, host, **options):
        s = self.connect()
        request = hspc.Request(host="127.0.0.1:%d" % host.port, encryption=True, password=LINK_PASSWORD,
                               **options)
        s.sendall(request.frame())
        reply = hspc.read_reply(s)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        client = Client(FastLink(s, request, reply))
        self.addCleanup(client.stop)
        return client

    def paste_while_the_host_takes_nothing(self, client, release):
        """Pastes; while the host takes nothing, a plain session gets its
        echo; then release() lets the host start to read. Returns the paste,
        once sent, and the proxy's growth in KiB."""
        echo = self.open_client(self.echo)
        echo.send(b"ping before the paste")
        echo.wait_for(b"ping before the paste")
        payload = paste_bytes(PASTE_BYTES)
        peak = ResidentPeak(self.console.pid)
        paste = Paste(client, payload)
        paste.start()
        echo.send(b"ping beside the paste")
        echo.wait_for(b"ping beside the paste")
        self.assertTrue(paste.is_alive(), "the whole paste went into the proxy while the host took nothing")
        release()
        paste.join(PASTE_TIMEOUT)
        self.assertFalse(paste.is_alive(), "the paste stalled at %d bytes" % paste.sent)
        self.assertIsNone(paste.error)
        return paste, peak

    def assert_bounded(self, peak):
        growth = peak.stop()
        self.assertFalse(peak.gone, "the proxy ended during the paste")
        print("resident growth during the paste: %d KiB" % growth)
        if not sanitized(self.console.pid):
            self.assertLess(growth, RSS_BOUND_KIB, "the proxy grew by %d KiB during the paste" % growth)

    def assert_alive(self, client):
        self.assertFalse(client.closed, client.received()[-2000:])
        self.assertNotIn("buffer_append_space", self.log())


class WindowShutHostTest(PasteTestCase):
    def host_options(self):
        # The host opens its window only when the test says so, after the
        # plain session's echo: however slow the machine, the echo is shown to
        # pass while the host takes nothing.
        self.release_file = self.home.file("open-window")
        return ["--kex", "diffie-hellman-group14-sha1", "--window-when", self.release_file, "--window", str(256 << 10)]

    def open_window(self):
        with open(self.release_file, "w"):
            pass

    def test_a_paste_waits_for_the_window_and_arrives_whole(self):
        client = self.open_client(self.ssh, ssh_user=USER, ssh_password=PASSWORD)
        client.wait_for(b"READY\r\n")
        client.send(b"sink %d\r" % PASTE_BYTES)
        paste, peak = self.paste_while_the_host_takes_nothing(client, self.open_window)
        answer = b"SINK %d %s\r\n" % (PASTE_BYTES, hashlib.sha256(paste.payload).hexdigest().encode())
        wait_until(lambda: answer in client.received() or client.closed, PASTE_TIMEOUT)
        if answer not in client.received():
            recorded = self.ssh.recorded()
            start = recorded.find(b"%015d\n" % 0)
            self.fail("%s; client got %r" % (first_difference(recorded[start:] if start >= 0 else b"", paste.payload),
                                              client.received()[-500:]))
        self.assert_bounded(peak)
        self.assert_alive(client)
        self.wait_host_event("WINDOW")
        client.send(b"echo 5\rafter")
        client.wait_for(b"after")


class DropbearSleepTest(PasteTestCase):
    def configure(self):
        self.dropbear = Dropbear(self.home)
        self.addCleanup(self.dropbear.stop)
        self.echo = self.start_host("echo")
        return ("loglevel info\nhostservice dropbear\n    connect 127.0.0.1:%d\n    ssh on\n"
                "hostservice echo\n    connect 127.0.0.1:%d\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server dropbear\n    server echo\n%s"
                % (self.dropbear.port, self.echo.port, self.proxy_port, SshProxyTestCase.proxy_options(self)))

    def test_a_paste_into_a_sleeping_command_arrives_whole(self):
        client = self.open_client(self.dropbear, ssh_user="root", ssh_password=ROOT_PASSWORD)
        client.wait_for(PROMPT)
        # Raw mode without echo: the terminal passes every byte to the
        # command unchanged, and the markers are split in the command line
        # so that its echo does not hold them.
        # The command reads nothing until the test creates the file "go"
        # (after the plain session's echo) or a minute has passed.
        client.send(b"stty raw -echo; echo GO''; i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1));"
                    b" done; head -c %d > paste; stty sane; echo DO''NE\r" % PASTE_BYTES)
        client.wait_for(b"GO\n")

        def release():
            with open(os.path.join(self.dropbear.dir, "root", "go"), "w"):
                pass

        paste, peak = self.paste_while_the_host_takes_nothing(client, release)
        client.wait_for(b"DONE", PASTE_TIMEOUT)
        with open(os.path.join(self.dropbear.dir, "root", "paste"), "rb") as f:
            stored = f.read()
        if stored != paste.payload:
            self.fail(first_difference(stored, paste.payload))
        self.assert_bounded(peak)
        self.assert_alive(client)


if __name__ == "__main__":
    unittest.main()
