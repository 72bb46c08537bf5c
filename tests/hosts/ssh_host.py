#!/usr/bin/python3
"""An SSH test host on paramiko (server mode). Each run can be held to one
key exchange, host-key kind, cipher, MAC or compression, so that a client is
shown to work with each of them. The shell speaks a small line protocol:

    echo N     sends back the next N bytes as they come
    out N      sends N bytes of random.Random(N).randbytes(N)
    term       answers "TERM <type> <columns> <rows>"
    rekey      starts a key re-exchange from the host's side, then "REKEYED"
    pause S    waits S seconds before the next command
    sink N     takes the next N bytes and answers "SINK <N> <sha256 hex>"
    exit N     says "BYE" and ends the session with exit status N

Every command line ends in CR or LF; the shell first says "READY". With
--window-after S the session channel opens with a window of 0 and the host
grants --window bytes S seconds after the shell starts (a host that reads
nothing for a while); it logs "WINDOW <bytes>" then. --window-when F does the
same, but grants the window once the file F exists (at most 120 s after the
shell starts), so that a test decides when the host starts to read. The log
gets one line per event: CONNECT, KEX <method>, ALGORITHMS <host key>
<cipher> <mac> <compression>,
AUTH <method> <user> ok|fail, PTY <type> <columns> <rows>, SHELL, REKEY,
CLOSE. Passwords are never written to it."""

import hashlib
import logging
import os
import random
import socket
import threading
import time

import paramiko

import hostbase

KEY_KINDS = {"rsa": (paramiko.RSAKey, 2048), "dss": (paramiko.DSSKey, 1024)}


def load_host_key(kind, path):
    """The host key in the file, made first when the file does not exist."""
    cls, bits = KEY_KINDS[kind]
    if path and os.path.exists(path):
        return cls.from_private_key_file(path)
    key = cls.generate(bits)
    if path:
        key.write_private_key_file(path)
    return key


class RekeyCounter(logging.Handler):
    """Writes "KEX <method>" to the host log for every key exchange, and
    REKEY for every one after a connection's first."""

    def __init__(self, log):
        super().__init__(logging.DEBUG)
        self.log = log
        self.seen = {}
        # Not "lock": logging.Handler holds its own lock of that name while it emits.
        self.count_lock = threading.Lock()

    def emit(self, record):
        message = record.getMessage()
        if message.startswith("Kex: "):
            self.log.write("KEX " + message[5:])
        if message.startswith("Switch to new keys"):
            with self.count_lock:
                count = self.seen.get(record.name, 0) + 1
                self.seen[record.name] = count
            if count > 1:
                self.log.write("REKEY")


class Server(paramiko.ServerInterface):
    def __init__(self, args, log):
        self.args = args
        self.log = log
        self.shell = threading.Event()
        self.pty = None
        self.authorized = None
        if args.authorized_key:
            with open(args.authorized_key) as f:
                kind, blob = f.read().split()[:2]
            self.authorized = (kind, blob)

    def get_allowed_auths(self, username):
        return ",".join(self.args.methods.split(","))

    def _result(self, method, username, ok):
        self.log.write("AUTH %s %s %s" % (method, username, "ok" if ok else "fail"))
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_auth_none(self, username):
        return self._result("none", username, False)

    def check_auth_password(self, username, password):
        return self._result("password", username,
                            username == self.args.user and password == self.args.password)

    def check_auth_publickey(self, username, key):
        ok = (username == self.args.user and self.authorized is not None
              and (key.get_name(), key.get_base64()) == self.authorized)
        return self._result("publickey", username, ok)

    def check_auth_interactive(self, username, submethods):
        if username != self.args.user:
            return self._result("keyboard-interactive", username, False)
        query = paramiko.InteractiveQuery("Login", "Answer the host's question.")
        query.add_prompt("Password: ", False)
        return query

    def check_auth_interactive_response(self, responses):
        ok = len(responses) == 1 and responses[0] == self.args.password
        return self._result("keyboard-interactive", self.args.user, ok)

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight, modes):
        self.pty = (term.decode() if isinstance(term, bytes) else term, width, height)
        self.log.write("PTY %s %d %d" % self.pty)
        return True

    def check_channel_shell_request(self, channel):
        self.log.write("SHELL")
        self.shell.set()
        return True


def read_exactly(chan, n, sink):
    """Passes n bytes from the channel to sink as they come; False at the end."""
    while n > 0:
        data = chan.recv(min(n, 32768))
        if not data:
            return False
        sink(data)
        n -= len(data)
    return True


def grant_window(chan, transport, size, log):
    """Opens the window of a channel that was opened with none; from then on
    every read gives back what it took, as the channel would by itself."""
    with chan.lock:
        chan._set_window(size, chan.in_max_packet_size)
    m = paramiko.Message()
    m.add_byte(paramiko.common.cMSG_CHANNEL_WINDOW_ADJUST)
    m.add_int(chan.remote_chanid)
    m.add_int(size)
    transport._send_user_message(m)
    log.write("WINDOW %d" % size)


def grant_window_when(path, chan, transport, size, log):
    """Grants the window once the file exists, or after 120 s at most."""
    deadline = time.monotonic() + 120
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    grant_window(chan, transport, size, log)


