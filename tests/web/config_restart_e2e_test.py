"""End-to-end tests of the configuration editor's check and of restarts from
the web that cannot start their configuration, in the real Quillarch: a
configuration that would not start (TLS without its certificate, a port that
another program holds, a table that does not exist) is refused by the check;
one that fails only when the restart checks it again goes back to the
configuration that ran, keeps the new text beside it and says so on the
status page. In every case the proxy still relays to its echo host and the
web console still answers."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hspc  # noqa: E402
from quillarch_web_e2e_test import (PASSWORD, USER, WAIT, Quillarch, curl, end_process, free_port,  # noqa: E402
                                    make_identity, need_curl, status_of, wait_until)

PYTHON = "/usr/bin/python3"
HOSTS = os.path.join(HERE, "..", "hosts")


class EchoHost:
    def __init__(self):
        self.process = subprocess.Popen([PYTHON, os.path.join(HOSTS, "echo_host.py")], stdout=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            end_process(self.process)
            raise AssertionError("echo host did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        end_process(self.process)


def config_text(host_port, proxy_port, web_port, proxy_extra="", web_extra=""):
    """Line 4 is the proxyservice statement, line 7 the httpserver statement."""
    return ("loglevel info\n"
            "hostservice echo\n"
            "    connect 127.0.0.1:%d\n"
            "proxyservice main\n"
            "    listen 127.0.0.1:%d\n"
            "    server echo\n"
            "%s"
            "httpserver 127.0.0.1:%d\n"
            "%s" % (host_port, proxy_port, proxy_extra, web_port, web_extra))


class ConfigRestartTestCase(unittest.TestCase):
    def setUp(self):
        need_curl(self)
        self.host = EchoHost()
        self.addCleanup(self.host.stop)
        self.proxy_port = free_port()
        self.web_port = free_port()
        self.config = config_text(self.host.port, self.proxy_port, self.web_port)
        self.quillarch = Quillarch(config=self.config, port=self.web_port)
        self.addCleanup(self.quillarch.stop)
        self.wait_for_proxy()

    def wait_for_proxy(self):
        started = "TCP service started for 127.0.0.1:%d" % self.proxy_port
        self.assertTrue(wait_until(lambda: started in self.quillarch.log()), self.quillarch.log()[-3000:])

    def post(self, page, fields):
        code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), "-d",
                                 urllib.parse.urlencode(fields), self.quillarch.url("/" + page))
        self.assertEqual(status_of(trace), 200, trace[-2000:])
        return body

    def editor(self, button, text):
        return self.post("config.html", [("SUBMIT", "1"), ("CONFIGDATA", text), (button, "1")])

    def status_page(self):
        code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), self.quillarch.url("/main.html"))
        self.assertEqual(status_of(trace), 200, trace[-2000:])
        return body

    def page_if_served(self, path):
        """The page, or "" while the web server does not answer (it restarts with the application)."""
        code, body, trace = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), self.quillarch.url(path))
        return body if status_of(trace) == 200 else ""

    def assert_keeps_serving(self, tag):
        """A new client relays through the proxy service to the echo host, and
        the web console answers; the bytes carry the tag so a mix-up shows."""
        with socket.create_connection(("127.0.0.1", self.proxy_port), timeout=WAIT) as sock:
            sock.sendall(hspc.Request(host="127.0.0.1:%d" % self.host.port).frame())
            self.assertEqual(hspc.read_reply(sock).status, 1)
            payload = ("%s-%d\n" % (tag, time.monotonic_ns())).encode()
            sock.sendall(payload)
            data = b""
            deadline = time.monotonic() + WAIT
            while len(data) < len(payload) and time.monotonic() < deadline:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertEqual(data, payload)
        self.assertIn("Quillarch administration", self.status_page())

    def errors_of(self, body):
        return re.findall(r"Line \d+: Error: [^<]*", body)

    def test_a_configuration_that_cannot_start_is_refused_by_the_check(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        held = holder.getsockname()[1]
        cases = [
            ("TLS without its certificate", config_text(self.host.port, self.proxy_port, self.web_port,
                                                        web_extra="    ssl on\n"),
             r"Line 7: Error: SSL server certificate file \S*servercert\.pem cannot be read"),
            ("a port held by another program", config_text(self.host.port, held, self.web_port),
             r"Line 4: Error: Proxy .main.* cannot listen on 127\.0\.0\.1:%d: the port is in use by another "
             r"program" % held),
            ("a table that does not exist", config_text(self.host.port, self.proxy_port, self.web_port)
             .replace("    connect", "    translate-fromhost nosuch\n    connect"),
             r"Line 2: Error: Host service .echo.* translate-fromhost table .nosuch.* not found"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                for button in ("VALIDATE", "SAVERESTART"):
                    body = self.editor(button, text)
                    errors = self.errors_of(body)
                    self.assertTrue(any(re.search(expected, e) for e in errors), (button, errors))
                    self.assertNotIn("no errors", body)
                    self.assertNotIn("The configuration was saved", body)
                self.assertEqual(self.quillarch.home.read("Quillarch.cfg").replace("\r\n", "\n"), self.config)
                self.assertNotIn("Initiating restart per user request", self.quillarch.log())
                self.assert_keeps_serving(name.replace(" ", "-"))
        # The ports this process holds already are free for the restart: the
        # unchanged configuration passes.
        body = self.editor("VALIDATE", self.config)
        self.assertEqual(self.errors_of(body), [])
        self.assertIn("no errors", body)

    def test_a_restart_that_cannot_start_goes_back_to_the_configuration_that_ran(self):
        # TLS checks out while the certificate is there, so the edit is saved.
        make_identity(self.quillarch.home)
        tls = config_text(self.host.port, self.proxy_port, self.web_port, web_extra="    ssl on\n")
        body = self.editor("SAVE", tls)
        self.assertEqual(self.errors_of(body), [])
        self.assertIn("The configuration was saved", body)
        cfg = self.quillarch.home.file("Quillarch.cfg")
        self.assertEqual(self.quillarch.home.read("Quillarch.cfg.previous").replace("\r\n", "\n"), self.config)
        self.assertEqual(self.quillarch.home.read("Quillarch.cfg").replace("\r\n", "\n"), tls)
        # The certificate goes before the restart: the new configuration cannot start.
        os.remove(self.quillarch.home.file("servercert.pem"))
        body = self.post("restart.html", [("SUBMIT", "1")])
        failure = "A restart from the web could not start the new configuration"
        self.assertTrue(wait_until(lambda: failure in self.quillarch.log()), self.quillarch.log()[-3000:])
        self.assertRegex(self.quillarch.log(), r"\nER [^\n]*" + failure + r".*servercert\.pem cannot be read")
        self.assertEqual(self.quillarch.home.read("Quillarch.cfg").replace("\r\n", "\n"), self.config)
        self.assertEqual(self.quillarch.home.read("Quillarch.cfg.rejected").replace("\r\n", "\n"), tls)
        status = self.status_page()
        self.assertIn('id="restart-failure"', status)
        self.assertIn(cfg + ".rejected", status)
        self.assertTrue(self.quillarch.console.status is None, "the process ended")
        self.assert_keeps_serving("after-failed-restart")

    def test_a_listener_that_cannot_listen_after_the_check_brings_back_the_configuration_that_ran(self):
        """Another program takes the new port between the check and the
        start; the restart goes back to the configuration that ran. The port
        is taken as soon as the old application begins to shut down; should
        the new one be quicker, the restart succeeds and the next try moves on."""
        log_file = self.quillarch.home.file("Quillarch.log")
        running, running_port = self.config, self.proxy_port
        for attempt in range(5):
            new_port = free_port()
            new = config_text(self.host.port, new_port, self.web_port)
            shutdowns = self.quillarch.log().count("Begin application shutdown")
            body = self.editor("SAVERESTART", new)
            self.assertIn("A restart into the saved configuration was requested", body)
            holder = socket.socket()
            self.addCleanup(holder.close)
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                with open(log_file, encoding="latin-1") as log:
                    if log.read().count("Begin application shutdown") > shutdowns:
                        break
                time.sleep(0.002)
            holder.bind(("127.0.0.1", new_port))
            holder.listen(1)
            started = "TCP service started for 127.0.0.1:%d" % new_port
            failure = "A restart from the web could not start the new configuration"
            self.assertTrue(wait_until(lambda: failure in self.quillarch.log() or started in self.quillarch.log()),
                            self.quillarch.log()[-3000:])
            if failure in self.quillarch.log():
                break
            # The new application listened first; it runs now, and the next try starts from it.
            holder.close()
            running, running_port = new, new_port
        else:
            self.skipTest("the new application took its port before the test could, every time")
        self.assertRegex(self.quillarch.log(), r"\nER [^\n]*%s: proxy service main cannot listen" % failure)
        back = "TCP service started for 127.0.0.1:%d" % running_port
        self.assertTrue(wait_until(lambda: self.quillarch.log().count(back) >= 2), self.quillarch.log()[-3000:])
        self.assertEqual(self.quillarch.home.read("Quillarch.cfg").replace("\r\n", "\n"), running)
        self.assertEqual(self.quillarch.home.read("Quillarch.cfg.rejected").replace("\r\n", "\n"), new)
        self.proxy_port = running_port
        self.assertTrue(wait_until(lambda: 'id="restart-failure"' in self.page_if_served("/main.html")))
        self.assertTrue(self.quillarch.console.status is None, "the process ended")
        self.assert_keeps_serving("after-listen-failure")


if __name__ == "__main__":
    unittest.main()
