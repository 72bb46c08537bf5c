"""End-to-end test of the web console beside a crowd of slow clients: 500
connections from 127.0.0.1 that each send a byte of a request every few
seconds and are opened again as soon as they are closed. The crowd shares
its address with the administrator, so the per-address cap is full all the
time; the oldest waiting connection gives way to each new one and a request
being served never does, so curl's digest login and headless Chromium's
login still finish within a generous bound, every time."""

import os
import random
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillarch_web_e2e_test as web  # noqa: E402

CROWD = 500
# Seconds between the bytes of one slow client.
BYTE_INTERVAL = 3.0
LOGIN_BOUND = 30
REQUEST = b"GET /main.html HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n"


class SlowCrowd:
    """CROWD non-blocking connections served by one thread: each sends the
    next byte of its request every BYTE_INTERVAL seconds, drops what comes
    back, and is replaced by a new connection as soon as it is closed."""

    def __init__(self, port):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.stop_event = threading.Event()
        self.opened = 0
        self.closed = 0
        self.peak = 0
        self.open_now = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stop_event.set()
        self.thread.join(timeout=30)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()

    def open_one(self, when):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            return False
        # Each client's bytes are spread over the interval, so the crowd
        # sends steadily rather than in bursts.
        self.selector.register(sock, selectors.EVENT_READ, {"sent": 0, "next": when})
        self.opened += 1
        return True

    def close_one(self, sock):
        self.selector.unregister(sock)
        sock.close()
        self.closed += 1

    def run(self):
        now = time.monotonic()
        for _ in range(CROWD):
            self.open_one(now + random.uniform(0, BYTE_INTERVAL))
        while not self.stop_event.is_set():
            for key, _ in self.selector.select(timeout=0.05):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.close_one(key.fileobj)
            now = time.monotonic()
            for key in list(self.selector.get_map().values()):
                state = key.data
                if now < state["next"]:
                    continue
                state["next"] = now + BYTE_INTERVAL
                try:
                    key.fileobj.send(REQUEST[state["sent"] % len(REQUEST):][:1])
                    state["sent"] += 1
                except BlockingIOError:
                    pass
                except OSError:
                    self.close_one(key.fileobj)
            # Closed ones come back at once, as a determined crowd would.
            missing = CROWD - len(self.selector.get_map())
            for _ in range(missing):
                if not self.open_one(now + BYTE_INTERVAL):
                    break
            self.open_now = len(self.selector.get_map())
            self.peak = max(self.peak, self.open_now)


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, 8192) if hard != resource.RLIM_INFINITY else 8192
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class SlowCrowdTestCase(unittest.TestCase):
    def setUp(self):
        if not shutil.which("curl"):
            self.skipTest("needs curl")
        if raise_descriptor_limit() < CROWD + 200:
            self.skipTest("the descriptor limit is too low for the crowd")
        self.quillarch = web.Quillarch()
        self.addCleanup(self.quillarch.stop)
        self.crowd = SlowCrowd(self.quillarch.port)
        self.crowd.start()
        self.addCleanup(self.crowd.stop)
        # The crowd is in and the cap has been full for a while.
        self.assertTrue(web.wait_until(lambda: self.crowd.opened >= CROWD and self.crowd.closed > 0, 60),
                        "the crowd did not fill the cap: opened %d closed %d" % (self.crowd.opened,
                                                                                 self.crowd.closed))
        time.sleep(BYTE_INTERVAL)

    def test_curl_logs_in_beside_the_crowd(self):
        for attempt in range(5):
            closed_before = self.crowd.closed
            started = time.monotonic()
            done = subprocess.run(["curl", "-s", "-v", "--max-time", str(LOGIN_BOUND), "--digest", "-u",
                                   "%s:%s" % (web.USER, web.PASSWORD), self.quillarch.url("/main.html")],
                                  capture_output=True, timeout=LOGIN_BOUND + 10)
            took = time.monotonic() - started
            trace = done.stderr.decode("latin-1")
            self.assertEqual(done.returncode, 0, "attempt %d: %s" % (attempt, trace[-2000:]))
            self.assertEqual(web.status_of(trace), 200, trace[-2000:])
            self.assertIn("<h1>%s</h1>" % web.MAIN_HEADING, done.stdout.decode("latin-1"))
            print("curl login %d: %.2f s, crowd open %d, closed meanwhile %d"
                  % (attempt, took, self.crowd.open_now, self.crowd.closed - closed_before), file=sys.stderr)
        # The crowd kept trying all along: the server closed its connections
        # to make room, and it opened them again.
        self.assertGreater(self.crowd.closed, CROWD)
        self.assertGreaterEqual(self.crowd.peak, CROWD - 10)

    def test_chromium_logs_in_beside_the_crowd(self):
        chromium = shutil.which("chromium")
        if not chromium:
            self.skipTest("chromium is not installed (scripts/install-deps.sh installs it)")
        profile = tempfile.mkdtemp(prefix="quillarch-crowd-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        url = self.quillarch.url("/main.html", "%s:%s@" % (web.USER, web.PASSWORD))
        for attempt in range(2):
            started = time.monotonic()
            # A connection the browser opened ahead and has not used yet is,
            # to the server, one more idle connection of the crowd's address,
            # which reconnects as fast as it is closed: now and then the
            # browser finds one closed and the page load fails at once
            # (net::ERR_SOCKET_NOT_CONNECTED), as a user would see before
            # pressing reload. The login must still complete within the bound.
            for load in range(3):
                done = subprocess.run([chromium] + web.CHROMIUM_FLAGS
                                      + ["--user-data-dir=" + profile, "--timeout=%d" % (LOGIN_BOUND * 1000),
                                         "--dump-dom", url],
                                      capture_output=True, timeout=LOGIN_BOUND + 60, cwd=profile)
                failed_load = "Page load failed: net::ERR_SOCKET_NOT_CONNECTED" in done.stderr.decode("utf-8", "replace")
                if not failed_load or time.monotonic() - started > LOGIN_BOUND:
                    break
                print("chromium login %d: a connection was closed before its request, reloading" % attempt,
                      file=sys.stderr)
            took = time.monotonic() - started
            dom = done.stdout.decode("utf-8", "replace")
            self.assertIn("<h1>%s</h1>" % web.MAIN_HEADING, dom,
                          done.stderr.decode("utf-8", "replace")[-2000:])
            self.assertIn("signed in with its administration account", re.sub(r"\s+", " ", dom))
            print("chromium login %d: %.2f s, crowd open %d" % (attempt, took, self.crowd.open_now),
                  file=sys.stderr)
        self.assertGreater(self.crowd.closed, 0)


if __name__ == "__main__":
    unittest.main()
