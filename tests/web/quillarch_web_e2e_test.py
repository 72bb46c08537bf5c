"""End-to-end tests of the administration web console inside the real
Quillarch program, in a temporary home: curl speaks digest authentication to
it over HTTP and HTTPS (the httpserver statement, with "ssl on" for TLS), the
account file's address filters refuse outside addresses, headless Chromium
logs in and renders the main page, and the shutdown takes the web server down
first."""

import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import qtest  # noqa: E402

USER = "admin"
PASSWORD = "Web-e2e-7kq"
CURL_TIMEOUT = 20
WAIT = 20.0
SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MAIN_HEADING = "Quillarch administration"


free_port = qtest.free_port


def wait_until(condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def html_archive():
    """The page archive that the build packs beside the programs."""
    path = os.path.join(os.environ.get("QUILLARCH_BIN_DIR", ""), "QuillarchHtml.zip")
    if not os.path.isfile(path):
        raise unittest.SkipTest("the build's QuillarchHtml.zip is missing")
    return path


def make_identity(home):
    done = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                           "-subj", "/CN=127.0.0.1", "-keyout", "serverkey.pem", "-out", "servercert.pem"],
                          cwd=home.path, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("openssl failed: " + done.stderr.decode(errors="replace"))


class Quillarch:
    """Quillarch in a temporary home with the pages, an account file and one
    proxy service (so "/" is the main page, not the configuration wizard);
    ended with the console key x."""

    def __init__(self, tls=False, account_lines=(USER + ":" + PASSWORD,), config=None, port=None):
        """Without account lines there is no account file; a configuration
        given replaces the made one and then names the web port."""
        self.home = qtest.Home()
        self.console = None
        self.port = port or free_port()
        self.proxy_port = free_port()
        self.scheme = "https" if tls else "http"
        shutil.copy(html_archive(), self.home.file("QuillarchHtml.zip"))
        if account_lines:
            with open(os.open(self.home.file("http.cfg"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as account:
                account.write("".join(line + "\n" for line in account_lines))
        if tls:
            make_identity(self.home)
        self.home.write("Quillarch.cfg", config or
                        "loglevel verbose\n"
                        "hostservice echo\n    connect 127.0.0.1:%d\n"
                        "proxyservice main\n    listen 127.0.0.1:%d\n    server echo\n"
                        "httpserver 127.0.0.1:%d\n%s"
                        % (free_port(), self.proxy_port, self.port, "    ssl on\n" if tls else ""))
        self.console = qtest.Console([qtest.program(), "-w", self.home.path], cwd=self.home.path)
        try:
            self.console.expect("Type command or h for help\n")
            started = ("HTTP service started for 127.0.0.1:%d" % self.port if account_lines
                       else "TCP service started for 127.0.0.1:%d" % self.proxy_port)
            if not wait_until(lambda: started in self.log()):
                raise AssertionError("%r not logged; log:\n%s" % (started, self.log()[-4000:]))
        except BaseException:
            self.stop()
            raise

    def url(self, path, credentials=""):
        return "%s://%s127.0.0.1:%d%s" % (self.scheme, credentials, self.port, path)

    def log(self):
        return self.home.read("Quillarch.log")

    def stop(self):
        """Ends the program with x; its exit code must be 0. Returns the log."""
        try:
            if self.console and self.console.status is None:
                self.console.send("x")
                code = self.console.wait(60)
                if code != 0:
                    raise AssertionError("Quillarch ended with %d:\n%s" % (code, self.console.output[-4000:]))
            return self.log()
        finally:
            if self.console:
                self.console.close()
            self.home.remove()


def curl(*arguments):
    """curl's exit code, its output and its trace (-v goes to standard error)."""
    done = subprocess.run(["curl", "-s", "-k", "-v", "--max-time", str(CURL_TIMEOUT)] + list(arguments),
                          capture_output=True, timeout=CURL_TIMEOUT + 10)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")


def status_of(trace):
    """The status of the last answer in a curl trace."""
    statuses = re.findall(r"^< HTTP/1\.1 (\d+)", trace, re.M)
    return int(statuses[-1]) if statuses else 0


def dechunk(raw):
    """The chunks of a chunked body, checked against their size lines."""
    chunks = []
    while True:
        size_line, _, rest = raw.partition("\r\n")
        size = int(size_line, 16)
        if size == 0:
            if rest != "\r\n":
                raise AssertionError("chunked body does not end with 0 CR LF CR LF: %r" % rest[:40])
            return chunks
        chunks.append(rest[:size])
        if rest[size:size + 2] != "\r\n":
            raise AssertionError("chunk of %d bytes is not followed by CR LF" % size)
        raw = rest[size + 2:]


def end_process(process):
    """Ends a helper process and closes its pipes."""
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)
    for pipe in (process.stdin, process.stdout, process.stderr):
        if pipe:
            pipe.close()


def need_curl(test):
    if not shutil.which("curl"):
        test.skipTest("needs curl")


class WebConsoleCurlTestCase(unittest.TestCase):
    tls = False

    def setUp(self):
        need_curl(self)
        self.quillarch = Quillarch(tls=self.tls)
        self.addCleanup(self.quillarch.stop)

    def login(self, *arguments):
        return curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), *arguments)

    def test_a_request_without_credentials_gets_a_digest_challenge(self):
        code, body, trace = curl(self.quillarch.url("/"))
        self.assertEqual(code, 0, trace)
        self.assertEqual(status_of(trace), 401, trace)
        self.assertRegex(trace, r'< WWW-Authenticate: Digest realm="Dorvalin Quillarch", qop="auth", '
                                r'nonce="[0-9a-f]{64}", opaque="[0-9a-f]{32}"')
        self.assertNotIn(MAIN_HEADING, body)

    def test_the_account_of_the_account_file_gets_the_main_page(self):
        code, body, trace = self.login(self.quillarch.url("/"))
        self.assertEqual(code, 0, trace)
        self.assertEqual(status_of(trace), 200, trace)
        self.assertIn("<h1>%s</h1>" % MAIN_HEADING, body)

    def test_wrong_credentials_are_refused(self):
        for user, password in [(USER, "wrong"), ("someone", PASSWORD), (USER, PASSWORD.upper())]:
            code, body, trace = curl("--digest", "-u", "%s:%s" % (user, password), self.quillarch.url("/main.html"))
            self.assertEqual(status_of(trace), 401, (user, password, trace))
            self.assertNotIn(MAIN_HEADING, body)
        self.assertTrue(wait_until(lambda: "Authentication failed 127.0.0.1" in self.quillarch.log()))

    def test_a_replayed_authorization_header_is_refused(self):
        code, body, trace = self.login(self.quillarch.url("/main.html"))
        self.assertEqual(status_of(trace), 200, trace)
        sent = re.findall(r"^> (Authorization: Digest .*?)\r?$", trace, re.M)
        self.assertEqual(len(sent), 1, trace)
        code, body, trace = curl("-H", sent[0], self.quillarch.url("/main.html"))
        self.assertEqual(status_of(trace), 401, trace)
        self.assertNotIn(MAIN_HEADING, body)

    def test_an_unchanged_page_gets_304_and_a_changed_one_200(self):
        cases = [("Fri, 31 Dec 2100 23:59:59 GMT", 304), ("Thu, 01 Jan 1970 00:00:00 GMT", 200)]
        for since, expected in cases:
            code, body, trace = self.login("-H", "If-Modified-Since: " + since, self.quillarch.url("/quillarch.css"))
            self.assertEqual(status_of(trace), expected, (since, trace))
            self.assertEqual(body == "", expected == 304, since)

    def test_the_log_downloads_in_chunks(self):
        # Each served request adds its header lines to the log, so it grows past one chunk.
        urls = [self.quillarch.url("/main.html?round=%d" % i) for i in range(60)]
        code, _, trace = self.login(*urls)
        self.assertEqual(code, 0, trace[-2000:])
        code, raw, trace = self.login("--raw", self.quillarch.url("/qxlog.txt"))
        self.assertEqual(code, 0, trace[-2000:])
        self.assertEqual(status_of(trace), 200, trace[-2000:])
        self.assertIn("< Transfer-Encoding: chunked", trace)
        chunks = dechunk(raw)
        self.assertGreater(len(chunks), 1)
        text = "".join(chunks)
        self.assertIn("HTTP service started for 127.0.0.1:%d" % self.quillarch.port, text)
        # The log as it stood when the download began (its lines end in LF
        # alone): the beginning of the file now.
        self.assertTrue(self.quillarch.log().replace("\r\n", "\n").startswith(text),
                        "download is not the log's beginning")


