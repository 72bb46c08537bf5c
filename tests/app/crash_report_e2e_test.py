"""End-to-end tests of the crash report: a program whose thread objects fault
on purpose leaves a report beside its program file and ends with the signal."""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

TARGET = os.environ.get("QUILLARCH_CRASH_TARGET")
SANITIZED = os.environ.get("QUILLARCH_SANITIZE") == "1"

HEADER = ("------- Exception Occurred in Global Exception Handler Version 4.0.1  (4.0.100), "
          "Thread: %s -------\r\n")
FAULT_ADDRESS = re.compile(r"Fault address:  ([0-9A-F]{16}) ([0-9A-F]{2}):([0-9A-F]{8}) (.+)\r\n")
REGISTER_NAMES = ["RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "R8", "R9", "R10", "R11",
                  "R12", "R13", "R14", "R15"]


def split_reports(text):
    """The reports of one file, each starting at its header line."""
    return [part for part in re.split(r"(?=------- Exception Occurred)", text) if part]


class CrashReportTest(unittest.TestCase):
    def setUp(self):
        if not TARGET:
            raise unittest.SkipTest("QUILLARCH_CRASH_TARGET is not set")
        self.dir = tempfile.mkdtemp(prefix="quillarch-crash-")
        # A dot in a folder name must not count for the report's name.
        folder = os.path.join(self.dir, "bin.d")
        os.mkdir(folder)
        self.program = os.path.join(folder, "crash_target")
        shutil.copy2(TARGET, self.program)
        self.report = self.program + ".CrashInfo.dbg"
        self.env = dict(os.environ)
        # Sanitizer builds: the sanitizer must let our fault handler take over.
        options = self.env.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = (options + ":" if options else "") + "allow_user_segv_handler=1"

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_target(self, fault):
        return subprocess.run([self.program, fault], cwd=self.dir, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def read_report(self):
        with open(self.report, "rb") as f:
            return f.read().decode("latin-1")

    def test_null_write_in_a_thread_object(self):
        before = time.time()
        # Through a shell, as an operator sees it: 128 + SIGSEGV.
        shell = subprocess.run(["/bin/sh", "-c", '"$0" write; echo "status $?"', self.program],
                               cwd=self.dir, env=self.env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
        self.assertIn(b"status 139", shell.stdout)
        report = self.read_report()
        self.assertEqual(stat.S_IMODE(os.stat(self.report).st_mode), 0o600)
        self.assertNotIn("\n", report.replace("\r\n", ""), "every line ends in CR LF")
        self.assertTrue(report.startswith(HEADER % "Crash Target"), report)
        self.assertTrue(report.endswith("\r\n\r\n"))

        when = re.search(r"\r\n\r\n---------- Exception Time: (.{24})\r\n", report)
        self.assertIsNotNone(when, report)
        stamp = time.mktime(time.strptime(when.group(1), "%a %b %d %H:%M:%S %Y"))
        self.assertLessEqual(abs(stamp - before), 120, when.group(1))

        self.assertIn("\r\nException code: C0000005 ACCESS_VIOLATION\r\n"
                      "Write Access violation @ 0000000000000000\r\n", report)
        fault = FAULT_ADDRESS.search(report)
        self.assertIsNotNone(fault, report)
        address, segment, _, module = fault.groups()
        self.assertGreaterEqual(int(segment, 16), 1)
        self.assertEqual(module, self.program)

        for name in REGISTER_NAMES + ["Flags"]:
            self.assertRegex(report, r"\r\n%s:[0-9A-F]{16}\r\n" % name)
        self.assertIn("\r\nCS:RIP:0033:%s\r\n" % address, report)
        self.assertRegex(report, r"\r\nSS:RSP:[0-9A-F]{4}:[0-9A-F]{16}  RBP:[0-9A-F]{16}\r\n")

        stack = report[report.index("\r\n\r\nCall stack:\r\nAddress   Frame\r\n"):]
        frames = re.findall(r"\r\n([0-9A-F]{16})  ([0-9A-F]{16})  (\S+)", stack)
        self.assertGreaterEqual(len(frames), 3, stack)
        self.assertEqual(frames[0][0], address)
        self.assertRegex(frames[0][2], r"^CrashTargetWriteNull\+[0-9A-F]+$")
        self.assertRegex(frames[1][2], r"^CrashTargetNested\+[0-9A-F]+$")
        self.assertTrue(any("ThreadEntry" in frame[2] for frame in frames), stack)

    def test_each_fault_is_named_and_ends_the_process_with_its_signal(self):
        cases = [
            ("read", signal.SIGSEGV, "C0000005 ACCESS_VIOLATION",
             "\r\nRead Access violation @ 0000000000000010\r\n"),
            ("divide", signal.SIGFPE, "C0000094 INT_DIVIDE_BY_ZERO", None),
            ("illegal", signal.SIGILL, "C000001D ILLEGAL_INSTRUCTION", None),
            ("breakpoint", signal.SIGTRAP, "80000003 BREAKPOINT", None),
            ("stack", signal.SIGSEGV, "C00000FD STACK_OVERFLOW", None),
        ]
        for fault, number, code, access in cases:
            with self.subTest(fault=fault):
                if os.path.exists(self.report):
                    os.unlink(self.report)
                result = self.run_target(fault)
                self.assertEqual(result.returncode, -number, result.stderr.decode("latin-1"))
                report = self.read_report()
                self.assertEqual(len(split_reports(report)), 1)
                self.assertIn("\r\nException code: %s\r\n" % code, report)
                if access:
                    self.assertIn(access, report)
                else:
                    self.assertNotIn("Access violation", report)
                self.assertIn("\r\nCall stack:\r\n", report)

    def test_report_of_102400_bytes_is_moved_to_bak_first(self):
        for size, moved in [(102399, False), (102400, True)]:
            with self.subTest(size=size):
                old = b"x" * (size - 2) + b"\r\n"
                with open(self.report, "wb") as f:
                    f.write(old)
                backup = self.report + ".bak"
                if os.path.exists(backup):
                    os.unlink(backup)
                self.assertEqual(self.run_target("write").returncode, -signal.SIGSEGV)
                with open(self.report, "rb") as f:
                    now = f.read()
                if moved:
                    with open(backup, "rb") as f:
                        self.assertEqual(f.read(), old)
                    self.assertTrue(now.startswith(b"------- Exception Occurred"))
                else:
                    self.assertFalse(os.path.exists(backup))
                    self.assertTrue(now.startswith(old))
                    self.assertEqual(len(split_reports(now[len(old):].decode("latin-1"))), 1)

    def test_fault_outside_thread_objects_leaves_no_report(self):
        result = self.run_target("main")
        if SANITIZED:
            # The sanitizer's own handler had the signal before ours and gets it back.
            self.assertNotEqual(result.returncode, 0)
        else:
            self.assertEqual(result.returncode, -signal.SIGSEGV)
        self.assertFalse(os.path.exists(self.report))
        self.assertNotIn(b"Exception Occurred", result.stderr)

    def test_report_goes_to_standard_error_when_the_file_cannot_be_written(self):
        elsewhere = os.path.join(self.dir, "elsewhere")
        with open(elsewhere, "w") as f:
            f.write("kept")
        os.symlink(elsewhere, self.report)
        result = self.run_target("write")
        self.assertEqual(result.returncode, -signal.SIGSEGV)
        stderr = result.stderr.decode("latin-1")
        self.assertIn(HEADER % "Crash Target", stderr)
        self.assertIn("\r\nException code: C0000005 ACCESS_VIOLATION\r\n", stderr)
        with open(elsewhere) as f:
            self.assertEqual(f.read(), "kept")

    def test_faults_in_two_threads_at_once_keep_their_own_names(self):
        result = self.run_target("two")
        self.assertIn(result.returncode, (-signal.SIGSEGV, -signal.SIGFPE))
        reports = split_reports(self.read_report())
        self.assertGreaterEqual(len(reports), 1)
        expected = {"Writer": "C0000005", "Divider": "C0000094"}
        for report in reports:
            name = re.match(r"------- .*, Thread: (\w+) -------", report).group(1)
            self.assertIn("Exception code: %s " % expected[name], report)


if __name__ == "__main__":
    unittest.main()
