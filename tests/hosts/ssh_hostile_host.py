#!/usr/bin/python3
"""An SSH-2 host that breaks the protocol at one chosen point, written on
plain sockets from the protocol's description (RFC 4253). --fault picks it:

    lines              more than 8 KiB of lines before the version line
    long-version       a version line of 300 bytes without its line end
    close-version      closes right after its version line
    close-kexinit      closes right after its KEXINIT
    padding-over       its first packet's padding length exceeds the packet
    padding-all        its first packet's padding leaves no message type

Where it closes, it ends its own output and still reads; elsewhere it keeps
the connection open until the client closes it (bounded), so that an end
can only be the client's. The
log gets CONNECT, CLIENT <the client's version line> when one came, and
CLOSE."""

import os
import socket
import struct

import hostbase

VERSION = b"SSH-2.0-HostileHost_1.0\r\n"
MSG_KEXINIT = 20
LINGER_SECONDS = 30


def packet(payload, padding=None, padding_byte=None):
    """One unenciphered packet; padding and its length byte may lie."""
    if padding is None:
        padding = 8 - (5 + len(payload)) % 8
        if padding < 4:
            padding += 8
    body = bytes([padding if padding_byte is None else padding_byte]) + payload + b"\x00" * padding
    return struct.pack(">I", len(body)) + body


def name_list(names):
    return struct.pack(">I", len(names)) + names


def kexinit():
    lists = [b"diffie-hellman-group14-sha1", b"ssh-rsa", b"aes128-ctr", b"aes128-ctr", b"hmac-sha1", b"hmac-sha1",
             b"none", b"none", b"", b""]
    return bytes([MSG_KEXINIT]) + os.urandom(16) + b"".join(name_list(n) for n in lists) + b"\x00" + b"\x00" * 4


def read_line(conn):
    """The client's version line, or None when it closed first."""
    data = b""
    while not data.endswith(b"\n"):
        piece = conn.recv(1)
        if not piece:
            return None
        data += piece
    return data.decode("latin-1").rstrip("\r\n")


def linger(conn):
    """Waits (bounded) for the client to close first; the bytes it received."""
    count = 0
    conn.settimeout(LINGER_SECONDS)
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                break
            count += len(data)
    except OSError:
        pass
    return count


def handler(args, log):
    def serve_one(conn, recorder):
        fault = args.fault
        if fault == "lines":
            for n in range(300):
                conn.sendall(b"line %03d of the host's banner, before its version\r\n" % n)
            conn.sendall(VERSION)
            return linger(conn)
        if fault == "long-version":
            conn.sendall(b"SSH-2.0-" + b"x" * 300)
            return linger(conn)
        conn.sendall(VERSION)
        client = read_line(conn)
        if client is not None:
            log.write("CLIENT " + client)
        # A close is the end of the host's output (FIN); what the client
        # still sends is read, so that the close does not turn into a reset.
        if fault == "close-version":
            conn.shutdown(socket.SHUT_WR)
            return linger(conn)
        if fault == "close-kexinit":
            conn.sendall(packet(kexinit()))
            conn.shutdown(socket.SHUT_WR)
            return linger(conn)
        if fault == "padding-over":
            conn.sendall(packet(kexinit(), padding_byte=250))
        elif fault == "padding-all":
            conn.sendall(packet(bytes([MSG_KEXINIT]) + b"\x00" * 6, padding=12, padding_byte=7 + 12))
        return linger(conn)

    return serve_one


def extra_options(parser):
    parser.add_argument("--fault", required=True,
                        choices=["lines", "long-version", "close-version", "close-kexinit", "padding-over",
                                 "padding-all"])


if __name__ == "__main__":
    arguments = hostbase.options(__doc__, extra_options)
    hostbase.serve(arguments, handler(arguments, hostbase.HostLog(arguments.log)))
