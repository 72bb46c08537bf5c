"""End-to-end tests of the web console's pages inside the real Quillarch:
headless Chromium, driven through Debian's Selenium and chromium-driver,
walks the console as an operator would (status, sessions, logging and
capture, the configuration editor with save and restart, suspending and
resuming a proxy service), with real HSP clients and a test host; curl
shows that a cross-site POST or a GET with command fields changes nothing."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hspc  # noqa: E402
from quillarch_web_e2e_test import (CHROMIUM_FLAGS, PASSWORD, USER, WAIT, Quillarch, curl, end_process,  # noqa: E402
                                    free_port, need_curl, status_of, wait_until)

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, WebDriverException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:  # scripts/install-deps.sh installs python3-selenium
    webdriver = None

PYTHON = "/usr/bin/python3"
HOSTS = os.path.join(HERE, "..", "hosts")
CHROMEDRIVER = "/usr/bin/chromedriver"
# The station that the test host paints: markup that must reach the page as text.
STATION = "<script>window.qxInjected=1</script>"
TEMPLATE = r"Display[ .]+:\s+(\S+)"
STEP = 0.2


class ScreenHost:
    """A host that paints one sign-on screen naming STATION, then echoes."""

    def __init__(self):
        self.process = subprocess.Popen([PYTHON, os.path.join(HOSTS, "screen_host.py"), "--stations", STATION],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            end_process(self.process)
            raise AssertionError("screen host did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        end_process(self.process)


def config_text(host_port, proxy_port, web_port, extra=""):
    return ("loglevel info\n"
            "hostservice screen\n    connect 127.0.0.1:%d\n    stationid-template \"%s\"\n"
            "proxyservice main\n    listen 127.0.0.1:%d\n    server screen\n"
            "%s"
            "httpserver 127.0.0.1:%d\n" % (host_port, TEMPLATE, proxy_port, extra, web_port))


class Client:
    """An HSP client of the proxy service: asks for the screen host."""

    def __init__(self, port, host_port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.sock.sendall(hspc.Request(host="127.0.0.1:%d" % host_port).frame())
        self.local = self.sock.getsockname()[1]

    def reply(self):
        return hspc.read_reply(self.sock)

    def read_until(self, marker):
        data = b""
        deadline = time.monotonic() + WAIT
        while marker not in data and time.monotonic() < deadline:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return data

    def closed(self):
        """True when the proxy ends the connection (end of file or reset) within the wait."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                if not self.sock.recv(65536):
                    return True
            except ConnectionResetError:
                return True
            except socket.timeout:
                return False
        return False

    def close(self):
        self.sock.close()


class ConsoleTestCase(unittest.TestCase):
    def start(self, extra=""):
        self.host = ScreenHost()
        self.addCleanup(self.host.stop)
        self.proxy_port = free_port()
        self.web_port = free_port()
        self.quillarch = Quillarch(config=config_text(self.host.port, self.proxy_port, self.web_port, extra),
                                   port=self.web_port)
        self.addCleanup(self.quillarch.stop)

    def client(self):
        client = Client(self.proxy_port, self.host.port)
        self.addCleanup(client.close)
        return client


