"""End-to-end tests of session resumption: a client that drops comes back
with its session ID to the same host connection, with the kept output or a
reconnect string; coldstart ends the older sessions."""

import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hspc  # noqa: E402
from relay_e2e_test import PYTHON, WAIT, ProxyTestCase, read_to_end, wait_until  # noqa: E402

HSPC = os.path.join(HERE, "..", "tools", "hspc.py")
LINE = 8
REDRAW = b"REDRAW\r\n"
# Far more kept output than the sockets between the proxy and a client hold,
# so that most of a replay to a client that does not read waits in the proxy.
BULK = 16 << 20


def lines(first, last):
    return b"".join(b"%06d\r\n" % n for n in range(first, last + 1))


def kill(s):
    """Ends the connection with a reset, as a killed client's does."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def read_at_least(s, count):
    data = b""
    s.settimeout(WAIT)
    while len(data) < count:
        piece = s.recv(65536)
        if not piece:
            break
        data += piece
    return data


def read_pipe_until(pipe, done, timeout=WAIT):
    """Reads a child's pipe until done(data) holds, the pipe ends or the time is up."""
    data = b""
    deadline = time.monotonic() + timeout
    while not done(data):
        left = deadline - time.monotonic()
        ready, _, _ = select.select([pipe], [], [], max(left, 0))
        if not ready:
            break
        piece = os.read(pipe.fileno(), 65536)
        if not piece:
            break
        data += piece
    return data


def pump_echo(s, data):
    """Sends the bytes through an echo host and checks that they come back."""
    errors = []

    def send():
        try:
            s.sendall(data)
        except OSError as error:
            errors.append(error)

    sender = threading.Thread(target=send)
    sender.start()
    back = read_at_least(s, len(data))
    sender.join(WAIT)
    return back == data and not errors and not sender.is_alive()


