"""End-to-end test of the digest nonces under a flood of unauthenticated
requests: while other processes ask the web server (tests/web/harness) for
challenges as fast as they can, over keep-alive connections and over many
short ones, a client that answers its challenge only after 50 ms to 2 s,
and after hundreds of other challenges were issued, logs in every time and
is never told that its nonce is stale. A replayed Authorization header is
still refused, and the next nc of the same nonce is accepted."""

import hashlib
import multiprocessing
import os
import re
import shutil
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from curl_e2e_test import HARNESS, MAIN_TEXT, PASSWORD, USER, Server  # noqa: E402

REALM = "Dorvalin Quillarch"
LOGINS = 20
# Challenges that other clients must have been given between a login's challenge and its answer.
CHALLENGES_BETWEEN = 300
SOCKET_TIMEOUT = 20.0
WAIT = 60.0
REQUEST = ("GET /main.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: %s\r\n\r\n")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def read_response(sock, pending=b""):
    """One response from the socket: (status, headers as a dict of lower-case names, body, bytes left over)."""
    data = pending
    while b"\r\n\r\n" not in data:
        more = sock.recv(65536)
        if not more:
            raise ConnectionError("closed before a whole header")
        data += more
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0").strip() or 0)
    while len(rest) < length:
        more = sock.recv(65536)
        if not more:
            raise ConnectionError("closed before a whole body")
        rest += more
    return status, headers, rest[:length].decode("latin-1"), rest[length:]


def flood(port, keep_alive, counter, stop):
    """Asks for challenges until stop is set; counts them in counter."""
    sock = None
    pending = b""
    done = 0
    while not stop.is_set():
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=SOCKET_TIMEOUT)
                pending = b""
            sock.sendall((REQUEST % ("keep-alive" if keep_alive else "close")).encode())
            status, _, _, pending = read_response(sock, pending)
            if status == 401:
                done += 1
            if not keep_alive:
                sock.close()
                sock = None
        except OSError:
            if sock:
                sock.close()
            sock = None
        if done >= 50:
            with counter.get_lock():
                counter.value += done
            done = 0
    if sock:
        sock.close()


class LateClient:
    """A digest client that answers its challenge late, on a new connection
    (the one that carried the challenge may have been closed meanwhile)."""

    def __init__(self, port):
        self.port = port

    def request(self, header_lines):
        """The status, headers and body of one GET /main.html on a fresh
        connection; a refused or reset connection is tried again."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=SOCKET_TIMEOUT) as sock:
                    sock.sendall(("GET /main.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n%s\r\n"
                                  % header_lines).encode())
                    status, headers, body, _ = read_response(sock)
                    return status, headers, body
            except (ConnectionRefusedError, ConnectionResetError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def challenge(self):
        status, headers, _ = self.request("")
        if status != 401:
            raise AssertionError("a request without credentials got %d" % status)
        fields = dict(re.findall(r'(\w+)="([^"]*)"', headers["www-authenticate"]))
        return fields["nonce"], fields["opaque"]

    @staticmethod
    def authorization(nonce, opaque, nc, cnonce):
        ha1 = md5("%s:%s:%s" % (USER, REALM, PASSWORD))
        ha2 = md5("GET:/main.html")
        response = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
        return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="/main.html", '
                'response="%s", opaque="%s", qop=auth, nc=%s, cnonce="%s"\r\n'
                % (USER, REALM, nonce, response, opaque, nc, cnonce))


class DigestFloodTestCase(unittest.TestCase):
    def setUp(self):
        if not HARNESS:
            self.skipTest("needs the web harness")
        # Enough workers for the keep-alive flooders and the late client;
        # INFO keeps the flood out of the log.
        self.server = Server(pool=8, extra=["--loglevel", "4"])
        self.addCleanup(self.server.stop)
        self.counter = multiprocessing.Value("l", 0)
        self.stop = multiprocessing.Event()
        self.flooders = [multiprocessing.Process(target=flood, args=(self.server.port, keep_alive,
                                                                     self.counter, self.stop))
                         for keep_alive in (True, True, False, False)]
        for process in self.flooders:
            process.start()
        self.addCleanup(self.end_flood)

    def end_flood(self):
        self.stop.set()
        for process in self.flooders:
            process.join(timeout=30)
            if process.is_alive():
                process.kill()
                process.join(timeout=10)

    def challenges(self):
        with self.counter.get_lock():
            return self.counter.value

    def wait_for_challenges(self, count):
        deadline = time.monotonic() + WAIT
        while self.challenges() < count:
            self.assertLess(time.monotonic(), deadline, "the flood stopped at %d challenges" % self.challenges())
            time.sleep(0.01)

    def test_a_late_answer_logs_in_every_time_during_a_flood_of_challenges(self):
        client = LateClient(self.server.port)
        self.wait_for_challenges(CHALLENGES_BETWEEN)
        delays = [0.05 + (2.0 - 0.05) * i / (LOGINS - 1) for i in range(LOGINS)]
        outcomes = []
        for round_number, delay in enumerate(delays):
            nonce, opaque = client.challenge()
            issued_after = self.challenges()
            time.sleep(delay)
            self.wait_for_challenges(issued_after + CHALLENGES_BETWEEN)
            status, headers, body = client.request(
                client.authorization(nonce, opaque, "00000001", "late%02d" % round_number))
            outcomes.append((delay, status, headers.get("www-authenticate", "")))
            if status == 200:
                self.assertEqual(body, MAIN_TEXT)
        failed = [outcome for outcome in outcomes if outcome[1] != 200]
        self.assertEqual(failed, [], "%d of %d logins failed" % (len(failed), LOGINS))
        self.assertFalse(any("stale" in outcome[2].lower() for outcome in outcomes))
        print("flood: %d challenges to other clients during %d late logins"
              % (self.challenges(), LOGINS), file=sys.stderr)

    def test_a_replayed_header_is_refused_and_the_next_nc_accepted_during_the_flood(self):
        client = LateClient(self.server.port)
        nonce, opaque = client.challenge()
        self.wait_for_challenges(self.challenges() + CHALLENGES_BETWEEN)
        first = client.authorization(nonce, opaque, "00000001", "replay")
        self.assertEqual(client.request(first)[0], 200)
        status, headers, _ = client.request(first)
        self.assertEqual(status, 401)
        self.assertNotIn("stale", headers["www-authenticate"].lower())
        second = client.authorization(nonce, opaque, "00000002", "replay")
        self.assertEqual(client.request(second)[0], 200)
        self.assertEqual(client.request(second)[0], 401)
        self.assertIn("Authentication replay refused 127.0.0.1", self.server.log_text())


if __name__ == "__main__":
    unittest.main()