class OperatorWalkTest(ConsoleTestCase):
    """Chromium walks the console pages as an operator keeps them open."""

    def setUp(self):
        if webdriver is None or not os.path.exists(CHROMEDRIVER) or not shutil.which("chromium"):
            self.skipTest("needs python3-selenium, chromium-driver and chromium (scripts/install-deps.sh)")
        self.start()
        profile = tempfile.mkdtemp(prefix="quillarch-console-")
        self.addCleanup(shutil.rmtree, profile, True)
        options = Options()
        options.binary_location = shutil.which("chromium")
        for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + profile, "--window-size=1366,900"]:
            options.add_argument(flag)
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except WebDriverException as error:
            self.fail("chromium-driver did not start: %s" % error)
        self.addCleanup(self.driver.quit)
        self.driver.set_page_load_timeout(60)
        self.driver.set_script_timeout(30)
        # The account given once in the address; Chromium answers every
        # later challenge of the realm from its cache, as after a login box.
        self.open("main.html", credentials="%s:%s@" % (USER, PASSWORD))

    # ---- helpers ----

    def open(self, page, credentials=""):
        self.driver.get(self.quillarch.url("/" + page, credentials))
        self.check_page()

    def check_page(self):
        source = self.driver.page_source
        self.assertNotIn("Unknown variable", source)
        self.assertNotIn("<!--#", source)
        self.assertIsNone(self.driver.execute_script("return window.qxInjected"), "markup from a host ran")
        return source

    def css(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def one(self, selector):
        found = self.css(selector)
        self.assertTrue(found, "no %r on %s:\n%s" % (selector, self.driver.current_url,
                                                    self.driver.page_source[-3000:]))
        return found[0]

    def submit(self, button):
        """Clicks a submit button, accepts a confirmation and waits for the answer page."""
        old = self.one("html")
        button.click()
        try:
            self.driver.switch_to.alert.accept()
        except NoAlertPresentException:
            pass
        self.assertTrue(wait_until(lambda: self.stale(old)), "the form was not answered")
        self.assertTrue(wait_until(lambda: self.driver.execute_script("return document.readyState") == "complete"))
        return self.check_page()

    @staticmethod
    def stale(element):
        try:
            element.is_displayed()
            return False
        except WebDriverException:
            return True

    def notes(self):
        return " ".join(element.text for element in self.css(".notes"))

    def fetch(self, path):
        """A file fetched by the page itself, with the browser's credentials."""
        return self.driver.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "fetch(arguments[0], {cache: 'no-store'}).then(function (r) { return r.text(); })"
            ".then(done, function (e) { done('FETCH FAILED ' + e); });", path)

    def proxy_row(self, label):
        return self.one('tr.proxy[data-proxy="%s"]' % label)

    def session_rows(self):
        return self.css("#sessions tbody tr.session")

    # ---- the walk ----

    def test_an_operator_walks_the_console(self):
        # The status page: the proxy service with its listen address and counters.
        row = self.proxy_row("main")
        self.assertEqual(row.find_element(By.CSS_SELECTOR, "code.listen").text, "127.0.0.1:%d" % self.proxy_port)
        self.assertEqual(row.find_element(By.CSS_SELECTOR, ".clients .total").text, "0")
        self.assertIn("running", row.find_element(By.CSS_SELECTOR, ".state").text)
        self.assertEqual(self.one("#client-active").text, "0")

        # An HSP session through that service shows on the sessions page with
        # its client address and the station ID the host painted, as text.
        client = self.client()
        reply = client.reply()
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        self.assertIn(b"Sign On", client.read_until(b"Program/procedure"))

        def session_listed():
            self.open("sessions.html")
            rows = self.session_rows()
            return len(rows) == 1 and STATION in rows[0].find_element(By.CSS_SELECTOR, ".identity").text
        self.assertTrue(wait_until(session_listed), self.driver.page_source[-3000:])
        identity = self.session_rows()[0].find_element(By.CSS_SELECTOR, ".identity").text
        self.assertIn("127.0.0.1:%d" % client.local, identity)
        self.assertIn("&lt;script&gt;", self.driver.page_source)
        self.open("main.html")
        self.assertEqual(self.proxy_row("main").find_element(By.CSS_SELECTOR, ".clients .active").text, "1")

        # The log level goes up, and the downloaded log says so.
        self.open("logging.html")
        self.one('input[name=LOGGING][value="5"]').click()
        self.submit(self.one("#log-form button[type=submit]"))
        self.assertIn("Log level set to DEBUG.", self.notes())
        self.assertTrue(self.one('input[name=LOGGING][value="5"]').is_selected())
        self.assertIn("Log level changed to DEBUG by Web Interface", self.fetch("qxlog.txt"))

        # Capture on: the session's bytes reach the capture file.
        self.one('input[name=CAPTURE][value="ON"]').click()
        self.submit(self.one("#log-form button[type=submit]"))
        self.assertIn("Capture switched on.", self.notes())
        marker = b"qx-capture-7391"
        client.sock.sendall(marker)
        self.assertIn(marker, client.read_until(marker))
        self.assertTrue(wait_until(lambda: marker.decode() in self.fetch("qxcap.txt"), timeout=WAIT),
                        self.fetch("qxcap.txt")[-2000:])

        # Ending the session on the sessions page closes the client's connection.
        self.open("sessions.html")
        self.session_rows()[0].find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
        self.submit(self.one("#end-sessions"))
        self.assertRegex(self.notes(), r"Session \d+ ended\.")
        self.assertTrue(client.closed(), "the client's connection stayed open")
        self.assertEqual(self.session_rows(), [])
        self.assertFalse(self.one("#no-sessions").get_attribute("hidden"))

        # The editor: an error is shown with its line and nothing is saved;
        # the fix is saved with a restart and the new proxy service runs.
        before = self.quillarch.home.read("Quillarch.cfg")
        self.open("config.html")
        text = self.one("#configdata").get_attribute("value")
        self.assertEqual(text.replace("\r\n", "\n"), before.replace("\r\n", "\n"))
        broken = text.rstrip("\n") + "\nproxyservice second\n    listen 127.0.0.1:%d\n    frobnicate yes\n"
        error_line = broken.count("\n")
        editor = self.one("#configdata")
        editor.clear()
        editor.send_keys(broken)
        self.submit(self.one("#validate"))
        errors = [item.text for item in self.css(".error-list li")]
        self.assertTrue(errors, self.driver.page_source[-3000:])
        self.assertTrue(any(error.startswith("Line %d:" % error_line) for error in errors), errors)
        self.assertIn("nothing was saved", self.notes())
        self.assertEqual(self.quillarch.home.read("Quillarch.cfg"), before)
        second_port = free_port()
        fixed = text.rstrip("\n") + "\nproxyservice second\n    listen 127.0.0.1:%d\n    server screen\n" % second_port
        editor = self.one("#configdata")
        editor.clear()
        editor.send_keys(fixed)
        self.submit(self.one("#saverestart"))
        self.assertIn("The configuration was saved.", self.notes())
        self.assertIn("listen 127.0.0.1:%d" % second_port, self.quillarch.home.read("Quillarch.cfg"))
        self.assertTrue(wait_until(lambda: "done" in self.one("#restart-progress").get_attribute("class"),
                                   timeout=60), self.one("#restart-progress").text)

        def second_running():
            try:
                self.open("main.html")
            except WebDriverException:
                return False  # the web server is restarting
            rows = self.css('tr.proxy[data-proxy="second"]')
            return bool(rows) and rows[0].find_element(By.CSS_SELECTOR, "code.listen").text == \
                "127.0.0.1:%d" % second_port
        self.assertTrue(wait_until(second_running, timeout=60), self.driver.page_source[-3000:])
        with socket.create_connection(("127.0.0.1", second_port), timeout=WAIT):
            pass

        # Suspended, the proxy service refuses a new client; resumed, it serves one.
        self.submit(self.proxy_row("main").find_element(By.CSS_SELECTOR, "button.suspend"))
        self.assertIn("Proxy service 1 suspended.", self.notes())
        self.assertIn("suspended", self.proxy_row("main").find_element(By.CSS_SELECTOR, ".state").text)
        refused = self.client()
        self.assertTrue(refused.closed(), "a suspended proxy service served a new client")
        self.submit(self.proxy_row("main").find_element(By.CSS_SELECTOR, "button.resume"))
        self.assertIn("Proxy service 1 resumed.", self.notes())
        served = self.client()
        reply = served.reply()
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        self.assertIn(b"Sign On", served.read_until(b"Program/procedure"))

        # Every other page renders whole in this state too.
        for page in ("restart.html", "sshkeys.html", "about.html", "logging.html", "sessions.html"):
            self.open(page)
        shot = os.path.join(tempfile.mkdtemp(prefix="quillarch-console-screenshot-"), "sessions.png")
        self.driver.save_screenshot(shot)
        print("screenshot of the sessions page: " + shot, file=sys.stderr)


