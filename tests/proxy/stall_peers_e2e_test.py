"""End-to-end tests of stalled and hostile peers, one row each: clients that
never send their request, trickle it, never read, read a byte a second,
half-close or vanish; hosts that never read, never answer or never complete
the connect; TLS clients that stop at each step of the handshake or trickle
a record. Each costs only its own session: while it stalls, a fresh client
of another host service gets its echo, and the proxy ends or detaches the
stalled connection within the row's bound, logged once with its peer. The
request time limit is 3 seconds here (QUILLARCH_TEST_REQUEST_SECONDS) and
the write time-out 3 seconds."""

import collections
import os
import select
import socket
import ssl
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hspc  # noqa: E402
from relay_e2e_test import WAIT, free_port, read_to_end, wait_until  # noqa: E402
from stall_e2e_test import (NO_REQUEST, TOOK_NO_DATA, StallTestCase, read_at_least, silent_socket,  # noqa: E402
                            wait_full)
from tls_e2e_test import client_hello, make_identity  # noqa: E402

LIMIT = 3
# Far beyond each bound: a stalled connection that outlives this was never ended.
SLACK = 20.0
# A client that types into a host that never reads: this much would mean the
# proxy takes its bytes without bound.
TYPING_CAP = 256 << 20


class Trickle(threading.Thread):
    """Sends `data` one byte a second, or (data None) reads one byte a
    second, until the connection ends or stop() is called."""

    def __init__(self, sock, data=None):
        super().__init__(daemon=True)
        self.sock = sock
        self.data = data
        self.stopping = threading.Event()
        self.start()

    def run(self):
        count = len(self.data) if self.data is not None else int(SLACK + LIMIT) * 4
        for n in range(count):
            if self.stopping.wait(1.0):
                return
            try:
                if self.data is not None:
                    self.sock.send(self.data[n:n + 1])
                elif not self.sock.recv(1):
                    return
            except OSError:
                return

    def stop(self):
        self.stopping.set()
        self.join(WAIT)


class Typist(threading.Thread):
    """Sends as fast as the connection takes, until a write has waited 2
    seconds for room (the far side stopped taking bytes) or the cap is sent."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.sent = 0
        self.blocked = threading.Event()
        self.start()

    def run(self):
        block = b"typed " * 10922
        self.sock.setblocking(False)
        try:
            while self.sent < TYPING_CAP:
                _, ready, _ = select.select([], [self.sock], [], 2.0)
                if not ready:
                    self.blocked.set()
                    return
                try:
                    self.sent += self.sock.send(block)
                except BlockingIOError:
                    continue
        except (OSError, ValueError):
            return


def tls_client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def tls_handshake(sock):
    """A TLS client's handshake on the socket, run over memory buffers so
    that the records it sends later can be sent a byte at a time."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = tls_client_context().wrap_bio(incoming, outgoing)
    for _ in range(20):
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            sock.sendall(outgoing.read())
            data = sock.recv(65536)
            if not data:
                raise AssertionError("the proxy closed the handshake")
            incoming.write(data)
    else:
        raise AssertionError("the handshake did not end")
    sock.sendall(outgoing.read())
    return tls, outgoing


class BlackHoles:
    """Listeners that never accept, each with its backlog full: a connect to
    one gets no answer at all, as from a host behind a dropping firewall."""

    def __init__(self, count):
        self.listeners = []
        self.fillers = []
        for _ in range(count):
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(0)
            self.listeners.append(listener)
        waiting = list(self.listeners)
        for _ in range(8):
            hanging = [self.fill(listener) for listener in waiting]
            time.sleep(0.5)
            waiting = [listener for listener, filler in zip(waiting, hanging) if self.completed(filler)]
            if not waiting:
                return
        self.close()
        raise AssertionError("a listener's backlog never filled")

    def fill(self, listener):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
        self.fillers.append(filler)
        return filler

    @staticmethod
    def completed(filler):
        _, ready, _ = select.select([], [filler], [], 0)
        return bool(ready)

    def ports(self):
        return [listener.getsockname()[1] for listener in self.listeners]

    def close(self):
        for s in self.fillers + self.listeners:
            s.close()


# What the proxy does with a row's stalled connection:
# "closed"     it ends the connection within the bound, logging `message` once;
# "detached"   it detaches the client that took nothing for the write time-out;
# "paused"     it keeps the session but stops taking the client's bytes;
# "kept"       it keeps the session and nothing waits on it;
# "connecting" the session still waits for its host's connect, holding nothing.
Row = collections.namedtuple("Row", "name service start outcome message bound")


