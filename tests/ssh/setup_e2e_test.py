"""End-to-end tests of SSH sessions that do not get far: hosts that never
send their identification line hold no pool worker and end at the set-up
bound with an error screen, and stopping Quillarch with sessions in set-up,
at a prompt and in a bulk transfer ends at once with every thread gone."""

import os
import socket
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sshproxy import LINK_PASSWORD, WAIT, SshProxyTestCase, Terminal, wait_until  # noqa: E402

import hspc  # noqa: E402

SETUP_SECONDS = 10
SILENT_SESSIONS = 100
EXPIRED = "The host did not complete the SSH set-up in time."


class SilentHost:
    """Accepts connections and never says a word; counts those that closed."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.accepted = 0
        self.closed = 0
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        with conn:
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
        with self.lock:
            self.closed += 1

    def stop(self):
        self.running = False
        self.listener.close()


class SetupTestCase(SshProxyTestCase):
    """An SSH host service "silent" to a host that never answers, next to
    the paramiko host "sshhost" and a plain echo host service "echo"."""

    def console_options(self):
        return {"env": dict(os.environ, QUILLARCH_TEST_SSH_SETUP_SECONDS=str(SETUP_SECONDS))}

    def host_options(self):
        return ["--kex", "diffie-hellman-group14-sha1"]

    def extra_config(self):
        self.silent = SilentHost()
        self.addCleanup(self.silent.stop)
        self.echo = self.start_host("echo")
        return ("hostservice silent\n    connect 127.0.0.1:%d\n    ssh on\n"
                "hostservice echo\n    connect 127.0.0.1:%d\n"
                % (self.silent.port, self.echo.port))

    def proxy_options(self):
        return "    server silent\n    server echo\n" + super().proxy_options()

    def open_echo(self):
        s = self.connect()
        request = hspc.Request(host="127.0.0.1:%d" % self.echo.port, encryption=True, password=LINK_PASSWORD)
        s.sendall(request.frame())
        reply = hspc.read_reply(s)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        return Terminal(request.link(reply, s))


class SilentHostsTest(SetupTestCase):
    def test_hosts_that_never_answer_hold_no_worker_and_end_at_the_bound(self):
        terminals = [self.open_terminal(host=self.silent, ssh_user="u", ssh_password="p")
                     for _ in range(SILENT_SESSIONS)]
        self.assertTrue(wait_until(lambda: self.silent.accepted == SILENT_SESSIONS), self.silent.accepted)
        # Far more sessions in set-up than the pool has workers, and a
        # client of a plain host is served before any of them ends.
        echo = self.open_echo()
        echo.send(b"served while the SSH hosts say nothing")
        echo.expect(b"served while the SSH hosts say nothing")
        self.assertNotIn(EXPIRED, self.log())
        for terminal in terminals:
            screen = terminal.expect("Press any key to close the session....\r\n", timeout=WAIT + SETUP_SECONDS)
            self.assertIn(b"SSH Error:\r\n" + EXPIRED.encode(), screen)
        for terminal in terminals:
            terminal.send("x")
        for terminal in terminals:
            self.assertIsNotNone(terminal.read_to_end())
        self.assertTrue(wait_until(lambda: self.silent.closed == SILENT_SESSIONS), self.silent.closed)
        echo.send(b"and afterwards")
        echo.expect(b"and afterwards")


class StopTest(SetupTestCase):
    def test_stopping_with_sessions_in_setup_prompt_and_bulk_transfer_ends_every_thread(self):
        in_setup = self.open_terminal(host=self.silent)
        at_prompt = self.open_terminal()
        at_prompt.expect("login as: ")
        bulk = self.login()
        bulk.send("out 50000000\r")
        bulk.read_exactly(1024 * 1024)
        self.assertTrue(wait_until(lambda: self.silent.accepted == 1))
        self.console.send("x")
        self.assertEqual(self.console.wait(WAIT), 0)
        self.assertNotIn("Thread library: Cleaning up thread", self.console.output)
        self.assertIn("Aborting session due to program shutdown", self.log())
        for terminal in (in_setup, at_prompt, bulk):
            self.assertIsNotNone(terminal.read_to_end(), "a client link was left open")
        self.assertTrue(wait_until(lambda: self.silent.closed == 1))
        self.wait_host_event("CLOSE", 2)


if __name__ == "__main__":
    unittest.main()
