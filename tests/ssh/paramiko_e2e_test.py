"""End-to-end tests of SSH host services against the paramiko test host:
the real Quillarch, HSP clients with the client-link cipher, and sessions
that log in, carry bytes both ways and end."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sshproxy import PASSWORD, USER, SshProxyTestCase, Terminal  # noqa: E402
from tls_e2e_test import make_identity, tls_context  # noqa: E402

import hspc  # noqa: E402

KIB = 1024

# RFC 3526 group 14, the one prime of the moduli file the group exchange
# runs with (type 2, tests 6, 100 tries, 2047 bits as the file counts them).
GROUP14_PRIME = (
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF")

# Every algorithm the client and paramiko share, one per host: (label,
# test host options, the host log line that shows it was used). Every host
# has the moduli file: paramiko offers the group exchange without one too.
ALGORITHM_RUNS = [
    ("kex-group1", ["--kex", "diffie-hellman-group1-sha1"], "KEX diffie-hellman-group1-sha1"),
    ("kex-group14", ["--kex", "diffie-hellman-group14-sha1"], "KEX diffie-hellman-group14-sha1"),
    ("kex-gex-sha1", ["--kex", "diffie-hellman-group-exchange-sha1"], "KEX diffie-hellman-group-exchange-sha1"),
    ("kex-gex-sha256", ["--kex", "diffie-hellman-group-exchange-sha256"], "KEX diffie-hellman-group-exchange-sha256"),
    ("hostkey-rsa", ["--hostkey", "rsa", "--hostkey-algorithm", "ssh-rsa"], "ALGORITHMS ssh-rsa "),
    ("hostkey-dss", ["--hostkey", "dss", "--hostkey-algorithm", "ssh-dss"], "ALGORITHMS ssh-dss "),
] + [
    ("cipher-" + name, ["--cipher", name], " %s " % name)
    for name in ("aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc", "3des-cbc")
] + [
    ("mac-" + name, ["--mac", name], " %s " % name) for name in ("hmac-sha1", "hmac-sha1-96", "hmac-md5", "hmac-md5-96")
] + [
    ("compression-zlib", ["--compression", "zlib"], " zlib"),
]


class PasswordSessionTest(SshProxyTestCase):
    def host_options(self):
        return ["--kex", "diffie-hellman-group14-sha1", "--cipher", "aes128-ctr", "--mac", "hmac-sha1"]

    def test_request_credentials_log_in_and_bytes_pass_both_ways(self):
        terminal = self.login(term_type="vt100", term_rows=30, term_columns=100)
        terminal.send("term\r")
        terminal.expect("TERM vt100 100 30\r\n")
        self.assert_echoes(terminal, os.urandom(64 * KIB))
        self.assert_output(terminal, 64 * KIB)
        terminal.send("exit 3\r")
        # The host's last words come with the end of its session, and still
        # reach the client before its link closes.
        self.assertEqual(terminal.read_to_end(), b"BYE\r\n")
        self.wait_log("Aborting session due to host connection closure")
        events = self.host_events()
        self.assertIn("AUTH password %s ok" % USER, events)
        self.assertIn("ALGORITHMS ssh-rsa aes128-ctr hmac-sha1 none", events)
        self.assertEqual(len(self.ssh.connections()), 1)
        self.assertNotIn(PASSWORD, self.log())


class AlgorithmTest(SshProxyTestCase):
    """One host per algorithm, each offering only that one of its kind."""

    def host_specs(self):
        moduli = self.home.file("moduli")
        self.home.write("moduli", "20240101000000 2 6 100 2047 2 %s\n" % GROUP14_PRIME)
        return [(label, options + ["--moduli", moduli], True) for label, options, _ in ALGORITHM_RUNS]

    def test_every_shared_algorithm_carries_a_session_both_ways(self):
        for label, _, used in ALGORITHM_RUNS:
            with self.subTest(label):
                host = self.ssh_hosts[label]
                terminal = self.login(host=host)
                self.assert_echoes(terminal, os.urandom(64 * KIB))
                self.assert_output(terminal, 64 * KIB)
                terminal.send("exit 0\r")
                self.assertIsNotNone(terminal.read_to_end())
                events = self.host_events(host)
                self.assertTrue(any(used in event for event in events), "%s not in %s" % (used, events))
                self.assertIn("AUTH password %s ok" % USER, events)


class RekeyTest(SshProxyTestCase):
    """A host that re-keys every 128 KiB each way, while the interactive
    loop runs in the proxy's own threads."""

    def host_options(self):
        return ["--kex", "diffie-hellman-group14-sha1", "--rekey-bytes", str(128 * KIB)]

    def rekeys(self):
        return len([event for event in self.host_events() if event == "REKEY"])

    def test_rekeys_inside_a_megabyte_of_output_lose_nothing(self):
        terminal = self.login()
        self.assert_output(terminal, 1024 * KIB)
        self.assertGreaterEqual(self.rekeys(), 4)
        self.assert_echoes(terminal, b"still there")

    def test_rekeys_inside_a_megabyte_of_typed_input_lose_nothing(self):
        terminal = self.login()
        data = os.urandom(1024 * KIB)
        terminal.send(b"echo %d\r" % len(data))
        # Typed in pieces while the echo comes back, so the exchanges fall
        # in the middle of the client's input as well as of the output.
        received = b""
        for offset in range(0, len(data), 16 * KIB):
            terminal.send(data[offset:offset + 16 * KIB])
            received += terminal.read_available()
        received += terminal.read_exactly(len(data) - len(received))
        self.assertEqual(received, data)
        self.assertGreaterEqual(self.rekeys(), 4)

    def test_a_rekey_the_host_starts_between_commands_completes(self):
        terminal = self.login()
        for _ in range(3):
            terminal.send("rekey\r")
            terminal.expect("REKEYED\r\n")
        self.assertEqual(self.rekeys(), 3)
        self.assert_echoes(terminal, os.urandom(64 * KIB))


class TlsClientTest(SshProxyTestCase):
    """The proxy service speaks TLS to its clients instead of the link cipher."""

    def prepare_home(self):
        make_identity(self.home)

    def console_options(self):
        return {"cwd": self.home.path}

    def proxy_options(self):
        return "    ssl on\n"

    def host_options(self):
        return ["--kex", "diffie-hellman-group14-sha1"]

    def test_a_tls_client_reaches_the_ssh_host(self):
        tls = tls_context(self.home).wrap_socket(self.connect())
        tls.sendall(hspc.Request(host="127.0.0.1:%d" % self.ssh.port, ssh_user=USER, ssh_password=PASSWORD).frame())
        reply = hspc.read_reply(tls)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        terminal = Terminal(hspc.PlainSocket(tls))
        terminal.expect("READY\r\n")
        self.assert_echoes(terminal, os.urandom(64 * KIB))
        self.assertIn("AUTH password %s ok" % USER, self.host_events())


class ClearClientTest(SshProxyTestCase):
    """A proxy service with neither TLS nor the link cipher."""

    def proxy_options(self):
        return ""

    def test_a_clear_client_is_refused_an_ssh_host_service(self):
        s, reply = self.open_session("127.0.0.1:%d" % self.ssh.port, ssh_user=USER, ssh_password=PASSWORD)
        self.assertEqual((reply.status, reply.error_status), (0, 21))
        self.assert_closed_without_reply(s)
        self.wait_log("SSH not allowed over a clear connection")
        self.assertEqual(self.ssh.connections(), [])


if __name__ == "__main__":
    unittest.main()
