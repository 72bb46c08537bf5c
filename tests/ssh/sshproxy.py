"""Shared parts of the SSH end-to-end tests: Quillarch in a temporary home
with an SSH host service behind a proxy service that uses the client-link
cipher (or TLS), the paramiko test host of tests/hosts/ssh_host.py, and a
terminal that reads the client's side of a session with bounded waits."""

import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "proxy"))
import hspc  # noqa: E402
from relay_e2e_test import WAIT, ProxyTestCase, free_port, wait_until  # noqa: E402

LINK_PASSWORD = "link-secret-1"
USER = "tester"
PASSWORD = "secret-Pw1"


class Terminal:
    """The client's side of a session: bytes in, screen text out."""

    def __init__(self, link):
        self.link = link
        self.buffer = b""
        # Everything that came, for comparing with a later replay.
        self.transcript = b""
        self.closed = False

    def _fill(self, deadline):
        """Reads once; False when the time is up or the link closed."""
        left = deadline - time.monotonic()
        if left <= 0 or self.closed:
            return False
        self.link.sock.settimeout(min(left, 1.0))
        try:
            data = self.link.recv(65536)
        except socket.timeout:
            return True
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if not data:
            self.closed = True
            return False
        self.buffer += data
        self.transcript += data
        return True

    def expect(self, text, timeout=WAIT):
        """Waits for text; returns what came up to and including it."""
        if isinstance(text, str):
            text = text.encode()
        deadline = time.monotonic() + timeout
        while text not in self.buffer:
            if not self._fill(deadline) and text not in self.buffer:
                raise AssertionError("did not see %r; got %r" % (text, self.buffer[-2000:]))
        cut = self.buffer.index(text) + len(text)
        seen, self.buffer = self.buffer[:cut], self.buffer[cut:]
        return seen

    def read_exactly(self, count, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while len(self.buffer) < count:
            if not self._fill(deadline) and len(self.buffer) < count:
                raise AssertionError("got %d of %d bytes" % (len(self.buffer), count))
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_available(self, timeout=0.05):
        """What has come or comes within the timeout."""
        self._fill(time.monotonic() + timeout)
        data, self.buffer = self.buffer, b""
        return data

    def read_to_end(self, timeout=WAIT):
        """Everything until the proxy closes the link; None when it stays open."""
        deadline = time.monotonic() + timeout
        while not self.closed:
            if not self._fill(deadline) and not self.closed:
                return None
        data, self.buffer = self.buffer, b""
        return data

    def send(self, data):
        self.link.sendall(data.encode() if isinstance(data, str) else data)

    def close(self):
        self.link.close()


class SshProxyTestCase(ProxyTestCase):
    """Quillarch with SSH host services to paramiko test hosts behind the
    proxy service "main", which uses the client-link cipher. By default one
    host service "sshhost" to the host self.ssh, which host_options()
    restricts; host_specs() may name more."""

    LOG_LEVEL = "info"
    VERIFY = True

    def host_options(self):
        return []

    def host_specs(self):
        """(label, test host options, verify) per host service."""
        return [("sshhost", self.host_options(), self.VERIFY)]

    def extra_config(self):
        return ""

    def proxy_options(self):
        return "    encryption %s\n" % LINK_PASSWORD

    def host_service_options(self):
        """More statements of every SSH host service."""
        return ""

    def start_ssh_host(self, name, options):
        key_kind = options[options.index("--hostkey") + 1] if "--hostkey" in options else "rsa"
        return self.start_host(name, "ssh_host.py", "--hostkey-file", self.home.file("hostkey-" + key_kind),
                               "--user", USER, "--password", PASSWORD, *options)

    def configure(self):
        config = "loglevel %s\n%s" % (self.LOG_LEVEL, self.extra_config())
        self.ssh_hosts = {}
        for label, options, verify in self.host_specs():
            host = self.start_ssh_host(label, options)
            self.ssh_hosts[label] = host
            config += ("hostservice %s\n    connect 127.0.0.1:%d\n    ssh on\n    ssh-verify %s\n%s"
                       % (label, host.port, "on" if verify else "off", self.host_service_options()))
        self.ssh = next(iter(self.ssh_hosts.values()))
        return config + ("proxyservice main\n    listen 127.0.0.1:%d\n%s%s"
                         % (self.proxy_port, "".join("    server %s\n" % label for label in self.ssh_hosts),
                            self.proxy_options()))

    def request(self, host=None, **options):
        target = host or self.ssh
        fields = {"host": "127.0.0.1:%d" % target.port, "encryption": True, "password": LINK_PASSWORD}
        fields.update(options)
        return hspc.Request(**fields)

    def open_terminal(self, **options):
        """A session through the proxy; credentials as the request gives them."""
        s = self.connect()
        request = self.request(**options)
        s.sendall(request.frame())
        reply = hspc.read_reply(s)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        reply.verify(request)
        terminal = Terminal(request.link(reply, s))
        terminal.reply = reply
        return terminal

    def login(self, **options):
        """A session logged in with the request's credentials, at the shell."""
        fields = {"ssh_user": USER, "ssh_password": PASSWORD}
        fields.update(options)
        terminal = self.open_terminal(**fields)
        terminal.expect("READY\r\n")
        return terminal

    def host_events(self, host=None):
        try:
            with open((host or self.ssh).log_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_host_event(self, prefix, count=1, host=None):
        self.assertTrue(wait_until(lambda: len([e for e in self.host_events(host) if e.startswith(prefix)]) >= count),
                        "host log: %s" % self.host_events(host))

    def assert_echoes(self, terminal, data):
        terminal.send(b"echo %d\r" % len(data))
        terminal.send(data)
        self.assertEqual(terminal.read_exactly(len(data)), data)

    def assert_output(self, terminal, count):
        import random
        terminal.send(b"out %d\r" % count)
        self.assertEqual(terminal.read_exactly(count), random.Random(count).randbytes(count))
