"""End-to-end tests of crowds of stalled peers: hundreds of clients that
stopped reading while their hosts write 1 MB/s each, a thousand TLS
handshakes that stop after the ClientHello, hosts that stop reading and
hosts that never answer a connect, and thousands of connections that never
send a request. Beside each crowd a fresh client of another host service
gets its echo, and the proxy's memory stays within a stated bound."""

import os
import resource
import selectors
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hspc  # noqa: E402
from relay_e2e_test import WAIT, free_port, wait_until  # noqa: E402
from stall_e2e_test import NO_REQUEST, SERVED_BOUND, StallTestCase, silent_socket, unread_bytes  # noqa: E402
from stall_peers_e2e_test import BlackHoles, Typist  # noqa: E402
from tls_e2e_test import client_hello, make_identity, tls_context  # noqa: E402

# Descriptors beside a crowd's own: the program's files, the hosts, the fresh clients.
SPARE_DESCRIPTORS = 200
# What the program may hold for a session whose client takes nothing: its
# two streaming messages (64 KB each: one holds the host read that waits, the
# other keeps its size for the next read), its reconnect buffer and its
# links. A session that kept buffering its host's 1 MB/s would pass it in
# a fifth of a second.
SESSION_BYTES = 192 * 1024
# Allocator arenas, thread stacks and the like that a crowd brings with it.
CROWD_BASE_BYTES = 32 << 20
# Under AddressSanitizer every byte has an eighth of a byte of shadow, and
# freed blocks wait in a quarantine of up to 256 MB before they are reused.
SANITIZER_SHADOW = 1.25
SANITIZER_QUARANTINE_BYTES = 256 << 20