class WebConsoleCurlTlsTestCase(WebConsoleCurlTestCase):
    tls = True

    def test_plain_http_gets_no_page_from_the_tls_port(self):
        self.quillarch.scheme = "http"
        code, body, trace = self.login(self.quillarch.url("/"))
        self.assertNotEqual(status_of(trace), 200, trace)
        self.assertNotIn(MAIN_HEADING, body)


class WebConsoleFilterTestCase(unittest.TestCase):
    def setUp(self):
        need_curl(self)

    def start(self, *filters):
        quillarch = Quillarch(account_lines=(USER + ":" + PASSWORD, "pass phrase of the e2e test") + filters)
        self.addCleanup(quillarch.stop)
        return quillarch

    def test_an_address_outside_the_filters_gets_no_answer(self):
        quillarch = self.start("192.168.77.0/24")
        code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), quillarch.url("/"))
        # curl: "Empty reply from server".
        self.assertEqual(code, 52, trace)
        self.assertEqual(body, "")
        self.assertTrue(wait_until(lambda: "terminated due to access control restriction" in quillarch.log()),
                        quillarch.log()[-4000:])

    def test_an_address_inside_the_filters_is_served(self):
        quillarch = self.start("192.168.77.0/24", "127.0.0.0/8")
        code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), quillarch.url("/"))
        self.assertEqual(status_of(trace), 200, trace)
        self.assertIn(MAIN_HEADING, body)


