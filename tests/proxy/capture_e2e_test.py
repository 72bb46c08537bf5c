"""End-to-end test of the traffic capture: the real Quillarch captures the
sessions of the clients that its filter selects, and the capture file of a
fixed exchange matches tests/data/capture/relay.cap once what varies from run
to run (time stamps, ports) is normalised. The file's dump lines are checked
first against a dump made here from the record's own bytes, so the golden file
and the file on disk say the same thing."""

import codecs
import difflib
import os
import re
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hspc  # noqa: E402
from relay_e2e_test import WAIT, ProxyTestCase, free_port  # noqa: E402

GOLDEN = os.path.join(HERE, "..", "data", "capture", "relay.cap")
# Written with the normalised capture when set, to review a changed golden file.
GOLDEN_OUT = os.environ.get("QUILLARCH_GOLDEN_OUT")

# The request of the captured session: a session ID of the client's own, and
# SSH credentials, none of which may reach the capture file.
SESSION_ID = "5eca11ab1e5eca11ab1e0123456789ab"
SSH_USER = "operator"
SSH_PASSWORD = "hunter22"
# A whole dump line and a short one: printable bytes at both ends of the
# printable range, control bytes, DEL and a high byte.
MIXED = b"0123456789 ~abcdefghijklmnopqrs\x00\x1b[0m\x7f\xff\r\n"
EBCDIC_TEXT = b"\xc1\xc2\xc3\x40\xf1\xf2\xf3\x25" + b"ABC"  # "ABC 123\n" in EBCDIC, then ASCII letters

BYTES_PER_LINE = 32
HEADER = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.*) \((\d+) bytes\)$")
DUMP = re.compile(r"^([0-9A-F]{6}): ((?:[0-9A-F ]{8} ){8})(.*)$")
ADDRESS = re.compile(r"127\.0\.0\.1:(\d+)")


def text_column(data, ebcdic):
    """The dump's text column: printable ASCII as itself, the rest as dots;
    EBCDIC records are read through code page 037 first (the program's own
    table differs from it only in bytes that this test does not send)."""
    chars = codecs.decode(data, "cp037") if ebcdic else data.decode("latin-1")
    return "".join(c if 0x20 <= ord(c) <= 0x7E else "." for c in chars)


def dump(data, ebcdic=False):
    """The dump lines of a record, as the capture format describes them."""
    lines = []
    for offset in range(0, len(data), BYTES_PER_LINE):
        chunk = data[offset:offset + BYTES_PER_LINE]
        hex_column = ""
        for n in range(BYTES_PER_LINE):
            hex_column += "%02X" % chunk[n] if n < len(chunk) else "  "
            if n % 4 == 3:
                hex_column += " "
        lines.append("%06X: %s%s" % (offset, hex_column, text_column(chunk, ebcdic)))
    return lines


def from_or_to_ebcdic_host(header):
    """Relayed data of the EBCDIC host service's session is marked EBCDIC."""
    return re.search(r"(^| )Host ebc/", header) is not None


class Record:
    def __init__(self, stamp, header, count):
        self.stamp = stamp
        self.header = header
        self.count = count
        self.lines = []
        self.data = b""


def parse_capture(test, raw):
    """The records of a capture file; fails the test on any line that breaks
    the format."""
    test.assertTrue(raw.endswith(b"\r\n"), raw[-40:])
    test.assertNotIn(b"\n", raw.replace(b"\r\n", b""), "a line that does not end in CR LF")
    records = []
    record = None
    for line in raw.decode("latin-1").split("\r\n")[:-1]:
        if record is None:
            match = HEADER.match(line)
            test.assertIsNotNone(match, "not a record header: %r" % line)
            record = Record(match.group(1), match.group(2), int(match.group(3)))
        elif line == "":
            test.assertEqual(len(record.data), record.count, record.header)
            records.append(record)
            record = None
        else:
            match = DUMP.match(line)
            test.assertIsNotNone(match, "not a dump line: %r" % line)
            test.assertEqual(int(match.group(1), 16), len(record.data), line)
            record.lines.append(line)
            record.data += bytes.fromhex(match.group(2).replace(" ", ""))
    test.assertIsNone(record, "the last record has no empty line")
    return records


