"""End-to-end test of clients that go silent and come back: a crowd of
clients of a clear and of a TLS proxy service read a host's numbered stream
a while, stop reading for a random time without closing, and return with
their session ID while the old connection is still open. After the return
the old connection is drained, so that everything its socket ever got counts
as received; the new connection must then go on at or before the first byte
the old one lacks. With the default reconnect buffer (5000 bytes) that holds
only when the proxy keeps every byte its old client's socket never took."""

import os
import random
import socket
import ssl
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "hosts"))
import hspc  # noqa: E402
from relay_e2e_test import WAIT, free_port, read_to_end, wait_until  # noqa: E402
from stall_e2e_test import SERVED_BOUND, StallTestCase, silent_socket, stream_offset  # noqa: E402
from stream_host import LINE, numbered  # noqa: E402
from tls_e2e_test import make_identity, tls_context  # noqa: E402

# Clients of each proxy service, all at once.
CLIENTS = 6
# What a client reads before it falls silent, and how long it stays silent
# (seconds): long enough for the proxy's socket to it to fill and the
# proxy to hold output of its own, well below the write time-out.
READ_BEFORE = (16 * 1024, 160 * 1024)
SILENCE = (1.0, 6.0)
# How far beyond the old connection's last byte the new one is read.
BEYOND = 64 * 1024


def drain(sock):
    """Everything the displaced connection still brings until it closes."""
    data = read_to_end(sock, WAIT)
    if data is None:
        raise AssertionError("the displaced connection was never closed")
    return data


def read_until_past(sock, end, timeout=WAIT):
    """Reads until the stretch of the stream that the connection brings
    reaches `end` + BEYOND: the bytes and where in the stream they start."""
    deadline = time.monotonic() + timeout
    data = b""
    while time.monotonic() < deadline:
        if len(data) >= 2 * LINE:
            start = stream_offset(data)
            if start + len(data) >= end + BEYOND:
                return data, start
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    raise AssertionError("the returning client got %d bytes, not enough to reach offset %d" % (len(data), end + BEYOND))


class SilentReturnTest(StallTestCase):
    """A host that writes numbered lines at 1 MB/s to each connection behind
    a clear and a TLS proxy service, with the default reconnect buffer."""

    maxDiff = None

    def prepare_home(self):
        make_identity(self.home)

    def configure(self):
        self.stream = self.start_host("stream", "stream_host.py")
        self.tls_port = free_port()
        service = "    server stream\n    writetimeout 10m\n"
        return ("loglevel info\n"
                "hostservice stream\n    connect 127.0.0.1:%d\n"
                "proxyservice lines\n    listen 127.0.0.1:%d\n%s"
                "proxyservice tlslines\n    listen 127.0.0.1:%d\n    ssl on\n%s"
                % (self.stream.port, self.proxy_port, service, self.tls_port, service))

    def connect(self, port, tls, silent):
        s = silent_socket() if silent else socket.socket()
        s.settimeout(SERVED_BOUND)
        s.connect(("127.0.0.1", port))
        if tls:
            s = tls_context(self.home).wrap_socket(s)
        self.sockets.append(s)
        return s

    def open_session(self, port, tls, session_id=None):
        s = self.connect(port, tls, silent=session_id is None)
        s.sendall(hspc.Request(host="127.0.0.1:%d" % self.stream.port, session_id=session_id).frame())
        reply = hspc.read_reply(s)
        return s, reply

    def silent_return(self, port, tls, rng):
        """One client's drop and return: a text describing a fault, or None."""
        old, reply = self.open_session(port, tls)
        if (reply.status, reply.error_status) != (1, 0):
            return "new session answered status %s errorstatus %s" % (reply.status, reply.error_status)
        received = hspc.read_exactly(old, rng.randint(*READ_BEFORE))
        silence = rng.uniform(*SILENCE)
        time.sleep(silence)
        back, again = self.open_session(port, tls, reply.session_id)
        if (again.status, again.error_status, again.session_id) != (1, 0, reply.session_id):
            return "return answered status %s errorstatus %s" % (again.status, again.error_status)
        received += drain(old)
        if received != numbered(0, len(received)):
            return "the old connection brought bytes out of the stream"
        data, start = read_until_past(back, len(received))
        if start > len(received):
            return ("after %.1f s of silence: the old connection brought offsets 0 to %d, the new one starts "
                    "at %d: %d bytes lost" % (silence, len(received), start, start - len(received)))
        return None

    def test_silent_clients_that_return_lose_no_byte(self):
        self.assertTrue(wait_until(lambda: "TCP service started for 127.0.0.1:%d" % self.tls_port in self.log()))
        seed = random.randrange(1 << 30)
        faults = []
        lock = threading.Lock()

        def client(port, tls, number):
            rng = random.Random(seed + number)
            try:
                fault = self.silent_return(port, tls, rng)
            except Exception as error:  # noqa: BLE001 - every failure is reported with its client
                fault = "%s: %s" % (type(error).__name__, error)
            if fault:
                with lock:
                    faults.append("%s client %d: %s" % ("TLS" if tls else "clear", number, fault))

        threads = [threading.Thread(target=client, args=(port, tls, n))
                   for n in range(CLIENTS) for port, tls in ((self.proxy_port, False), (self.tls_port, True))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(SILENCE[1] + 4 * WAIT)
        self.assertFalse(any(t.is_alive() for t in threads), "a client never finished")
        self.assertEqual(faults, [], "seed %d" % seed)
        self.assertEqual(self.log().count("Reconnected to stream at "), 2 * CLIENTS)


if __name__ == "__main__":
    unittest.main()
