"""End-to-end test of the log on a full disk: the console program runs with
its home directory on a small tmpfs that a filler file has filled. The older
backups must stay as they were, the failures must reach standard error, and
the log must say how many records it lost once the disk has room again."""

import contextlib
import errno
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import qtest  # noqa: E402

CONFIG = """# a configuration without services, logging everything
loglevel verbose2
capture off
"""
RECORD = "IN 2000-01-01 00:00:00.000 | %s\r\n"


def earlier_log(size=8192):
    """Record lines of exactly size bytes: a whole number of pages, so that the
    full file system has no room left in the log's last page either."""
    text = "".join(RECORD % ("earlier run, line %d" % i) for i in range(size // 64 - 1))
    last = RECORD % ""
    return text + RECORD % ("x" * (size - len(text) - len(last)))


EARLIER_LOG = earlier_log()
OLDER_BACKUP = RECORD % "older backup"
OLDEST_BACKUP = RECORD % "oldest backup"
NO_SPACE = "No space left on device (28)"
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"
RECORD_PREFIX = r"(CR|ER|WA|IN|DB|VE|V2|UN) " + TIME + r" \| "
MISSING_NOTE = (r"^WA " + TIME + r" \| Logging: [1-9]\d* records could not be written to the log since " + TIME +
                r"\. " + re.escape(NO_SPACE) + "$")


@contextlib.contextmanager
def small_tmpfs(size="512k"):
    """A tmpfs mounted on a fresh folder; skips the test where mounting is not
    permitted, and always unmounts."""
    folder = tempfile.mkdtemp(prefix="quillarch-full-")
    try:
        try:
            done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder],
                                  capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as error:
            raise unittest.SkipTest("cannot run mount: %s" % error)
        if done.returncode != 0:
            raise unittest.SkipTest("mounting a tmpfs is not permitted: %s" % done.stderr.decode().strip())
        try:
            yield folder
        finally:
            subprocess.run(["umount", "-l", folder], capture_output=True, timeout=30)
    finally:
        os.rmdir(folder)


def fill(path, limit_bytes=64 << 20):
    """Writes a filler file until the file system is full; bounded in size."""
    chunk = b"f" * 4096
    written = 0
    with open(path, "wb", buffering=0) as f:
        while written < limit_bytes:
            try:
                written += f.write(chunk)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                return
    raise AssertionError("the file system did not fill up")


def wait_until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return None


class FullDiskLogTest(unittest.TestCase):
    def test_full_home_keeps_the_backups_and_reports_the_loss(self):
        program = qtest.program()
        outputs = tempfile.mkdtemp(prefix="quillarch-output-")
        stdout_path = os.path.join(outputs, "stdout")
        stderr_path = os.path.join(outputs, "stderr")
        try:
            with small_tmpfs() as home:
                log = os.path.join(home, "Quillarch.log")
                for name, text in (("Quillarch.cfg", CONFIG), ("Quillarch.log", EARLIER_LOG),
                                   ("Quillarch.log.bak", OLDER_BACKUP), ("Quillarch.log.bak.001", OLDEST_BACKUP)):
                    with open(os.path.join(home, name), "w", newline="") as f:
                        f.write(text)
                filler = os.path.join(home, "filler")
                fill(filler)
                with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
                    proc = subprocess.Popen([program, "-w", home], stdin=subprocess.DEVNULL, stdout=out, stderr=err)
                try:
                    reported = wait_until(lambda: "Logging: Cannot write to log file" in read(stderr_path))
                    # Room again: the records of the shutdown reach the log.
                    os.remove(filler)
                    proc.send_signal(signal.SIGTERM)
                    code = proc.wait(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                errors = read(stderr_path)
                self.assertEqual(code, 0, errors)

                # The history is kept: no backup replaced, none added, no copy left behind.
                self.assertEqual(read(log + ".bak"), OLDER_BACKUP)
                self.assertEqual(read(log + ".bak.001"), OLDEST_BACKUP)
                self.assertEqual(sorted(n for n in os.listdir(home) if n.startswith("Quillarch.log")),
                                 ["Quillarch.log", "Quillarch.log.bak", "Quillarch.log.bak.001"])

                # Each failure is reported once, with the file and the system's error text.
                self.assertTrue(reported, "no write failure reported; stderr:\n" + errors)
                backup_failed = ("Logging: Cannot copy log file %s to %s.bak. %s. Continuing to append to %s\n"
                                 % (log, log, NO_SPACE, log))
                write_failed = "Logging: Cannot write to log file %s. %s." % (log, NO_SPACE)
                self.assertEqual(errors.count(backup_failed), 1, errors)
                self.assertEqual(errors.count(write_failed), 1, errors)

                # The old log is appended to, not truncated; the first new record
                # says how many were lost, and every line keeps the record format.
                text = read(log)
                self.assertTrue(text.startswith(EARLIER_LOG), text[:400])
                added = text[len(EARLIER_LOG):].split("\r\n")
                self.assertEqual(added[-1], "")
                self.assertRegex(added[0], MISSING_NOTE)
                for line in added[:-1]:
                    self.assertRegex(line, "^" + RECORD_PREFIX)
                self.assertIn("Begin application shutdown", text)
                self.assertRegex(added[-2], r"Logging: Peak backlog: \d+")
        finally:
            for name in ("stdout", "stderr"):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(outputs, name))
            os.rmdir(outputs)


if __name__ == "__main__":
    unittest.main()