class ResumeTest(ProxyTestCase):
    DETACHED = "Got data from host link without client link"

    def configure(self):
        self.counter = self.start_host("counter", "counter_host.py", "--interval", "20")
        self.redraw = self.start_host("redraw", "counter_host.py", "--interval", "20")
        self.echo = self.start_host("echo")
        return ("loglevel debug\n"
                "hostservice counter\n    connect 127.0.0.1:%d\n    reconnect-buffer 262144\n"
                "hostservice redraw\n    connect 127.0.0.1:%d\n    reconnect-string \"REDRAW%%0D%%0A\"\n"
                "hostservice bulk\n    connect 127.0.0.1:%d\n    reconnect-buffer %d\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server counter, redraw, bulk\n"
                % (self.counter.port, self.redraw.port, self.echo.port, BULK + (4 << 20), self.proxy_port))

    def target(self, host):
        return "127.0.0.1:%d" % host.port

    def start_and_drop(self, host, **options):
        """A session that saw some lines and whose client was then killed."""
        s, reply = self.open_session(self.target(host), **options)
        self.assertEqual(reply.error_status, 0)
        self.assertEqual(read_at_least(s, 20 * LINE)[:20 * LINE], lines(1, 20))
        buffered = self.log().count(self.DETACHED)
        self.sockets.remove(s)
        kill(s)
        self.wait_log(self.DETACHED, buffered + 1)
        return reply.session_id

    def test_returning_client_gets_the_kept_output_then_live_output(self):
        session_id = self.start_and_drop(self.counter)
        s, reply = self.open_session(self.target(self.counter), session_id=session_id)
        self.assertEqual((reply.status, reply.error_status, reply.session_id), (1, 0, session_id))
        # The buffer still holds everything since the start: the replay and
        # what follows it are the host's stream, byte for byte.
        data = read_at_least(s, 400 * LINE)
        self.assertGreaterEqual(len(data), 400 * LINE)
        self.assertEqual(data, lines(1, len(data) // LINE + 1)[:len(data)])
        self.assertEqual(len(self.counter.connections()), 1)
        self.wait_log("Reconnected to counter at ")
        self.wait_log("Sending reconnect buffer of length ")
        self.assertNotIn(session_id, self.log())

    def test_configured_reconnect_string_goes_to_the_host_instead_of_a_replay(self):
        session_id = self.start_and_drop(self.redraw)
        s, reply = self.open_session(self.target(self.redraw), session_id=session_id)
        self.assertEqual(reply.error_status, 0)
        self.assertTrue(wait_until(lambda: self.redraw.recorded() == REDRAW), self.redraw.recorded())
        data = read_at_least(s, 20 * LINE)
        self.assertNotIn(b"000001\r\n", data)
        self.assertEqual(len(self.redraw.connections()), 1)
        self.wait_log("Using reconnect string '%s' (8) from config" % REDRAW.hex().upper())
        self.assertNotIn("Sending reconnect buffer", self.log())

    def test_requested_reconnect_string_wins_over_the_buffer(self):
        session_id = self.start_and_drop(self.counter)
        s, reply = self.open_session(self.target(self.counter), session_id=session_id, reconnect=b"\x1bR")
        self.assertEqual(reply.error_status, 0)
        self.assertTrue(wait_until(lambda: self.counter.recorded() == b"\x1bR"), self.counter.recorded())
        self.assertNotIn(b"000001\r\n", read_at_least(s, 20 * LINE))
        self.wait_log("Using reconnect string '1B52' (2) from client")

    def test_refused_returns_are_answered_with_their_status(self):
        session_id = self.start_and_drop(self.counter)
        cases = [
            # An ID that names no session connects a new host.
            ("unknown", self.counter, "0123456789abcdef0123456789abcdef", 1, "expired. Creating new session"),
            # The ID of a session of another host service ends that session.
            ("other service", self.redraw, session_id, 2, "was for different application. Creating new session"),
        ]
        for name, host, requested, status, message in cases:
            with self.subTest(name):
                s, reply = self.open_session(self.target(host), session_id=requested)
                self.assertEqual(reply.error_status, status)
                self.assertNotEqual(reply.session_id, requested)
                self.assertEqual(read_at_least(s, LINE)[:LINE], b"000001\r\n")
                self.wait_log(message)
        self.assertEqual(len(self.counter.connections()), 2)
        self.wait_log("Host now disconnected")

    def test_returning_client_displaces_the_live_one(self):
        first, reply = self.open_session(self.target(self.counter))
        read_at_least(first, LINE)
        second, again = self.open_session(self.target(self.counter), session_id=reply.session_id)
        self.assertEqual(again.error_status, 0)
        self.wait_log("to make room for")
        first.settimeout(WAIT)
        self.assertTrue(wait_until(lambda: first.recv(65536) == b"", step=0))
        self.assertEqual(len(self.counter.connections()), 1)

    def test_two_clients_returning_at_once_one_ends_attached(self):
        s, reply = self.open_session(self.target(self.echo))
        self.assertEqual(reply.error_status, 0)
        kept = random.Random(11).randbytes(BULK)
        self.assertTrue(pump_echo(s, kept))
        self.sockets.remove(s)
        s.close()
        self.wait_log("Encountered end-of-file on Client main")
        # Neither client reads. The second request either meets the session
        # while it still takes the first client (13) or displaces the first
        # client (0 for both): nobody waits for the other's replay.
        frame = hspc.Request(host=self.target(self.echo), session_id=reply.session_id).frame()
        clients = [self.connect(), self.connect()]
        for c in clients:
            c.sendall(frame)
        replies = [hspc.read_reply(c) for c in clients]
        statuses = sorted(r.error_status for r in replies)
        self.assertIn(statuses, ([0, 13], [0, 0]))
        if statuses == [0, 13]:
            self.wait_log("Ignoring connection flood from client")
            winner, loser = clients if replies[0].error_status == 0 else reversed(clients)
            self.assertEqual(replies[clients.index(winner)].session_id, reply.session_id)
            loser.settimeout(WAIT)
            self.assertEqual(loser.recv(100), b"")
        else:
            self.wait_log("to make room for")
            line = [l for l in self.log().splitlines() if "to make room for" in l][-1]
            displaced = [c for c in clients if "link 127.0.0.1:%d " % c.getsockname()[1] in line]
            self.assertEqual(len(displaced), 1, line)
            loser = displaced[0]
            winner = clients[1 - clients.index(loser)]
            self.assertIsNotNone(read_to_end(loser, WAIT), "the displaced client was never closed")
        self.assertTrue(read_at_least(winner, BULK) == kept, "the replay is not the kept output")
        self.assert_echoes(winner, b"live after the replay")
        self.assertEqual(len(self.echo.connections()), 1)

    def test_client_process_killed_returns_to_kept_then_live_output(self):
        child = subprocess.Popen([PYTHON, HSPC, "--host", self.target(self.counter),
                                  "127.0.0.1:%d" % self.proxy_port],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            printed = read_pipe_until(child.stderr, lambda d: b"statustext=" in d).decode()
            fields = dict(line.split("=", 1) for line in printed.splitlines() if "=" in line)
            self.assertEqual(fields.get("errorstatus"), "0", printed)
            seen = read_pipe_until(child.stdout, lambda d: len(d) >= 20 * LINE)
            self.assertGreaterEqual(len(seen), 20 * LINE)
            self.assertEqual(seen, lines(1, len(seen) // LINE + 1)[:len(seen)])
            buffered = self.log().count(self.DETACHED)
            child.send_signal(signal.SIGKILL)
            self.assertEqual(child.wait(WAIT), -signal.SIGKILL)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            for pipe in (child.stdin, child.stdout, child.stderr):
                pipe.close()
        self.wait_log(self.DETACHED, buffered + 1)
        session_id = fields["sessionid"]
        s, reply = self.open_session(self.target(self.counter), session_id=session_id)
        self.assertEqual((reply.status, reply.error_status, reply.session_id), (1, 0, session_id))
        # The lines the killed client saw, the ones it missed and then live
        # ones, each exactly once and in order.
        data = read_at_least(s, len(seen) + 100 * LINE)
        self.assertGreaterEqual(len(data), len(seen) + 100 * LINE)
        self.assertEqual(data, lines(1, len(data) // LINE + 1)[:len(data)])
        self.assertEqual(len(self.counter.connections()), 1)

    def test_coldstart_ends_the_older_sessions(self):
        older = [self.open_session(self.target(self.counter))[0] for _ in range(3)]
        s, reply = self.open_session(self.target(self.counter), coldstart=1)
        self.assertEqual(reply.error_status, 0)
        for old in older:
            old.settimeout(WAIT)
            self.assertTrue(wait_until(lambda: old.recv(65536) == b"", step=0))
        self.wait_log("per Coldstart request.", 3)
        self.assertEqual(read_at_least(s, LINE)[:LINE], b"000001\r\n")
        self.assertEqual(len(self.counter.connections()), 4)


class EncryptedReturnTest(ProxyTestCase):
    """Returns over the link cipher: every return must bring a nonce other
    than the one of the request that last attached a client to the session."""

    PASSWORD = "fresh-nonce-77"
    DETACHED = ResumeTest.DETACHED

    def configure(self):
        self.counter = self.start_host("counter", "counter_host.py", "--interval", "20")
        return ("loglevel info\n"
                "hostservice counter\n    connect 127.0.0.1:%d\n    reconnect-buffer 262144\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server counter\n    encryption %s\n"
                % (self.counter.port, self.proxy_port, self.PASSWORD))

    def open_encrypted(self, nonce, session_id=None):
        s = self.connect()
        request = hspc.Request(host="127.0.0.1:%d" % self.counter.port, session_id=session_id, encryption=True,
                               password=self.PASSWORD, nonce=nonce)
        s.sendall(request.frame())
        return s, request, hspc.read_reply(s)

    def attach(self, nonce, session_id=None):
        """An enciphered session; its plain session ID and the host's stream as it came."""
        s, request, reply = self.open_encrypted(nonce, session_id)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        reply.verify(request)
        link = request.link(reply, s)
        data = b""
        s.settimeout(WAIT)
        while len(data) < 20 * LINE:
            piece = link.recv(65536)
            self.assertTrue(piece, "closed after %r" % data)
            data += piece
        self.assertEqual(data, lines(1, len(data) // LINE + 1)[:len(data)])
        buffered = self.log().count(self.DETACHED)
        self.sockets.remove(s)
        kill(s)
        self.wait_log(self.DETACHED, buffered + 1)
        return reply.plain_session_id

    def assert_refused_for_nonce(self, nonce, session_id):
        before = self.log().count("Client reused the previous nonce")
        s, _, reply = self.open_encrypted(nonce, session_id)
        self.assertEqual((reply.status, reply.error_status), (0, 20))
        self.assertFalse(reply.encrypted)
        self.assert_closed_without_reply(s)
        self.wait_log("Client reused the previous nonce", before + 1)

    def test_a_return_with_the_nonce_of_the_last_attach_is_refused(self):
        first, second = os.urandom(16), os.urandom(16)
        session_id = self.attach(first)
        self.assert_refused_for_nonce(first, session_id)
        # The refused return left the session as it was: a fresh nonce
        # resumes it, replays the kept output and gives it a new ID.
        resumed_id = self.attach(second, session_id)
        self.assertNotEqual(resumed_id, session_id)
        self.assert_refused_for_nonce(second, resumed_id)
        self.assertEqual(len(self.counter.connections()), 1)
        # The old ID no longer names the session.
        s, _, reply = self.open_encrypted(os.urandom(16), session_id)
        self.assertEqual((reply.status, reply.error_status), (1, 1))
        self.assertTrue(wait_until(lambda: len(self.counter.connections()) == 2))


if __name__ == "__main__":
    unittest.main()