def run_shell(chan, transport, server, recorder):
    chan.sendall(b"READY\r\n")
    if server.args.window_after is not None:
        timer = threading.Timer(server.args.window_after, grant_window,
                                (chan, transport, server.args.window, server.log))
        timer.daemon = True
        timer.start()
    elif server.args.window_when:
        threading.Thread(target=grant_window_when, daemon=True,
                         args=(server.args.window_when, chan, transport, server.args.window, server.log)).start()
    pending = b""
    while True:
        while not any(c in pending for c in b"\r\n"):
            data = chan.recv(4096)
            if not data:
                return
            recorder.add(data)
            pending += data
        cut = min(i for i in (pending.find(b"\r"), pending.find(b"\n")) if i >= 0)
        line, pending = pending[:cut].decode("latin-1").split(), pending[cut + 1:]
        if not line:
            continue
        if line[0] == "echo":
            n = int(line[1])
            first, pending = pending[:n], pending[n:]
            chan.sendall(first)
            if not read_exactly(chan, n - len(first), chan.sendall):
                return
        elif line[0] == "out":
            # In pieces: paramiko copies the rest of a long buffer per send.
            data = memoryview(random.Random(int(line[1])).randbytes(int(line[1])))
            for offset in range(0, len(data), 32768):
                chan.sendall(data[offset:offset + 32768])
        elif line[0] == "sink":
            n = int(line[1])
            digest = hashlib.sha256()

            def take(data):
                recorder.add(data)
                digest.update(data)
            first, pending = pending[:n], pending[n:]
            digest.update(first)
            if not read_exactly(chan, n - len(first), take):
                return
            chan.sendall(("SINK %d %s\r\n" % (n, digest.hexdigest())).encode())
        elif line[0] == "term":
            chan.sendall(("TERM %s %d %d\r\n" % server.pty).encode())
        elif line[0] == "pause":
            time.sleep(float(line[1]))
        elif line[0] == "rekey":
            transport.renegotiate_keys()
            chan.sendall(b"REKEYED\r\n")
        elif line[0] == "exit":
            # The last words go out with the end of the session.
            chan.sendall(b"BYE\r\n")
            chan.send_exit_status(int(line[1]))
            chan.close()
            return


def handler(args):
    host_key = load_host_key(args.hostkey, args.hostkey_file)
    if args.moduli:
        paramiko.Transport.load_server_moduli(args.moduli)
    log = hostbase.HostLog(args.log)
    counter = RekeyCounter(log)
    logger = logging.getLogger("paramiko")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(counter)
    if args.paramiko_log:
        trace = logging.FileHandler(args.paramiko_log)
        trace.setFormatter(logging.Formatter("%(asctime)s %(name)s %(message)s"))
        logger.addHandler(trace)
    if args.rekey_bytes:
        paramiko.packet.Packetizer.REKEY_BYTES = args.rekey_bytes

    def serve_one(conn, recorder):
        if args.window_after is not None or args.window_when:
            transport = paramiko.Transport(conn, default_window_size=0)
        else:
            transport = paramiko.Transport(conn)
        transport.add_server_key(host_key)
        options = transport.get_security_options()
        for name, value in (("kex", args.kex), ("ciphers", args.cipher), ("digests", args.mac),
                            ("key_types", args.hostkey_algorithm), ("compression", args.compression)):
            if value:
                setattr(options, name, tuple(value.split(",")))
        server = Server(args, log)
        try:
            transport.start_server(server=server)
        except (paramiko.SSHException, EOFError, socket.error):
            return 0
        chan = transport.accept(30)
        if chan is None:
            transport.close()
            return 0
        log.write("ALGORITHMS %s %s %s %s" % (transport.host_key_type, transport.remote_cipher,
                                              transport.remote_mac, transport.remote_compression))
        if server.shell.wait(30):
            try:
                run_shell(chan, transport, server, recorder)
            except (paramiko.SSHException, EOFError, socket.error):
                pass
        # The client may still be taking the last bytes: the transport stays
        # until it has closed its side.
        for _ in range(100):
            if not transport.is_active() or chan.closed and chan.eof_received:
                break
            threading.Event().wait(0.05)
        transport.close()
        return 0

    return serve_one


def extra_options(parser):
    parser.add_argument("--hostkey", choices=sorted(KEY_KINDS), default="rsa")
    parser.add_argument("--hostkey-file", help="the host key (made when missing)")
    parser.add_argument("--hostkey-algorithm", help="host-key algorithms offered (default: all)")
    parser.add_argument("--kex", help="key exchange methods offered (default: all)")
    parser.add_argument("--cipher", help="ciphers offered (default: all)")
    parser.add_argument("--mac", help="MACs offered (default: all)")
    parser.add_argument("--compression", help="compression offered (default: none)")
    parser.add_argument("--moduli", help="moduli file for the group exchange")
    parser.add_argument("--rekey-bytes", type=int, help="re-key after this many bytes each way")
    parser.add_argument("--user", default="tester")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--methods", default="password", help="authentication methods offered")
    parser.add_argument("--authorized-key", help="public key line (type and base64 blob) accepted for --user")
    parser.add_argument("--window-after", type=float,
                        help="open the session channel with window 0 and grant --window bytes after this many seconds")
    parser.add_argument("--window-when", help="like --window-after, but grant once this file exists")
    parser.add_argument("--window", type=int, default=2097152, help="the window granted by --window-after or --window-when")
    parser.add_argument("--paramiko-log", help="file that gets paramiko's own debug lines")


if __name__ == "__main__":
    arguments = hostbase.options(__doc__, extra_options)
    hostbase.serve(arguments, handler(arguments))
