"""End-to-end tests of the account page and the configuration wizard in
headless Chromium driven by Selenium (Debian's python3-selenium with
chromium-driver), against the real Quillarch program in a temporary home.

- The account page's cipher, run in the browser, agrees with ours (a small
  C++ tool over CryptAccountText) and with an independent triple DES
  (Python's cryptography package, and the openssl command) on a table of
  texts and pass phrases.
- The account page changes the account: the old password stops working,
  the new one works, the account file holds no clear password, and a restart
  keeps the new account; bad changes are refused with a message.
- A home whose configuration names only the web server opens on the wizard;
  filled in, it writes a configuration that Quillarch restarts into, and an
  HSP client relays through the new proxy service to an echo host.
"""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import quillarch_web_e2e_test as web  # noqa: E402

USER = web.USER
PASSWORD = web.PASSWORD
PASS_PHRASE = "pass phrase of the account test"
WAIT = 30.0

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, modes
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
except ImportError:  # pragma: no cover - the deps script installs it
    Cipher = None


def key24(key_text):
    raw = key_text.encode("utf-8")
    return bytes(raw[i % len(raw)] for i in range(24)) if raw else bytes(24)


def padded(data):
    return data + b"\0" * (-len(data) % 8)


def python_encipher(key_text, data):
    encryptor = Cipher(TripleDES(key24(key_text)), modes.ECB()).encryptor()
    return (encryptor.update(padded(data)) + encryptor.finalize()).hex().upper()