class WebConsoleLifecycleTestCase(unittest.TestCase):
    def test_the_web_server_is_shut_down_first(self):
        log = Quillarch().stop()
        order = [log.find(text) for text in ("HTTP service stopped for", "Shutting down webservices",
                                             "Shutting down task scheduler", "Shutting down proxy service main")]
        self.assertNotIn(-1, order, log[-4000:])
        self.assertEqual(order[1:], sorted(order[1:]), log[-4000:])
        self.assertLess(order[0], order[2], log[-4000:])

    def test_without_an_account_file_the_proxy_runs_and_the_web_server_does_not(self):
        quillarch = Quillarch(account_lines=())
        self.addCleanup(quillarch.stop)
        self.assertIn("http.cfg' cannot be opened", quillarch.log())
        self.assertNotIn("HTTP service started", quillarch.log())
        with socket.create_connection(("127.0.0.1", quillarch.proxy_port), timeout=WAIT):
            pass


class SampleHomeTestCase(unittest.TestCase):
    """The sample home that the run command uses (sample/Quillarch.cfg), on
    free ports: the HSP client reaches the echo host through Quillarch, and
    the web console answers with the account of the sample's account file."""

    def test_the_sample_relays_to_its_echo_host_and_serves_the_web_console(self):
        need_curl(self)
        with open(os.path.join(SOURCE_ROOT, "sample", "Quillarch.cfg")) as sample:
            config = sample.read()
        ports = {3270: free_port(), 3271: free_port(), 3280: free_port()}
        for fixed, free in ports.items():
            self.assertIn("127.0.0.1:%d" % fixed, config)
            config = config.replace("127.0.0.1:%d" % fixed, "127.0.0.1:%d" % free)
        echo = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE_ROOT, "tests", "hosts", "echo_host.py"),
                                 "--port", str(ports[3271])], stdout=subprocess.PIPE)
        self.addCleanup(end_process, echo)
        self.assertTrue(echo.stdout.readline().startswith(b"PORT "))
        quillarch = Quillarch(account_lines=("admin:" + PASSWORD,), config=config, port=ports[3280])
        self.addCleanup(quillarch.stop)
        client = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE_ROOT, "tests", "tools", "hspc.py"),
                                   "--host", "127.0.0.1:%d" % ports[3271], "127.0.0.1:%d" % ports[3270]],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, client)
        client.stdin.write(b"hello through Quillarch\n")
        client.stdin.flush()
        echoed = b""
        deadline = time.monotonic() + WAIT
        while b"hello through Quillarch\n" not in echoed and time.monotonic() < deadline:
            ready, _, _ = select.select([client.stdout], [], [], 0.5)
            if ready:
                data = os.read(client.stdout.fileno(), 4096)
                if not data:
                    break
                echoed += data
        self.assertIn(b"hello through Quillarch\n", echoed)
        code, body, trace = curl("--digest", "-u", "admin:" + PASSWORD, quillarch.url("/"))
        self.assertEqual(status_of(trace), 200, trace)
        self.assertIn(MAIN_HEADING, body)


CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]


class WebConsoleChromiumTestCase(unittest.TestCase):
    """Chromium answers the digest challenge with the credentials of the
    address it was given, as a user typing them into the login box would."""

    def setUp(self):
        self.chromium = shutil.which("chromium")
        if not self.chromium:
            self.skipTest("chromium is not installed (scripts/install-deps.sh installs it)")
        self.quillarch = Quillarch()
        self.addCleanup(self.quillarch.stop)
        self.profile = tempfile.mkdtemp(prefix="quillarch-chromium-")
        self.addCleanup(shutil.rmtree, self.profile, True)

    def run_chromium(self, *arguments):
        done = subprocess.run([self.chromium] + CHROMIUM_FLAGS + ["--user-data-dir=" + self.profile]
                              + list(arguments), capture_output=True, timeout=90, cwd=self.profile)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    def test_chromium_logs_in_and_renders_the_main_page(self):
        url = self.quillarch.url("/main.html", "%s:%s@" % (USER, PASSWORD))
        code, dom, errors = self.run_chromium("--dump-dom", url)
        self.assertEqual(code, 0, errors[-2000:])
        self.assertIn("<h1>%s</h1>" % MAIN_HEADING, dom, errors[-2000:])
        self.assertIn("signed in with its administration account", re.sub(r"\s+", " ", dom))
        # A screenshot for a person to look at, kept in a temporary folder of its own.
        shot = os.path.join(tempfile.mkdtemp(prefix="quillarch-web-screenshot-"), "main.png")
        code, _, errors = self.run_chromium("--screenshot=" + shot, "--window-size=1024,768", url)
        self.assertEqual(code, 0, errors[-2000:])
        self.assertTrue(os.path.getsize(shot) > 0)
        print("screenshot of the main page: " + shot, file=sys.stderr)

    def test_chromium_without_credentials_gets_no_main_page(self):
        code, dom, errors = self.run_chromium("--dump-dom", self.quillarch.url("/main.html"))
        self.assertNotIn("<h1>%s</h1>" % MAIN_HEADING, dom)


if __name__ == "__main__":
    unittest.main()
