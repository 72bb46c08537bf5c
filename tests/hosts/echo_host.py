#!/usr/bin/python3
"""A host that sends back every byte it receives (and records it with --record)."""

import hostbase


def echo(conn, recorder):
    return hostbase.answer_each_read(conn, recorder, lambda data: data)


if __name__ == "__main__":
    hostbase.serve(hostbase.options(__doc__), echo)
