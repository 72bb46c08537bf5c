#!/usr/bin/python3
"""An HSP client for tests, written from docs/hsp.md alone (it shares no code
with the proxy's own codec): it builds request frames, reads reply frames,
runs the field cipher and the client-link cipher.

As a library:
    request = Request(host="127.0.0.1:2323", encryption=True, password="secret99")
    sock = socket.create_connection(("127.0.0.1", 4000))
    sock.sendall(request.frame())
    reply = read_reply(sock)          # a Reply, checked against its checksum
    reply.verify(request)             # server check, deciphered session ID
    link = request.link(reply, sock)  # a socket-like object with the link cipher

As a command:
    hspc.py --host 127.0.0.1:2323 127.0.0.1:4000            relay stdin/stdout
    hspc.py --host ... --bridge 5000 127.0.0.1:4000          bridge one local connection
    hspc.py --host ... --emit-request                        print a request frame
    hspc.py --parse-reply [--password P --nonce N] < frame   print a reply's fields
"""

import argparse
import hashlib
import os
import select
import socket
import sys

C1 = b"QuillarchHSP-C1:"
C2 = b":C2-QuillarchHSP"
MAGIC_MD5 = b"*HSP"
MAGIC_SHA1 = b"*HS4"
HEADER = 42
DROPPED_KEYSTREAM = 256

STATUS_TEXTS = {
    0: "Ok", 1: "New session", 2: "New target", 10: "Unknown host address",
    11: "Invalid host address", 12: "Connection rejected", 13: "No host response",
    14: "No resources", 15: "Unsupported HSP version", 16: "HSP protocol error",
    17: "Encryption password failure", 18: "Encryption not available",
    19: "Encryption required", 20: "Encryption error",
    21: "SSH not allowed over a clear connection",
}


class ProtocolError(Exception):
    """A frame that breaks the protocol."""


class RC4:
    """RC4 with the first 256 keystream bytes thrown away."""

    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0
        self.crypt(bytes(DROPPED_KEYSTREAM))

    def crypt(self, data):
        s, i, j = self.s, self.i, self.j
        out = bytearray(len(data))
        for n, byte in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[n] = byte ^ s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)


