"""End-to-end tests of the administration web server with curl, over HTTP
and HTTPS: the server runs on its own (tests/web/harness/web_harness) with
pages from a directory, and curl speaks digest authentication to it as it
does to any server. curl's digest is an implementation independent of ours."""

import os
import re
import shutil
import subprocess
import tempfile
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import qtest  # noqa: E402

HARNESS = os.environ.get("QUILLARCH_WEB_HARNESS", "")
USER = "admin"
PASSWORD = "s3cret-Pass"
CURL_TIMEOUT = 20
MAIN_TEXT = "<html><body><h1>MAIN PAGE</h1></body></html>\n"
UNAUTH_TEXT = "<html><body>PLEASE LOG IN</body></html>\n"


free_port = qtest.free_port


class Server:
    """The web harness in a fresh root folder; stopped by closing its input."""

    def __init__(self, tls=False, filters=(), pool=0, extra=()):
        self.root = tempfile.mkdtemp(prefix="quillarch-web-e2e-")
        self.home = os.path.join(self.root, "home")
        html = os.path.join(self.root, "html")
        os.makedirs(self.home)
        os.makedirs(html)
        self.write(os.path.join(html, "main.html"), MAIN_TEXT)
        self.write(os.path.join(html, "unauth.html"), UNAUTH_TEXT)
        self.write(os.path.join(html, "style.css"), "body { color: black; }\n")
        self.write(os.path.join(self.root, "secret.txt"), "TOP-SECRET")
        self.port = free_port()
        self.scheme = "https" if tls else "http"
        command = [HARNESS, "--root", self.root, "--addr", "127.0.0.1:%d" % self.port,
                   "--pass", "%s:%s" % (USER, PASSWORD)]
        if tls:
            cert = os.path.join(self.root, "cert.pem")
            key = os.path.join(self.root, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                            "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                           check=True, capture_output=True, timeout=60)
            command += ["--tls", cert, key]
        for cidr in filters:
            command += ["--filter", cidr]
        if pool:
            command += ["--pool", str(pool)]
        command += list(extra)
        self.log = open(os.path.join(self.root, "harness.log"), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log, cwd=self.root)
        ready = self.process.stdout.readline().decode()
        if ready.strip() != "READY":
            self.stop()
            raise AssertionError("the web harness did not start: " + self.log_text())

    @staticmethod
    def write(path, text):
        with open(path, "w", newline="") as out:
            out.write(text)

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def log_text(self):
        self.log.flush()
        with open(os.path.join(self.root, "harness.log"), errors="replace") as log:
            return log.read()

    def stop(self):
        """Stops the harness; its exit code must be 0 (a sanitizer finding makes it fail)."""
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.process.stdout.close()
        log = self.log_text()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)
        if self.process.returncode != 0:
            raise AssertionError("the web harness ended with %d: %s" % (self.process.returncode, log[-4000:]))


def curl(*arguments):
    """curl's exit code, its output and its trace (-v goes to standard error)."""
    done = subprocess.run(["curl", "-s", "-k", "-v", "--max-time", str(CURL_TIMEOUT)] + list(arguments),
                          capture_output=True, timeout=CURL_TIMEOUT + 10)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")


def status_of(trace):
    """The status of the last answer in a curl trace."""
    statuses = re.findall(r"^< HTTP/1\.1 (\d+)", trace, re.M)
    return int(statuses[-1]) if statuses else 0


