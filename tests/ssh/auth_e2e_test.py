"""End-to-end tests of logging in to an SSH host through Quillarch: what the
HSP request did not carry is asked on the client's own screen, and keys
from the request open sessions by public key (PEM and PuTTY files, with the
pass phrase given or asked)."""

import base64
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sshproxy import PASSWORD, USER, SshProxyTestCase  # noqa: E402

KEYS = os.path.join(HERE, "..", "data", "ssh", "keys")
PASS_PHRASE = "quillarch-pass"
FAST_KEX = ["--kex", "diffie-hellman-group14-sha1"]


def key_text(name):
    with open(os.path.join(KEYS, name), "rb") as f:
        return f.read()


def public_key_line(key):
    """The public key line (type and base64 blob) of a fixture key, from the fixtures' own list."""
    with open(os.path.join(KEYS, "keys.txt")) as f:
        blocks = f.read().split("\n\n")
    for block in blocks:
        fields = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
        if fields.get("key") == key:
            blob = bytes.fromhex(fields["blob"])
            kind = blob[4:4 + int.from_bytes(blob[:4], "big")].decode()
            return "%s %s\n" % (kind, base64.b64encode(blob).decode())
    raise KeyError(key)


class PromptTest(SshProxyTestCase):
    def host_options(self):
        return FAST_KEX

    def test_user_name_and_password_are_asked_with_line_editing(self):
        terminal = self.open_terminal()
        terminal.expect("login as: ")
        # The name echoes itself; backspace erases on the screen too.
        terminal.send("tes")
        terminal.expect("tes")
        terminal.send("x\x7f")
        terminal.expect("x\b \b")
        terminal.send("ter\r")
        terminal.expect("ter\r\n")
        terminal.expect("password: ")
        # The password echoes stars; backspace takes one back.
        terminal.send(PASSWORD[:3] + "Z")
        terminal.expect("****")
        terminal.send("\b" + PASSWORD[3:] + "\r")
        echo = terminal.expect("\r\n")
        self.assertEqual(echo, b"\b \b" + b"*" * len(PASSWORD[3:]) + b"\r\n")
        terminal.expect("READY\r\n")
        self.assert_echoes(terminal, b"logged in by typing")
        self.assertIn("AUTH password %s ok" % USER, self.host_events())
        self.assertEqual(len(self.ssh.connections()), 1)
        self.assertNotIn(PASSWORD, self.log())

    def test_three_wrong_passwords_end_with_the_error_screen(self):
        terminal = self.open_terminal(ssh_user=USER)
        for attempt in range(3):
            terminal.expect("password: ")
            terminal.send("wrong-%d\r" % attempt)
        screen = terminal.expect("Press any key to close the session....\r\n")
        self.assertIn(b"SSH Error:\r\nUsername or password is incorrect.", screen)
        self.assertEqual(len([e for e in self.host_events() if e == "AUTH password %s fail" % USER]), 3)
        terminal.send("q")
        self.assertIsNotNone(terminal.read_to_end(), "a key after the error screen did not end the session")
        self.wait_host_event("CLOSE")
        self.assertNotIn("wrong-", self.log())

    def test_an_empty_line_rings_the_bell_and_asks_on(self):
        terminal = self.open_terminal()
        terminal.expect("login as: ")
        terminal.send("\r")
        terminal.expect("\a")
        terminal.send(USER + "\r")
        terminal.expect("password: ")
        terminal.send(PASSWORD + "\r")
        terminal.expect("READY\r\n")


class KeyboardInteractiveTest(SshProxyTestCase):
    def host_options(self):
        return FAST_KEX + ["--methods", "keyboard-interactive"]

    def test_the_hosts_question_is_answered_on_the_clients_screen(self):
        terminal = self.open_terminal(ssh_user=USER)
        terminal.expect("Password: ")
        terminal.send(PASSWORD + "\r")
        terminal.expect("READY\r\n")
        self.assertIn("AUTH keyboard-interactive %s ok" % USER, self.host_events())

    def test_the_requests_password_answers_the_question(self):
        terminal = self.login()
        self.assert_echoes(terminal, b"in")
        self.assertIn("AUTH keyboard-interactive %s ok" % USER, self.host_events())


class PublicKeyTest(SshProxyTestCase):
    def host_options(self):
        self.home.write("authorized_rsa", public_key_line("rsa1024"))
        return FAST_KEX + ["--methods", "publickey", "--authorized-key", self.home.file("authorized_rsa")]

    def test_keys_from_the_request_log_in(self):
        # (key file, pass phrase in the request)
        cases = [("rsa1024.pem", None), ("rsa1024.ppk", None), ("rsa1024_enc.pem", PASS_PHRASE),
                 ("rsa1024_enc.ppk", PASS_PHRASE)]
        for name, pass_phrase in cases:
            with self.subTest(name):
                terminal = self.login(ssh_password=pass_phrase, ssh_key=key_text(name))
                self.assert_echoes(terminal, b"key " + name.encode())
                terminal.send("exit 0\r")
                self.assertIsNotNone(terminal.read_to_end())
        # paramiko checks each key twice: offered, then signed.
        self.assertGreaterEqual(len([e for e in self.host_events() if e == "AUTH publickey %s ok" % USER]),
                                len(cases))
        self.assertFalse([e for e in self.host_events() if e.startswith("AUTH password")])
        self.assertNotIn(PASS_PHRASE, self.log())

    def test_a_pass_phrase_not_in_the_request_is_asked(self):
        for name in ("rsa1024_enc.pem", "rsa1024_enc.ppk"):
            with self.subTest(name):
                terminal = self.open_terminal(ssh_user=USER, ssh_key=key_text(name))
                terminal.expect("%s's private key password: " % USER)
                terminal.send(PASS_PHRASE + "\r")
                terminal.expect("*" * len(PASS_PHRASE) + "\r\n")
                terminal.expect("READY\r\n")
                terminal.send("exit 0\r")
                self.assertIsNotNone(terminal.read_to_end())

    def test_a_key_the_host_does_not_know_ends_with_the_error_screen(self):
        terminal = self.open_terminal(ssh_user=USER, ssh_key=key_text("dsa1024.pem"))
        screen = terminal.expect("Press any key to close the session....\r\n")
        self.assertIn(b"SSH Error:", screen)
        self.assertNotIn("AUTH publickey %s ok" % USER, self.host_events())


if __name__ == "__main__":
    unittest.main()
