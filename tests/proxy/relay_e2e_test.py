"""End-to-end tests of the proxy engine: the real Quillarch in a temporary
home, clients speaking HSP through tests/tools/hspc.py, and the test hosts of
tests/hosts on free loopback ports."""

import hashlib
import os
import random
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hspc  # noqa: E402
import qtest  # noqa: E402

HOSTS = os.path.join(HERE, "..", "hosts")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
WAIT = 30.0
MEGABYTES = 10


free_port = qtest.free_port


def wait_until(condition, timeout=WAIT, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


class Host:
    """A test host program on a free port, logging connections and recording bytes."""

    def __init__(self, home, name, script="echo_host.py", *options):
        self.log_path = home.file(name + ".log")
        self.record_path = home.file(name + ".rec")
        self.process = subprocess.Popen(
            [PYTHON, os.path.join(HOSTS, script), "--log", self.log_path, "--record", self.record_path] + list(options),
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.stop()
            raise AssertionError("host %s did not start: %r" % (script, line))
        self.port = int(line.split()[1])

    def connections(self):
        try:
            with open(self.log_path) as f:
                return [line for line in f.read().splitlines() if line.startswith("CONNECT ")]
        except FileNotFoundError:
            return []

    def recorded(self):
        try:
            with open(self.record_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def read_to_end(sock, timeout):
    """Everything the peer sends until it closes (a TLS peer may close without
    its closing alert); None when it stays open."""
    deadline = time.monotonic() + timeout
    data = b""
    while time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except (ConnectionResetError, ssl.SSLError):
            return data
        if not chunk:
            return data
        data += chunk
    return None


class ProxyTestCase(unittest.TestCase):
    """Starts Quillarch with the configuration that configure() returns and
    stops it (key x) at the end."""

    def setUp(self):
        self.home = qtest.Home()
        self.hosts = []
        self.sockets = []
        self.console = None
        self.proxy_port = free_port()
        self.prepare_home()
        self.home.write("Quillarch.cfg", self.configure())
        self.console = qtest.Console([qtest.program(), "-w", self.home.path], **self.console_options())
        try:
            self.console.expect("Type command or h for help\n")
            self.assertTrue(wait_until(lambda: "TCP service started for 127.0.0.1:%d" % self.proxy_port
                                       in self.log()), self.log())
        except BaseException:
            # No tearDown follows a failed setUp: the program and the hosts
            # are stopped here, or they would keep the test from ending.
            self.tearDown()
            raise

    def prepare_home(self):
        """Puts into the home directory what the configuration names."""

    def console_options(self):
        """Extra options of the program's console (qtest.Console)."""
        return {}

    def tearDown(self):
        for s in self.sockets:
            s.close()
        try:
            if self.console and self.console.status is None:
                self.console.send("x")
                self.assertEqual(self.console.wait(60), 0)
        finally:
            if self.console:
                self.console.close()
            for host in self.hosts:
                host.stop()
            self.home.remove()

    def configure(self):
        raise NotImplementedError

    def echo_config(self, statements="", proxy_options="", log_level="info"):
        """One echo host behind the proxy service "main"."""
        self.echo = self.start_host("echo")
        return ("loglevel %s\n%s"
                "hostservice echo\n    connect 127.0.0.1:%d\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server echo\n%s"
                % (log_level, statements, self.echo.port, self.proxy_port, proxy_options))

    def start_host(self, name, script="echo_host.py", *options):
        host = Host(self.home, name, script, *options)
        self.hosts.append(host)
        return host

    def log(self):
        return self.home.read("Quillarch.log")

    def wait_log(self, text, count=1):
        self.assertTrue(wait_until(lambda: self.log().count(text) >= count),
                        "%r not logged %d times; log:\n%s" % (text, count, self.log()[-6000:]))

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=WAIT)
        self.sockets.append(s)
        return s

    def open_session(self, host_text, **options):
        s = self.connect()
        request = hspc.Request(host=host_text, **options)
        s.sendall(request.frame())
        return s, hspc.read_reply(s)

    def assert_echoes(self, s, data=b"ping"):
        s.sendall(data)
        self.assertEqual(hspc.read_exactly(s, len(data)), data)

    def assert_closed_without_reply(self, s):
        s.settimeout(WAIT)
        self.assertEqual(s.recv(100), b"")


class EchoRelayTest(ProxyTestCase):
    def configure(self):
        return self.echo_config()

    def host_text(self):
        return "127.0.0.1:%d" % self.echo.port

    def test_bytes_come_back_through_one_host_connection(self):
        s, reply = self.open_session(self.host_text())
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        self.assertRegex(reply.session_id, "^[0-9a-f]{32}$")
        self.assertEqual(reply.fields["quillarchversion"], "4.0.1")
        for data in (b"hello", b"\x00\xff\x1b[0m", bytes(range(256)) * 20):
            self.assert_echoes(s, data)
        self.assertEqual(len(self.echo.connections()), 1)
        self.wait_log("Requested host service address '%s' mapped to 'echo'" % self.host_text())
        self.assertNotIn(reply.session_id, self.log())

    def test_ten_megabytes_relay_both_ways_without_loss(self):
        s, reply = self.open_session(self.host_text())
        self.assertEqual(reply.error_status, 0)
        rng = random.Random(20240601)
        chunk = bytes(rng.getrandbits(8) for _ in range(65536))
        total = MEGABYTES * 1024 * 1024
        sent = hashlib.sha256()
        errors = []

        def send():
            try:
                for n in range(total // len(chunk)):
                    piece = chunk[n % 7:] + chunk[:n % 7]
                    sent.update(piece)
                    s.sendall(piece)
            except OSError as error:
                errors.append(error)

        sender = threading.Thread(target=send)
        sender.start()
        received = hashlib.sha256()
        count = 0
        s.settimeout(120)
        while count < total:
            data = s.recv(1 << 16)
            if not data:
                break
            received.update(data)
            count += len(data)
        sender.join(120)
        self.assertFalse(sender.is_alive())
        self.assertEqual(errors, [])
        self.assertEqual(count, total)
        self.assertEqual(received.hexdigest(), sent.hexdigest())
        self.assertEqual(len(self.echo.connections()), 1)

    def test_state_dump_counts_the_active_sessions(self):
        first, _ = self.open_session(self.host_text())
        second, _ = self.open_session(self.host_text())
        self.assert_echoes(first)
        self.assert_echoes(second)
        self.console.send("v")
        self.console.expect("State dump to log file completed. 2 active sessions.\n")
        self.wait_log("Program state end for proxy service 0. Active sessions: 2")
        self.assertRegex(self.log(), r"127\.0\.0\.1:\d+ Client read: 4, written: 4, Host read: 4, written: 4, "
                                     r"reconns: 0, State: PSS_READY , Client up, Host up, Last Act: ")

    def test_client_that_leaves_keeps_its_host_session(self):
        s, _ = self.open_session(self.host_text())
        self.assert_echoes(s)
        s.close()
        self.wait_log("Encountered end-of-file on Client main")
        self.console.send("v")
        self.console.expect("State dump to log file completed. 1 active sessions.\n")
        self.wait_log("State: PSS_READY , Client down, Host up")

    def test_stop_ends_the_sessions_in_order(self):
        s, _ = self.open_session(self.host_text())
        self.assert_echoes(s)
        self.console.send("x")
        self.console.expect("Closing down...\n")
        self.assertEqual(self.console.wait(60), 0)
        self.assert_closed_without_reply(s)
        log = self.log()
        self.assertIn("Aborting session due to program shutdown", log)
        self.assertIn("Proxy services pending sessions cleanup completed", log)
        self.assertLess(log.index("Deleting session"), log.index("Proxy services pending sessions cleanup completed"))


class HspErrorTest(ProxyTestCase):
    """Every bad request ends only its own connection; a session that runs
    meanwhile keeps working."""

    def configure(self):
        self.echo = self.start_host("echo")
        self.refusing_port = free_port()
        return ("loglevel info\n"
                "hostservice echo\n    connect 127.0.0.1:%d\n"
                "hostservice gone\n    connect 127.0.0.1:%d\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server echo, gone\n"
                % (self.echo.port, self.refusing_port, self.proxy_port))

    def test_framing_errors_end_only_the_offending_connection(self):
        good, reply = self.open_session("127.0.0.1:%d" % self.echo.port)
        self.assertEqual(reply.error_status, 0)
        body = hspc.Request(host="127.0.0.1:%d" % self.echo.port).body()
        framed = hspc.frame(body)
        bad_checksum = framed[:10] + (b"0" * 32 if framed[10:42] != b"0" * 32 else b"1" * 32) + framed[42:]
        noise = bytes([0x41]) + bytes(random.Random(7).getrandbits(8) for _ in range(199))
        cases = [
            ("bad checksum", bad_checksum, "Invalid HSP message checksum"),
            ("oversized length", b"*HSP999999" + b"x" * 60, "HSP message too large"),
            ("random bytes", noise, "Unidentified HSP message"),
            ("declared length below the header", b"*HSP000031" + b"0" * 40, "Truncated HSP message"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                before = self.log().count(message)
                s = self.connect()
                s.sendall(data)
                self.assert_closed_without_reply(s)
                self.wait_log(message, before + 1)
                self.assert_echoes(good, name.encode())
        self.assertEqual(len(self.echo.connections()), 1)

    def test_request_split_over_two_segments(self):
        s = self.connect()
        frame = hspc.Request(host="127.0.0.1:%d" % self.echo.port).frame()
        s.sendall(frame[:5])
        time.sleep(0.3)
        s.sendall(frame[5:])
        reply = hspc.read_reply(s)
        self.assertEqual(reply.error_status, 0)
        self.assert_echoes(s)

    def test_refused_requests_are_answered_with_their_status(self):
        good, _ = self.open_session("127.0.0.1:%d" % self.echo.port)
        echo = "127.0.0.1:%d" % self.echo.port
        cases = [
            ("unknown host service", "127.0.0.1:1", {}, 10, "Host selection failed for '127.0.0.1:1'"),
            ("unsupported version", echo, {"hspver": 3}, 15, "Version 3 not supported"),
            ("encryption not available", echo, {"encryption": True, "password": "password1"}, 18,
             "encryption requested but not available"),
        ]
        for name, host_text, options, status, message in cases:
            with self.subTest(name):
                s, reply = self.open_session(host_text, **options)
                self.assertEqual((reply.status, reply.error_status), (0, status))
                self.assert_closed_without_reply(s)
                self.wait_log(message)
                self.assert_echoes(good, name.encode())

    def test_refused_host_connect_logs_its_three_tries(self):
        s, reply = self.open_session("127.0.0.1:%d" % self.refusing_port)
        self.assertEqual((reply.status, reply.error_status), (0, 12))
        self.assert_closed_without_reply(s)
        # The reply can reach the client before its log line is written.
        self.wait_log("Reporting status: Connection rejected (12)")
        log = self.log()
        for attempt in (1, 2, 3):
            self.assertIn("Host connection establishment for 127.0.0.1:%d failed: Connection Refused -- The target "
                          "machine actively refused the attempt to connect to it (10061). Try %d of 3"
                          % (self.refusing_port, attempt), log)


class TranslationTest(ProxyTestCase):
    def configure(self):
        self.to_host = self.start_host("tohost")
        self.from_host = self.start_host("fromhost")
        return ("loglevel info\n"
                "table atob a=b\n"
                "hostservice to\n    connect 127.0.0.1:%d\n    translate-tohost atob\n"
                "hostservice from\n    connect 127.0.0.1:%d\n    translate-fromhost atob\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server to, from\n"
                % (self.to_host.port, self.from_host.port, self.proxy_port))

    def test_tables_apply_in_their_direction(self):
        to_session, _ = self.open_session("127.0.0.1:%d" % self.to_host.port)
        to_session.sendall(b"abcabc")
        self.assertEqual(hspc.read_exactly(to_session, 6), b"bbcbbc")
        self.assertEqual(self.to_host.recorded(), b"bbcbbc")

        from_session, _ = self.open_session("127.0.0.1:%d" % self.from_host.port)
        from_session.sendall(b"abcabc")
        self.assertEqual(hspc.read_exactly(from_session, 6), b"bbcbbc")
        self.assertEqual(self.from_host.recorded(), b"abcabc")


class UndeliverableTest(ProxyTestCase):
    """Host output that arrives while no client is attached, by the host
    service's undeliverable mode."""

    MODES = ("retain", "discard", "abort")

    def configure(self):
        self.counters = {mode: self.start_host(mode, "counter_host.py", "--interval", "50") for mode in self.MODES}
        hosts = "".join("hostservice %s\n    connect 127.0.0.1:%d\n    undeliverable %s\n"
                        % (mode, self.counters[mode].port, mode) for mode in self.MODES)
        return ("loglevel info\n%sproxyservice main\n    listen 127.0.0.1:%d\n    server %s\n"
                % (hosts, self.proxy_port, ", ".join(self.MODES)))

    def active_sessions(self):
        self.console.send("v")
        self.console.expect("State dump to log file completed. ")
        return int(self.console.expect(" active sessions.\n").split()[0])

    def test_host_output_without_a_client_follows_the_mode(self):
        # The sessions left running add up: retain and discard keep theirs.
        cases = [
            ("retain", "Got data from host link without client link. Buffering 8 bytes of data.", 1),
            ("discard", "Got data from host link without client link. Discarding 8 bytes of data.", 2),
            ("abort", "Got data from Host abort without client link. Aborting session due to undeliverable output",
             2),
        ]
        for mode, message, left in cases:
            with self.subTest(mode):
                s, reply = self.open_session("127.0.0.1:%d" % self.counters[mode].port)
                self.assertEqual(reply.error_status, 0)
                self.assertEqual(hspc.read_exactly(s, 8), b"000001\r\n")
                s.close()
                self.wait_log(message)
                self.assertTrue(wait_until(lambda: self.active_sessions() == left, step=0.2))
        self.wait_log("Aborting session due to undeliverable host output")


class UnrestrictedTest(ProxyTestCase):
    def configure(self):
        self.echo = self.start_host("echo")
        return ("loglevel info\n"
                "proxyservice open\n    listen 127.0.0.1:%d\n    server *\n" % self.proxy_port)

    def test_a_named_host_becomes_a_temporary_host_service_once(self):
        host_text = "127.0.0.1:%d" % self.echo.port
        label = "#" + host_text
        first, reply = self.open_session(host_text)
        self.assertEqual(reply.error_status, 0)
        second, reply = self.open_session(host_text)
        self.assertEqual(reply.error_status, 0)
        self.assert_echoes(first, b"one")
        self.assert_echoes(second, b"two")
        log = self.log()
        self.assertEqual(log.count("Created temporary host service '%s' for proxy service 'open'. "
                                   "Using 900 seconds timeout" % label), 1)
        self.assertEqual(log.count("Added temporary host service '%s' to proxy service 'open'" % label), 1)
        self.assertEqual(log.count("mapped to '%s'" % label), 2)
        self.assertEqual(len(self.echo.connections()), 2)


class TlsRelayTest(ProxyTestCase):
    def configure(self):
        code = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                               "-subj", "/CN=127.0.0.1", "-keyout", self.home.file("serverkey.pem"),
                               "-out", self.home.file("servercert.pem")], capture_output=True).returncode
        self.assertEqual(code, 0)
        return self.echo_config(proxy_options="    ssl yes\n")

    def test_a_tls_client_selects_its_host_and_relays_both_ways(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        s = context.wrap_socket(self.connect())
        self.sockets.append(s)
        s.sendall(hspc.Request(host="127.0.0.1:%d" % self.echo.port).frame())
        reply = hspc.read_reply(s)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        # Records of 16 KB each: more plaintext than one read of the proxy
        # takes, so the channel's pending input must be drained. An SSL
        # socket is not shared between threads, so the echo is read in step.
        rng = random.Random(3)
        sent = b""
        for _ in range(64):
            block = bytes(rng.getrandbits(8) for _ in range(16384))
            s.sendall(block)
            self.assertEqual(hspc.read_exactly(s, len(block)), block)
            sent += block
        self.assertTrue(wait_until(lambda: self.echo.recorded() == sent))


class EncryptedRelayTest(ProxyTestCase):
    PASSWORD = "sesame-4711"

    def configure(self):
        return self.echo_config(proxy_options="    encryption %s\n" % self.PASSWORD)

    def test_bytes_after_the_reply_pass_through_the_link_cipher(self):
        s = self.connect()
        request = hspc.Request(host="127.0.0.1:%d" % self.echo.port, encryption=True, password=self.PASSWORD)
        s.sendall(request.frame())
        reply = hspc.read_reply(s)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        reply.verify(request)
        link = request.link(reply, s)
        for data in (b"enciphered both ways", bytes(range(256)) * 40):
            link.sendall(data)
            back = b""
            while len(back) < len(data):
                piece = link.recv(len(data) - len(back))
                self.assertTrue(piece)
                back += piece
            self.assertEqual(back, data)
        self.assertEqual(self.echo.recorded(), b"enciphered both ways" + bytes(range(256)) * 40)
        self.wait_log("Client encryption started")

    def test_a_wrong_password_is_refused_in_the_clear(self):
        s, reply = self.open_session("127.0.0.1:%d" % self.echo.port, encryption=True, password="not-the-one")
        self.assertEqual((reply.status, reply.error_status), (0, 17))
        self.assertNotIn("nonce", reply.fields)
        self.assert_closed_without_reply(s)
        self.assertEqual(self.echo.connections(), [])

    def test_a_request_without_encryption_is_refused(self):
        s, reply = self.open_session("127.0.0.1:%d" % self.echo.port)
        self.assertEqual((reply.status, reply.error_status), (0, 19))
        self.assert_closed_without_reply(s)


def capture_records(text):
    """(header, bytes) of every record of a capture file."""
    records = []
    header, data = None, b""
    for line in text.splitlines():
        if line.endswith(" bytes)"):
            header, data = line, b""
        elif header is not None and line.strip() == "":
            records.append((header, data))
            header = None
        elif header is not None:
            data += bytes.fromhex(line[8:8 + 72].replace(" ", ""))
    return records


class CaptureTest(ProxyTestCase):
    def configure(self):
        return self.echo_config(statements="capture on\n")

    def test_frames_are_captured_with_their_secrets_masked(self):
        s, reply = self.open_session("127.0.0.1:%d" % self.echo.port, ssh_user="operator", ssh_password="hunter22",
                                     session_id="00112233445566778899aabbccddeeff")
        self.assertEqual(reply.status, 1)
        self.assert_echoes(s, b"relayed bytes")

        def records():
            return capture_records(self.home.read("Quillarch.cap"))
        self.assertTrue(wait_until(lambda: len(records()) >= 4), self.home.read("Quillarch.cap"))
        captured = records()
        request = [data for header, data in captured if " discarded " in header]
        generated = [data for header, data in captured if " generated " in header]
        relayed = [data for header, data in captured if b"relayed bytes" == data]
        self.assertEqual(len(request), 1)
        self.assertEqual(len(generated), 1)
        self.assertEqual(len(relayed), 2)
        self.assertIn(b"sshusername;" + b"*" * len(b"operator".hex()), request[0])
        self.assertIn(b"sshpassword;" + b"*" * len(b"hunter22".hex()), request[0])
        self.assertIn(b"sessionid;" + b"*" * 32, request[0])
        self.assertIn(b"sessionid;" + b"*" * 32 + b";", generated[0])
        everything = self.home.read("Quillarch.cap")
        for secret in (b"operator".hex(), b"hunter22".hex(), reply.session_id, "00112233445566778899"):
            self.assertNotIn(secret, everything.replace(" ", ""))


if __name__ == "__main__":
    unittest.main()