class StalledPeerTest(StallTestCase):
    REQUEST_SECONDS = LIMIT

    def prepare_home(self):
        make_identity(self.home)

    def configure(self):
        self.fresh = self.start_host("fresh")
        self.echo = self.start_host("echo")
        self.stream = self.start_host("stream", "stream_host.py", "--rate", str(1 << 20), "--fill")
        self.sink = self.start_host("sink", "stream_host.py", "--rate", "0")
        # A host whose kernel completes the connect and which never accepts it.
        self.mute = socket.socket()
        self.mute.bind(("127.0.0.1", 0))
        self.mute.listen(8)
        self.addCleanup(self.mute.close)
        self.holes = BlackHoles(1)
        self.addCleanup(self.holes.close)
        self.tls_port = free_port()
        hosts = [("fresh", self.fresh.port), ("echo", self.echo.port), ("stream", self.stream.port),
                 ("sink", self.sink.port), ("mute", self.mute.getsockname()[1]), ("hole", self.holes.ports()[0])]
        self.targets = {name: "127.0.0.1:%d" % port for name, port in hosts}
        return ("loglevel info\n%s"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server %s\n    writetimeout %ds\n"
                "proxyservice secure\n    listen 127.0.0.1:%d\n    server fresh\n    ssl on\n"
                % ("".join("hostservice %s\n    connect 127.0.0.1:%d\n" % pair for pair in hosts),
                   self.proxy_port, ", ".join(name for name, _ in hosts), LIMIT, self.tls_port))

    def setUp(self):
        super().setUp()
        self.wait_log("secure: TCP service started for 127.0.0.1:%d" % self.tls_port)
        self.wait_log("main: Connections have %d seconds for their request" % LIMIT)

    # Each start opens the stalled connection and returns (socket, threads).

    def open(self, service, silent=False):
        s = silent_socket() if silent else socket.socket()
        self.sockets.append(s)
        s.settimeout(WAIT)
        s.connect(("127.0.0.1", self.tls_port if service == "tls" else self.proxy_port))
        return s

    def request(self, host):
        return hspc.Request(host=self.targets[host]).frame()

    def session(self, host, silent=False):
        s = self.open("plain", silent)
        s.sendall(self.request(host))
        reply = hspc.read_reply(s)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        return s

    def never_sends_its_request(self):
        return self.open("plain"), []

    def trickles_its_request(self):
        s = self.open("plain")
        return s, [Trickle(s, self.request("echo"))]

    def vanishes_inside_its_request(self):
        s = self.open("plain")
        frame = self.request("echo")
        s.sendall(frame[:len(frame) // 2])
        return s, []

    def never_reads_not_even_its_reply(self):
        s = self.open("plain", silent=True)
        s.sendall(self.request("stream"))
        return s, []

    def reads_a_byte_a_second(self):
        s = self.session("stream", silent=True)
        return s, [Trickle(s)]

    def vanishes_while_its_host_writes(self):
        s = self.session("stream", silent=True)
        self.assertGreaterEqual(len(read_at_least(s, 256 * 1024)), 256 * 1024)
        wait_full(s)
        return s, []

    def half_closes_after_its_request(self):
        s = self.open("plain")
        s.sendall(self.request("echo"))
        s.shutdown(socket.SHUT_WR)
        return s, []

    def types_to_a_host_that_never_reads(self):
        s = self.session("sink")
        return s, [Typist(s)]

    def meets_a_host_that_never_answers(self):
        s = self.session("mute")
        s.sendall(b"anyone there?")
        return s, []

    def meets_a_black_holed_host(self):
        s = self.open("plain")
        s.sendall(self.request("hole"))
        return s, []

    def tls_stops_inside_its_client_hello(self):
        s = self.open("tls")
        hello = client_hello()
        s.sendall(hello[:len(hello) // 2])
        return s, []

    def tls_stops_after_its_client_hello(self):
        s = self.open("tls")
        s.sendall(client_hello())
        return s, []

    def tls_trickles_its_client_hello(self):
        s = self.open("tls")
        return s, [Trickle(s, client_hello())]

    def tls_stops_after_the_handshake(self):
        s = self.open("tls")
        tls_handshake(s)
        return s, []

    def tls_trickles_its_request_record(self):
        s = self.open("tls")
        tls, outgoing = tls_handshake(s)
        tls.write(self.request("fresh"))
        return s, [Trickle(s, outgoing.read())]

    ROWS = [
        Row("client never sends its request", "plain", never_sends_its_request, "closed", NO_REQUEST % LIMIT, LIMIT),
        Row("client sends its request a byte a second", "plain", trickles_its_request, "closed",
            NO_REQUEST % LIMIT, LIMIT),
        Row("client vanishes inside its request", "plain", vanishes_inside_its_request, "closed",
            NO_REQUEST % LIMIT, LIMIT),
        Row("client never reads, not even its reply", "plain", never_reads_not_even_its_reply, "detached", None,
            LIMIT),
        Row("client reads a byte a second", "plain", reads_a_byte_a_second, "detached", None, LIMIT),
        Row("client vanishes while its host writes", "plain", vanishes_while_its_host_writes, "detached", None,
            LIMIT),
        Row("client half-closes after its request", "plain", half_closes_after_its_request, "closed",
            "Encountered end-of-file on Client main", 0),
        Row("host never reads while the client types", "plain", types_to_a_host_that_never_reads, "paused", None,
            0),
        Row("host completes the connect and never answers", "plain", meets_a_host_that_never_answers, "kept", None,
            0),
        Row("host is black-holed", "plain", meets_a_black_holed_host, "connecting", None, 0),
        Row("TLS client stops inside its ClientHello", "tls", tls_stops_inside_its_client_hello, "closed",
            NO_REQUEST % LIMIT, LIMIT),
        Row("TLS client stops after its ClientHello", "tls", tls_stops_after_its_client_hello, "closed",
            NO_REQUEST % LIMIT, LIMIT),
        Row("TLS client sends its ClientHello a byte a second", "tls", tls_trickles_its_client_hello, "closed",
            NO_REQUEST % LIMIT, LIMIT),
        Row("TLS client stops after the handshake", "tls", tls_stops_after_the_handshake, "closed",
            NO_REQUEST % LIMIT, LIMIT),
        Row("TLS client sends its request record a byte a second", "tls", tls_trickles_its_request_record,
            "closed", NO_REQUEST % LIMIT, LIMIT),
    ]

    def test_each_stalled_peer_costs_only_its_own_session(self):
        for row in self.ROWS:
            with self.subTest(row.name):
                s, threads = row.start(self)
                port = s.getsockname()[1]
                try:
                    # The stalled peer holds nothing that others need.
                    self.fresh_echo(self.targets["fresh"], row.name.encode())
                    self.check_outcome(row, s, port, threads)
                finally:
                    for thread in threads:
                        if isinstance(thread, Trickle):
                            thread.stop()
                    self.sockets.remove(s)
                    s.close()
                    for thread in threads:
                        thread.join(WAIT)

    def check_outcome(self, row, s, port, threads):
        if row.outcome == "closed":
            self.assertIsNotNone(read_to_end(s, row.bound + SLACK), "the connection was never ended")
            self.assertTrue(wait_until(lambda: self.lines_naming(port, row.message)),
                            "%r not logged for port %d" % (row.message, port))
            self.assertEqual(len(self.lines_naming(port, row.message)), 1, self.log()[-3000:])
        elif row.outcome == "detached":
            # The time-out runs from the moment the proxy's socket to the
            # client is full: the bound allows for filling it.
            message = TOOK_NO_DATA % (port, LIMIT)
            self.assertTrue(wait_until(lambda: message in self.log(), row.bound + SLACK), "%r not logged" % message)
            self.assertEqual(self.log().count(message), 1)
            self.assertIsNotNone(read_to_end(s, SLACK), "the detached client was never closed")
        elif row.outcome == "paused":
            typist = threads[0]
            self.assertTrue(typist.blocked.wait(SLACK), "the proxy took %d bytes without end" % typist.sent)
            self.assertLess(typist.sent, TYPING_CAP)
            self.assertEqual(self.lines_naming(port, "Closing"), [])
        elif row.outcome == "kept":
            s.settimeout(1.0)
            self.assertRaises(socket.timeout, s.recv, 100)
            self.assertEqual(self.lines_naming(port, "Closing"), [])
        elif row.outcome == "connecting":
            s.settimeout(1.0)
            self.assertRaises(socket.timeout, s.recv, 100)
            self.assertTrue(self.lines_naming(port, "Attempting to connect to host service 'hole'"))
            self.assertEqual(self.lines_naming(port, "Connected to hole"), [])
            self.assertEqual(self.lines_naming(port, "Host connection establishment"), [])
        else:
            self.fail("unknown outcome %s" % row.outcome)


if __name__ == "__main__":
    unittest.main()
