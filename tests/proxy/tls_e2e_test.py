"""End-to-end tests of TLS on a proxy service: the real Quillarch with
"ssl on", clients that speak TLS (Python's ssl module carrying HSP, and
openssl s_client) relaying to an echo host, and starts that fail on the
certificate or key. Certificates are made in each test's home directory."""

import os
import random
import select
import socket
import ssl
import stat
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hspc  # noqa: E402
import qtest  # noqa: E402
from relay_e2e_test import WAIT, Host, ProxyTestCase, free_port, read_to_end, wait_until  # noqa: E402

# The channel gives a handshake this long from its first byte.
# The time a connection has for its handshake and request (the proxy's
# default; the test does not shorten it).
HANDSHAKE_LIMIT = 30.0


def openssl(*arguments, cwd):
    done = subprocess.run(["openssl"] + list(arguments), cwd=cwd, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("openssl %s failed: %s" % (" ".join(arguments), done.stderr.decode()))


def make_identity(home, cert="servercert.pem", key="serverkey.pem", pass_phrase=None):
    """A fresh RSA key and a self-signed certificate for 127.0.0.1."""
    key_options = ["-passout", "pass:" + pass_phrase] if pass_phrase else ["-nodes"]
    openssl("req", "-x509", "-newkey", "rsa:2048", *key_options, "-keyout", key, "-out", cert, "-days", "2",
            "-subj", "/CN=127.0.0.1", cwd=home.path)


def tls_context(home, version=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The certificate names the address in its subject only.
    context.check_hostname = False
    context.load_verify_locations(home.file("servercert.pem"))
    if version:
        context.minimum_version = version
        context.maximum_version = version
    return context


def client_hello():
    """The first handshake message of a TLS client, as bytes on the wire."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    tls = context.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class TlsProxyTestCase(ProxyTestCase):
    """Quillarch in a fresh home (also its current directory, where the
    random seed file lives) with a certificate; by default a TLS proxy
    service in front of an echo host, capturing all traffic."""

    LOG_LEVEL = "info"

    def prepare_home(self):
        make_identity(self.home)

    def console_options(self):
        return {"cwd": self.home.path}

    def configure(self):
        return self.echo_config("capture on\n", "    ssl on\n", log_level=self.LOG_LEVEL)

    def open_tls_session(self, version=None):
        tls = tls_context(self.home, version).wrap_socket(self.connect())
        self.sockets.append(tls)
        tls.sendall(hspc.Request(host="127.0.0.1:%d" % self.echo.port).frame())
        reply = hspc.read_reply(tls)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        return tls

    def assert_echoes(self, s, data):
        s.sendall(data)
        self.assertEqual(hspc.read_exactly(s, len(data)), data)

    def stop(self):
        self.console.send("x")
        self.assertEqual(self.console.wait(60), 0)

    def s_client(self, *options):
        done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.proxy_port, "-brief"]
                              + list(options), stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return done.returncode, (done.stdout + done.stderr).decode("latin-1")


class TlsRelayTest(TlsProxyTestCase):
    def test_tls12_and_tls13_clients_reach_the_echo_host(self):
        for version, name in ((ssl.TLSVersion.TLSv1_2, "TLSv1.2"), (ssl.TLSVersion.TLSv1_3, "TLSv1.3")):
            with self.subTest(name):
                tls = self.open_tls_session(version)
                self.assertEqual(tls.version(), name)
                for data in (b"hello", b"\x00\xff\x1b[0m", bytes(range(256)) * 20):
                    self.assert_echoes(tls, data)
        self.assertEqual(len(self.echo.connections()), 2)
        self.assertIn("Initializing SSL engine", self.log())

    def test_openssl_client_gets_tls12_and_tls13_and_nothing_older_or_anonymous(self):
        # "@SECLEVEL=0" makes the client offer what it would refuse by
        # itself, so that it is the proxy that refuses.
        cases = [
            ("TLS 1.2", ["-tls1_2"], 0, "Protocol version: TLSv1.2"),
            ("TLS 1.3", ["-tls1_3"], 0, "Protocol version: TLSv1.3"),
            ("TLS 1.0", ["-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"], 1, "alert protocol version"),
            ("TLS 1.1", ["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"], 1, "alert protocol version"),
            ("anonymous suites", ["-tls1_2", "-cipher", "aNULL:@SECLEVEL=0"], 1, "alert handshake failure"),
        ]
        for name, options, code, text in cases:
            with self.subTest(name):
                result, output = self.s_client(*options)
                self.assertEqual(result, code, output)
                self.assertIn(text, output)
                if code:
                    self.assertNotIn("CONNECTION ESTABLISHED", output)
        self.assert_echoes(self.open_tls_session(), b"still serving")
        self.assertEqual(len(self.echo.connections()), 1)

    def test_plain_text_client_is_closed_without_an_answer_in_clear(self):
        good = self.open_tls_session()
        s = self.connect()
        s.sendall(hspc.Request(host="127.0.0.1:%d" % self.echo.port).frame())
        answer = read_to_end(s, WAIT)
        self.assertIsNotNone(answer, "the proxy kept the connection open")
        # At most a TLS alert record.
        if answer:
            self.assertEqual(answer[:1], b"\x15", answer)
        self.assertNotIn(b"*HSP", answer)
        self.assert_echoes(good, b"other session unaffected")
        self.assertEqual(len(self.echo.connections()), 1)

    def test_handshake_that_never_completes_ends_and_holds_up_no_other_session(self):
        stalled = self.connect()
        stalled.sendall(client_hello())
        silent = self.connect()
        # The stalled handshake holds no worker: new sessions are served.
        good = self.open_tls_session()
        self.assert_echoes(good, b"served meanwhile")
        answer = read_to_end(stalled, HANDSHAKE_LIMIT + WAIT)
        self.assertIsNotNone(answer, "the stalled handshake was never ended")
        self.assertGreater(len(answer), 0)  # the server's first flight
        self.wait_log("No host selection request within 30 seconds. Closing connection")
        self.assert_echoes(good, b"served afterwards")
        # A client that sends nothing holds no worker either, and has the
        # same time for its handshake: it is closed at the same bound.
        self.assertIsNotNone(read_to_end(silent, WAIT), "the silent connection was never ended")
        self.wait_log("No host selection request within 30 seconds. Closing connection", 2)
        self.assertEqual(len(self.echo.connections()), 1)

    def test_records_larger_than_the_read_buffer_come_back_whole(self):
        tls = self.open_tls_session()
        record = bytes((n * 7 + (n >> 8)) & 0xFF for n in range(16384))
        self.assert_echoes(tls, record)
        burst = os.urandom(256 * 1024)
        self.assert_echoes(tls, burst)
        self.assert_echoes(tls, b"after")
        self.assertNotIn("Reported SSL error", self.log())

    def test_one_write_of_a_record_and_a_part_comes_back_whole(self):
        # One sendall of one buffer: a full 16384-byte record with a short
        # record right behind it, more than one read of the proxy takes; the
        # client then only waits, so nothing but the proxy moves the rest.
        cases = [
            (ssl.TLSVersion.TLSv1_2, 20000),
            (ssl.TLSVersion.TLSv1_3, 20000),
            (ssl.TLSVersion.TLSv1_3, 16385),
        ]
        sent = b""
        for version, size in cases:
            with self.subTest(version=version.name, size=size):
                tls = self.open_tls_session(version)
                data = bytes((n * 13 + size) & 0xFF for n in range(size))
                tls.sendall(data)
                self.assertEqual(hspc.read_exactly(tls, size), data)
                sent += data
        self.assertTrue(wait_until(lambda: self.echo.recorded() == sent))
        self.assertEqual(len(self.echo.connections()), len(cases))

    def test_random_seed_file_is_written_to_the_current_directory_at_the_end(self):
        self.assertFalse(os.path.exists(self.home.file("random.sav")))
        self.assert_echoes(self.open_tls_session(), b"x")
        self.stop()
        status = os.stat(self.home.file("random.sav"))
        self.assertEqual(status.st_size, 1024)
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o600)

    def test_raw_tls_bytes_are_not_captured_below_verbose(self):
        self.assert_echoes(self.open_tls_session(), b"plain capture")
        self.stop()
        capture = self.home.read("Quillarch.cap")
        self.assertIn("(13 bytes)", capture)
        self.assertNotIn("Dirty SSL", capture)


class WireTlsClient:
    """A TLS client over a non-blocking socket whose records go on the wire in
    pieces of the test's choosing: a record's header and body may arrive in
    different reads of the proxy, and several records in one."""

    def __init__(self, sock, context):
        sock.setblocking(False)
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing)
        self.wire = b""
        self.plain = bytearray()

    def receive(self):
        """Takes what the socket holds and deciphers it; False at its end."""
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return True
        if not data:
            return False
        self.incoming.write(data)
        while True:
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLWantReadError:
                return True
            if not chunk:
                return False
            self.plain += chunk

    def send_piece(self, size):
        """Sends up to size bytes of the records waiting for the wire."""
        self.wire += self.outgoing.read()
        try:
            sent = self.sock.send(self.wire[:size])
        except BlockingIOError:
            return
        self.wire = self.wire[sent:]

    def pump(self, seconds):
        """Sends every waiting record and receives for a while."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.wire += self.outgoing.read()
            readable, writable, _ = select.select([self.sock], [self.sock] if self.wire else [], [], 0.05)
            if writable:
                self.send_piece(65536)
            if readable and not self.receive():
                raise AssertionError("the proxy ended the connection")

    def handshake(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                self.tls.do_handshake()
                return
            except ssl.SSLWantReadError:
                self.pump(0.05)
        raise AssertionError("no TLS handshake in time")

    def read_plain(self, count):
        deadline = time.monotonic() + WAIT
        while len(self.plain) < count and time.monotonic() < deadline:
            self.pump(0.05)
        data, self.plain = bytes(self.plain[:count]), self.plain[count:]
        return data


class TlsDuplexTest(TlsProxyTestCase):
    def configure(self):
        return self.echo_config(proxy_options="    ssl on\n", log_level=self.LOG_LEVEL)

    def test_records_that_arrive_while_output_waits_for_the_client_come_back_in_order(self):
        # The client sends records of every size in pieces cut anywhere
        # while it reads in bursts with pauses: its records keep arriving
        # while the proxy holds enciphered output that the client's socket
        # did not take, and the echo must come back whole and in order.
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version.name):
                rng = random.Random(version.value)
                client = WireTlsClient(self.connect(), tls_context(self.home, version))
                client.handshake()
                request = hspc.Request(host="127.0.0.1:%d" % self.echo.port).frame()
                client.tls.write(request)
                head = client.read_plain(10)
                reply = hspc.Reply(head + client.read_plain(int(head[4:10])))
                self.assertEqual((reply.status, reply.error_status), (1, 0))

                total = 3 << 20
                stream = rng.randbytes(total)
                written = 0
                echoed = bytearray()
                deadline = time.monotonic() + 4 * WAIT
                while len(echoed) < total and time.monotonic() < deadline:
                    if written < total and len(client.wire) + client.outgoing.pending < 65536:
                        size = rng.choice((1, 5, 6, 100, 4000, 16384, 16385, 40000))
                        client.tls.write(stream[written:written + size])
                        written = min(total, written + size)
                    # Reading pauses for a third of the time.
                    reading = (time.monotonic() * 20) % 3 >= 1
                    client.wire += client.outgoing.read()
                    readable, writable, _ = select.select([client.sock] if reading else [],
                                                          [client.sock] if client.wire else [], [], 0.01)
                    if writable:
                        client.send_piece(rng.choice((1, 3, 5, 7, 300, 5000, 70000)))
                    if readable:
                        self.assertTrue(client.receive(), "the proxy ended the connection")
                        echoed += client.plain
                        client.plain = bytearray()
                self.assertEqual(len(echoed), total)
                self.assertTrue(echoed == stream, "the echo differs from what was sent")
        self.assertNotIn("Reported SSL error", self.log())
        self.assertEqual(len(self.echo.connections()), 2)


class TlsVerboseCaptureTest(TlsProxyTestCase):
    LOG_LEVEL = "verbose"

    def test_raw_tls_bytes_are_captured_both_ways_at_verbose(self):
        self.assert_echoes(self.open_tls_session(), b"plain capture")
        self.stop()
        capture = self.home.read("Quillarch.cap")
        self.assertRegex(capture, r"Dirty SSL in <<== 127\.0\.0\.1:\d+ \(\d+ bytes\)")
        self.assertRegex(capture, r"Dirty SSL out ==>> 127\.0\.0\.1:\d+ \(\d+ bytes\)")
        self.assertIn("(13 bytes)", capture)


class TlsStartTest(unittest.TestCase):
    """A TLS proxy service whose certificate or key cannot be used stops the
    start: exit code 1, the reason on standard output and in the log, no
    service started."""

    def setUp(self):
        self.home = qtest.Home()
        self.port = free_port()
        self.home.write("Quillarch.cfg",
                        "hostservice echo\n    connect 127.0.0.1:9\n"
                        "proxyservice main\n    listen 127.0.0.1:%d\n    ssl on\n    server echo\n" % self.port)

    def tearDown(self):
        self.home.remove()

    def start(self, *options):
        return qtest.run([qtest.program(), "-w", self.home.path] + list(options), cwd=self.home.path)

    def test_unusable_certificate_or_key_stops_the_start(self):
        cert = self.home.file("servercert.pem")
        key = self.home.file("serverkey.pem")
        cert_line = "Unable to read SSL Server Certificate file: %s\n" % cert
        key_line = "Unable to read SSL Server Certificate key file: %s\n" % key

        def no_files():
            pass

        def garbage_certificate():
            make_identity(self.home)
            self.home.write("servercert.pem", "not a certificate\n")

        def folder_as_certificate():
            make_identity(self.home)
            os.remove(cert)
            os.mkdir(cert)

        def missing_key():
            make_identity(self.home)
            os.remove(key)

        def key_with_pass_phrase():
            make_identity(self.home, pass_phrase="secret phrase")

        cases = [
            ("no certificate", no_files, cert_line, "Unable to read SSL Server Certificate file"),
            ("certificate file holds no certificate", garbage_certificate, cert_line,
             "Unable to read SSL Server Certificate file"),
            ("certificate path is a folder", folder_as_certificate, cert_line,
             "Unable to read SSL Server Certificate file"),
            ("no key", missing_key, key_line, "Unable to read SSL Server Certificate key file"),
            ("key with a pass phrase", key_with_pass_phrase,
             "SSL: Password-protected certificate key file not supported\n" + key_line,
             "Unable to read SSL Server Certificate key file"),
        ]
        for name, prepare, console_text, log_text in cases:
            with self.subTest(name):
                for leftover in ("servercert.pem", "serverkey.pem", "Quillarch.log"):
                    path = self.home.file(leftover)
                    if os.path.isdir(path):
                        os.rmdir(path)
                    elif os.path.exists(path):
                        os.remove(path)
                prepare()
                code, out, err = self.start()
                self.assertEqual(code, 1, out + err)
                self.assertIn(console_text, out)
                log = self.home.read("Quillarch.log")
                self.assertIn("Initializing SSL engine\n", log.replace("\r\n", "\n"))
                self.assertIn(log_text, log)
                self.assertNotIn("Initializing SSL engine done", log)
                self.assertNotIn("TCP service started", log)

    def test_der_files_named_on_the_command_line_are_found_in_the_home_directory(self):
        make_identity(self.home)
        openssl("x509", "-in", "servercert.pem", "-outform", "DER", "-out", "cert.der", cwd=self.home.path)
        openssl("pkey", "-in", "serverkey.pem", "-outform", "DER", "-out", "key.der", cwd=self.home.path)
        os.remove(self.home.file("servercert.pem"))
        os.remove(self.home.file("serverkey.pem"))
        echo = Host(self.home, "echo")
        try:
            self.home.write("Quillarch.cfg",
                            "hostservice echo\n    connect 127.0.0.1:%d\n"
                            "proxyservice main\n    listen 127.0.0.1:%d\n    ssl on\n    server echo\n"
                            % (echo.port, self.port))
            console = qtest.Console([qtest.program(), "-w", self.home.path, "-s", "cert.der", "-k", "key.der"],
                                    cwd=self.home.path)
            try:
                console.expect("Type command or h for help\n")
                self.assertTrue(wait_until(lambda: "TCP service started" in self.home.read("Quillarch.log")))
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                with context.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)) as tls:
                    tls.sendall(hspc.Request(host="127.0.0.1:%d" % echo.port).frame())
                    self.assertEqual(hspc.read_reply(tls).error_status, 0)
                    tls.sendall(b"der")
                    self.assertEqual(hspc.read_exactly(tls, 3), b"der")
                console.send("x")
                self.assertEqual(console.wait(60), 0)
            finally:
                console.close()
        finally:
            echo.stop()


if __name__ == "__main__":
    unittest.main()
