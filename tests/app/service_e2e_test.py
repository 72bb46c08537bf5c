"""End-to-end tests of the service build: command line, properties file,
interactive run, and the service's whole life under the service manager
(install, start, pause, continue, stop, uninstall). Every run uses a key
store in a temporary folder."""

import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import qtest  # noqa: E402

GOOD_CONFIG = "loglevel info\n"
BROKEN_CONFIG = "loglevel info\ncapture maybe\n"
PROGRAM_KEY = "software\\dorvalin\\quillarch"
RECORD_KEY = "system\\currentcontrolset\\services\\dvquillarchservice"
STOPPED, RUNNING, PAUSED = 1, 4, 7
SECRET = "Pa55w0rd-that-must-not-show"

LINE = re.compile(r'^"((?:[^"\\]|\\.)*)"=(?:"((?:[^"\\]|\\.)*)"|dword:([0-9a-fA-F]{8}))$')


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r"}.get(m.group(1), m.group(1)), text)


def read_key_store(path):
    """The key store as {key: {value name: text or number}}, names in lower case."""
    keys = {}
    try:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
    except FileNotFoundError:
        return keys
    current = None
    for line in text.replace("\r\n", "\n").split("\n"):
        if not line or line.startswith(";"):
            continue
        if line.startswith("["):
            current = keys.setdefault(line[1:-1].lower(), {})
            continue
        m = LINE.match(line)
        if not m or current is None:
            raise AssertionError("key store line not understood: %r" % line)
        value = unescape(m.group(2)) if m.group(3) is None else int(m.group(3), 16)
        current[unescape(m.group(1)).lower()] = value
    return keys


