"""End-to-end tests of the session sweeper of the real program: a client
that stays idle longer than its proxy service's timeout is closed, a host
session without a client ends after its host service's timeout, and sessions
that are still reading their request or that have host output flowing are
left alone. The sweeper runs every second here (QUILLARCH_TEST_SWEEP_SECONDS)
instead of every 30 seconds."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hspc  # noqa: E402
from relay_e2e_test import WAIT, ProxyTestCase, wait_until  # noqa: E402

SWEEP_VARIABLE = "QUILLARCH_TEST_SWEEP_SECONDS"
CLIENT_TIMEOUT = 1
SHORT_HOST_TIMEOUT = 2
LINE = 8
IDLE_CLOSE = "Closing inactive client link (no activity for %d seconds). Host link will be closed %d seconds from now."
SESSION_END = "Closing inactive session (no client connection for %d seconds)"


def closes(host):
    """The host's "CLOSE peer bytes" log lines: connections that ended."""
    try:
        with open(host.log_path) as f:
            return [line for line in f.read().splitlines() if line.startswith("CLOSE ")]
    except FileNotFoundError:
        return []


def sees_end(s):
    """True when the peer ends the stream within the wait; the bytes before
    the end are read and dropped."""
    s.settimeout(WAIT)
    try:
        while s.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except TimeoutError:
        return False
    return True


class SweepTest(ProxyTestCase):
    def setUp(self):
        saved = os.environ.get(SWEEP_VARIABLE)
        os.environ[SWEEP_VARIABLE] = "1"
        try:
            super().setUp()
        finally:
            if saved is None:
                del os.environ[SWEEP_VARIABLE]
            else:
                os.environ[SWEEP_VARIABLE] = saved
        self.wait_log("main: Session sweeper runs every 1 seconds (test setting %s)" % SWEEP_VARIABLE)

    def configure(self):
        self.keep = self.start_host("keep")
        self.short = self.start_host("short")
        self.busy = self.start_host("busy", "counter_host.py", "--interval", "50")
        return ("loglevel info\n"
                "hostservice keep\n    connect 127.0.0.1:%d\n    timeout 1h\n"
                "hostservice short\n    connect 127.0.0.1:%d\n    timeout %ds\n"
                "hostservice busy\n    connect 127.0.0.1:%d\n    timeout 1h\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server keep, short, busy\n    timeout %ds\n"
                % (self.keep.port, self.short.port, SHORT_HOST_TIMEOUT, self.busy.port, self.proxy_port,
                   CLIENT_TIMEOUT))

    def target(self, host):
        return "127.0.0.1:%d" % host.port

    def idle_session(self, host, data=b"ping"):
        """A session whose client has echoed one message and then says nothing."""
        s, reply = self.open_session(self.target(host))
        self.assertEqual(reply.error_status, 0)
        self.assert_echoes(s, data)
        return s, reply.session_id

    def test_idle_client_is_closed_and_its_host_session_waits_for_its_return(self):
        s, session_id = self.idle_session(self.keep, b"seen before")
        self.assertTrue(sees_end(s))
        self.wait_log(IDLE_CLOSE % (CLIENT_TIMEOUT, 3600))
        self.assertEqual(closes(self.keep), [])
        back, reply = self.open_session(self.target(self.keep), session_id=session_id)
        self.assertEqual((reply.error_status, reply.session_id), (0, session_id))
        # The kept output comes first, then the echo of what is sent now.
        self.assertEqual(hspc.read_exactly(back, 11), b"seen before")
        self.assert_echoes(back, b"and now")
        self.assertEqual(len(self.keep.connections()), 1)
        self.assertEqual(closes(self.keep), [])

    def test_idle_client_is_closed_and_then_its_host_session_ends(self):
        s, _ = self.idle_session(self.short)
        self.assertTrue(sees_end(s))
        self.wait_log(IDLE_CLOSE % (CLIENT_TIMEOUT, SHORT_HOST_TIMEOUT))
        self.wait_log(SESSION_END % SHORT_HOST_TIMEOUT)
        self.assertTrue(wait_until(lambda: len(closes(self.short)) == 1), closes(self.short))
        log = self.log()
        self.assertLess(log.index(IDLE_CLOSE % (CLIENT_TIMEOUT, SHORT_HOST_TIMEOUT)),
                        log.index(SESSION_END % SHORT_HOST_TIMEOUT))

    def test_detached_session_ends_after_the_host_timeout_and_its_id_is_gone(self):
        s, session_id = self.idle_session(self.short)
        self.sockets.remove(s)
        s.close()
        self.wait_log("Encountered end-of-file on Client main")
        self.wait_log(SESSION_END % SHORT_HOST_TIMEOUT)
        self.assertTrue(wait_until(lambda: len(closes(self.short)) == 1), closes(self.short))
        self.assertNotIn(IDLE_CLOSE % (CLIENT_TIMEOUT, SHORT_HOST_TIMEOUT), self.log())
        back, reply = self.open_session(self.target(self.short), session_id=session_id)
        self.assertEqual((reply.status, reply.error_status), (1, 1))
        self.assertNotEqual(reply.session_id, session_id)
        self.wait_log("expired. Creating new session")
        self.assert_echoes(back, b"a new host session")
        self.assertEqual(len(self.short.connections()), 2)

    def test_sessions_reading_their_request_or_relaying_output_are_not_swept(self):
        waiting = self.connect()
        busy, reply = self.open_session(self.target(self.busy))
        self.assertEqual(reply.error_status, 0)
        # Two idle clients opened after them are closed by the sweeper one
        # after the other: by then at least two sweeps have looked at the
        # sessions above, which were idle as long or longer.
        for n in (1, 2):
            idle, _ = self.idle_session(self.keep)
            self.assertTrue(sees_end(idle))
            self.wait_log(IDLE_CLOSE % (CLIENT_TIMEOUT, 3600), n)
        waiting.sendall(hspc.Request(host=self.target(self.keep)).frame())
        self.assertEqual(hspc.read_reply(waiting).error_status, 0)
        self.assert_echoes(waiting, b"still served")
        # The busy client is still attached and gets the host's lines in order.
        got = b""
        busy.settimeout(WAIT)
        while len(got) < 60 * LINE:
            piece = busy.recv(65536)
            self.assertTrue(piece, "the busy client was closed")
            got += piece
        self.assertEqual(got[:60 * LINE], b"".join(b"%06d\r\n" % n for n in range(1, 61)))
        self.assertEqual(self.log().count("Closing inactive client link"), 2)
        self.assertEqual(closes(self.busy), [])


if __name__ == "__main__":
    unittest.main()