class WebCurlTestCase(unittest.TestCase):
    tls = False

    def setUp(self):
        if not HARNESS or not shutil.which("curl"):
            self.skipTest("needs the web harness and curl")
        self.server = Server(tls=self.tls)
        self.addCleanup(self.server.stop)

    def test_a_request_without_credentials_gets_a_digest_challenge(self):
        code, body, trace = curl(self.server.url("/"))
        self.assertEqual(code, 0, trace)
        self.assertEqual(status_of(trace), 401)
        self.assertRegex(trace, r'< WWW-Authenticate: Digest realm="Dorvalin Quillarch", qop="auth", '
                                r'nonce="[0-9a-f]{64}", opaque="[0-9a-f]{32}"')
        self.assertEqual(body, UNAUTH_TEXT)

    def test_the_right_account_gets_the_page(self):
        code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), self.server.url("/"))
        self.assertEqual(code, 0, trace)
        self.assertEqual(status_of(trace), 200, trace)
        self.assertEqual(body, MAIN_TEXT)

    def test_a_wrong_password_is_refused(self):
        code, body, trace = curl("--digest", "-u", "%s:wrong" % USER, self.server.url("/main.html"))
        self.assertEqual(status_of(trace), 401)
        self.assertEqual(body, UNAUTH_TEXT)
        self.assertIn("Authentication failed 127.0.0.1", self.server.log_text())

    def test_a_replayed_authorization_header_is_refused(self):
        code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), self.server.url("/main.html"))
        self.assertEqual(status_of(trace), 200, trace)
        sent = re.findall(r"^> (Authorization: Digest .*?)\r?$", trace, re.M)
        self.assertEqual(len(sent), 1, trace)
        code, body, trace = curl("-H", sent[0], self.server.url("/main.html"))
        self.assertEqual(status_of(trace), 401, trace)
        self.assertEqual(body, UNAUTH_TEXT)

    def test_an_unchanged_style_sheet_gets_304(self):
        code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD),
                                 "-H", "If-Modified-Since: Fri, 31 Dec 2100 23:59:59 GMT",
                                 self.server.url("/style.css"))
        self.assertEqual(status_of(trace), 304, trace)
        self.assertEqual(body, "")

    def test_the_log_downloads_in_chunks(self):
        lines = "".join("log line %d\r\n" % i for i in range(3000))
        Server.write(os.path.join(self.server.home, "Quillarch.log"), lines)
        code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), "--raw",
                                 self.server.url("/qxlog.txt"))
        self.assertEqual(code, 0, trace)
        self.assertIn("< Transfer-Encoding: chunked", trace)
        self.assertTrue(body.startswith("001FFA\r\n"), body[:20])
        self.assertTrue(body.endswith("\r\n0\r\n\r\n"), repr(body[-20:]))
        code, plain, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), self.server.url("/qxlog.txt"))
        self.assertEqual(plain, lines.replace("\r\n", "\n"))

    def test_path_tricks_get_404_and_nothing_else(self):
        for path in ["/../secret.txt", "/..%2fsecret.txt", "/%2e%2e/secret.txt", "/..\\secret.txt",
                     "/" + os.path.join(self.server.root, "secret.txt")]:
            code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), "--path-as-is",
                                     self.server.url(path))
            self.assertEqual(status_of(trace), 404, path)
            self.assertNotIn("TOP-SECRET", body, path)


class WebCurlTlsTestCase(WebCurlTestCase):
    tls = True


class WebFilterTestCase(unittest.TestCase):
    def setUp(self):
        if not HARNESS or not shutil.which("curl"):
            self.skipTest("needs the web harness and curl")

    def test_an_address_outside_the_filters_gets_no_answer(self):
        server = Server(filters=["192.168.77.0/24"])
        self.addCleanup(server.stop)
        code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), server.url("/"))
        # curl: "Empty reply from server".
        self.assertEqual(code, 52, trace)
        self.assertEqual(body, "")
        self.assertIn("HTTP session for 127.0.0.1", server.log_text())
        self.assertIn("terminated due to access control restriction", server.log_text())

    def test_an_address_inside_the_filters_is_served(self):
        server = Server(filters=["192.168.77.0/24", "127.0.0.0/8"])
        self.addCleanup(server.stop)
        code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), server.url("/"))
        self.assertEqual(status_of(trace), 200, trace)


if __name__ == "__main__":
    unittest.main()