def wait_until(condition, timeout=30.0, step=0.1):
    """Polls the condition until it holds; bounded in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def process_runs(pid, program):
    try:
        return os.readlink("/proc/%d/exe" % pid) == program
    except OSError:
        return False


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.program = os.path.realpath(qtest.program("DVQuillarchService"))
        self.folder = tempfile.mkdtemp(prefix="quillarch-service-")
        self.registry = os.path.join(self.folder, "registry")
        self.home = qtest.Home(GOOD_CONFIG)
        self.env = dict(os.environ, QUILLARCH_REGISTRY=self.registry)
        self.console = None
        self.helpers = []
        self.service_pids = set()

    def tearDown(self):
        if self.console:
            self.console.close()
        # Any service process that a test left running is ended.
        self.service_pids.add(self.record().get("processid", 0))
        for pid in self.service_pids:
            if pid and process_runs(pid, self.program):
                os.kill(pid, signal.SIGKILL)
                wait_until(lambda: not process_alive(pid), timeout=10)
        for helper in self.helpers:
            helper.kill()
            helper.wait()
        self.home.remove()
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_service(self, *arguments, timeout=120):
        done = subprocess.run([self.program] + list(arguments), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, cwd=self.home.path, env=self.env)
        return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")

    def keys(self):
        return read_key_store(self.registry)

    def record(self):
        return self.keys().get(RECORD_KEY, {})

    def state(self):
        return self.record().get("currentstate")

    def log(self):
        return self.home.read("Quillarch.log")

    def install_and_start(self):
        code, out, _ = self.run_service("-w", self.home.path, "-a", "install")
        self.assertEqual((code, out.splitlines()[-1]), (0, "Quillarch service now installed."))
        code, out, _ = self.run_service("-a", "Start")
        self.assertEqual((code, out), (0, "Quillarch service now started.\n"))
        pid = self.record()["processid"]
        self.service_pids.add(pid)
        self.assertTrue(pid > 0)
        return pid

    def test_version_usage_and_refused_command_lines(self):
        code, out, err = self.run_service("-v")
        self.assertEqual(code, 0)
        self.assertIn("DVQuillarchService Version 4.0.1  (4.0.100)\nThe service is not installed\n", out)
        self.assertTrue(err.startswith("DVQuillarchService Version 4.0.1  (4.0.100)\n"))
        self.assertIn("Use the -h option to see a list of all command line options\n", err)

        code, out, err = self.run_service("-h")
        self.assertEqual(code, 1)
        self.assertIn("\nUsage: DVQuillarchService OPTIONS\n\nOPTIONS:\n-a <verb>         Service action verb\n", err)
        self.assertTrue(err.endswith("-w <homedir>      Service home directory to be registered\n\n"
                                     "\nService action verbs: Install, Uninstall, Start, Stop\n\n"))

        code, out, err = self.run_service("-Q")
        self.assertEqual(code, 0)
        self.assertIn("Usage: DVQuillarchService OPTIONS\n", err)

        code, out, err = self.run_service("-a", "restart")
        self.assertEqual(code, 1)
        self.assertIn("Unvalid action verb: restart.\n", out)
        self.assertNotIn(RECORD_KEY, self.keys())

    def test_home_is_registered_and_options_are_merged_into_the_properties_file(self):
        home = os.path.join(self.folder, "new", "home")
        code, out, _ = self.run_service("-w", home, "-c", "Quillarch.cfg", "-l", "debug", "-u", "admin:" + SECRET)
        self.assertEqual(code, 0)
        self.assertIn("Registered new home directory: '%s'\n" % home, out)
        self.assertEqual(self.keys()[PROGRAM_KEY]["working directory"], home)
        properties = os.path.join(home, "Quillarch.properties")
        self.assertEqual(stat.S_IMODE(os.stat(properties).st_mode), 0o600)
        with open(properties, "rb") as f:
            text = f.read().decode("latin-1")
        self.assertIn("HomeDirectory=%s\r\n" % home, text)
        self.assertIn("ConfigFile=Quillarch.cfg\r\n", text)
        self.assertIn("LogLevel.from.cmdline=5\r\n", text)
        # Two letters per byte of the account, its terminating zero included.
        self.assertRegex(text, r"Web\.pass=[A-Y]{%d}\r\n" % (2 * len("admin:" + SECRET + "\0")))
        self.assertNotIn(SECRET, text)
        self.assertNotIn("admin", text)
        self.assertEqual(stat.S_IMODE(os.stat(self.registry).st_mode), 0o600)

    def test_interactive_run_answers_console_keys_and_hides_the_password(self):
        self.console = c = qtest.Console([self.program, "-i", "-w", self.home.path, "-u", "admin:" + SECRET],
                                         cwd=self.home.path, env=self.env)
        c.expect("Type command or h for help\n")
        with open("/proc/%d/cmdline" % c.pid, "rb") as f:
            command_line = f.read().decode("latin-1")
        self.assertIn("-i", command_line)
        self.assertNotIn(SECRET, command_line)
        c.send("h")
        c.expect("Type r to restart the program\nType x to exit the program\n")
        c.expect("Type command or h for help\n")
        c.send("x")
        c.expect("Closing down...\n")
        self.assertEqual(c.wait(), 0)
        log = self.log()
        self.assertIn("DVQuillarchService Version 4.0.1  (4.0.100)", log)
        self.assertIn("Begin application shutdown", log)
        self.assertNotIn(SECRET, log)

    def test_interactive_driver_failure_reaches_the_exit_code(self):
        self.home.write("Quillarch.cfg", BROKEN_CONFIG)
        code, _, err = self.run_service("-i", "-w", self.home.path)
        self.assertEqual(code, 1)
        self.assertIn("Line 2: Error: Invalid value for 'capture': 'maybe'", err)

    def test_service_life_from_install_to_uninstall(self):
        pid = self.install_and_start()
        self.assertTrue(wait_until(lambda: self.state() == RUNNING))
        self.assertTrue(process_runs(pid, self.program))
        # Detached: another session, not our child, no terminal, standard streams on /dev/null.
        self.assertNotEqual(os.getsid(pid), os.getsid(0))
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        self.assertNotEqual(int(fields[1]), os.getpid())  # parent
        self.assertEqual(int(fields[4]), 0)  # controlling terminal
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), "/dev/null")
        self.assertTrue(wait_until(lambda: "DVQuillarchService Version 4.0.1  (4.0.100)" in self.log()))
        record = self.record()
        self.assertEqual(record["controlsaccepted"], 7)
        self.assertEqual(record["imagepath"], self.program)

        # Pause and continue change only the reported state.
        os.kill(pid, signal.SIGUSR1)
        self.assertTrue(wait_until(lambda: self.state() == PAUSED))
        os.kill(pid, signal.SIGUSR2)
        self.assertTrue(wait_until(lambda: self.state() == RUNNING))

        code, out, _ = self.run_service("-a", "start")
        self.assertEqual((code, out), (0, "Quillarch service could not be started.\nThe service is already running\n"))

        code, out, _ = self.run_service("-a", "stop")
        self.assertEqual((code, out), (0, "Quillarch service now stopped.\n"))
        self.assertTrue(wait_until(lambda: not process_alive(pid)))
        record = self.record()
        self.assertEqual((record["currentstate"], record["win32exitcode"]), (STOPPED, 0))
        log = self.log().rstrip("\r\n").split("\r\n")
        self.assertTrue(any("Begin application shutdown" in line for line in log[-3:]), log[-3:])
        self.assertIn("Logging: Peak backlog", log[-1])

        code, out, _ = self.run_service("-a", "stop")
        self.assertEqual((code, out), (0, "Quillarch service service could not be stopped.\n"
                                          "The service is not running\n"))

        code, out, _ = self.run_service("-a", "uninstall")
        self.assertEqual((code, out), (0, "Quillarch service now uninstalled.\n"))
        keys = self.keys()
        self.assertNotIn(RECORD_KEY, keys)
        self.assertNotIn(PROGRAM_KEY, keys)
        self.assertFalse(os.path.exists(self.home.file("Quillarch.properties")))

    def test_uninstalling_a_running_service_stops_it(self):
        pid = self.install_and_start()
        self.assertTrue(wait_until(lambda: self.state() == RUNNING))
        code, out, _ = self.run_service("-a", "uninstall")
        self.assertEqual((code, out), (0, "Quillarch service now uninstalled.\n"))
        self.assertTrue(wait_until(lambda: not process_alive(pid), timeout=60))
        self.assertNotIn(RECORD_KEY, self.keys())
        self.assertIn("Begin application shutdown", self.log())

    def test_a_recorded_process_of_another_program_is_never_signalled(self):
        code, _, _ = self.run_service("-w", self.home.path, "-a", "install")
        self.assertEqual(code, 0)
        other = subprocess.Popen(["/usr/bin/sleep", "60"])
        self.helpers.append(other)
        # The record of a service that died, whose process number was reused.
        with open(self.registry, "rb") as f:
            text = f.read().decode("latin-1")
        for name, value in (("CurrentState", RUNNING), ("ProcessId", other.pid), ("ControlsAccepted", 7)):
            text, count = re.subn(r'"%s"=dword:[0-9a-f]{8}' % name, '"%s"=dword:%08x' % (name, value), text)
            self.assertEqual(count, 1)
        with open(self.registry, "wb") as f:
            f.write(text.encode("latin-1"))

        code, out, _ = self.run_service("-a", "stop")
        self.assertEqual(code, 0)
        self.assertEqual(out, "Quillarch service service could not be stopped.\n"
                              "Process %d recorded for the service is another program; it was not signalled\n"
                              % other.pid)
        time.sleep(0.3)
        self.assertIsNone(other.poll())

    def test_service_driver_failure_reaches_the_reported_exit_code(self):
        self.home.write("Quillarch.cfg", BROKEN_CONFIG)
        pid = self.install_and_start()
        self.assertTrue(wait_until(lambda: self.state() == STOPPED, timeout=60))
        self.assertTrue(wait_until(lambda: not process_alive(pid)))
        record = self.record()
        self.assertEqual((record["win32exitcode"], record["servicespecificexitcode"]), (1066, 1))
        self.assertIn("Line 2: Error: Invalid value for 'capture': 'maybe'", self.log())


if __name__ == "__main__":
    unittest.main()
