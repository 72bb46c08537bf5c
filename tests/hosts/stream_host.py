#!/usr/bin/python3
"""A host that writes to every connection at --rate bytes a second and never
reads what it is sent. The stream is numbered lines ("00000000000001\\r\\n",
16 bytes each) so that a test can check it byte for byte; --fill repeats the
first 64 KB of it instead, which costs nothing to make. One thread serves all
connections without ever waiting for one: a connection whose socket is full
is left alone until it has room again, and goes on where it stopped. --rate 0
writes nothing: a host that accepts and then neither reads nor answers. A
connection ends when its peer closes it or a write fails. --send-buffer
keeps what a crowd of connections holds in the kernel small."""

import os
import select
import signal
import socket
import time

import hostbase

LINE = 16
BLOCK = 65536
TICK = 0.01
# A connection that waited for room gets at most this much of its rate's
# backlog at once: the host writes at its rate, not in bursts.
MAX_BURST_SECONDS = 0.1


def line(number):
    return b"%014d\r\n" % number


def numbered(offset, length):
    """The bytes of the numbered stream from `offset` on."""
    first = offset // LINE
    last = (offset + length - 1) // LINE
    text = b"".join(line(n + 1) for n in range(first, last + 1))
    start = offset - first * LINE
    return text[start:start + length]


FILL = numbered(0, BLOCK) * 2


def filled(offset, length):
    start = offset % BLOCK
    return FILL[start:start + min(length, BLOCK)]


class Stream:
    def __init__(self, conn, peer, now):
        self.conn = conn
        self.peer = "%s:%d" % peer
        self.started = now
        self.sent = 0
        self.waiting_for_room = False


def add_options(parser):
    parser.add_argument("--rate", type=int, default=1 << 20, help="bytes a second to each connection (0: none)")
    parser.add_argument("--fill", action="store_true", help="repeat one 64 KB block instead of numbering lines")
    parser.add_argument("--send-buffer", type=int, default=0,
                        help="SO_SNDBUF of each connection (0: the kernel's own, which grows)")


def serve(args):
    log = hostbase.HostLog(args.log)
    content = filled if args.fill else numbered
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(1024)
    listener.setblocking(False)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    poller = select.epoll()
    poller.register(listener.fileno(), select.EPOLLIN)
    streams = {}

    def close(stream):
        poller.unregister(stream.conn.fileno())
        del streams[stream.conn.fileno()]
        stream.conn.close()
        log.write("CLOSE %s %d" % (stream.peer, stream.sent))

    def watch(stream):
        # The peer's end is seen without reading (EPOLLRDHUP); room in the
        # socket only while a write waits for it.
        mask = select.EPOLLRDHUP | (select.EPOLLOUT if stream.waiting_for_room else 0)
        poller.modify(stream.conn.fileno(), mask)

    def accept(now):
        while True:
            try:
                conn, peer = listener.accept()
            except BlockingIOError:
                return
            conn.setblocking(False)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if args.send_buffer:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, args.send_buffer)
            stream = Stream(conn, peer, now)
            streams[conn.fileno()] = stream
            poller.register(conn.fileno(), select.EPOLLRDHUP)
            log.write("CONNECT " + stream.peer)

    def write(stream, now):
        due = int(args.rate * (now - stream.started)) - stream.sent
        backlog = int(args.rate * MAX_BURST_SECONDS) + BLOCK
        if due > backlog:
            # Time spent waiting for room is not made up for later.
            stream.started += (due - backlog) / args.rate
            due = backlog
        while due > 0:
            data = content(stream.sent, min(due, BLOCK))
            try:
                count = stream.conn.send(data)
            except BlockingIOError:
                stream.waiting_for_room = True
                watch(stream)
                return
            except OSError:
                close(stream)
                return
            stream.sent += count
            due -= count

    while True:
        writing = args.rate > 0 and any(not s.waiting_for_room for s in streams.values())
        events = poller.poll(TICK if writing else 1.0)
        now = time.monotonic()
        for fd, mask in events:
            if fd == listener.fileno():
                accept(now)
                continue
            stream = streams.get(fd)
            if stream is None:
                continue
            if mask & (select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                close(stream)
            elif mask & select.EPOLLOUT:
                stream.waiting_for_room = False
                watch(stream)
        if args.rate > 0:
            for stream in list(streams.values()):
                if not stream.waiting_for_room:
                    write(stream, now)


if __name__ == "__main__":
    serve(hostbase.options(__doc__, add_options))
