#!/usr/bin/python3
"""Runs Quillarch on a pseudo-terminal for the benchmark scripts: prints
"PID n", copies the console output to stdout and the keys read from stdin to
the console; ends with the program, or kills it after MAX-SECONDS."""

import os
import pty
import select
import signal
import sys
import time


def main(argv):
    program, home, limit = argv[1], argv[2], float(argv[3])
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(program, [program, "-w", home])
    print("PID %d" % pid, flush=True)
    deadline = time.monotonic() + limit
    keys_open = True
    while time.monotonic() < deadline:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return 0
        waiting = [fd] + ([0] if keys_open else [])
        ready, _, _ = select.select(waiting, [], [], 0.2)
        if fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if data:
                sys.stdout.write(data.decode("latin-1").replace("\r\n", "\n"))
                sys.stdout.flush()
        if 0 in ready:
            keys = os.read(0, 1024)
            if keys:
                os.write(fd, keys)
            else:
                keys_open = False
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