def setUpModule():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def descriptors_for(count):
    """Skips the test when this process (and so the program it starts) cannot
    hold `count` more connections."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + SPARE_DESCRIPTORS:
        raise unittest.SkipTest("the descriptor limit %d is below the %d that %d connections need"
                                % (soft, count + SPARE_DESCRIPTORS, count))


def open_many(count, port, first_bytes=None, silent=False):
    """`count` connections to the port, each sent `first_bytes(n)` when
    given; `silent` ones are made for clients that stop reading."""
    sockets = []
    try:
        for n in range(count):
            s = silent_socket() if silent else socket.socket()
            s.settimeout(WAIT)
            s.connect(("127.0.0.1", port))
            if first_bytes:
                s.sendall(first_bytes(n))
            sockets.append(s)
    except BaseException:
        for s in sockets:
            s.close()
        raise
    return sockets


class CrowdTestCase(StallTestCase):
    def setUp(self):
        super().setUp()
        self.crowd = []
        self.addCleanup(self.close_crowd)

    def close_crowd(self):
        for s in self.crowd:
            s.close()
        self.crowd = []

    def target(self, host):
        return "127.0.0.1:%d" % host.port

    def sanitized(self):
        with open("/proc/%d/maps" % self.console.pid) as f:
            return "libasan" in f.read()

    def settled_rss_kb(self, seconds=3.0):
        """The largest resident size over a few seconds."""
        peak = 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            peak = max(peak, self.rss_kb())
            time.sleep(0.25)
        return peak


class SilentCrowdTest(CrowdTestCase):
    """Clients that read their reply and then nothing, on hosts that write
    1 MB/s each; the write time-out is off, so they stay stalled."""

    def configure(self):
        self.flood = self.start_host("flood", "stream_host.py", "--rate", str(1 << 20), "--fill",
                                     "--send-buffer", "65536")
        self.fresh = self.start_host("fresh")
        return ("loglevel info\n"
                "hostservice flood\n    connect 127.0.0.1:%d\n"
                "hostservice fresh\n    connect 127.0.0.1:%d\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server flood, fresh\n    writetimeout 0\n"
                % (self.flood.port, self.fresh.port, self.proxy_port))

    def silent_crowd(self, count):
        descriptors_for(2 * count)
        self.fresh_echo(self.target(self.fresh), b"before the crowd")
        base = self.settled_rss_kb(1.0)
        request = hspc.Request(host=self.target(self.flood)).frame()
        self.crowd = open_many(count, self.proxy_port, lambda n: request, silent=True)
        for s in self.crowd:
            reply = hspc.read_reply(s)
            self.assertEqual((reply.status, reply.error_status), (1, 0))
        self.assertTrue(wait_until(lambda: len(self.flood.connections()) == count, WAIT, 0.2),
                        "%d of %d host connections" % (len(self.flood.connections()), count))
        self.wait_stalled()
        self.fresh_echo(self.target(self.fresh), b"beside %d silent clients" % count)
        grown = self.settled_rss_kb() - base
        bound = CROWD_BASE_BYTES + count * SESSION_BYTES
        if self.sanitized():
            bound = bound * SANITIZER_SHADOW + SANITIZER_QUARANTINE_BYTES
        bound = int(bound) // 1024
        print("%d silent clients: %d KB more resident memory (bound %d KB)" % (count, grown, bound))
        self.assertLess(grown, bound)
        self.fresh_echo(self.target(self.fresh), b"still served")
        self.assertNotIn("took no data", self.log())

    def wait_stalled(self):
        """Waits until the bytes waiting in the crowd's sockets stop growing
        for 2 seconds: every stream backed up behind its silent client."""
        last, since = -1, time.monotonic()
        deadline = time.monotonic() + 2 * WAIT
        while time.monotonic() < deadline:
            waiting = sum(unread_bytes(s) for s in self.crowd)
            if waiting != last:
                last, since = waiting, time.monotonic()
            elif time.monotonic() - since >= 2.0:
                return
            time.sleep(0.2)
        self.fail("the crowd's streams never stalled")

    def test_13_silent_clients(self):
        self.silent_crowd(13)

    def test_100_silent_clients(self):
        self.silent_crowd(100)

    def test_1000_silent_clients(self):
        self.silent_crowd(1000)


class HandshakeCrowdTest(CrowdTestCase):
    """A TLS proxy service and a plain one in front of one echo host."""

    COUNT = 1000

    def prepare_home(self):
        make_identity(self.home)

    def configure(self):
        self.fresh = self.start_host("fresh")
        self.tls_port = free_port()
        return ("loglevel info\n"
                "hostservice fresh\n    connect 127.0.0.1:%d\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server fresh\n"
                "proxyservice secure\n    listen 127.0.0.1:%d\n    server fresh\n    ssl on\n"
                % (self.fresh.port, self.proxy_port, self.tls_port))

    def test_1000_handshakes_stopped_after_the_client_hello(self):
        descriptors_for(self.COUNT)
        self.wait_log("secure: TCP service started")
        hellos = [client_hello() for _ in range(8)]
        self.crowd = open_many(self.COUNT, self.tls_port, lambda n: hellos[n % len(hellos)])
        # Every handshake got the proxy's answer and waits for the client's
        # next flight, which never comes.
        self.assertTrue(wait_until(lambda: all(unread_bytes(s) > 0 for s in self.crowd), WAIT, 0.2),
                        "%d handshakes were never answered" % sum(unread_bytes(s) == 0 for s in self.crowd))
        self.fresh_echo(self.target(self.fresh), b"plain beside stalled handshakes")
        tls = tls_context(self.home).wrap_socket(
            socket.create_connection(("127.0.0.1", self.tls_port), timeout=SERVED_BOUND))
        self.sockets.append(tls)
        tls.sendall(hspc.Request(host=self.target(self.fresh)).frame())
        reply = hspc.read_reply(tls)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        self.assert_echoes(tls, b"TLS beside stalled handshakes")
        self.assertEqual(len(self.fresh.connections()), 2)


class StalledHostCrowdTest(CrowdTestCase):
    """16 sessions whose host stops reading while their clients type, and 30
    sessions whose hosts never answer the connect."""

    TYPISTS = 16
    HOLES = 30

    def configure(self):
        self.fresh = self.start_host("fresh")
        self.sink = self.start_host("sink", "stream_host.py", "--rate", "0")
        self.holes = BlackHoles(self.HOLES)
        self.addCleanup(self.holes.close)
        holes = "".join("hostservice hole%d\n    connect 127.0.0.1:%d\n" % pair
                        for pair in enumerate(self.holes.ports()))
        return ("loglevel info\n"
                "hostservice fresh\n    connect 127.0.0.1:%d\n"
                "hostservice sink\n    connect 127.0.0.1:%d\n%s"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server fresh, sink, %s\n"
                % (self.fresh.port, self.sink.port, holes, self.proxy_port,
                   ", ".join("hole%d" % n for n in range(self.HOLES))))

    def test_hosts_that_stop_reading_or_never_answer_hold_up_no_one_else(self):
        request = hspc.Request(host=self.target(self.sink)).frame()
        typing = open_many(self.TYPISTS, self.proxy_port, lambda n: request)
        self.crowd += typing
        for s in typing:
            self.assertEqual(hspc.read_reply(s).error_status, 0)
        typists = [Typist(s) for s in typing]
        for typist in typists:
            self.assertTrue(typist.blocked.wait(WAIT), "the proxy took %d bytes without end" % typist.sent)
        ports = self.holes.ports()
        self.crowd += open_many(self.HOLES, self.proxy_port,
                                lambda n: hspc.Request(host="127.0.0.1:%d" % ports[n]).frame())
        self.wait_log("Attempting to connect to host service 'hole", self.HOLES)
        self.fresh_echo(self.target(self.fresh), b"beside stalled hosts")
        self.assertNotIn("Host connection establishment", self.log())
        for s in self.crowd[self.TYPISTS:]:
            s.settimeout(0.1)
            self.assertRaises(socket.timeout, s.recv, 100)
        for typist in typists:
            typist.join(WAIT)


class IdleCrowdTest(CrowdTestCase):
    """Connections that never send a request, with 5 seconds for it."""

    REQUEST_SECONDS = 5
    COUNT = 5000

    def configure(self):
        self.fresh = self.start_host("fresh")
        return ("loglevel info\n"
                "hostservice fresh\n    connect 127.0.0.1:%d\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server fresh\n" % (self.fresh.port, self.proxy_port))

    def test_connections_without_a_request_are_all_closed_after_the_bound(self):
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        # As many as fit when the limit is lower; the test says how many it used.
        count = min(self.COUNT, soft - SPARE_DESCRIPTORS)
        if count < 1000:
            self.skipTest("the descriptor limit %d leaves room for only %d idle connections" % (soft, count))
        if count < self.COUNT:
            print("descriptor limit %d: %d idle connections instead of %d" % (soft, count, self.COUNT))
        self.crowd = open_many(count, self.proxy_port)
        self.fresh_echo(self.target(self.fresh), b"beside %d idle connections" % count)
        # Every connection sees its end: the bound from its start, and time
        # for thousands of them to be closed.
        selector = selectors.DefaultSelector()
        for s in self.crowd:
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
        open_left = len(self.crowd)
        deadline = time.monotonic() + self.REQUEST_SECONDS + 2 * WAIT
        while open_left and time.monotonic() < deadline:
            for key, _ in selector.select(1.0):
                try:
                    data = key.fileobj.recv(100)
                except ConnectionResetError:
                    data = b""
                self.assertEqual(data, b"")
                selector.unregister(key.fileobj)
                open_left -= 1
        selector.close()
        self.assertEqual(open_left, 0, "%d connections were never closed" % open_left)
        message = NO_REQUEST % self.REQUEST_SECONDS
        self.assertTrue(wait_until(lambda: self.log().count(message) >= count),
                        "%d of %d logged" % (self.log().count(message), count))
        self.assertEqual(self.log().count(message), count)
        self.fresh_echo(self.target(self.fresh), b"after the idle crowd")


if __name__ == "__main__":
    unittest.main()
