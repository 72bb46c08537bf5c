"""End-to-end tests of peers that stall: a client that stops reading without
closing (a laptop whose lid closes, its small receive buffer full) is
displaced at once by its own return and gets the kept output then live
output, before and after the write time-out detaches it; and a proxy at its
descriptor limit logs it once, waits without spinning and serves again when
descriptors are free. The helpers here serve the other stall tests too."""

import fcntl
import os
import re
import resource
import socket
import sys
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "hosts"))
import hspc  # noqa: E402
import qtest  # noqa: E402
from relay_e2e_test import PYTHON, WAIT, ProxyTestCase, free_port, read_to_end, wait_until  # noqa: E402
from stream_host import LINE, numbered  # noqa: E402

REQUEST_VARIABLE = "QUILLARCH_TEST_REQUEST_SECONDS"
# A laptop's socket whose lid closed: the little it holds fills at once.
SILENT_RECEIVE_BUFFER = 4096
# Its segments are those of a real network's, not loopback's 64 KB: the
# proxy's send buffer to it grows with the segment size.
SILENT_SEGMENT_SIZE = 1460
# How long a returning client may wait for its reply, and a fresh client for
# its echo: far more than either needs, far less than a stalled peer holds.
SERVED_BOUND = 10.0
TOOK_NO_DATA = "Client 127.0.0.1:%d took no data for %d seconds. Closing client link"
NO_REQUEST = "No host selection request within %d seconds. Closing connection"


class StallTestCase(ProxyTestCase):
    """The proxy test case with the program's process at hand: its
    environment (test-only variables), its descriptor limit, its memory and
    its CPU time."""

    # The test-only request time limit, seconds; None keeps the program's own.
    REQUEST_SECONDS = None
    # RLIMIT_NOFILE (soft and hard) the program starts with; None: the test's own.
    DESCRIPTOR_LIMIT = None

    def setUp(self):
        self.home = qtest.Home()
        self.hosts = []
        self.sockets = []
        self.console = None
        self.proxy_port = free_port()
        self.prepare_home()
        self.home.write("Quillarch.cfg", self.configure())
        self.console = qtest.Console(self.launch_argv(), **self.console_options())
        self.console.expect("Type command or h for help\n")
        self.assertTrue(wait_until(lambda: "TCP service started for 127.0.0.1:%d" % self.proxy_port in self.log()),
                        self.log())

    def launch_argv(self):
        argv = [qtest.program(), "-w", self.home.path]
        if self.DESCRIPTOR_LIMIT is None:
            return argv
        # The limit is set in the child between fork and exec, as a
        # preexec_fn would: the program starts with it.
        limit = "import os, resource, sys; resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d)); " \
                "os.execv(sys.argv[1], sys.argv[1:])" % (self.DESCRIPTOR_LIMIT, self.DESCRIPTOR_LIMIT)
        return [PYTHON, "-c", limit] + argv

    def console_options(self):
        env = dict(os.environ)
        if self.REQUEST_SECONDS is not None:
            env[REQUEST_VARIABLE] = str(self.REQUEST_SECONDS)
        return {"env": env, "cwd": self.home.path}

    def proc_status(self, field):
        with open("/proc/%d/status" % self.console.pid) as f:
            for row in f:
                if row.startswith(field + ":"):
                    return int(row.split()[1])
        raise AssertionError("no %s in /proc/%d/status" % (field, self.console.pid))

    def rss_kb(self):
        return self.proc_status("VmRSS")

    def cpu_seconds(self):
        """User and system time the program used so far."""
        with open("/proc/%d/stat" % self.console.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def lines_naming(self, peer_port, text):
        """Log lines with `text` that name the client on `peer_port`."""
        name = re.compile(r"127\.0\.0\.1:%d(?!\d)" % peer_port)
        return [row for row in self.log().splitlines() if text in row and name.search(row)]

    def silent_client(self, host_text, **options):
        """A session whose client read its reply and stops reading; it never closes."""
        s = silent_socket()
        self.sockets.append(s)
        s.settimeout(WAIT)
        s.connect(("127.0.0.1", self.proxy_port))
        s.sendall(hspc.Request(host=host_text, **options).frame())
        reply = hspc.read_reply(s)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        return s, reply.session_id

    def fresh_echo(self, host_text, data=b"a fresh client is served"):
        """A new client's session and its echo, each within SERVED_BOUND."""
        s = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=SERVED_BOUND)
        self.sockets.append(s)
        s.sendall(hspc.Request(host=host_text).frame())
        reply = hspc.read_reply(s)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        self.assert_echoes(s, data)
        return s


