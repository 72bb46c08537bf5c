"""End-to-end tests against a real SSH server: Debian's dropbear, started in
a private mount namespace where a throwaway shadow file gives root a
password and a throwaway directory stands in for root's home, so the
machine's accounts and root's files stay as they are. The client logs in
through Quillarch and works in a real shell on a pseudo-terminal."""

import os
import random
import shutil
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sshproxy import WAIT, SshProxyTestCase, free_port  # noqa: E402

ROOT_PASSWORD = "db-Root-pass1"
PROMPT = b"# "


class Dropbear:
    """dropbear on a free loopback port with a fresh host key."""

    def __init__(self, home):
        for program in ("dropbear", "dropbearkey", "unshare", "openssl"):
            if not shutil.which(program) and not os.path.exists("/usr/sbin/" + program):
                raise unittest.SkipTest("%s is not installed" % program)
        self.dir = home.file("dropbear")
        os.makedirs(os.path.join(self.dir, "root"), mode=0o700)
        self.key = os.path.join(self.dir, "hostkey")
        self.log_path = os.path.join(self.dir, "dropbear.log")
        subprocess.run(["dropbearkey", "-t", "rsa", "-s", "2048", "-f", self.key], check=True,
                       capture_output=True, timeout=60)
        hashed = subprocess.run(["openssl", "passwd", "-6", ROOT_PASSWORD], check=True, capture_output=True,
                                timeout=30).stdout.decode().strip()
        with open(os.path.join(self.dir, "shadow"), "w") as f:
            f.write("root:%s:20000:0:99999:7:::\n" % hashed)
        self.port = free_port()
        script = ("mount --bind {d}/shadow /etc/shadow && mount --bind {d}/root /root && "
                  "exec dropbear -F -E -m -r {key} -p 127.0.0.1:{port} -P {d}/dropbear.pid"
                  .format(d=self.dir, key=self.key, port=self.port))
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                        stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not self._listening():
            self.stop()
            with open(self.log_path, "rb") as f:
                raise unittest.SkipTest("dropbear did not start: %r" % f.read()[-500:])

    def _listening(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def events(self, text):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1").count(text)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class DropbearTest(SshProxyTestCase):
    def configure(self):
        self.dropbear = Dropbear(self.home)
        self.addCleanup(self.dropbear.stop)
        return ("loglevel info\nhostservice dropbear\n    connect 127.0.0.1:%d\n    ssh on\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server dropbear\n%s"
                % (self.dropbear.port, self.proxy_port, self.proxy_options()))

    def shell(self, **options):
        fields = {"ssh_user": "root", "ssh_password": ROOT_PASSWORD, "term_type": "vt220", "term_rows": 33,
                  "term_columns": 101}
        fields.update(options)
        terminal = self.open_terminal(host=self.dropbear, **fields)
        terminal.expect(PROMPT)
        return terminal

    def run_command(self, terminal, command):
        """The command's output: what comes between the echo of its line and the next prompt."""
        terminal.send(command + "\r")
        terminal.expect("\r\n")
        return terminal.expect(PROMPT)

    def test_the_shell_has_the_requests_terminal_and_ends_with_exit(self):
        terminal = self.shell()
        output = self.run_command(terminal, "stty size; echo $TERM")
        self.assertIn(b"33 101\r\nvt220\r\n", output)
        terminal.send("exit 3\r")
        # The shell's last words come before the end of the session.
        self.assertIn(b"logout", terminal.read_to_end() or b"")
        self.wait_log("Aborting session due to host connection closure")
        self.assertEqual(self.dropbear.events("Password auth succeeded for 'root'"), 1)

    def test_two_megabytes_of_output_arrive_byte_for_byte(self):
        count = 1024 * 1024
        expected = random.Random(count).randbytes(count).hex().encode()
        terminal = self.shell()
        # The markers are split in the command line, so its echo does not hold them.
        terminal.send("echo BEG''IN; python3 -c 'import random,sys; sys.stdout.write(random.Random(%d)"
                      ".randbytes(%d).hex())'; echo; echo EN''D\r" % (count, count))
        terminal.expect("BEGIN\r\n")
        self.assertEqual(terminal.read_exactly(len(expected), timeout=120), expected)
        terminal.expect("\r\nEND\r\n")
        terminal.expect(PROMPT)


class DropbearKeyExchangeTest(SshProxyTestCase):
    """The key exchange that dropbear and Quillarch agree on."""

    def configure(self):
        self.dropbear = Dropbear(self.home)
        self.addCleanup(self.dropbear.stop)
        return ("loglevel debug\nhostservice dropbear\n    connect 127.0.0.1:%d\n    ssh on\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server dropbear\n%s"
                % (self.dropbear.port, self.proxy_port, self.proxy_options()))

    def test_a_host_with_curve25519_gets_it_instead_of_a_diffie_hellman_group(self):
        terminal = self.open_terminal(host=self.dropbear, ssh_user="root", ssh_password=ROOT_PASSWORD)
        terminal.expect(PROMPT)
        self.wait_log("sending SSH2_MSG_KEX_ECDH_INIT")
        self.assertNotIn("sending SSH2_MSG_KEXDH_INIT", self.log())


if __name__ == "__main__":
    unittest.main()