class StateChangeGuardTest(ConsoleTestCase):
    """Requests that are not a same-site POST of the console's own form change nothing."""

    def setUp(self):
        need_curl(self)
        self.start()

    def login(self, *arguments):
        return curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), *arguments)

    def test_a_get_or_a_cross_site_post_with_command_fields_changes_nothing(self):
        config = self.quillarch.home.read("Quillarch.cfg")
        url = self.quillarch.url
        evil = ["-H", "Origin: http://evil.example"]
        cases = [
            ("GET", url("/logging.html?SUBMIT=1&LOGGING=6&CAPTURE=ON"), []),
            ("POST", url("/logging.html"), evil + ["-d", "SUBMIT=1&LOGGING=6&CAPTURE=ON"]),
            ("GET", url("/main.html?SUBMIT=1&prxstop-1=Suspend"), []),
            ("POST", url("/main.html"), evil + ["-d", "SUBMIT=1&prxstop-1=Suspend"]),
            ("GET", url("/config.html?SUBMIT=1&SAVE=1&CONFIGDATA=loglevel+info"), []),
            ("POST", url("/config.html"), evil + ["-d", "SUBMIT=1&SAVERESTART=1&CONFIGDATA=loglevel+info"]),
            ("GET", url("/restart.html?SUBMIT=1"), []),
            ("POST", url("/sshkeys.html"), evil + ["-d", "SUBMIT=1"]),
        ]
        for method, target, arguments in cases:
            code, body, trace = self.login(*(arguments + [target]))
            self.assertEqual(status_of(trace), 200, (method, target, trace[-2000:]))
            self.assertIn("Nothing was changed", body, (method, target))
            self.assertIn('class="notes refused"', body, (method, target))
        code, body, trace = self.login(url("/logging.html"))
        self.assertRegex(body, r'value="4" checked>')
        self.assertRegex(body, r'value="OFF" checked>')
        code, body, trace = self.login(url("/main.html"))
        self.assertIn('class="tag ok">running<', body)
        self.assertNotIn("suspended", body)
        self.assertEqual(self.quillarch.home.read("Quillarch.cfg"), config)
        log = self.quillarch.log()
        self.assertNotIn("Initiating restart per user request", log)
        self.assertNotIn("Log level changed to VERBOSE", log)
        self.assertEqual(log.count("not a POST from this console's own pages"), len(cases), log[-4000:])
        client = self.client()
        self.assertEqual(client.reply().status, 1)


if __name__ == "__main__":
    unittest.main()
