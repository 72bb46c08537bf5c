"""End-to-end tests of session resumption: a client that drops comes back
with its session ID to the same host connection, with the kept output or a
reconnect string; coldstart ends the older sessions."""

import os
import socket
import struct
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hspc  # noqa: E402
from relay_e2e_test import WAIT, ProxyTestCase, wait_until  # noqa: E402

LINE = 8
REDRAW = b"REDRAW\r\n"
# Rounds of two clients returning at once; the refusal needs them to overlap.
RACE_ROUNDS = 20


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


class ResumeTest(ProxyTestCase):
    DETACHED = "Got data from host link without client link"

    def configure(self):
        self.counter = self.start_host("counter", "counter_host.py", "--interval", "20")
        self.redraw = self.start_host("redraw", "counter_host.py", "--interval", "20")
        return ("loglevel debug\n"
                "hostservice counter\n    connect 127.0.0.1:%d\n    reconnect-buffer 262144\n"
                "hostservice redraw\n    connect 127.0.0.1:%d\n    reconnect-string \"REDRAW%%0D%%0A\"\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server counter, redraw\n"
                % (self.counter.port, self.redraw.port, self.proxy_port))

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

    def test_two_clients_returning_at_once_one_is_refused(self):
        refused = False
        for _ in range(RACE_ROUNDS):
            session_id = self.start_and_drop(self.counter)
            sockets = [self.connect(), self.connect()]
            frame = hspc.Request(host=self.target(self.counter), session_id=session_id).frame()
            barrier = threading.Barrier(2)
            statuses = []

            def go(s):
                barrier.wait(WAIT)
                s.sendall(frame)
                statuses.append(hspc.read_reply(s).error_status)

            threads = [threading.Thread(target=go, args=(s,)) for s in sockets]
            for t in threads:
                t.start()
            for t in threads:
                t.join(WAIT)
            self.assertIn(sorted(statuses), ([0, 0], [0, 13]))
            refused = statuses.count(13) == 1
            for s in sockets:
                self.sockets.remove(s)
                kill(s)
            if refused:
                break
        self.assertTrue(refused, "no round overlapped")
        self.wait_log("Ignoring connection flood from client")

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


if __name__ == "__main__":
    unittest.main()