def openssl_encipher(key_text, data):
    done = subprocess.run(["openssl", "enc", "-des-ede3", "-nopad", "-K", key24(key_text).hex()],
                          input=padded(data), capture_output=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError("openssl enc failed: " + done.stderr.decode(errors="replace"))
    return done.stdout.hex().upper()


def cpp_encipher(cases):
    """Our CryptAccountText through the account_crypt tool, one line per case."""
    tool = os.environ.get("QUILLARCH_ACCOUNT_CRYPT")
    if not tool or not os.path.isfile(tool):
        raise unittest.SkipTest("QUILLARCH_ACCOUNT_CRYPT is not set")
    lines = "".join("%s %s\n" % (key.encode("utf-8").hex(), text.encode("utf-8").hex()) for text, key in cases)
    done = subprocess.run([tool], input=lines.encode(), capture_output=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError("account_crypt failed with %d" % done.returncode)
    return done.stdout.decode().splitlines()


def need_browser(test):
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        test.skipTest("needs chromium and chromium-driver")
    try:
        import selenium  # noqa: F401
    except ImportError:
        test.skipTest("needs python3-selenium")


class Browser:
    """Headless Chromium under chromedriver in a profile of its own."""

    def __init__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="quillarch-selenium-")
        options = Options()
        options.binary_location = shutil.which("chromium")
        for flag in web.CHROMIUM_FLAGS + ["--user-data-dir=" + self.profile, "--window-size=1024,900"]:
            options.add_argument(flag)
        self.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        self.driver.set_page_load_timeout(WAIT)
        self.driver.set_script_timeout(WAIT)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def find(self, element_id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, element_id)

    def fill(self, values):
        for element_id, value in values.items():
            field = self.find(element_id)
            field.clear()
            field.send_keys(value)

    def submit(self, button_id, title):
        """Clicks the button and waits for the next page, named by its title."""
        self.find(button_id).click()
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and title not in self.driver.title:
            time.sleep(0.1)
        if title not in self.driver.title:
            raise AssertionError("no page %r after %s: %s" % (title, button_id, self.driver.page_source[-3000:]))

    def text(self):
        return re.sub(r"\s+", " ", self.driver.find_element("tag name", "body").text)

    def screenshot(self, name):
        folder = tempfile.mkdtemp(prefix="quillarch-web-screenshot-")
        path = os.path.join(folder, name)
        self.driver.save_screenshot(path)
        print("screenshot: " + path, file=sys.stderr)


def login(quillarch, user, password, path="/main.html"):
    """The status of a curl digest request with the credentials."""
    _, body, trace = web.curl("--digest", "-u", "%s:%s" % (user, password), quillarch.url(path))
    return web.status_of(trace), body


def restart(quillarch):
    """The console key r; waits for the restarted application."""
    quillarch.console.send("r")
    quillarch.console.expect("Restart completed\n", timeout=WAIT)


class BrowserTestCase(unittest.TestCase):
    def start_browser(self):
        need_browser(self)
        browser = Browser()
        self.addCleanup(browser.close)
        return browser


class AccountCipherAgreementTestCase(BrowserTestCase):
    CASES = [
        ("", "k"),
        ("12345678", "abc"),
        (" Vexo2\nTRUE\nadmin\n\n10.0.0.0/8\n\n\n\n\n\n\n\n", PASS_PHRASE),
        ("x;\nFALSE;\nnew-user;\nnew password;\n;\n192.168.1.0/24\n127.0.0.1\n", "secret 2"),
        ("seven b", "a key text of exactly twenty-four"),
        ("a text longer than one block, with ; and : and quotes \" '", "a much longer key text than twenty-four bytes"),
        ("caf\u00e9 \u00fcber", "cl\u00e9 \u00e0 accents"),
    ]

    def test_the_page_cipher_agrees_with_ours_and_with_triple_des(self):
        if Cipher is None:
            self.skipTest("needs python3-cryptography")
        quillarch = web.Quillarch(account_lines=(USER + ":" + PASSWORD, PASS_PHRASE))
        self.addCleanup(quillarch.stop)
        browser = self.start_browser()
        browser.driver.get(quillarch.url("/account.html", "%s:%s@" % (USER, PASSWORD)))
        self.assertIn("web console account", browser.driver.title)
        ours = cpp_encipher(self.CASES)
        self.assertEqual(len(ours), len(self.CASES))
        for (text, key), cpp in zip(self.CASES, ours):
            data = text.encode("utf-8")
            page = browser.driver.execute_script("return QuillarchAccount.encipherHex(arguments[0], arguments[1]);",
                                                 text, key)
            self.assertEqual(page, cpp, (text, key))
            self.assertEqual(page, python_encipher(key, data), (text, key))
            self.assertEqual(page, openssl_encipher(key, data), (text, key))
            back = browser.driver.execute_script("return QuillarchAccount.decipherHex(arguments[0], arguments[1]);",
                                                 cpp, key)
            self.assertEqual(back, text.split("\0")[0], (text, key))

    def test_the_page_reads_the_exchange_that_the_server_enciphered(self):
        quillarch = web.Quillarch(account_lines=(USER + ":" + PASSWORD, PASS_PHRASE, "10.1.0.0/16", "127.0.0.1"))
        self.addCleanup(quillarch.stop)
        browser = self.start_browser()
        browser.driver.get(quillarch.url("/account.html", "%s:%s@" % (USER, PASSWORD)))
        data = browser.find("configdata").get_attribute("value")
        self.assertRegex(data, r"^([0-9A-F]{16})+$")
        account = browser.driver.execute_script(
            "return QuillarchAccount.readExchange(arguments[0], arguments[1]);", data, PASS_PHRASE)
        self.assertEqual(account, {"keptEnciphered": False, "user": USER, "filters": ["10.1.0.0/16", "127.0.0.1"]})
        clear = browser.driver.execute_script("return QuillarchAccount.decipherHex(arguments[0], arguments[1]);",
                                              data, PASS_PHRASE)
        # The password line of the exchange is empty: the page never gets it.
        self.assertTrue(clear.startswith(" Vexo2\nFALSE\n%s\n\n" % USER), repr(clear))
        self.assertNotIn(PASSWORD, clear)
        wrong = browser.driver.execute_script("return QuillarchAccount.readExchange(arguments[0], arguments[1]);",
                                              data, "not the pass phrase")
        self.assertIsNone(wrong)


class AccountPageTestCase(BrowserTestCase):
    NEW_USER = "operator"
    NEW_PASSWORD = "Changed-pw-93z"

    def setUp(self):
        self.quillarch = web.Quillarch(account_lines=("#Encrypted", USER + ":" + PASSWORD, PASS_PHRASE, "127.0.0.0/8"))
        self.addCleanup(self.quillarch.stop)
        self.browser = self.start_browser()

    def open_account(self, user=USER, password=PASSWORD, pass_phrase=PASS_PHRASE):
        self.browser.driver.get(self.quillarch.url("/account.html", "%s:%s@" % (user, password)))
        self.browser.fill({"passphrase": pass_phrase})
        self.browser.find("open").click()
        self.assertTrue(self.browser.find("account").is_displayed(), self.browser.text())

    def save(self):
        """Runs the page's own submit handler, which enciphers the form into
        CRYPTOOUT, and posts the form from the page with fetch (a navigation
        would load the style sheet with credentials that a changed password
        has just made stale); the outcome paragraph of the answer."""
        html = self.browser.driver.execute_async_script("""
            var done = arguments[arguments.length - 1];
            var form = document.getElementById('account');
            var submit = new Event('submit', {cancelable: true});
            form.dispatchEvent(submit);
            if (submit.defaultPrevented) {
                done('FORM ERROR: ' + document.getElementById('formerror').textContent);
                return;
            }
            var body = new URLSearchParams(new FormData(form));
            body.append('SUBMIT', 'Save');
            fetch(location.protocol + '//' + location.host + '/account.html', {method: 'POST', body: body}).then(function (answer) { return answer.text(); })
                .then(done, function (error) { done('FETCH ERROR ' + error); });""")
        found = re.search(r'id="outcome">(.*?)</p>', html, re.S)
        return re.sub(r"\s+", " ", found.group(1)) if found else html[-2000:]

    def test_a_changed_account_replaces_the_old_one_and_survives_a_restart(self):
        self.open_account()
        self.assertEqual(self.browser.find("user").get_attribute("value"), USER)
        self.assertEqual(self.browser.find("password").get_attribute("value"), "")
        self.assertTrue(self.browser.find("keptenciphered").is_selected())
        self.assertEqual(self.browser.find("filters").get_attribute("value"), "127.0.0.0/8")
        self.browser.fill({"user": self.NEW_USER, "password": self.NEW_PASSWORD})
        outcome = self.save()
        self.assertIn("changed and saved", outcome)
        self.browser.screenshot("account.png")

        self.assertEqual(login(self.quillarch, USER, PASSWORD)[0], 401)
        self.assertEqual(login(self.quillarch, self.NEW_USER, self.NEW_PASSWORD)[0], 200)
        account_file = self.quillarch.home.read("http.cfg")
        self.assertNotIn(self.NEW_PASSWORD, account_file)
        self.assertNotIn(PASS_PHRASE, account_file)
        lines = [line for line in account_file.splitlines() if line.strip()]
        self.assertTrue(lines[0].startswith("#Encrypted"), account_file)
        self.assertTrue(all(line.startswith("::::") for line in lines[1:]), account_file)
        self.assertEqual(oct(os.stat(self.quillarch.home.file("http.cfg")).st_mode & 0o777), "0o600")
        self.assertNotIn(self.NEW_PASSWORD, self.quillarch.log())

        restart(self.quillarch)
        self.assertTrue(web.wait_until(lambda: login(self.quillarch, self.NEW_USER, self.NEW_PASSWORD)[0] == 200,
                                       WAIT))
        self.assertEqual(login(self.quillarch, USER, PASSWORD)[0], 401)

    def test_a_new_pass_phrase_opens_the_account_next_time(self):
        self.open_account()
        self.browser.fill({"newpassphrase": "the new pass phrase"})
        self.assertIn("changed and saved", self.save())
        # The password stayed: an empty password field means unchanged.
        self.assertEqual(login(self.quillarch, USER, PASSWORD)[0], 200)
        self.browser.driver.get(self.quillarch.url("/account.html", "%s:%s@" % (USER, PASSWORD)))
        self.browser.fill({"passphrase": PASS_PHRASE})
        self.browser.find("open").click()
        self.assertTrue(self.browser.find("unlockerror").is_displayed())
        self.browser.fill({"passphrase": "the new pass phrase"})
        self.browser.find("open").click()
        self.assertTrue(self.browser.find("account").is_displayed())

    def test_bad_changes_are_refused_and_leave_the_account(self):
        cases = [
            ({"filters": "127.0.0.0/8\nnot-an-address"}, "not an address"),
            ({"filters": "10.0.0.1/"}, "not an address"),
            ({"newpassphrase": "10.0.0.1"}, "must not read as an address"),
            ({"password": "p" * 127 + "q"}, None),
        ]
        for values, message in cases:
            self.open_account()
            self.browser.driver.execute_script("document.getElementById('password').removeAttribute('maxlength');")
            self.browser.fill(values)
            outcome = self.save()
            self.assertIn("refused", outcome, values)
            if message:
                self.assertIn(message, outcome, values)
            self.assertEqual(login(self.quillarch, USER, PASSWORD)[0], 200, values)

    def test_an_update_posted_from_another_origin_or_without_a_post_is_not_taken(self):
        self.open_account()
        self.browser.fill({"password": self.NEW_PASSWORD})
        # The page's own enciphering, then a request that a foreign page could make.
        hex_text = self.browser.driver.execute_script(
            "return QuillarchAccount.encipherHex(QuillarchAccount.updateText({keptEnciphered: true, user: '',"
            " password: arguments[0], passPhrase: '', filters: []}), arguments[1]);", self.NEW_PASSWORD, PASS_PHRASE)
        credentials = ["--digest", "-u", "%s:%s" % (USER, PASSWORD)]
        _, body, trace = web.curl(*credentials, "-H", "Origin: http://evil.example", "--data",
                                  "CRYPTOOUT=%s&SUBMIT=Save" % hex_text, self.quillarch.url("/account.html"))
        self.assertIn("refused", body)
        _, body, trace = web.curl(*credentials,
                                  self.quillarch.url("/account.html?CRYPTOOUT=%s&SUBMIT=Save" % hex_text))
        self.assertNotIn("changed and saved", body)
        self.assertEqual(login(self.quillarch, USER, PASSWORD)[0], 200)
        _, body, trace = web.curl(*credentials, "--data", "CRYPTOOUT=%s&SUBMIT=Save" % hex_text,
                                  self.quillarch.url("/account.html"))
        self.assertIn("changed and saved", body)
        self.assertEqual(login(self.quillarch, USER, self.NEW_PASSWORD)[0], 200)


class WizardTestCase(BrowserTestCase):
    NEW_USER = "wizard-admin"
    NEW_PASSWORD = "Wizard-pw-41k"

    def setUp(self):
        self.echo = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "hosts", "echo_host.py"),
                                      "--port", "0"], stdout=subprocess.PIPE)
        self.addCleanup(web.end_process, self.echo)
        first = self.echo.stdout.readline().decode()
        self.assertTrue(first.startswith("PORT "), first)
        self.echo_port = int(first.split()[1])
        self.web_port = web.free_port()
        self.quillarch = web.Quillarch(config="httpserver 127.0.0.1:%d\n" % self.web_port, port=self.web_port)
        self.addCleanup(self.quillarch.stop)
        self.browser = self.start_browser()

    def host_page(self):
        self.browser.driver.get(self.quillarch.url("/", "%s:%s@" % (USER, PASSWORD)))
        self.assertIn("host service", self.browser.driver.title)

    def fill_to_done(self, proxy_port):
        self.host_page()
        self.browser.fill({"hostaddr": "127.0.0.1", "hostport": str(self.echo_port)})
        self.browser.submit("next", "proxy service")
        self.browser.fill({"proxyaddr": "127.0.0.1", "proxyport": str(proxy_port)})
        self.browser.submit("next", "web console")
        self.assertEqual(self.browser.find("httpaddr").get_attribute("value"), "127.0.0.1")
        # The port field starts with the port this page came from.
        self.assertEqual(self.browser.find("httpport").get_attribute("value"), str(self.web_port))
        self.browser.fill({"httpport": str(self.web_port), "httpuser": self.NEW_USER, "httppass": self.NEW_PASSWORD})
        self.browser.submit("next", "other settings")
        from selenium.webdriver.support.ui import Select
        Select(self.browser.find("loglevel")).select_by_value("verbose")
        self.browser.submit("finish", "done")

    def test_the_wizard_writes_a_working_configuration_and_restarts_into_it(self):
        proxy_port = web.free_port()
        self.fill_to_done(proxy_port)
        self.assertIn("configuration and the web account were written", self.browser.find("done").text)
        self.browser.screenshot("wizarddone.png")
        self.quillarch.console.expect("Restart completed\n", timeout=WAIT)
        self.assertTrue(web.wait_until(
            lambda: "TCP service started for 127.0.0.1:%d" % proxy_port in self.quillarch.log(), WAIT),
            self.quillarch.log()[-3000:])
        config = self.quillarch.home.read("Quillarch.cfg")
        self.assertIn("connect 127.0.0.1:%d" % self.echo_port, config)
        self.assertIn("listen 127.0.0.1:%d" % proxy_port, config)
        self.assertNotIn(self.NEW_PASSWORD, self.quillarch.home.read("http.cfg"))

        status, body = login(self.quillarch, self.NEW_USER, self.NEW_PASSWORD, "/")
        self.assertEqual(status, 200)
        self.assertIn(web.MAIN_HEADING, body)
        # The status page lists the new proxy service with its listen address.
        self.assertIn('data-proxy="proxy1"', body)
        self.assertIn("127.0.0.1:%d" % proxy_port, body)
        self.assertEqual(login(self.quillarch, USER, PASSWORD)[0], 401)
        self.assertEqual(self.relay(proxy_port, b"hello through the wizard's proxy\n"),
                         b"hello through the wizard's proxy\n")

    def relay(self, proxy_port, data):
        client = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "tools", "hspc.py"),
                                   "--host", "127.0.0.1:%d" % self.echo_port, "127.0.0.1:%d" % proxy_port],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(web.end_process, client)
        client.stdin.write(data)
        client.stdin.flush()
        echoed = b""
        deadline = time.monotonic() + WAIT
        while data not in echoed and time.monotonic() < deadline:
            ready, _, _ = select.select([client.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(client.stdout.fileno(), 4096)
                if not chunk:
                    break
                echoed += chunk
        return echoed

    def test_bad_wizard_values_are_refused_on_the_page(self):
        cases = [
            ({"proxyport": "70000"}, "from 1 to 65535"),
            ({"proxyport": str(self.web_port)}, "in use"),
            ({"proxyaddr": "proxy.example"}, "not a dotted IPv4 address"),
            ({"proxytimeout": "5x"}, "refuses these values"),
        ]
        for values, message in cases:
            self.host_page()
            self.browser.fill({"hostaddr": "127.0.0.1", "hostport": str(self.echo_port)})
            self.browser.submit("next", "proxy service")
            self.browser.driver.execute_script(
                "for (const e of document.querySelectorAll('input')) { e.removeAttribute('min');"
                " e.removeAttribute('max'); e.type = e.type === 'number' ? 'text' : e.type; }")
            self.browser.fill(dict({"proxyaddr": "127.0.0.1", "proxyport": str(web.free_port())}, **values))
            self.browser.submit("next", "web console")
            self.assertIn(message, self.browser.find("refused").text, values)
        # A step whose predecessor was refused: the wizard asks to start again.
        self.host_page()
        self.browser.driver.get(self.quillarch.url("/wizardhttp.html"))
        self.assertIn("web console", self.browser.driver.title)
        self.browser.driver.execute_script("document.getElementById('httpport').value = arguments[0];",
                                           str(self.web_port))
        self.browser.fill({"httpuser": "someone", "httppass": "a password"})
        self.browser.submit("next", "other settings")
        self.assertIn("proxy service page has not been completed", self.browser.find("refused").text)
        self.assertEqual(self.quillarch.home.read("Quillarch.cfg"), "httpserver 127.0.0.1:%d\n" % self.web_port)

    def test_a_user_with_a_colon_is_refused_and_nothing_is_written(self):
        self.host_page()
        self.browser.fill({"hostaddr": "127.0.0.1", "hostport": str(self.echo_port)})
        self.browser.submit("next", "proxy service")
        self.browser.fill({"proxyaddr": "127.0.0.1", "proxyport": str(web.free_port())})
        self.browser.submit("next", "web console")
        self.browser.fill({"httpport": str(self.web_port), "httpuser": "a:b", "httppass": "pw"})
        self.browser.submit("next", "other settings")
        self.assertIn("must not hold a colon", self.browser.find("refused").text)
        self.assertEqual(self.quillarch.home.read("Quillarch.cfg"), "httpserver 127.0.0.1:%d\n" % self.web_port)
        self.assertEqual(login(self.quillarch, USER, PASSWORD)[0], 200)


class SignInPageTestCase(BrowserTestCase):
    """A browser without credentials renders the sign-in page styled: the
    style sheet and the icon that the page names load without credentials,
    while the pages stay closed."""

    # Headless Chromium cannot show the sign-in dialog of a 401, so the page
    # comes by a fetch without credentials and the browser builds it in a
    # document of the console's origin, loading what it names as any page.
    SHOW_SIGN_IN = (
        "const done = arguments[arguments.length - 1];"
        "fetch('/main.html', {credentials: 'omit'}).then(r => r.text().then(t => [r.status, t]))"
        ".then(([status, text]) => { document.documentElement.innerHTML = text; done(status); })"
        ".catch(e => done(String(e)));")
    LOOK = (
        "const banner = document.querySelector('.banner');"
        "const icon = banner && banner.querySelector('img');"
        "return banner ? [getComputedStyle(banner).backgroundColor, icon.complete ? icon.naturalWidth : 0]"
        " : ['', 0];")

    def test_the_sign_in_page_renders_with_its_style_sheet_and_icon(self):
        quillarch = web.Quillarch()
        self.addCleanup(quillarch.stop)
        browser = self.start_browser()
        # A public page of the console's origin to start from.
        browser.driver.get(quillarch.url("/quillarch.css"))
        self.assertEqual(browser.driver.execute_async_script(self.SHOW_SIGN_IN), 401)
        self.assertIn("sign-in required", browser.driver.title)
        self.assertNotIn(web.MAIN_HEADING, browser.driver.page_source)
        look = ["", 0]
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and look != ["rgb(36, 59, 83)", 16]:
            time.sleep(0.2)
            look = browser.driver.execute_script(self.LOOK)
        self.assertEqual(look, ["rgb(36, 59, 83)", 16], "the style sheet or the icon did not load")
        browser.screenshot("signin.png")
        for path in ("/main.html", "/account.html", "/qxlog.txt", "/quillarch.css/main.html"):
            _, body, trace = web.curl(quillarch.url(path))
            self.assertEqual(web.status_of(trace), 401, path)
            self.assertNotIn(web.MAIN_HEADING, body, path)


class ConfiguredWizardTestCase(unittest.TestCase):
    """On a configured home, the wizard's forms posted with the console's
    password alone change nothing: the configuration, the account file and
    the account stay, and no restart comes."""

    def test_the_wizard_steps_are_refused_on_a_configured_home(self):
        web.need_curl(self)
        quillarch = web.Quillarch(account_lines=(USER + ":" + PASSWORD, PASS_PHRASE))
        self.addCleanup(quillarch.stop)
        config = quillarch.home.read("Quillarch.cfg")
        account = quillarch.home.read("http.cfg")
        steps = [
            ("/wizardproxy.html", "HOSTADDR=127.0.0.1&HOSTPORT=23&HOSTTIMEOUT=15m&HOSTRECONNECT=&SUBMIT=Next"),
            ("/wizardhttp.html", "PROXYADDR=127.0.0.1&PROXYPORT=%d&PROXYTIMEOUT=24h&PROXYENCRYPTION=None"
                                 "&PROXYPASSPHRASE=&SUBMIT=Next" % web.free_port()),
            ("/wizardother.html", "HTTPADDR=0.0.0.0&HTTPPORT=%d&HTTPUSER=intruder&HTTPPASS=taken-over"
                                  "&SUBMIT=Next" % quillarch.port),
            ("/wizarddone.html", "LOGLEVEL=info&RESTART=&SUBMIT=Finish"),
        ]
        for path, form in steps:
            _, body, trace = web.curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), "--data", form,
                                      quillarch.url(path))
            self.assertEqual(web.status_of(trace), 200, trace[-2000:])
            self.assertIn("The wizard sets up only a system without proxy and host services", body, path)
        self.assertEqual(quillarch.home.read("Quillarch.cfg"), config)
        self.assertEqual(quillarch.home.read("http.cfg"), account)
        self.assertNotIn("Initiating restart per user request", quillarch.log())
        self.assertEqual(login(quillarch, USER, PASSWORD)[0], 200)
        self.assertEqual(login(quillarch, "intruder", "taken-over")[0], 401)


if __name__ == "__main__":
    unittest.main()
