"""End-to-end tests of the host-key check: a first-seen key is saved in
"sshkeys.sav"; a key that differs from the saved one ends the session before
any credential goes out when the host service verifies keys, and is only
noted when it does not; a key saved only for the other protocol is never a
reason to go on with this one."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sshproxy import PASSWORD, USER, SshProxyTestCase, wait_until  # noqa: E402

OTHER_FINGERPRINT = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33"
FAST_KEX = ["--kex", "diffie-hellman-group14-sha1"]


class FirstUseTest(SshProxyTestCase):
    def host_options(self):
        return FAST_KEX

    def test_a_first_seen_key_is_saved_and_then_accepted(self):
        terminal = self.login()
        self.assertTrue(wait_until(lambda: self.home.read("sshkeys.sav")))
        lines = self.home.read("sshkeys.sav").splitlines()
        self.assertEqual(len(lines), 1)
        prefix = "2;127.0.0.1:%d;" % self.ssh.port
        self.assertTrue(lines[0].startswith(prefix), lines)
        fingerprint = lines[0][len(prefix):]
        self.assertRegex(fingerprint, "^([0-9a-f]{2}:){19}[0-9a-f]{2}$")
        terminal.send("exit 0\r")
        self.assertIsNotNone(terminal.read_to_end())
        # The second session finds the key saved: no notice, no new save.
        again = self.open_terminal(ssh_user=USER, ssh_password=PASSWORD)
        seen = again.expect("READY\r\n")
        self.assertNotIn(b"No public key registered", seen)
        self.assertEqual(self.home.read("sshkeys.sav").splitlines(), lines)


class SavedKeyTest(SshProxyTestCase):
    """The saved-keys file names a fingerprint for the host before
    Quillarch starts."""

    SAVED_LINE = "2;127.0.0.1:%d;" + OTHER_FINGERPRINT

    def host_options(self):
        return FAST_KEX

    def configure(self):
        config = super().configure()
        self.home.write("sshkeys.sav", (self.SAVED_LINE % self.ssh.port) + "\n")
        return config

    def assert_rejected_before_credentials(self):
        terminal = self.login_attempt()
        screen = terminal.expect("Press any key to close the session....\r\n")
        self.assertIn(b"SSH Error:\r\nHost key verification failed.", screen)
        self.assertIn(b"The public key for the host does not match the stored value.", screen)
        self.assertIn(b"clearing the Quillarch SSH stored keys", screen)
        events = self.host_events()
        self.assertFalse([e for e in events if e.startswith("AUTH")], events)
        # Nothing was saved over the stored value.
        self.assertEqual(self.home.read("sshkeys.sav").splitlines(), [self.SAVED_LINE % self.ssh.port])
        terminal.send("x")
        self.assertIsNotNone(terminal.read_to_end())

    def login_attempt(self):
        return self.open_terminal(ssh_user=USER, ssh_password=PASSWORD)


class ChangedKeyVerifiedTest(SavedKeyTest):
    def test_a_changed_key_ends_the_session_with_error_101(self):
        self.assert_rejected_before_credentials()
        self.wait_log("SSH: Host key verification failed.")


class OtherProtocolKeyTest(SavedKeyTest):
    SAVED_LINE = "1;127.0.0.1:%d;" + OTHER_FINGERPRINT
    VERIFY = False

    def test_a_key_saved_only_for_protocol_1_refuses_protocol_2(self):
        self.assert_rejected_before_credentials()


class ChangedKeyNotVerifiedTest(SavedKeyTest):
    VERIFY = False

    def test_a_changed_key_is_noted_and_the_session_goes_on(self):
        terminal = self.login_attempt()
        seen = terminal.expect("READY\r\n")
        self.assertIn(b"did not match the saved key fingerprint", seen)
        self.assertIn(b"Please notify your network administrator", seen)
        self.assertIn("AUTH password %s ok" % USER, self.host_events())
        self.assertEqual(self.home.read("sshkeys.sav").splitlines(), [self.SAVED_LINE % self.ssh.port])


if __name__ == "__main__":
    unittest.main()
