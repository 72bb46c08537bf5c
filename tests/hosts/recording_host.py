#!/usr/bin/python3
"""A host that records every byte it receives (--record) and sends nothing."""

import hostbase


def record(conn, recorder):
    count = 0
    while True:
        data = conn.recv(65536)
        if not data:
            return count
        count += len(data)
        recorder.add(data)


if __name__ == "__main__":
    hostbase.serve(hostbase.options(__doc__), record)
