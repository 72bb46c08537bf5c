"""End-to-end tests of SSH protocol 1 through Quillarch against the protocol 1
test host of tests/hosts/ssh1_host.py: shell sessions for each
authentication method, the terminal's type and size, the password field's
padding, the host-key check (changed keys, no silent downgrade from a
protocol 2 key, first-use saving only after the host proved its keys), the
version choice, and hosts that send bad input at every phase."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sshproxy import PASSWORD, USER, SshProxyTestCase, wait_until  # noqa: E402

KEYS = os.path.join(HERE, "..", "data", "ssh", "keys")
PASS_PHRASE = "quillarch-pass"
OTHER_FINGERPRINT = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33"
SCREEN_END = "Press any key to close the session....\r\n"


def key_text(name):
    with open(os.path.join(KEYS, name), "rb") as f:
        return f.read()


class Ssh1TestCase(SshProxyTestCase):
    """Quillarch with one SSH host service to a protocol 1 test host."""

    def start_ssh_host(self, name, options):
        # Keys of its own per host service, kept across the sessions of a test.
        return self.start_host(name, "ssh1_host.py", "--host-key-file", self.home.file(name + "-hostkey"),
                               "--server-key-file", self.home.file(name + "-serverkey"), "--user", USER,
                               "--password", PASSWORD, *options)

    def saved_keys(self):
        return (self.home.read("sshkeys.sav") or "").splitlines()

    def error_screen(self, terminal):
        screen = terminal.expect(SCREEN_END)
        terminal.send("x")
        self.assertIsNotNone(terminal.read_to_end(), "a key after the error screen did not end the session")
        return screen

    def assert_shell_works(self, terminal):
        self.assert_echoes(terminal, b"protocol 1 \x00\x01\xff bytes")
        self.assert_output(terminal, 100000)
        terminal.send("exit 3\r")
        self.assertIsNotNone(terminal.read_to_end())
        self.wait_host_event("EXIT-CONFIRMED")


class PasswordTest(Ssh1TestCase):
    def test_a_shell_session_with_the_requests_password(self):
        terminal = self.login(term_type="vt220", term_rows=33, term_columns=101)
        events = self.host_events()
        self.assertIn("CLIENT SSH-1.5-Quillarch_4.5", events)
        self.assertIn("CIPHER 3", events)
        self.assertIn("AUTH password %s ok" % USER, events)
        # Rows come first in the request; the modes carry both line speeds.
        self.assertIn("PTY vt220 101 33 c000009600c10000960000", events)
        terminal.send("term\r")
        terminal.expect("TERM vt220 101 33\r\n")
        self.assert_shell_works(terminal)
        self.assertNotIn(PASSWORD, self.log())

    def test_the_password_typed_at_the_prompt_is_padded_to_32_bytes(self):
        terminal = self.open_terminal(ssh_user=USER)
        terminal.expect("%s@" % USER)
        terminal.expect("'s password: ")
        # Past the field's 127 characters the keys ring the bell and are dropped.
        terminal.send("x" * 130 + "\r")
        terminal.expect("*" * 127 + "\a\a\a\r\n")
        terminal.expect("password: ")
        terminal.send("x" * 40 + "\r")
        terminal.expect("password: ")
        terminal.send(PASSWORD + "\r")
        terminal.expect("READY\r\n")
        # 127 characters take 128 bytes, 40 take 64, the right one (under 32) 32.
        fields = [e for e in self.host_events() if e.startswith("PASSWORD-FIELD")]
        self.assertEqual(fields, ["PASSWORD-FIELD 128", "PASSWORD-FIELD 64", "PASSWORD-FIELD 32"])
        self.assertIn(b"Permission denied, please try again.", terminal.transcript)
        self.assert_echoes(terminal, b"after the prompts")

    def test_three_wrong_passwords_end_with_permission_denied(self):
        terminal = self.open_terminal(ssh_user=USER, ssh_password="wrong-preset")
        screen = self.error_screen(terminal)
        self.assertIn(b"SSH Error:\r\nPermission denied.", screen)
        self.assertEqual(len([e for e in self.host_events() if e == "AUTH password %s fail" % USER]), 3)
        self.assertNotIn("wrong-preset", self.log())


class NoPaddingHostTest(Ssh1TestCase):
    def host_options(self):
        return ["--software", "OSU_1.4"]

    def test_a_host_that_cannot_take_padding_gets_the_bare_password(self):
        self.login()
        self.assertIn("PASSWORD-FIELD %d" % len(PASSWORD), self.host_events())


class TisTest(Ssh1TestCase):
    def host_specs(self):
        return [("tis", ["--methods", "tis"], True),
                ("tis_lines", ["--methods", "tis", "--tis-challenge", "Card 12\nCode: "], True)]

    def test_the_challenge_is_answered_on_the_clients_screen(self):
        terminal = self.open_terminal(ssh_user=USER)
        terminal.expect("Challenge 4711\nResponse: ")
        terminal.send(PASSWORD + "\r")
        terminal.expect("READY\r\n")
        self.assertIn("AUTH tis %s ok" % USER, self.host_events())
        self.assert_shell_works(terminal)

    def test_a_challenge_with_a_line_feed_is_shown_as_it_is(self):
        host = self.ssh_hosts["tis_lines"]
        terminal = self.open_terminal(host=host, ssh_user=USER)
        seen = terminal.expect("Card 12\nCode: ")
        terminal.send(PASSWORD + "\r")
        seen += terminal.expect("READY\r\n")
        self.assertNotIn(b"Response: ", seen)
        self.assertIn("AUTH tis %s ok" % USER, self.host_events(host))


class TisThenPasswordTest(Ssh1TestCase):
    def host_options(self):
        return ["--methods", "tis,password"]

    def test_a_wrong_preset_password_is_tried_by_tis_and_password_then_refused(self):
        terminal = self.open_terminal(ssh_user=USER, ssh_password="wrong-preset")
        screen = self.error_screen(terminal)
        self.assertIn(b"Permission denied.", screen)
        events = self.host_events()
        self.assertEqual(len([e for e in events if e == "AUTH tis %s fail" % USER]), 3)
        self.assertEqual(len([e for e in events if e == "AUTH password %s fail" % USER]), 3)


class NoAuthenticationTest(Ssh1TestCase):
    def host_options(self):
        return ["--no-auth"]

    def test_a_host_that_accepts_the_user_at_once_asks_for_nothing(self):
        terminal = self.open_terminal(ssh_user=USER)
        seen = terminal.expect("READY\r\n")
        self.assertNotIn(b"password", seen)


class RsaTest(Ssh1TestCase):
    def host_options(self):
        return ["--methods", "rsa,password", "--authorized-key", os.path.join(KEYS, "ssh1_plain.key")]

    def test_protocol_1_keys_answer_the_hosts_challenge(self):
        # (key file, pass phrase in the request)
        for name, pass_phrase in (("ssh1_plain.key", None), ("ssh1_3des.key", PASS_PHRASE)):
            with self.subTest(name):
                terminal = self.login(ssh_password=pass_phrase, ssh_key=key_text(name))
                self.assert_shell_works(terminal)
        events = self.host_events()
        self.assertEqual(len([e for e in events if e == "AUTH rsa %s ok" % USER]), 2)
        self.assertFalse([e for e in events if e.startswith("AUTH password")])
        self.assertNotIn(PASS_PHRASE, self.log())

    def test_a_pass_phrase_not_in_the_request_is_asked(self):
        terminal = self.open_terminal(ssh_user=USER, ssh_key=key_text("ssh1_3des.key"))
        terminal.expect("%s's private key password: " % USER)
        terminal.send(PASS_PHRASE + "\r")
        terminal.expect("READY\r\n")
        self.assertIn("AUTH rsa %s ok" % USER, self.host_events())


class KeySizesTest(Ssh1TestCase):
    def host_specs(self):
        return [("exact_margin", ["--server-bits", "768", "--host-bits", "896"], True),
                ("server_larger", ["--server-bits", "1152", "--host-bits", "1024"], True)]

    def test_either_key_may_be_the_larger_by_at_least_128_bits(self):
        for label in ("exact_margin", "server_larger"):
            with self.subTest(label):
                terminal = self.login(host=self.ssh_hosts[label])
                self.assert_echoes(terminal, label.encode())
                terminal.send("exit 0\r")
                self.assertIsNotNone(terminal.read_to_end())


class HostKeyTest(Ssh1TestCase):
    """Each case writes "sshkeys.sav" before a session of its own."""

    def test_first_use_saves_the_key_in_the_protocol_1_slot(self):
        terminal = self.login()
        self.assertTrue(wait_until(lambda: self.saved_keys()))
        lines = self.saved_keys()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^1;127\.0\.0\.1:%d;([0-9a-f]{2}:){19}[0-9a-f]{2}$" % self.ssh.port)
        terminal.send("exit 0\r")
        self.assertIsNotNone(terminal.read_to_end())
        again = self.login()
        again.send("exit 0\r")
        self.assertIsNotNone(again.read_to_end())
        self.assertEqual(self.saved_keys(), lines)


class SavedKeyTest(Ssh1TestCase):
    SAVED_LINE = "1;127.0.0.1:%d;" + OTHER_FINGERPRINT

    def configure(self):
        config = super().configure()
        self.home.write("sshkeys.sav", (self.SAVED_LINE % self.ssh.port) + "\n")
        return config

    def assert_refused_with_101(self):
        terminal = self.open_terminal(ssh_user=USER, ssh_password=PASSWORD)
        screen = self.error_screen(terminal)
        self.assertIn(b"SSH Error:\r\nHost key verification failed.", screen)
        self.assertIn(b"The public key for the host does not match the stored value.", screen)
        self.assertFalse([e for e in self.host_events() if e.startswith("AUTH")])
        self.assertEqual(self.saved_keys(), [self.SAVED_LINE % self.ssh.port])


class ChangedKeyTest(SavedKeyTest):
    def test_a_changed_host_key_ends_with_101(self):
        self.assert_refused_with_101()


class DowngradeTest(SavedKeyTest):
    SAVED_LINE = "2;127.0.0.1:%d;" + OTHER_FINGERPRINT
    VERIFY = False

    def test_a_host_known_by_its_protocol_2_key_is_refused_protocol_1(self):
        self.assert_refused_with_101()


class VersionChoiceTest(Ssh1TestCase):
    def host_specs(self):
        return [("v199", ["--version", "1.99"], True), ("v13", ["--version", "1.3"], True),
                ("v12", ["--version", "1.2"], True)]

    def test_the_protocol_follows_the_hosts_version(self):
        # 1.99 offers both: the client chooses 2, unless its key is a protocol 1 key.
        terminal = self.open_terminal(host=self.ssh_hosts["v199"], ssh_user=USER, ssh_password=PASSWORD)
        self.wait_host_event("CLIENT", host=self.ssh_hosts["v199"])
        self.assertIn("CLIENT SSH-2.0-Quillarch_4.5", self.host_events(self.ssh_hosts["v199"]))
        terminal.close()
        terminal = self.open_terminal(host=self.ssh_hosts["v199"], ssh_user=USER,
                                      ssh_key=key_text("ssh1_plain.key"))
        self.wait_host_event("CLIENT", count=2, host=self.ssh_hosts["v199"])
        self.assertIn("CLIENT SSH-1.5-Quillarch_4.5", self.host_events(self.ssh_hosts["v199"]))
        terminal.close()
        # 1.3 gets the line for 1.3 and a whole session.
        terminal = self.login(host=self.ssh_hosts["v13"])
        self.assertIn("CLIENT SSH-1.3-Quillarch_4.5", self.host_events(self.ssh_hosts["v13"]))
        terminal.send("term\r")
        terminal.expect("TERM xterm 80 24\r\n")

    def test_version_1_2_is_too_old(self):
        terminal = self.open_terminal(host=self.ssh_hosts["v12"], ssh_user=USER, ssh_password=PASSWORD)
        screen = self.error_screen(terminal)
        self.assertIn(b"SSH Error:\r\nRemote machine has too old SSH software version.", screen)


class ForwardingTest(Ssh1TestCase):
    """Hosts that ask the client for forwardings it never offered, with and
    without the originator in their opens."""

    def host_specs(self):
        return [("plain", ["--fault", "opens"], True),
                ("originator", ["--fault", "opens", "--protocol-flags", "2"], True)]

    def test_every_forwarding_is_refused_with_its_warning_and_the_shell_goes_on(self):
        for label in ("plain", "originator"):
            with self.subTest(label):
                host = self.ssh_hosts[label]
                terminal = self.login(host=host)
                warnings = terminal.expect("but the request was denied.\r\n")
                self.assertIn(b"error: Warning: ssh server tried X11 forwarding.\r\n"
                              b"error: Warning: this is probably a break-in attempt by a malicious server.\r\n"
                              b"error: Warning: ssh server tried agent forwarding.\r\n"
                              b"error: Warning: this is probably a break-in attempt by a malicious server.\r\n"
                              b"info: Received request to connect to host intranet.example port 8080, "
                              b"but the request was denied.\r\n", warnings)
                for channel in (11, 12, 13):
                    self.wait_host_event("OPEN-FAILURE %d" % channel, host=host)
                self.assert_shell_works(terminal)
                self.wait_log("SSH: Warning: this is probably a break-in attempt by a malicious server.")


class BadHostTest(Ssh1TestCase):
    """One host service per misbehaviour; every session ends in bounded time
    with its message, and no first-seen key is saved from a host that did not
    prove it holds its keys."""

    # (label, host options, text on the client's screen, error screen shown)
    CASES = [
        ("unknown_kex", ["--fault", "unknown-kex"], "Protocol error: expected packet type 2, got 99", False),
        ("unknown_confirm", ["--fault", "unknown-confirm"], "Protocol error: expected packet type 14, got 99", False),
        ("unknown_user", ["--fault", "unknown-user"], "Protocol error: got 99 in response to SSH_CMSG_USER", False),
        ("unknown_password", ["--fault", "unknown-password"], "Protocol error: got 99 in response to passwd auth",
         False),
        ("unknown_rsa", ["--fault", "unknown-rsa", "--methods", "rsa"],
         "Protocol error during RSA authentication: 99", False),
        ("unknown_tis", ["--fault", "unknown-tis", "--methods", "tis"],
         "Protocol error: got 99 in response to SSH_CMSG_AUTH_TIS", False),
        ("unknown_pty", ["--fault", "unknown-pty"], "Protocol error waiting for pty request response.", False),
        ("unknown_shell", ["--fault", "unknown-shell"], "protocol error: rcvd type 99", False),
        ("bad_crc", ["--fault", "bad-crc"], "Corrupted check bytes on input.", False),
        ("attack", ["--fault", "attack"], "crc32 compensation attack: network attack detected", False),
        ("wrong_key", ["--fault", "wrong-key"], "Corrupted check bytes on input.", False),
        ("no_3des", ["--ciphers", "blowfish,des"], "Selected cipher type <unknown> not supported by server.", True),
        ("no_methods", ["--methods", ""], "ssh_userauth1: server supports no auth methods", True),
        ("equal_keys", ["--server-bits", "1024"],
         "respond_to_rsa_challenge: server_key 1024 < host_key 1024 + SSH_KEY_BITS_RESERVED 128", True),
        ("close_keys", ["--server-bits", "768", "--host-bits", "895"],
         "respond_to_rsa_challenge: host_key 895 < server_key 768 + SSH_KEY_BITS_RESERVED 128", True),
    ]

    def host_specs(self):
        return [(label, options, True) for label, options, _, _ in self.CASES]

    def test_each_bad_host_ends_its_session_with_its_message(self):
        proven = {"unknown_user", "unknown_password", "unknown_rsa", "unknown_tis", "unknown_pty", "unknown_shell",
                  "no_methods"}
        # RSA is tried only with a protocol 1 key in the request.
        credentials = {"unknown_rsa": {"ssh_key": key_text("ssh1_plain.key")}}
        for label, _, text, screen in self.CASES:
            with self.subTest(label):
                host = self.ssh_hosts[label]
                fields = credentials.get(label, {"ssh_password": PASSWORD})
                terminal = self.open_terminal(host=host, ssh_user=USER, **fields)
                if screen:
                    # The screen wraps the text at 80 columns.
                    seen = self.error_screen(terminal).replace(b"\r\n", b" ")
                    self.assertIn(b"SSH Error: " + text.encode(), seen)
                else:
                    # A disconnect records no error: the session just ends,
                    # after telling the host why.
                    self.assertIsNotNone(terminal.read_to_end(), "the session did not end")
                    self.wait_log("SSH: Disconnecting: " + text)
                saved = [line for line in self.saved_keys() if line.startswith("1;127.0.0.1:%d;" % host.port)]
                self.assertEqual(len(saved), 1 if label in proven else 0, self.saved_keys())
        self.assertIn("SESSION-KEY-UNREADABLE", self.host_events(self.ssh_hosts["wrong_key"]))


if __name__ == "__main__":
    unittest.main()
