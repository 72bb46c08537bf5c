"""End-to-end tests of the console program's driver: start-up, console keys,
restart, signals and shutdown, through a pseudo-terminal."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import qtest  # noqa: E402

GOOD_CONFIG = """# a configuration without services
loglevel info
capture off
"""

BROKEN_CONFIG = """loglevel info
capture maybe
hostservice
"""


class DriverTest(unittest.TestCase):
    def setUp(self):
        self.home = qtest.Home(GOOD_CONFIG)
        self.console = None

    def tearDown(self):
        if self.console:
            self.console.close()
        self.home.remove()

    def start(self, *extra):
        self.console = qtest.Console([qtest.program(), "-w", self.home.path] + list(extra))
        return self.console

    def log(self):
        return self.home.read("Quillarch.log")

    def wait_for_log(self, text, timeout=15.0):
        """The logger writes in batches: wait until the text has reached the file."""
        deadline = time.monotonic() + timeout
        while text not in self.log() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn(text, self.log())

    def test_console_keys_and_exit(self):
        c = self.start()
        c.expect("Quillarch Version 4.0.1  (4.0.100)")
        c.expect("Type command or h for help\n")
        help_lines = ("Type r to restart the program\n"
                      "Type x to exit the program\n"
                      "Type v to dump the current session states to the log file\n"
                      "Type k to toggle the data capture\n"
                      "Type l to toggle the logging level\n\n")
        for key in "hH":
            c.send(key)
            c.expect(help_lines)
            c.expect("Type command or h for help\n")
        c.send("l")
        c.expect("Changed logging level from INFO to DEBUG\n")
        c.send("k")
        c.expect("Data capturing turned ON.\n")
        c.send("k")
        c.expect("Data capturing turned OFF.\n")
        c.send("v")
        c.expect("State dump to log file completed. 0 active sessions.\n")
        c.send("q")  # not a command: only the prompt again
        c.expect("Type command or h for help\n")
        c.send("x")
        c.expect("Closing down...\n")
        self.assertEqual(c.wait(), 0)
        log = self.log()
        self.assertIn("Log level changed to DEBUG by Interactive Toggle", log)
        self.assertIn("Capturing data to ", log)
        self.assertIn("Begin application shutdown", log)
        self.assertRegex(log, r"DB \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| Logging: Peak backlog: \d+")
        self.assertTrue(log.endswith("\r\n"))
        # Every record is one CR LF line of the record format.
        for line in log.split("\r\n")[:-1]:
            self.assertRegex(line, r"^(CR|ER|WA|IN|DB|VE|V2|UN) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| ")

    def test_restart_is_cancelled_by_a_broken_configuration(self):
        c = self.start()
        c.expect("Type command or h for help\n")
        self.home.write("Quillarch.cfg", BROKEN_CONFIG)
        c.send("r")
        c.expect("Restarting...\n")
        c.expect("Configuration file contains errors. Restart cancelled\n")
        c.expect("Type command or h for help\n")
        self.wait_for_log("Line 2: Error: Invalid value for 'capture': 'maybe'")
        # The old application still runs: a key still works.
        c.send("v")
        c.expect("State dump to log file completed. 0 active sessions.\n")
        self.home.write("Quillarch.cfg", GOOD_CONFIG)
        c.send("r")
        c.expect("Restart completed\n")
        c.expect("Type command or h for help\n")
        c.send("x")
        self.assertEqual(c.wait(), 0)
        log = self.log()
        self.assertIn("Initiating application restart procedure", log)
        self.assertIn("********** Application restarted ***********", log)
        self.assertEqual(log.count("Quillarch Version 4.0.1  (4.0.100)"), 2)

    def test_sigint_ends_in_order(self):
        c = self.start()
        c.expect("Type command or h for help\n")
        c.signal(signal.SIGINT)
        c.expect("Closing down...\n")
        self.assertEqual(c.wait(), 0)
        self.assertIn("Begin application shutdown", self.log())

    def test_broken_configuration_at_start(self):
        self.home.write("Quillarch.cfg", BROKEN_CONFIG)
        code, out, err = qtest.run([qtest.program(), "-w", self.home.path])
        self.assertEqual(code, 1)
        self.assertIn("Line 2: Error: Invalid value for 'capture': 'maybe'\n", err)
        self.assertIn("Line 4: Error: Host service name expected", err)
        self.assertIn("Line 2: Error: Invalid value for 'capture': 'maybe'", self.log())
        self.assertNotIn("Type command or h for help", out)

    def test_missing_configuration_at_start(self):
        os.remove(self.home.file("Quillarch.cfg"))
        code, out, err = qtest.run([qtest.program(), "-w", self.home.path])
        self.assertEqual(code, 1)
        self.assertIn("Configuration file %s not found" % self.home.file("Quillarch.cfg"), out)

    def test_terminate_without_a_terminal_and_no_busy_loop(self):
        # Standard input at end of file: the program keeps serving without
        # spinning on it, and SIGTERM ends it in order.
        import subprocess
        proc = subprocess.Popen([qtest.program(), "-w", self.home.path], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while "Quillarch Version" not in self.log() and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(2.0)
            with open("/proc/%d/stat" % proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu_ticks = int(fields[11]) + int(fields[12])
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"Closing down...", out)
        # A spinning loop would have used the whole two seconds (200 ticks).
        self.assertLess(cpu_ticks, 100)

    def test_scheduled_restart_happens_once(self):
        # A restart at the start of the next minute (local time).
        now = time.time()
        due = time.localtime(now + 60 - (now % 60) if now % 60 < 50 else now + 120 - (now % 60))
        self.home.write("Quillarch.cfg", GOOD_CONFIG + "restart %d:%02d\n" % (due.tm_hour, due.tm_min))
        c = self.start()
        c.expect("Type command or h for help\n")
        c.expect("Restart completed\n", timeout=140)
        time.sleep(3)
        c.send("x")
        self.assertEqual(c.wait(), 0)
        log = self.log()
        self.assertEqual(log.count("Initiating restart at scheduled time"), 1)
        self.assertEqual(log.count("********** Application restarted ***********"), 1)


if __name__ == "__main__":
    unittest.main()
