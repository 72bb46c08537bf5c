#!/usr/bin/python3
"""An SSH protocol 1.5 test host, written from the protocol's public
description on python3-cryptography (no packaged server speaks protocol 1).
It sends its server and host RSA keys, decrypts the client's session key,
runs 3DES or Blowfish in their protocol 1 forms with the CRC-32 of the
packets, and authenticates by password, RSA challenge or TIS. After a pty
and a shell request its shell speaks the line protocol of ssh_host.py:

    echo N     sends back the next N bytes as they come
    out N      sends N bytes of random.Random(N).randbytes(N)
    term       answers "TERM <type> <columns> <rows>"
    exit N     ends the session with exit status N

The log gets one line per event: CONNECT, CLIENT <identification line>,
CIPHER <number>, AUTH <method> <user> ok|fail, PASSWORD-FIELD <bytes>,
PTY <type> <columns> <rows> <mode bytes in hex>, SHELL, EXIT-CONFIRMED,
CLOSE. Passwords are never written to it.

--fault makes the host misbehave once at a chosen point: "unknown-<phase>"
sends an undefined message type in that phase (kex, confirm, user,
password, rsa, tis, pty, shell), "bad-crc" and "attack" answer the session
key with a packet whose CRC is wrong or with the CRC compensation attack's
block pattern, "wrong-key" announces a server key whose private half the
host does not hold, so that the session key does not decrypt. "opens"
asks the client, after READY, for an X11, an agent and a port forwarding
(channels 11, 12 and 13, the X11 and port opens naming their originator
when --protocol-flags has bit 2) and logs OPEN-FAILURE <channel> for each
refusal; the shell goes on."""

import hashlib
import os
import random
import socket
import struct
import warnings

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import hostbase

warnings.simplefilter("ignore")  # Blowfish and single DES are deprecated

MSG_DISCONNECT, SMSG_PUBLIC_KEY, CMSG_SESSION_KEY, CMSG_USER = 1, 2, 3, 4
CMSG_AUTH_RSA, SMSG_AUTH_RSA_CHALLENGE, CMSG_AUTH_RSA_RESPONSE, CMSG_AUTH_PASSWORD = 6, 7, 8, 9
CMSG_REQUEST_PTY, CMSG_WINDOW_SIZE, CMSG_EXEC_SHELL = 10, 11, 12
SMSG_SUCCESS, SMSG_FAILURE, CMSG_STDIN_DATA, SMSG_STDOUT_DATA = 14, 15, 16, 17
CMSG_EOF, SMSG_EXITSTATUS, MSG_IGNORE, CMSG_EXIT_CONFIRMATION = 19, 20, 32, 33
CMSG_AUTH_TIS, SMSG_AUTH_TIS_CHALLENGE, CMSG_AUTH_TIS_RESPONSE = 39, 40, 41
MSG_CHANNEL_OPEN_FAILURE, SMSG_X11_OPEN, MSG_PORT_OPEN, SMSG_AGENT_OPEN = 22, 27, 29, 31
PROTOFLAG_HOST_IN_FWD_OPEN = 2
AUTH_NUMBERS = {"rsa": 2, "password": 3, "tis": 5}
CIPHER_NUMBERS = {"des": 2, "3des": 3, "blowfish": 6}
UNKNOWN_TYPE = 99


class Closed(Exception):
    pass


