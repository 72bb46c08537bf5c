#!/usr/bin/python3
"""A host that sends back every byte it receives (and records it with --record)."""

import hostbase


def echo(conn, recorder):
    count = 0
    while True:
        data = conn.recv(65536)
        if not data:
            return count
        count += len(data)
        recorder.add(data)
        conn.sendall(data)


if __name__ == "__main__":
    hostbase.serve(hostbase.options(__doc__), echo)
