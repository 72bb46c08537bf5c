"""End-to-end tests of SSH-2 hosts that break the protocol before the
session is connected (tests/hosts/ssh_hostile_host.py): every session ends
with what happened on the client's screen and in the log, and the log says
the host ended the connection only when it did."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sshproxy import PASSWORD, USER, SshProxyTestCase  # noqa: E402
from relay_e2e_test import wait_until  # noqa: E402

SCREEN_END = b"Press any key to close the session....\r\n"
HOST_EOF = "Encountered end-of-file on Host %s 127.0.0.1:%d"
LOCAL_END = "Ended the SSH session on Host %s 127.0.0.1:%d"
HOST_PROBLEM = "Aborting session due to host communication problem"


class HostileHostTest(SshProxyTestCase):
    """One host service per fault of the hostile host."""

    VERIFY = False

    # (fault, text, error screen shown (else a disconnect's info line), the host ended it)
    CASES = [
        ("lines", "The host sent more than 8192 bytes before its protocol version identification.", True, False),
        ("long-version", "Remote protocol version identification has no line end within 255 bytes.", True, False),
        ("close-version", "Connection closed by remote host during the SSH set-up.", True, True),
        ("close-kexinit", "Connection closed by remote host during the SSH set-up.", True, True),
        ("padding-over", "Disconnecting: Padding length 250 leaves no payload in a packet of length", False, False),
        ("padding-all", "Disconnecting: Padding length 19 leaves no payload in a packet of length 20.", False, False),
    ]

    def host_specs(self):
        return [(fault, ["--fault", fault], False) for fault, _, _, _ in self.CASES]

    def start_ssh_host(self, name, options):
        return self.start_host(name, "ssh_hostile_host.py", *options)

    def test_each_hostile_host_ends_its_session_with_what_happened(self):
        for fault, text, screen, host_ended in self.CASES:
            with self.subTest(fault):
                host = self.ssh_hosts[fault]
                terminal = self.open_terminal(host=host, ssh_user=USER, ssh_password=PASSWORD)
                if screen:
                    seen = terminal.expect(SCREEN_END)
                    # The screen wraps the text at 80 columns.
                    self.assertIn(b"SSH Error:", seen)
                    self.assertIn(text.encode(), seen.split(b"SSH Error:")[1].replace(b"\r\n", b" "))
                    terminal.send("x")
                    self.assertIsNotNone(terminal.read_to_end(), "a key after the error screen did not end it")
                else:
                    seen = terminal.read_to_end()
                    self.assertIsNotNone(seen, "the session did not end")
                    self.assertIn(b"info: " + text.encode(), seen)
                    self.assertNotIn(b"buffer", seen)
                self.wait_log("SSH: " + text)
                if host_ended:
                    # The host's close reaches the log as its end of file or,
                    # when the SSH client's error ends the session first, as
                    # a host communication problem; never as an end that
                    # Quillarch chose.
                    def host_end_logged():
                        log = self.log()
                        after = log[log.rfind("SSH: " + text):]
                        return HOST_EOF % (fault, host.port) in log or HOST_PROBLEM in after
                    self.assertTrue(wait_until(host_end_logged), self.log()[-3000:])
                    self.assertNotIn(LOCAL_END % (fault, host.port), self.log())
                else:
                    self.assertNotIn(HOST_EOF % (fault, host.port), self.log())
                if fault.startswith("close"):
                    self.wait_host_event("CLIENT SSH-2.0-Quillarch_4.5", host=host)
        # The hosts that kept their connection open saw it closed by the client.
        for fault, _, _, host_ended in self.CASES:
            if not host_ended:
                self.wait_host_event("CLOSE", host=self.ssh_hosts[fault])
        for fault in ("padding-over", "padding-all"):
            self.wait_log(LOCAL_END % (fault, self.ssh_hosts[fault].port))


if __name__ == "__main__":
    unittest.main()
