"""The shared loop of the test hosts: listen on 127.0.0.1, print the port,
serve each connection in a thread, and log what happened so that a test can
compare byte for byte."""

import argparse
import os
import signal
import socket
import sys
import threading


class HostLog:
    """Appends one line per event ("CONNECT peer", "CLOSE peer bytes") to a file."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, line):
        if not self.path:
            return
        with self.lock, open(self.path, "a") as f:
            f.write(line + "\n")


class Recorder:
    """Appends every received byte to a file."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def add(self, data):
        if not self.path:
            return
        with self.lock, open(self.path, "ab") as f:
            f.write(data)


def answer_each_read(conn, recorder, answer):
    """Records every read until the peer closes and sends answer(data) back
    (nothing when it is None); returns the number of bytes received."""
    count = 0
    while True:
        data = conn.recv(65536)
        if not data:
            return count
        count += len(data)
        recorder.add(data)
        reply = answer(data)
        if reply is not None:
            conn.sendall(reply)


def options(description, extra=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    parser.add_argument("--log", help="file that gets one line per connect and close")
    parser.add_argument("--record", help="file that gets every byte received")
    if extra:
        extra(parser)
    return parser.parse_args()


def serve(args, handle):
    """Runs handle(conn, recorder) per connection until SIGTERM or SIGINT."""
    log = HostLog(args.log)
    recorder = Recorder(args.record)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    def run(conn, peer):
        # Terminal hosts answer keystroke by keystroke; without this, Nagle's
        # algorithm and delayed acknowledgements stall every small echo.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        text = "%s:%d" % peer
        log.write("CONNECT " + text)
        count = 0
        try:
            count = handle(conn, recorder)
        except OSError:
            pass
        finally:
            conn.close()
            log.write("CLOSE %s %d" % (text, count))

    try:
        while True:
            conn, peer = listener.accept()
            threading.Thread(target=run, args=(conn, peer), daemon=True).start()
    except KeyboardInterrupt:
        sys.exit(0)