def silent_socket():
    """A socket for a client that is going to stop reading."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SILENT_RECEIVE_BUFFER)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, SILENT_SEGMENT_SIZE)
    return s


def unread_bytes(s):
    return int.from_bytes(fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)


def wait_full(s, steady=1.0, timeout=WAIT):
    """Waits until the bytes waiting in the socket stop growing for `steady`
    seconds: its receive window is shut, the sender's output backs up."""
    deadline = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        now = unread_bytes(s)
        if now != last:
            last, since = now, time.monotonic()
        elif now > 0 and time.monotonic() - since >= steady:
            return now
        time.sleep(0.1)
    raise AssertionError("the socket never filled up (%d bytes waiting)" % last)


def stream_offset(data):
    """Where in the stream host's numbered stream `data` starts; it must be
    a stretch of that stream with nothing missing or repeated."""
    at = data.find(b"\r\n")
    if at < 0 or len(data) < at + 2 + LINE:
        raise AssertionError("too little of the stream to place: %r" % data[:64])
    start = at + 2
    number = int(data[start:start + LINE - 2])
    offset = (number - 1) * LINE - start
    if offset < 0 or data != numbered(offset, len(data)):
        raise AssertionError("not one stretch of the numbered stream (from line %d on)" % number)
    return offset


def read_at_least(s, count, timeout=WAIT):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count and time.monotonic() < deadline:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            piece = s.recv(65536)
        except socket.timeout:
            continue
        if not piece:
            break
        data += piece
    return data


class SilentClientCase(StallTestCase):
    """A host that writes numbered lines at 1 MB/s behind a proxy service
    with the write time-out of the subclass, and one fresh echo host."""

    RATE = 1 << 20
    KEPT = 65536
    WRITE_TIMEOUT = None

    def configure(self):
        self.stream = self.start_host("stream", "stream_host.py", "--rate", str(self.RATE))
        self.echo = self.start_host("echo")
        # At debug level the log tells how much of what follows the reply is
        # the replay of the kept output.
        return ("loglevel debug\n"
                "hostservice stream\n    connect 127.0.0.1:%d\n    reconnect-buffer %d\n"
                "hostservice echo\n    connect 127.0.0.1:%d\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server stream, echo\n    writetimeout %s\n"
                % (self.stream.port, self.KEPT, self.echo.port, self.proxy_port, self.WRITE_TIMEOUT))

    def target(self, host):
        return "127.0.0.1:%d" % host.port

    def start_silent_session(self):
        """A client that saw the first lines and then stopped reading, with
        everything up to the host backed up behind it."""
        s, session_id = self.silent_client(self.target(self.stream))
        self.assertEqual(stream_offset(hspc.read_exactly(s, 64 * LINE)), 0)
        wait_full(s)
        return s, session_id

    def assert_returns(self, session_id):
        """The return with the session ID is answered at once and gets the
        kept output then live output, one stretch of the host's stream."""
        back = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=SERVED_BOUND)
        self.sockets.append(back)
        back.sendall(hspc.Request(host=self.target(self.stream), session_id=session_id).frame())
        reply = hspc.read_reply(back)
        self.assertEqual((reply.status, reply.error_status, reply.session_id), (1, 0, session_id))
        # The replay of the kept output comes first, then live output; the
        # whole is one stretch of the host's stream, without a seam.
        data = read_at_least(back, self.KEPT + self.RATE)
        self.assertGreaterEqual(len(data), self.KEPT + self.RATE)
        stream_offset(data)
        self.wait_log("Reconnected to stream at ")
        replays = re.findall(r"Sending reconnect buffer of length (\d+) to main", self.log())
        self.assertEqual(len(replays), 1)
        self.assertTrue(0 < int(replays[0]) <= self.KEPT, replays)
        self.assertEqual(len(self.stream.connections()), 1)
        return back


