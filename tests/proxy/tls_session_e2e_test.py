"""End-to-end tests of TLS across connections: a client resumes its TLS
session (openssl s_client with -sess_out, then -sess_in), and a TLS client
that drops comes back over a new TLS connection with its proxy session ID
to the same host connection."""

import os
import re
import select
import ssl
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hspc  # noqa: E402
from relay_e2e_test import WAIT, wait_until  # noqa: E402
from tls_e2e_test import TlsProxyTestCase, tls_context  # noqa: E402
from resume_e2e_test import kill, lines, read_at_least  # noqa: E402

LINE = 8
ECHOED = b"echo over a resumed session"


class TlsResumptionTest(TlsProxyTestCase):
    def configure(self):
        return self.echo_config(proxy_options="    ssl on\n")

    def s_client(self, *options):
        """One openssl s_client connection that sends an HSP request and a
        line, reads the reply and the echo, and ends; (output, reply)."""
        process = subprocess.Popen(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.proxy_port, "-nocommands"] + list(options),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = b""
        reply = None
        echoed = False
        try:
            process.stdin.write(hspc.Request(host="127.0.0.1:%d" % self.echo.port).frame())
            process.stdin.flush()
            deadline = time.monotonic() + WAIT
            while not echoed and time.monotonic() < deadline:
                ready, _, _ = select.select([process.stdout], [], [], 0.5)
                if ready:
                    data = os.read(process.stdout.fileno(), 65536)
                    if not data:
                        break
                    output += data
                at = output.find(b"*HSP")
                if reply is None and at >= 0 and output[at + 4:at + 10].isdigit():
                    end = at + 10 + int(output[at + 4:at + 10])
                    if len(output) >= end:
                        reply = hspc.Reply(output[at:end])
                        # Terminal bytes only after the reply: the proxy
                        # takes all that precedes it for the request.
                        process.stdin.write(ECHOED)
                        process.stdin.flush()
                echoed = reply is not None and output.find(ECHOED, end) >= 0
            # The end of its input ends the client (close_notify, then exit).
            process.stdin.close()
            process.wait(WAIT)
            output += process.stdout.read()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
        text = output.decode("latin-1")
        self.assertIsNotNone(reply, text)
        self.assertTrue(echoed, text)
        self.assertEqual((reply.status, reply.error_status), (1, 0), text)
        return text, reply

    def test_openssl_client_resumes_its_session(self):
        # TLS 1.2 resumes by ticket or, without tickets, from the server's
        # session cache (session ID); TLS 1.3 resumes by ticket.
        cases = [
            ("TLS 1.2 ticket", ["-tls1_2"], "TLSv1.2"),
            ("TLS 1.2 session cache", ["-tls1_2", "-no_ticket"], "TLSv1.2"),
            ("TLS 1.3 ticket", ["-tls1_3"], "TLSv1.3"),
        ]
        for name, options, version in cases:
            with self.subTest(name):
                saved = self.home.file("session-%s.pem" % name.replace(" ", "-"))
                first, first_reply = self.s_client("-sess_out", saved, *options)
                self.assertIn("New, %s" % version, first)
                self.assertTrue(os.path.getsize(saved) > 0)
                again, again_reply = self.s_client("-sess_in", saved, *options)
                self.assertIn("Reused, %s" % version, again)
                self.assertNotIn("New, ", again)
                # Each connection is a proxy session of its own.
                self.assertNotEqual(first_reply.session_id, again_reply.session_id)
        self.assertEqual(len(self.echo.connections()), 2 * len(cases))
        self.assertTrue(wait_until(lambda: self.echo.recorded() == ECHOED * 2 * len(cases)), self.echo.recorded())

    def test_a_restart_forgets_the_sessions_of_the_old_context(self):
        saved = self.home.file("session.pem")
        for options in (["-tls1_2", "-no_ticket"], ["-tls1_3"]):
            with self.subTest(options[0]):
                started = self.log().count("TCP service started for 127.0.0.1:%d" % self.proxy_port)
                first, _ = self.s_client("-sess_out", saved, *options)
                self.assertIn("New, ", first)
                self.assertTrue(os.path.getsize(saved) > 0)
                self.console.send("r")
                self.wait_log("TCP service started for 127.0.0.1:%d" % self.proxy_port, started + 1)
                again, _ = self.s_client("-sess_in", saved, *options)
                self.assertIn("New, ", again)
                self.assertNotIn("Reused, ", again)
        self.wait_log("Initiating application restart procedure", 2)


class TlsResumeSessionTest(TlsProxyTestCase):
    DETACHED = "Got data from host link without client link"
    REPLAYED = "Sending reconnect buffer of length "

    def configure(self):
        self.counter = self.start_host("counter", "counter_host.py", "--interval", "20")
        return ("loglevel debug\n"
                "hostservice counter\n    connect 127.0.0.1:%d\n    reconnect-buffer 262144\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    ssl on\n    server counter\n"
                % (self.counter.port, self.proxy_port))

    def open_tls_session(self, version, **options):
        tls = tls_context(self.home, version).wrap_socket(self.connect())
        self.sockets.append(tls)
        tls.sendall(hspc.Request(host="127.0.0.1:%d" % self.counter.port, **options).frame())
        return tls, hspc.read_reply(tls)

    def test_dropped_tls_client_returns_to_its_host_session(self):
        session_ids = []
        for version, name in ((ssl.TLSVersion.TLSv1_2, "TLSv1.2"), (ssl.TLSVersion.TLSv1_3, "TLSv1.3")):
            with self.subTest(name):
                connections = len(self.counter.connections())
                first, reply = self.open_tls_session(version)
                self.assertEqual((reply.status, reply.error_status), (1, 0))
                session_ids.append(reply.session_id)
                self.assertEqual(read_at_least(first, 20 * LINE)[:20 * LINE], lines(1, 20))
                detached = self.log().count(self.DETACHED)
                replays = self.log().count(self.REPLAYED)
                self.sockets.remove(first)
                kill(first)
                self.wait_log(self.DETACHED, detached + 1)

                second, again = self.open_tls_session(version, session_id=reply.session_id)
                self.assertEqual((again.status, again.error_status, again.session_id),
                                 (1, 0, reply.session_id))
                self.assertEqual(second.version(), name)
                # The kept output from the first line on, then live output
                # that follows it without a gap.
                self.wait_log(self.REPLAYED, replays + 1)
                replayed = int(re.findall(self.REPLAYED + r"(\d+)", self.log())[replays])
                self.assertGreaterEqual(replayed, 20 * LINE)
                data = read_at_least(second, replayed + 20 * LINE)
                self.assertGreaterEqual(len(data), replayed + 20 * LINE)
                self.assertEqual(data, lines(1, len(data) // LINE + 1)[:len(data)])
                self.assertEqual(len(self.counter.connections()), connections + 1)
                self.assertEqual(self.counter.recorded(), b"")
                self.sockets.remove(second)
                kill(second)
        for session_id in session_ids:
            self.assertNotIn(session_id, self.log())
        self.assertNotIn("Reported SSL error", self.log())


if __name__ == "__main__":
    unittest.main()
