#!/usr/bin/python3
"""A host that records every byte it receives (--record) and sends nothing."""

import hostbase


def record(conn, recorder):
    return hostbase.answer_each_read(conn, recorder, lambda data: None)


if __name__ == "__main__":
    hostbase.serve(hostbase.options(__doc__), record)