class SilentClientReturnsTest(SilentClientCase):
    WRITE_TIMEOUT = "10m"

    def test_return_displaces_the_silent_client_at_once(self):
        silent, session_id = self.start_silent_session()
        self.assert_returns(session_id)
        port = silent.getsockname()[1]
        self.assertEqual(len(self.lines_naming(port, "Dismantling client link 127.0.0.1:%d to make room for" % port)),
                         1, self.log()[-4000:])
        self.assertNotIn("Ignoring connection flood from client", self.log())
        self.assertNotIn("took no data", self.log())
        # The displaced connection is closed behind what it never read.
        self.assertIsNotNone(read_to_end(silent, WAIT), "the displaced client was never closed")
        self.fresh_echo(self.target(self.echo))


class SilentClientTimedOutTest(SilentClientCase):
    WRITE_TIMEOUT = "3s"

    def test_silent_client_is_detached_after_the_write_timeout_and_returns(self):
        silent, session_id = self.start_silent_session()
        port = silent.getsockname()[1]
        # The fresh client is served while the silent one is still attached.
        self.fresh_echo(self.target(self.echo))
        self.wait_log(TOOK_NO_DATA % (port, 3))
        self.wait_log("Got data from host link without client link. Buffering ")
        self.assertIsNotNone(read_to_end(silent, WAIT), "the detached client was never closed")
        self.assert_returns(session_id)
        log = self.log()
        self.assertEqual(log.count(TOOK_NO_DATA % (port, 3)), 1)
        self.assertRegex(log, r"(?m)^WA .*" + re.escape(TOOK_NO_DATA % (port, 3)))
        self.assertEqual(log.count("Got data from host link without client link. Buffering "), 1)
        self.assertRegex(log, r"Got data from host link without client link \d+ more times\. "
                              r"Buffered \d+ more bytes of data\.")
        self.assertNotIn("to make room for", log)


class DescriptorLimitTest(StallTestCase):
    """The program starts with 64 descriptors; connections that send nothing
    use them up."""

    DESCRIPTOR_LIMIT = 64
    CONNECTIONS = 80
    FULL = "main: Unable to accept new clients: "
    AGAIN = "main: Descriptors available again; accepting new clients"

    def configure(self):
        self.echo = self.start_host("echo")
        return ("loglevel info\n"
                "hostservice echo\n    connect 127.0.0.1:%d\n"
                "proxyservice main\n    listen 127.0.0.1:%d\n    server echo\n" % (self.echo.port, self.proxy_port))

    def test_at_the_limit_the_listener_logs_once_waits_and_serves_again(self):
        self.assertEqual(resource.prlimit(self.console.pid, resource.RLIMIT_NOFILE), (64, 64))
        # A client served and gone before the limit: the end of its session
        # is a pool job, and the sanitizer build's first type check of a
        # pool job needs a free descriptor (its memory probe opens a pipe).
        gone = self.fresh_echo("127.0.0.1:%d" % self.echo.port, b"served before the limit")
        self.sockets.remove(gone)
        gone.close()
        self.wait_log("Encountered end-of-file on Client main")
        # Beyond the limit the kernel still completes the connections: they
        # wait in the listener's backlog.
        idle = [self.connect() for _ in range(self.CONNECTIONS)]
        self.wait_log(self.FULL)
        self.assertRegex(self.log(), r"(?m)^ER .*main: Unable to accept new clients: .* \(10024\)\. "
                                     r"Waiting for free descriptors")
        # A listener that retried at once would burn a core meanwhile, and
        # one that logged each try would fill the log.
        before = self.cpu_seconds()
        time.sleep(2.0)
        self.assertLess(self.cpu_seconds() - before, 0.3)
        self.assertEqual(self.log().count(self.FULL), 1)
        self.assertNotIn(self.AGAIN, self.log())
        for s in idle:
            self.sockets.remove(s)
            s.close()
        self.wait_log(self.AGAIN)
        self.fresh_echo("127.0.0.1:%d" % self.echo.port, b"served again")
        # The closed connections still waiting in the backlog may fill the
        # table once more on their way out: each such time is logged once
        # and so is its end.
        log = self.log()
        self.assertEqual(log.count(self.FULL), log.count(self.AGAIN))
        self.assertLess(log.index(self.FULL), log.index(self.AGAIN))


if __name__ == "__main__":
    unittest.main()