def crc32(data):
    """The CRC-32 of protocol 1 packets: the reflected polynomial 0xEDB88320,
    started at 0 and not inverted at the end."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc


def mpint1(value):
    bits = value.bit_length()
    return struct.pack(">H", bits) + value.to_bytes((bits + 7) // 8, "big")


def string(data):
    return struct.pack(">I", len(data)) + data


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise Closed("short message")
        part = self.data[self.at:self.at + n]
        self.at += n
        return part

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def byte(self):
        return self.take(1)[0]

    def string(self):
        return self.take(self.u32())

    def mpint(self):
        bits = struct.unpack(">H", self.take(2))[0]
        return int.from_bytes(self.take((bits + 7) // 8), "big")


def des_stage(key, encrypt):
    cipher = Cipher(algorithms.TripleDES(key), modes.CBC(b"\x00" * 8))
    return cipher.encryptor() if encrypt else cipher.decryptor()


class TripleDes1:
    """Protocol 1 3DES: three single-DES CBC stages, each with its own chain
    (encrypt with k1, decrypt with k2, encrypt with k3)."""

    def __init__(self, key, encrypt):
        k1, k2, k3 = key[0:8], key[8:16], key[16:24]
        if encrypt:
            self.stages = [des_stage(k1, True), des_stage(k2, False), des_stage(k3, True)]
        else:
            self.stages = [des_stage(k3, False), des_stage(k2, True), des_stage(k1, False)]

    def run(self, data):
        for stage in self.stages:
            data = stage.update(data)
        return data


def swap_words(data):
    return b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))


class Blowfish1:
    """Protocol 1 Blowfish: Blowfish-CBC with the bytes of every 32-bit word swapped before and after."""

    def __init__(self, key, encrypt):
        cipher = Cipher(algorithms.Blowfish(key), modes.CBC(b"\x00" * 8))
        self.worker = cipher.encryptor() if encrypt else cipher.decryptor()

    def run(self, data):
        return swap_words(self.worker.update(swap_words(data)))


class Des1:
    def __init__(self, key, encrypt):
        self.worker = des_stage(key[:8], encrypt)

    def run(self, data):
        return self.worker.update(data)


CIPHERS = {3: TripleDes1, 6: Blowfish1, 2: Des1}


def attack_blocks(count=40):
    """Cipher blocks in which one block repeats at places whose marking
    sequence has a CRC of zero: the pattern of the CRC compensation attack
    that the published detector looks for."""

    def add(crc, word):
        return crc32(((crc ^ word) & 0xFFFFFFFF).to_bytes(4, "little"))

    def marks_crc(places):
        crc = 0
        for i in range(count):
            crc = add(crc, 1 if i in places else 0)
            crc = add(crc, 0)
        return crc

    # The CRC is linear in the marks: find places whose single-mark CRCs
    # cancel out (Gaussian elimination over GF(2)).
    basis = {}
    for i in range(count):
        vector, places = marks_crc({i}), {i}
        while vector:
            top = vector.bit_length() - 1
            if top not in basis:
                basis[top] = (vector, places)
                break
            other, other_places = basis[top]
            vector ^= other
            places = places ^ other_places
        if not vector and len(places) >= 2:
            break
    rng = random.Random(1)
    repeated = bytes(rng.randrange(256) for _ in range(8))
    return b"".join(repeated if i in places else bytes(rng.randrange(256) for _ in range(8)) for i in range(count))


class Session:
    def __init__(self, conn, args, keys, log, recorder):
        self.conn, self.args, self.log, self.recorder = conn, args, log, recorder
        self.server_key, self.host_key = keys
        self.pending = b""
        self.encrypt = self.decrypt = None
        self.fault = args.fault or ""

    # Transport.

    def read(self, n):
        while len(self.pending) < n:
            data = self.conn.recv(65536)
            if not data:
                raise Closed("client closed")
            self.recorder.add(data)
            self.pending += data
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def read_line(self):
        while b"\n" not in self.pending:
            data = self.conn.recv(4096)
            if not data:
                raise Closed("client closed")
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("latin-1").rstrip("\r")

    def frame(self, kind, payload, bad_crc=False):
        length = len(payload) + 5
        pad = 8 - length % 8
        body = (os.urandom(pad) if self.encrypt else b"\x00" * pad) + bytes([kind]) + payload
        crc = crc32(body) ^ (1 if bad_crc else 0)
        body += struct.pack(">I", crc)
        if self.encrypt:
            body = self.encrypt.run(body)
        return struct.pack(">I", length) + body

    def send(self, kind, payload=b"", bad_crc=False):
        self.conn.sendall(self.frame(kind, payload, bad_crc))

    def receive(self):
        """The next message other than IGNORE: (type, Reader)."""
        while True:
            length = struct.unpack(">I", self.read(4))[0]
            if length < 5 or length > 262144:
                raise Closed("bad length %d" % length)
            padded = (length + 8) & ~7
            body = self.read(padded)
            if self.decrypt:
                body = self.decrypt.run(body)
            if crc32(body[:-4]) != struct.unpack(">I", body[-4:])[0]:
                raise Closed("bad CRC from the client")
            body = body[padded - length:-4]
            if body[0] != MSG_IGNORE:
                return body[0], Reader(body[1:])

    def fault_here(self, phase):
        """Sends the unknown message of the phase when it is the fault; True then."""
        if self.fault != "unknown-" + phase:
            return False
        self.send(UNKNOWN_TYPE, b"unexpected")
        return True

    # Phases.

    def key_exchange(self):
        self.conn.sendall(("SSH-%s-%s\n" % (self.args.version, self.args.software)).encode())
        client = self.read_line()
        self.log.write("CLIENT " + client)
        # A client that has refused this version, or chosen protocol 2, gets no key.
        if not client.startswith("SSH-1.") or self.args.version in ("1.0", "1.1", "1.2"):
            return False
        if self.fault_here("kex"):
            return False
        cookie = os.urandom(8)
        announced_server = self.server_key
        if self.fault == "wrong-key":
            announced_server = rsa.generate_private_key(65537, self.server_key.key_size)
        server_numbers = announced_server.public_key().public_numbers()
        host_numbers = self.host_key.public_key().public_numbers()
        mask = sum(1 << CIPHER_NUMBERS[name] for name in self.args.ciphers.split(",") if name)
        auth = sum(1 << AUTH_NUMBERS[name] for name in self.args.methods.split(",") if name)
        payload = (cookie + struct.pack(">I", server_numbers.n.bit_length() + self.args.lie_bits)
                   + mpint1(server_numbers.e) + mpint1(server_numbers.n)
                   + struct.pack(">I", host_numbers.n.bit_length()) + mpint1(host_numbers.e) + mpint1(host_numbers.n)
                   + struct.pack(">III", self.args.protocol_flags, mask, auth))
        self.send(SMSG_PUBLIC_KEY, payload)

        kind, msg = self.receive()
        if kind != CMSG_SESSION_KEY:
            raise Closed("expected the session key, got %d" % kind)
        cipher = msg.byte()
        if msg.take(8) != cookie:
            raise Closed("cookie differs")
        number = msg.mpint()
        msg.u32()
        self.log.write("CIPHER %d" % cipher)
        session_id = hashlib.md5(host_numbers.n.to_bytes((host_numbers.n.bit_length() + 7) // 8, "big")
                                 + server_numbers.n.to_bytes((server_numbers.n.bit_length() + 7) // 8, "big")
                                 + cookie).digest()
        self.session_id = session_id
        try:
            # The client encrypted with the smaller key first.
            keys = sorted((self.server_key, self.host_key), key=lambda k: k.key_size, reverse=True)
            for key in keys:
                size = (key.key_size + 7) // 8
                number = int.from_bytes(key.decrypt(number.to_bytes(size, "big"), padding.PKCS1v15()), "big")
            session_key = bytearray(number.to_bytes(32, "big"))
        except ValueError:
            # The session key does not decrypt: say so, and leave.
            self.log.write("SESSION-KEY-UNREADABLE")
            self.send(MSG_DISCONNECT, string(b"session key does not decrypt"))
            return False
        for i in range(16):
            session_key[i] ^= session_id[i]
        if cipher not in CIPHERS or not mask & (1 << cipher):
            self.send(MSG_DISCONNECT, string(b"cipher not offered"))
            return False
        self.encrypt = CIPHERS[cipher](bytes(session_key), True)
        self.decrypt = CIPHERS[cipher](bytes(session_key), False)
        if self.fault == "bad-crc":
            self.send(SMSG_SUCCESS, bad_crc=True)
            return False
        if self.fault == "attack":
            blocks = attack_blocks()
            self.conn.sendall(struct.pack(">I", len(blocks) - 4) + blocks)
            return False
        if self.fault_here("confirm"):
            return False
        self.send(SMSG_SUCCESS)
        return True

    def authenticate(self):
        kind, msg = self.receive()
        if kind != CMSG_USER:
            raise Closed("expected the user, got %d" % kind)
        user = msg.string().decode("latin-1")
        if self.fault_here("user"):
            return False
        if self.args.no_auth:
            self.log.write("AUTH none %s ok" % user)
            self.send(SMSG_SUCCESS)
            return True
        self.send(SMSG_FAILURE)
        while True:
            kind, msg = self.receive()
            if kind == CMSG_AUTH_PASSWORD:
                field = msg.string()
                self.log.write("PASSWORD-FIELD %d" % len(field))
                if self.fault_here("password"):
                    return False
                ok = user == self.args.user and field.rstrip(b"\x00").decode("latin-1") == self.args.password
                method = "password"
            elif kind == CMSG_AUTH_RSA:
                modulus = msg.mpint()
                if self.fault_here("rsa"):
                    return False
                ok = self.rsa_challenge(user, modulus)
                method = "rsa"
            elif kind == CMSG_AUTH_TIS:
                if self.fault_here("tis"):
                    return False
                self.send(SMSG_AUTH_TIS_CHALLENGE, string(self.args.tis_challenge.encode()))
                kind, msg = self.receive()
                if kind != CMSG_AUTH_TIS_RESPONSE:
                    raise Closed("expected the TIS response, got %d" % kind)
                field = msg.string()
                self.log.write("PASSWORD-FIELD %d" % len(field))
                ok = user == self.args.user and field.rstrip(b"\x00").decode("latin-1") == self.args.password
                method = "tis"
            else:
                self.send(SMSG_FAILURE)
                continue
            self.log.write("AUTH %s %s %s" % (method, user, "ok" if ok else "fail"))
            self.send(SMSG_SUCCESS if ok else SMSG_FAILURE)
            if ok:
                return True

    def rsa_challenge(self, user, modulus):
        if user != self.args.user or self.args.authorized is None or modulus != self.args.authorized[1]:
            self.send(SMSG_FAILURE)
            return None
        e, n = self.args.authorized
        challenge = os.urandom(32)
        public = rsa.RSAPublicNumbers(e, n).public_key()
        encrypted = int.from_bytes(public.encrypt(challenge, padding.PKCS1v15()), "big")
        self.send(SMSG_AUTH_RSA_CHALLENGE, mpint1(encrypted))
        kind, msg = self.receive()
        if kind != CMSG_AUTH_RSA_RESPONSE:
            raise Closed("expected the RSA response, got %d" % kind)
        return msg.take(16) == hashlib.md5(challenge + self.session_id).digest()

    def open_shell(self):
        pty = None
        while True:
            kind, msg = self.receive()
            if kind == CMSG_REQUEST_PTY:
                term = msg.string().decode("latin-1")
                rows, columns = msg.u32(), msg.u32()
                msg.u32(), msg.u32()
                modes = msg.take(len(msg.data) - msg.at)
                pty = (term, columns, rows)
                self.log.write("PTY %s %d %d %s" % (term, columns, rows, modes.hex()))
                if self.fault_here("pty"):
                    return None
                self.send(SMSG_SUCCESS)
            elif kind == CMSG_EXEC_SHELL:
                self.log.write("SHELL")
                return pty or ("none", 0, 0)
            else:
                self.send(SMSG_FAILURE)

    def out(self, data):
        for offset in range(0, len(data), 16384):
            self.send(SMSG_STDOUT_DATA, string(data[offset:offset + 16384]))

    def ask_forwardings(self):
        originator = string(b"192.0.2.7") if self.args.protocol_flags & PROTOFLAG_HOST_IN_FWD_OPEN else b""
        self.send(SMSG_X11_OPEN, struct.pack(">I", 11) + originator)
        self.send(SMSG_AGENT_OPEN, struct.pack(">I", 12))
        self.send(MSG_PORT_OPEN, struct.pack(">I", 13) + string(b"intranet.example") + struct.pack(">I", 8080)
                  + originator)

    def run_shell(self, pty):
        self.out(b"READY\r\n")
        if self.fault_here("shell"):
            return
        if self.fault == "opens":
            self.ask_forwardings()
        pending = b""
        echo_left = 0
        while True:
            kind, msg = self.receive()
            if kind == CMSG_EOF:
                return
            if kind == CMSG_WINDOW_SIZE:
                continue
            if kind == MSG_CHANNEL_OPEN_FAILURE:
                self.log.write("OPEN-FAILURE %d" % msg.u32())
                continue
            if kind != CMSG_STDIN_DATA:
                raise Closed("unexpected message %d in the shell" % kind)
            pending += msg.string()
            while pending:
                if echo_left:
                    part, pending = pending[:echo_left], pending[echo_left:]
                    echo_left -= len(part)
                    self.out(part)
                    continue
                cuts = [i for i in (pending.find(b"\r"), pending.find(b"\n")) if i >= 0]
                if not cuts:
                    break
                line, pending = pending[:min(cuts)].decode("latin-1").split(), pending[min(cuts) + 1:]
                if not line:
                    continue
                if line[0] == "echo":
                    echo_left = int(line[1])
                elif line[0] == "out":
                    self.out(random.Random(int(line[1])).randbytes(int(line[1])))
                elif line[0] == "term":
                    self.out(("TERM %s %d %d\r\n" % pty).encode())
                elif line[0] == "exit":
                    self.send(SMSG_EXITSTATUS, struct.pack(">I", int(line[1])))
                    kind, _ = self.receive()
                    if kind == CMSG_EXIT_CONFIRMATION:
                        self.log.write("EXIT-CONFIRMED")
                    return

    def run(self):
        try:
            if not self.key_exchange() or not self.authenticate():
                self.linger()
                return
            pty = self.open_shell()
            if pty is None:
                self.linger()
                return
            self.run_shell(pty)
        except (Closed, OSError) as e:
            self.log.write("END %s" % e)

    def linger(self):
        """After a fault: waits (bounded) for the client to close first."""
        self.conn.settimeout(10)
        try:
            while self.conn.recv(4096):
                pass
        except OSError:
            pass


def load_key(path, bits):
    if path and os.path.exists(path):
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), None)
    key = rsa.generate_private_key(65537, bits)
    if path:
        with open(path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    return key


def read_ssh1_public(path):
    """(e, n) from the clear part of a protocol 1 private key file."""
    with open(path, "rb") as f:
        data = f.read()
    reader = Reader(data)
    reader.take(33 + 1 + 8)
    n = reader.mpint()
    e = reader.mpint()
    return e, n


def handler(args):
    keys = (load_key(args.server_key_file, args.server_bits), load_key(args.host_key_file, args.host_bits))
    args.authorized = read_ssh1_public(args.authorized_key) if args.authorized_key else None
    log = hostbase.HostLog(args.log)

    def serve_one(conn, recorder):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Session(conn, args, keys, log, recorder).run()
        return 0

    return serve_one


def extra_options(parser):
    parser.add_argument("--version", default="1.5", help="protocol version of the identification line")
    parser.add_argument("--software", default="TestHost_1.0", help="software version of the identification line")
    parser.add_argument("--server-key-file", help="the server key, PEM (made when missing)")
    parser.add_argument("--host-key-file", help="the host key, PEM (made when missing)")
    parser.add_argument("--server-bits", type=int, default=768)
    parser.add_argument("--host-bits", type=int, default=1024)
    parser.add_argument("--lie-bits", type=int, default=0, help="added to the server key's announced size")
    parser.add_argument("--ciphers", default="3des,blowfish", help="ciphers offered")
    parser.add_argument("--methods", default="password", help="authentications offered: password, rsa, tis")
    parser.add_argument("--user", default="tester")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--authorized-key", help="a protocol 1 key file whose public key is accepted for --user")
    parser.add_argument("--tis-challenge", default="Challenge 4711", help="the TIS challenge text")
    parser.add_argument("--no-auth", action="store_true", help="let the user in without any method")
    parser.add_argument("--fault", help="misbehave once (see the description)")
    parser.add_argument("--protocol-flags", type=int, default=0, help="the protocol flags of the public key message")


if __name__ == "__main__":
    arguments = hostbase.options(__doc__, extra_options)
    hostbase.serve(arguments, handler(arguments))
