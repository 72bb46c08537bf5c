#!/usr/bin/python3
"""A host that writes a numbered line ("000001\\r\\n", ...) every --interval
milliseconds to each connection, and records what it receives."""

import select
import time

import hostbase

INTERVAL_MS = 100


def add_interval(parser):
    parser.add_argument("--interval", type=int, default=INTERVAL_MS, help="milliseconds between lines")


def counter(interval_ms):
    def run(conn, recorder):
        count = 0
        number = 0
        due = time.monotonic() + interval_ms / 1000.0
        while True:
            ready, _, _ = select.select([conn], [], [], max(due - time.monotonic(), 0))
            if ready:
                data = conn.recv(65536)
                if not data:
                    return count
                count += len(data)
                recorder.add(data)
            if time.monotonic() >= due:
                number += 1
                conn.sendall(b"%06d\r\n" % number)
                due += interval_ms / 1000.0
    return run


if __name__ == "__main__":
    args = hostbase.options(__doc__, add_interval)
    hostbase.serve(args, counter(args.interval))