def sha1(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


def password_digest(password):
    """P: the SHA-1 digest of the proxy service's password."""
    return sha1(password.encode("latin-1"))


def checksum(magic, body):
    framed = C1 + body + C2
    if magic == MAGIC_SHA1:
        return hashlib.sha1(framed).hexdigest()[:32]
    return hashlib.md5(framed).hexdigest()


def encryption_check(nonce, digest):
    return sha1(C1, nonce, digest, C2)


def field_cipher(label, digest, nonce, data):
    """Enciphers or deciphers one field."""
    return RC4(sha1(label.encode("ascii"), digest, nonce)[:8]).crypt(data)


def frame(body, magic=MAGIC_MD5):
    if isinstance(body, str):
        body = body.encode("latin-1")
    length = HEADER - 10 + len(body)
    if length > 999999:
        raise ProtocolError("body too long for six length digits")
    return magic + b"%06d" % length + checksum(magic, body).encode("ascii") + body


def split_frame(data):
    """(magic, body) of one whole frame; ProtocolError when it is not one."""
    if len(data) < HEADER:
        raise ProtocolError("frame shorter than its header")
    magic = data[:4]
    if magic not in (MAGIC_MD5, MAGIC_SHA1):
        raise ProtocolError("unknown magic %r" % magic)
    digits = data[4:10]
    if not digits.isdigit():
        raise ProtocolError("length %r is not six digits" % digits)
    if int(digits) + 10 != len(data):
        raise ProtocolError("length %d does not match %d bytes" % (int(digits), len(data) - 10))
    body = data[HEADER:]
    sent = data[10:HEADER].decode("latin-1")
    if sent != checksum(magic, body):
        raise ProtocolError("checksum %s does not match" % sent)
    return magic, body


def parse_fields(body):
    """The body's key/value pairs: keys in lower case, later values winning."""
    text = body.split(b"\0", 1)[0].decode("latin-1")
    fields = text.split(";")[:99]
    values = {}
    for n in range(0, len(fields) - 1, 2):
        values[fields[n].lower()] = fields[n + 1]
    return values


class Request:
    """One HSP request. Credentials are texts or bytes; the nonce is drawn at
    random unless given; the password (or its digest) is needed only for
    encryption."""

    def __init__(self, host, session_id=None, encryption=False, password=None, digest=None,
                 nonce=None, check_length=20, session_id_mode=None, disconnect_host=None,
                 coldstart=None, reconnect=None, hspver=None, term_type=None, term_rows=None,
                 term_columns=None, ssh_user=None, ssh_password=None, ssh_key=None,
                 magic=MAGIC_MD5, extra=()):
        self.host = host
        self.session_id = session_id
        self.encryption = encryption
        self.digest = digest if digest is not None else (
            password_digest(password) if password is not None else bytes(20))
        self.nonce = nonce if nonce is not None else os.urandom(16)
        self.check_length = check_length
        self.session_id_mode = session_id_mode
        self.disconnect_host = disconnect_host
        self.coldstart = coldstart
        self.reconnect = reconnect
        self.hspver = hspver
        self.term_type = term_type
        self.term_rows = term_rows
        self.term_columns = term_columns
        self.ssh_user = ssh_user
        self.ssh_password = ssh_password
        self.ssh_key = ssh_key
        self.magic = magic
        self.extra = list(extra)

    def _secret(self, label, value):
        """A credential as sent: hex of its bytes, enciphered when encrypting."""
        data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
        if self.encryption:
            data = field_cipher(label, self.digest, self.nonce, data)
        return data.hex()

    def _session_id_text(self):
        if not self.encryption:
            return self.session_id
        return field_cipher("sessionid", self.digest, self.nonce, bytes.fromhex(self.session_id)).hex()

    def fields(self):
        out = [("host", self.host)]
        plain = [("hspver", self.hspver), ("coldstart", self.coldstart),
                 ("disconnecthost", self.disconnect_host), ("sessionidmode", self.session_id_mode),
                 ("termtype", self.term_type), ("termrows", self.term_rows),
                 ("termcolumns", self.term_columns)]
        out += [(key, str(value)) for key, value in plain if value is not None]
        if self.reconnect is not None:
            out.append(("reconnect", bytes(self.reconnect).hex()))
        if self.session_id is not None:
            out.append(("sessionid", self._session_id_text()))
        if self.encryption:
            check = encryption_check(self.nonce, self.digest)[:self.check_length]
            out += [("encryption", "1"), ("nonce", self.nonce.hex()), ("encryptioncheck", check.hex())]
        for label, value in (("sshusername", self.ssh_user), ("sshpassword", self.ssh_password),
                             ("sshkey", self.ssh_key)):
            if value is not None:
                out.append((label, self._secret(label, value)))
        return out + self.extra

    def body(self):
        return ";".join("%s;%s" % pair for pair in self.fields()).encode("latin-1")

    def frame(self):
        return frame(self.body(), self.magic)

    def link(self, reply, sock):
        """The socket wrapped in the client-link cipher that the reply started."""
        return LinkSocket(sock, self.nonce, reply.server_nonce, self.digest)


class Reply:
    """A reply frame, checked and split into its fields."""

    def __init__(self, data):
        self.raw = data
        self.magic, self.body = split_frame(data)
        self.fields = parse_fields(self.body)
        self.status = int(self.fields.get("status", "-1"))
        self.error_status = int(self.fields.get("errorstatus", "-1"))
        self.session_id = self.fields.get("sessionid", "")
        self.server_nonce = bytes.fromhex(self.fields.get("nonce", ""))
        self.server_check = bytes.fromhex(self.fields.get("encryptioncheck", ""))
        self.encrypted = self.fields.get("encryption") == "1"
        self.plain_session_id = None if self.encrypted else self.session_id

    def verify(self, request):
        """Checks the server's proof of the password and deciphers the session
        ID; ProtocolError when the proof is wrong."""
        if not self.encrypted:
            return
        if len(self.server_nonce) != len(request.nonce):
            raise ProtocolError("server nonce of %d bytes" % len(self.server_nonce))
        if self.server_nonce == request.nonce:
            raise ProtocolError("server nonce equals the client nonce")
        expected = encryption_check(self.server_nonce, request.digest)[:request.check_length]
        if self.server_check != expected:
            raise ProtocolError("server check does not prove the password")
        self.plain_session_id = field_cipher("sessionid", request.digest, self.server_nonce,
                                             bytes.fromhex(self.session_id)).hex()

    def lines(self):
        out = ["magic=%s" % self.magic.decode("latin-1")]
        out += ["%s=%s" % (key, value) for key, value in self.fields.items()]
        out.append("statustext=%s" % STATUS_TEXTS.get(self.error_status, "Undefined"))
        if self.plain_session_id is not None:
            out.append("plainsessionid=%s" % self.plain_session_id)
        return out


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise ProtocolError("connection closed after %d of %d bytes" % (len(data), count))
        data += piece
    return data


def read_reply(sock):
    head = read_exactly(sock, 10)
    if not head[4:10].isdigit():
        raise ProtocolError("reply header %r" % head)
    return Reply(head + read_exactly(sock, int(head[4:10])))


class LinkSocket:
    """A connected socket seen through the client-link cipher."""

    def __init__(self, sock, client_nonce, server_nonce, digest):
        self.sock = sock
        self.out = RC4(sha1(client_nonce, digest, server_nonce)[:8])
        self.inp = RC4(sha1(server_nonce, digest, client_nonce)[:8])

    def sendall(self, data):
        self.sock.sendall(self.out.crypt(data))

    def recv(self, size):
        return self.inp.crypt(self.sock.recv(size))

    def fileno(self):
        return self.sock.fileno()

    def shutdown(self, how):
        self.sock.shutdown(how)

    def close(self):
        self.sock.close()


class PlainSocket:
    """The same face without a cipher."""

    def __init__(self, sock):
        self.sock = sock

    def sendall(self, data):
        self.sock.sendall(data)

    def recv(self, size):
        return self.sock.recv(size)

    def fileno(self):
        return self.sock.fileno()

    def shutdown(self, how):
        self.sock.shutdown(how)

    def close(self):
        self.sock.close()


def relay(link, read_fd, write_fd, timeout=None):
    """Copies read_fd to the link and the link to write_fd until the link
    closes; the end of read_fd half-closes the link. timeout bounds each
    idle wait (None: no bound)."""
    local_open = True
    while True:
        waiting = [link.fileno()] + ([read_fd] if local_open else [])
        ready, _, _ = select.select(waiting, [], [], timeout)
        if not ready:
            return
        if link.fileno() in ready:
            data = link.recv(65536)
            if not data:
                return
            view = memoryview(data)
            while view:
                view = view[os.write(write_fd, view):]
        if local_open and read_fd in ready:
            data = os.read(read_fd, 65536)
            if data:
                link.sendall(data)
            else:
                local_open = False
                link.shutdown(socket.SHUT_WR)


def address(text):
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


def request_from_options(options):
    ssh_key = None
    if options.ssh_key_file:
        with open(options.ssh_key_file, "rb") as f:
            ssh_key = f.read()
    return Request(
        host=options.host, session_id=options.session_id, encryption=options.encryption,
        password=options.password,
        digest=bytes.fromhex(options.password_digest) if options.password_digest else None,
        nonce=bytes.fromhex(options.nonce) if options.nonce else None,
        check_length=options.check_length, session_id_mode=options.session_id_mode,
        disconnect_host=options.disconnect_host, coldstart=options.coldstart,
        reconnect=bytes.fromhex(options.reconnect) if options.reconnect else None,
        hspver=options.hspver, term_type=options.term_type, term_rows=options.term_rows,
        term_columns=options.term_columns, ssh_user=options.ssh_user,
        ssh_password=options.ssh_password, ssh_key=ssh_key,
        magic=MAGIC_SHA1 if options.sha1 else MAGIC_MD5)


def parse_options(argv):
    p = argparse.ArgumentParser(description="HSP test client", allow_abbrev=False)
    p.add_argument("proxy", nargs="?", help="proxy service address host:port")
    p.add_argument("--host", help="host service address:port to select")
    p.add_argument("--session-id", help="session ID to resume (32 hex digits)")
    p.add_argument("--session-id-mode", type=int)
    p.add_argument("--encryption", action="store_true", help="ask for the link cipher")
    p.add_argument("--password", help="the proxy service's encryption password")
    p.add_argument("--password-digest", help="or its 20-byte SHA-1 digest in hex")
    p.add_argument("--nonce", help="client nonce in hex (default: 16 random bytes)")
    p.add_argument("--check-length", type=int, default=20, choices=(16, 20))
    p.add_argument("--disconnect-host", type=int)
    p.add_argument("--coldstart", type=int)
    p.add_argument("--reconnect", help="reconnect string in hex")
    p.add_argument("--hspver", type=int)
    p.add_argument("--term-type")
    p.add_argument("--term-rows", type=int)
    p.add_argument("--term-columns", type=int)
    p.add_argument("--ssh-user")
    p.add_argument("--ssh-password")
    p.add_argument("--ssh-key-file")
    p.add_argument("--sha1", action="store_true", help="send a *HS4 frame (SHA-1 checksum)")
    p.add_argument("--bridge", type=int, metavar="PORT",
                   help="accept one connection on 127.0.0.1:PORT and bridge it")
    p.add_argument("--timeout", type=float, default=30.0,
                   help="bound of the connect, the reply and the bridge's accept, seconds")
    p.add_argument("--idle-timeout", type=float,
                   help="end the relay after this many seconds without traffic (default: never)")
    p.add_argument("--no-relay", action="store_true", help="print the reply and end")
    p.add_argument("--emit-request", action="store_true", help="write the request frame to stdout")
    p.add_argument("--parse-reply", action="store_true", help="read a reply frame from stdin")
    options = p.parse_args(argv)
    if not options.parse_reply and not options.host:
        p.error("--host is required")
    if not (options.emit_request or options.parse_reply or options.proxy):
        p.error("the proxy address is required")
    return options


def emit_request(options):
    sys.stdout.buffer.write(request_from_options(options).frame())
    sys.stdout.buffer.flush()
    return 0


def parse_reply_command(options):
    data = sys.stdin.buffer.read()
    try:
        reply = Reply(data)
        if options.password or options.password_digest:
            reply.verify(request_from_options_for_reply(options))
    except (ProtocolError, ValueError) as error:
        print("error=%s" % error)
        return 1
    print("\n".join(reply.lines()))
    return 0


def request_from_options_for_reply(options):
    """The request whose nonce and password a reply is checked against."""
    if not options.nonce:
        raise ProtocolError("--nonce is needed to check an encrypted reply")
    options.host = options.host or ""
    return request_from_options(options)


def connect_and_relay(options):
    request = request_from_options(options)
    sock = socket.create_connection(address(options.proxy), timeout=options.timeout)
    sock.sendall(request.frame())
    try:
        reply = read_reply(sock)
        reply.verify(request)
    except ProtocolError as error:
        print("error=%s" % error, file=sys.stderr)
        return 2
    print("\n".join(reply.lines()), file=sys.stderr, flush=True)
    if reply.status != 1:
        return 3
    if options.no_relay:
        return 0
    sock.settimeout(None)
    link = request.link(reply, sock) if reply.encrypted else PlainSocket(sock)
    if options.bridge is not None:
        listener = socket.create_server(("127.0.0.1", options.bridge))
        listener.settimeout(options.timeout)
        print("bridge=127.0.0.1:%d" % listener.getsockname()[1], file=sys.stderr, flush=True)
        local, _ = listener.accept()
        listener.close()
        try:
            relay(link, local.fileno(), local.fileno(), options.idle_timeout)
        finally:
            local.close()
    else:
        relay(link, sys.stdin.fileno(), sys.stdout.fileno(), options.idle_timeout)
    link.close()
    return 0


def main(argv):
    options = parse_options(argv)
    if options.emit_request:
        return emit_request(options)
    if options.parse_reply:
        return parse_reply_command(options)
    return connect_and_relay(options)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