class CaptureGoldenTest(ProxyTestCase):
    """Capture on for 127.0.0.1 only; an ASCII and an EBCDIC echo host."""

    def configure(self):
        self.echo = self.start_host("echo", "echo_host.py", "--port", str(self.five_digit_port()))
        self.ebcdic = self.start_host("ebcdic", "echo_host.py", "--port", str(self.five_digit_port()))
        return ("loglevel info\n"
                "capture on include 127.0.0.1/32\n"
                "hostservice echo\n    connect 127.0.0.1:%d\n"
                "hostservice ebc\n    connect 127.0.0.1:%d\n    codeset EBCDIC\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server echo, ebc\n"
                % (self.echo.port, self.ebcdic.port, self.proxy_port))

    def five_digit_port(self):
        # The golden file holds the host's address with a port of five digits.
        for _ in range(50):
            port = free_port()
            if port >= 10000:
                return port
        self.skipTest("no free port of five digits")

    def client(self, source):
        s = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=WAIT, source_address=(source, 0))
        self.sockets.append(s)
        return s

    def session(self, source, host, request_options, exchanges):
        s = self.client(source)
        request = hspc.Request(host="127.0.0.1:%d" % host.port, **request_options)
        s.sendall(request.frame())
        reply = hspc.read_reply(s)
        self.assertEqual(reply.status, 1, reply.fields)
        for data in exchanges:
            # Each echo is read whole before the next send, so every record
            # holds one send and the records come in a fixed order.
            s.sendall(data)
            self.assertEqual(hspc.read_exactly(s, len(data)), data)
        s.shutdown(socket.SHUT_WR)
        s.settimeout(WAIT)
        self.assertEqual(s.recv(1), b"")
        return request, reply

    def normalise(self, records):
        """The capture as text with time stamps, the client's port, the
        hosts' ports and checksums over them replaced by fixed texts."""
        ports = {self.echo.port: "echo", self.ebcdic.port: "ebc"}
        out = []
        for record in records:
            def address(match):
                port = int(match.group(1))
                return "127.0.0.1:" + ("<%s>" % ports[port] if port in ports else "<client>")
            header = ADDRESS.sub(address, record.header)
            data = record.data
            if data[:4] in (hspc.MAGIC_MD5, hspc.MAGIC_SHA1) and data[10:42] != b"*" * 32:
                # A frame without masked values keeps its checksum, which
                # covers the hosts' ports.
                self.assertEqual(data[10:42].decode(), hspc.checksum(data[:4], data[42:]), record.header)
                data = data[:10] + b"#" * 32 + data[42:]
            for port in ports:
                data = data.replace(b"127.0.0.1:%d" % port, b"127.0.0.1:" + b"P" * len(str(port)))
            out.append("yyyy-mm-dd hh:mm:ss.mmm %s (%d bytes)" % (header, record.count))
            out += dump(data, from_or_to_ebcdic_host(record.header))
            out.append("")
        return "\n".join(out) + "\n"

    def test_capture_of_a_fixed_exchange_matches_the_golden_file(self):
        # A client outside the filter is relayed but not captured.
        self.session("127.0.0.2", self.echo, {}, [b"not for the capture"])
        request, reply = self.session(
            "127.0.0.1", self.echo,
            {"session_id": SESSION_ID, "ssh_user": SSH_USER, "ssh_password": SSH_PASSWORD, "term_type": "vt220"},
            [b"hello host\r\n", MIXED])
        self.assertEqual(reply.error_status, 1)  # the requested ID names no session
        _, ebcdic_reply = self.session("127.0.0.1", self.ebcdic, {}, [EBCDIC_TEXT])
        self.console.send("x")
        self.assertEqual(self.console.wait(60), 0)
        self.wait_log("Capture filter added CIDR mask '127.0.0.1/32'")

        with open(self.home.file("Quillarch.cap"), "rb") as f:
            raw = f.read()
        records = parse_capture(self, raw)
        for record in records:
            with self.subTest(record.header):
                self.assertEqual(record.lines, dump(record.data, from_or_to_ebcdic_host(record.header)))
        self.assertNotIn(b"not for the capture", b"".join(r.data for r in records))

        # Nothing that would let a reader of the file take over the session or
        # log in to a host: not in clear, not in hex, not the checksums over them.
        secrets = {
            "requested session ID": SESSION_ID.encode(),
            "session ID of the reply": reply.session_id.encode(),
            "session ID of the second reply": ebcdic_reply.session_id.encode(),
            "SSH user": SSH_USER.encode(),
            "SSH user in hex": SSH_USER.encode().hex().encode(),
            "SSH password": SSH_PASSWORD.encode(),
            "SSH password in hex": SSH_PASSWORD.encode().hex().encode(),
            "checksum of the request": request.frame()[10:42],
            "checksum of the reply": reply.raw[10:42],
        }
        captured = b"".join(r.data for r in records)
        for name, secret in secrets.items():
            with self.subTest(name):
                self.assertNotIn(secret, captured)
                self.assertNotIn(secret.upper(), captured)

        actual = self.normalise(records)
        if GOLDEN_OUT:
            with open(GOLDEN_OUT, "w") as f:
                f.write(actual)
        with open(GOLDEN) as f:
            expected = f.read()
        self.assertEqual(actual, expected, "".join(difflib.unified_diff(
            expected.splitlines(True), actual.splitlines(True), "golden", "captured")))


if __name__ == "__main__":
    unittest.main()
