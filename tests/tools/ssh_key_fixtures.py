#!/usr/bin/env python3
"""Makes the SSH key fixtures of tests/data/ssh/keys/ and their expected values.

Keys come from python3-cryptography (PEM files) and from puttygen of
putty-tools (PuTTY key files version 2, and the SSH protocol 1 private key
files); nothing here uses Quillarch's code. The script checks its own
writers of the PuTTY and protocol 1 formats against what puttygen wrote
before it uses them for the files puttygen cannot make (other protocol 1
ciphers, broken PuTTY files that carry a valid MAC).

Run it from the repository root with Debian's interpreter:
    /usr/bin/python3 tests/tools/ssh_key_fixtures.py
It rewrites every file of tests/data/ssh/keys/; the keys are new on every run.
"""

import base64
import hashlib
import hmac
import os
import struct
import subprocess
import sys
import tempfile
import warnings

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

warnings.simplefilter("ignore")  # Blowfish and single DES are deprecated

OUT = os.path.join("tests", "data", "ssh", "keys")
PASSPHRASE = b"quillarch-pass"
# The bytes every fixture signature covers.
DATA = b"Quillarch signs these bytes\x00\x01\x02\xfe\xff"
SSH1_HEADER = b"SSH PRIVATE KEY FILE FORMAT 1.1\n\x00"
PUTTY_MAC_KEY = b"putty-private-key-file-mac-key"


# --- wire encodings -------------------------------------------------------

def string(data):
    return struct.pack(">I", len(data)) + data


def mpint(value):
    """An SSH2 multiple-precision integer (non-negative)."""
    if value == 0:
        return string(b"")
    raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
    if raw[0] & 0x80:
        raw = b"\x00" + raw
    return string(raw)


def bignum1(value):
    """A protocol 1 bignum: 16-bit bit count and the magnitude."""
    return struct.pack(">H", value.bit_length()) + value.to_bytes((value.bit_length() + 7) // 8, "big")


def big_bytes(value):
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


def rsa_blob(e, n):
    return string(b"ssh-rsa") + mpint(e) + mpint(n)


def dsa_blob(p, q, g, y):
    return string(b"ssh-dss") + mpint(p) + mpint(q) + mpint(g) + mpint(y)


# --- fingerprints -----------------------------------------------------------

def hex_fingerprint(digest):
    return ":".join("%02x" % byte for byte in digest)


def bubble_babble(digest):
    """The Bubble Babble encoding as published by Antti Huima."""
    vowels = "aeiouy"
    consonants = "bcdfghklmnprstvzx"
    out = ["x"]
    seed = 1
    rounds = len(digest) // 2 + 1
    for i in range(rounds):
        if i + 1 < rounds or len(digest) % 2:
            byte1 = digest[2 * i]
            out.append(vowels[(((byte1 >> 6) & 3) + seed) % 6])
            out.append(consonants[(byte1 >> 2) & 15])
            out.append(vowels[((byte1 & 3) + seed // 6) % 6])
            if i + 1 < rounds:
                byte2 = digest[2 * i + 1]
                out.append(consonants[(byte2 >> 4) & 15])
                out.append("-")
                out.append(consonants[byte2 & 15])
                seed = (seed * 5 + byte1 * 7 + byte2) % 36
        else:
            out.append(vowels[seed % 6])
            out.append("x")
            out.append(vowels[seed // 6])
    out.append("x")
    return "".join(out)


def fingerprints(hashed):
    fields = {}
    for digest_name in ("md5", "sha1"):
        digest = hashlib.new(digest_name, hashed).digest()
        fields[digest_name + "_hex"] = hex_fingerprint(digest)
        fields[digest_name + "_babble"] = bubble_babble(digest)
    return fields


# --- PuTTY key files version 2 ---------------------------------------------

def putty_aes_key(passphrase):
    return (hashlib.sha1(b"\x00\x00\x00\x00" + passphrase).digest() +
            hashlib.sha1(b"\x00\x00\x00\x01" + passphrase).digest())[:32]


def putty_mac(key_type, encryption, comment, public, private_plain, passphrase):
    mac_key = hashlib.sha1(PUTTY_MAC_KEY + (passphrase if encryption != b"none" else b"")).digest()
    data = string(key_type) + string(encryption) + string(comment) + string(public) + string(private_plain)
    return hmac.new(mac_key, data, hashlib.sha1).hexdigest()


def base64_lines(blob):
    text = base64.b64encode(blob).decode()
    return [text[i:i + 64] for i in range(0, len(text), 64)]


def make_ppk(key_type, public, private_plain, comment, passphrase=None):
    """A PuTTY v2 key file; enciphered when a pass phrase is given."""
    encryption = b"aes256-cbc" if passphrase else b"none"
    private = private_plain
    if passphrase:
        private = private_plain + os.urandom(-len(private_plain) % 16)
    mac = putty_mac(key_type, encryption, comment, public, private, passphrase or b"")
    if passphrase:
        encryptor = Cipher(algorithms.AES(putty_aes_key(passphrase)), modes.CBC(b"\x00" * 16)).encryptor()
        private = encryptor.update(private) + encryptor.finalize()
    lines = ["PuTTY-User-Key-File-2: " + key_type.decode(), "Encryption: " + encryption.decode(),
             "Comment: " + comment.decode()]
    public_lines = base64_lines(public)
    lines += ["Public-Lines: %d" % len(public_lines)] + public_lines
    private_lines = base64_lines(private)
    lines += ["Private-Lines: %d" % len(private_lines)] + private_lines
    lines.append("Private-MAC: " + mac)
    return ("\n".join(lines) + "\n").encode()


def read_ppk(text, passphrase=b""):
    """The parts of a PuTTY v2 file, the private blob deciphered and the MAC checked."""
    fields = {}
    lines = text.decode().split("\n")
    at = 0
    while at < len(lines) and lines[at]:
        name, _, value = lines[at].partition(": ")
        if name in ("Public-Lines", "Private-Lines"):
            count = int(value)
            fields[name] = base64.b64decode("".join(lines[at + 1:at + 1 + count]))
            at += count
        else:
            fields[name] = value
        at += 1
    private = fields["Private-Lines"]
    if fields["Encryption"] == "aes256-cbc":
        decryptor = Cipher(algorithms.AES(putty_aes_key(passphrase)), modes.CBC(b"\x00" * 16)).decryptor()
        private = decryptor.update(private) + decryptor.finalize()
    mac = putty_mac(fields["PuTTY-User-Key-File-2"].encode(), fields["Encryption"].encode(),
                    fields["Comment"].encode(), fields["Public-Lines"], private, passphrase)
    if mac != fields["Private-MAC"]:
        sys.exit("our PuTTY MAC differs from puttygen's")
    return fields["Public-Lines"], private, fields["Comment"].encode()


# --- SSH protocol 1 private key files --------------------------------------

def des_cbc(key, data, encrypt):
    cipher = Cipher(algorithms.TripleDES(key), modes.CBC(b"\x00" * 8))
    worker = cipher.encryptor() if encrypt else cipher.decryptor()
    return worker.update(data) + worker.finalize()


def ssh1_3des(key, data, encrypt):
    """The protocol 1 triple DES: three DES-CBC stages, each with its own chain."""
    k1, k2, k3 = key[0:8], key[8:16], key[0:8]
    if encrypt:
        return des_cbc(k3, des_cbc(k2, des_cbc(k1, data, True), False), True)
    return des_cbc(k1, des_cbc(k2, des_cbc(k3, data, False), True), False)


def swap_words(data):
    return b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))


def ssh1_blowfish_encrypt(key, data):
    """The protocol 1 Blowfish: Blowfish-CBC over byte-swapped 32-bit words."""
    encryptor = Cipher(algorithms.Blowfish(key), modes.CBC(b"\x00" * 8)).encryptor()
    return swap_words(encryptor.update(swap_words(data)) + encryptor.finalize())


def ssh1_encipher(cipher, key, data, encrypt=True):
    if cipher == 0:
        return data
    if cipher == 2:
        return des_cbc(key[:8], data, encrypt)
    if cipher == 3:
        return ssh1_3des(key, data, encrypt)
    if cipher == 6 and encrypt:
        return ssh1_blowfish_encrypt(key, data)
    raise ValueError("cipher %d" % cipher)


def make_ssh1_file(numbers, comment, cipher, passphrase):
    n, e, d, p, q, iqmp = (numbers[k] for k in ("n", "e", "d", "p", "q", "iqmp"))
    clear = (SSH1_HEADER + bytes([cipher]) + struct.pack(">II", 0, n.bit_length()) + bignum1(n) + bignum1(e) +
             string(comment))
    check = os.urandom(2)
    private = check + check + bignum1(d) + bignum1(iqmp) + bignum1(q) + bignum1(p)
    private += b"\x00" * (-len(private) % 8)
    return clear + ssh1_encipher(cipher, hashlib.md5(passphrase).digest(), private)


def read_ssh1_file(text, passphrase):
    """The numbers of a protocol 1 key file (d, iqmp, q, p in the file's order)."""
    if not text.startswith(SSH1_HEADER):
        sys.exit("not a protocol 1 key file")
    at = len(SSH1_HEADER)
    cipher = text[at]
    at += 9

    def take_bignum(data, at):
        bits = struct.unpack(">H", data[at:at + 2])[0]
        length = (bits + 7) // 8
        return int.from_bytes(data[at + 2:at + 2 + length], "big"), at + 2 + length

    n, at = take_bignum(text, at)
    e, at = take_bignum(text, at)
    comment_length = struct.unpack(">I", text[at:at + 4])[0]
    at += 4 + comment_length
    plain = ssh1_encipher(cipher, hashlib.md5(passphrase).digest(), text[at:], encrypt=False)
    if plain[0:2] != plain[2:4]:
        sys.exit("protocol 1 check bytes differ")
    at = 4
    d, at = take_bignum(plain, at)
    iqmp, at = take_bignum(plain, at)
    q, at = take_bignum(plain, at)
    p, at = take_bignum(plain, at)
    return {"n": n, "e": e, "d": d, "p": p, "q": q, "iqmp": iqmp}


# --- puttygen ---------------------------------------------------------------

def puttygen(*arguments):
    subprocess.run(["puttygen", "-q"] + list(arguments), check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def puttygen_numbers(path, passphrase_file):
    """The key's numbers as puttygen prints them."""
    text = subprocess.run(["puttygen", path, "-O", "text", "--old-passphrase", passphrase_file], check=True,
                          capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in text.splitlines())
    return {"n": int(values["public_modulus"], 16), "e": int(values["public_exponent"], 16),
            "d": int(values["private_exponent"], 16), "p": int(values["private_p"], 16),
            "q": int(values["private_q"], 16), "iqmp": int(values["private_inverse_q_mod_p"], 16)}


# --- the fixtures -------------------------------------------------------------

def write(name, data):
    with open(os.path.join(OUT, name), "wb") as out:
        out.write(data)


def pem(key, passphrase=None):
    encryption = (serialization.BestAvailableEncryption(passphrase) if passphrase
                  else serialization.NoEncryption())
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, encryption)


def ssh_rsa_signature(key, digest):
    return string(b"ssh-rsa") + string(key.sign(DATA, padding.PKCS1v15(), digest))


def ssh_dss_signature(key):
    r, s = utils.decode_dss_signature(key.sign(DATA, hashes.SHA1()))
    return string(b"ssh-dss") + string(r.to_bytes(20, "big") + s.to_bytes(20, "big"))


def rsa_private_blob(numbers):
    return mpint(numbers.d) + mpint(numbers.p) + mpint(numbers.q) + mpint(numbers.iqmp)


def make_putty_files(work, keys):
    """PuTTY files of the PEM keys by puttygen, checked against our writer."""
    empty = os.path.join(work, "empty")
    passphrase_file = os.path.join(work, "passphrase")
    for name in ("rsa1024", "dsa1024"):
        source = os.path.join(OUT, name + ".pem")
        for suffix, new_passphrase, comment in (("", empty, name + "-putty"),
                                                ("_enc", passphrase_file, name + "-putty-enc")):
            target = os.path.join(OUT, name + suffix + ".ppk")
            puttygen(source, "-O", "private", "--ppk-param", "version=2", "-C", comment,
                     "--new-passphrase", new_passphrase, "-o", target)
            with open(target, "rb") as made:
                text = made.read()
            public, private, read_comment = read_ppk(text, PASSPHRASE if suffix else b"")
            if public != keys[name + "_blob"] or read_comment != comment.encode():
                sys.exit("puttygen's public blob differs from ours for " + target)
            if not suffix and make_ppk(public[4:11], public, private, read_comment) != text:
                sys.exit("our PuTTY writer differs from puttygen for " + target)
    long_comment = "c" * 300
    puttygen(os.path.join(OUT, "rsa1024.pem"), "-O", "private", "--ppk-param", "version=2", "-C", long_comment,
             "--new-passphrase", empty, "-o", os.path.join(OUT, "rsa1024_long_comment.ppk"))


def make_broken_putty_files(keys):
    """PuTTY files whose MAC is right but whose key blobs are not."""
    rsa_numbers = keys["rsa1024"].private_numbers()
    dsa_numbers = keys["dsa1024"].private_numbers()
    rsa_public = keys["rsa1024_blob"]
    dsa_public = keys["dsa1024_blob"]
    rsa_header = string(b"ssh-rsa")
    dsa_header = string(b"ssh-dss")
    e = mpint(rsa_numbers.public_numbers.e)
    d = mpint(rsa_numbers.d)
    p = mpint(rsa_numbers.p)
    q = mpint(rsa_numbers.q)
    rsa_private = rsa_private_blob(rsa_numbers)
    dsa_params = dsa_numbers.public_numbers.parameter_numbers
    dp, dq, dg = mpint(dsa_params.p), mpint(dsa_params.q), mpint(dsa_params.g)
    dy, dx = mpint(dsa_numbers.public_numbers.y), mpint(dsa_numbers.x)
    cases = {
        "rsa_header": (b"ssh-rsa", dsa_public, rsa_private),
        "dss_header": (b"ssh-dss", rsa_public, dx),
        "rsa_e_zero": (b"ssh-rsa", rsa_header + struct.pack(">I", 0), rsa_private),
        "rsa_e_beyond": (b"ssh-rsa", rsa_header + struct.pack(">I", 0x7FFFFFFF) + e, rsa_private),
        "rsa_n_missing": (b"ssh-rsa", rsa_header + e + b"\x00\x00", rsa_private),
        "rsa_n_beyond": (b"ssh-rsa", rsa_header + e + struct.pack(">I", 200) + b"\x01" * 199, rsa_private),
        "rsa_d_beyond": (b"ssh-rsa", rsa_public, struct.pack(">I", 0xFFFFFFFF) + d),
        "rsa_p_missing": (b"ssh-rsa", rsa_public, d),
        "rsa_q_missing": (b"ssh-rsa", rsa_public, d + p),
        "rsa_iqmp_missing": (b"ssh-rsa", rsa_public, d + p + q),
        "rsa_p_one": (b"ssh-rsa", rsa_public, d + mpint(1) + q + mpint(rsa_numbers.iqmp)),
        "rsa_q_one": (b"ssh-rsa", rsa_public, d + p + mpint(1) + mpint(rsa_numbers.iqmp)),
        "dss_p_missing": (b"ssh-dss", dsa_header, dx),
        "dss_q_beyond": (b"ssh-dss", dsa_header + dp + struct.pack(">I", 21), dx),
        "dss_g_zero": (b"ssh-dss", dsa_header + dp + dq + struct.pack(">I", 0) + dy, dx),
        "dss_y_missing": (b"ssh-dss", dsa_header + dp + dq + dg, dx),
        "dss_x_missing": (b"ssh-dss", dsa_public, b"\x00\x00\x00"),
        # 200 public lines: the key's blob with zero bytes after it.
        "rsa_200_lines": (b"ssh-rsa", rsa_public + b"\x00" * (200 * 48 - len(rsa_public)), rsa_private),
    }
    for name, (key_type, public, private) in cases.items():
        write("putty_%s.ppk" % name, make_ppk(key_type, public, private, b"crafted-" + name.encode()))


def make_ssh1_files(work, expected):
    """Protocol 1 files: two by puttygen, the other ciphers by our writer."""
    empty = os.path.join(work, "empty")
    passphrase_file = os.path.join(work, "passphrase")
    plain = os.path.join(OUT, "ssh1_plain.key")
    puttygen("-t", "rsa1", "-b", "1024", "-C", "ssh1-plain", "--new-passphrase", empty, "-o", plain)
    puttygen(plain, "-O", "private", "-C", "ssh1-3des", "--old-passphrase", empty,
             "--new-passphrase", passphrase_file, "-o", os.path.join(OUT, "ssh1_3des.key"))
    numbers = puttygen_numbers(plain, empty)
    if (numbers["iqmp"] * numbers["q"]) % numbers["p"] != 1:
        sys.exit("puttygen's iqmp is not q^-1 mod p")
    for name, passphrase in (("ssh1_plain.key", b""), ("ssh1_3des.key", PASSPHRASE)):
        with open(os.path.join(OUT, name), "rb") as made:
            if read_ssh1_file(made.read(), passphrase) != numbers:
                sys.exit("our protocol 1 reader differs from puttygen for " + name)
    for cipher, name in ((2, "ssh1_des.key"), (3, "ssh1_3des_ours.key"), (6, "ssh1_blowfish.key")):
        text = make_ssh1_file(numbers, name.encode(), cipher, PASSPHRASE)
        if cipher != 6 and read_ssh1_file(text, PASSPHRASE) != numbers:
            sys.exit("our protocol 1 writer does not read back for " + name)
        write(name, text)
    os.remove(os.path.join(OUT, "ssh1_3des_ours.key"))
    expected["ssh1"] = fingerprints(big_bytes(numbers["n"]) + big_bytes(numbers["e"]))
    expected["ssh1"]["bits"] = numbers["n"].bit_length()
    # A protocol 1 session key as a host would encrypt it for this key.
    key = rsa.RSAPrivateNumbers(numbers["p"], numbers["q"], numbers["d"],
                                rsa.rsa_crt_dmp1(numbers["d"], numbers["p"]),
                                rsa.rsa_crt_dmq1(numbers["d"], numbers["q"]), numbers["iqmp"],
                                rsa.RSAPublicNumbers(numbers["e"], numbers["n"])).private_key()
    session_key = os.urandom(32)
    expected["ssh1"]["session_key"] = session_key.hex()
    expected["ssh1"]["session_key_encrypted"] = key.public_key().encrypt(session_key, padding.PKCS1v15()).hex()


def main():
    os.makedirs(OUT, exist_ok=True)
    keys = {
        "rsa1024": rsa.generate_private_key(65537, 1024),
        "rsa768": rsa.generate_private_key(65537, 768),
        "rsa767": rsa.generate_private_key(65537, 767),
        "dsa1024": dsa.generate_private_key(1024),
    }
    expected = {"common": {"data": DATA.hex(), "passphrase": PASSPHRASE.decode()}}
    for name, key in list(keys.items()):
        public = key.public_key().public_numbers()
        if isinstance(key, rsa.RSAPrivateKey):
            blob = rsa_blob(public.e, public.n)
        else:
            params = public.parameter_numbers
            blob = dsa_blob(params.p, params.q, params.g, public.y)
        keys[name + "_blob"] = blob
        expected[name] = {"blob": blob.hex(), "bits": key.key_size}
        expected[name].update(fingerprints(blob))
        write(name + ".pem", pem(key))
    for name in ("rsa1024", "rsa768"):
        expected[name]["sig_sha1"] = ssh_rsa_signature(keys[name], hashes.SHA1()).hex()
        expected[name]["sig_md5"] = ssh_rsa_signature(keys[name], hashes.MD5()).hex()
    expected["dsa1024"]["sig"] = ssh_dss_signature(keys["dsa1024"]).hex()
    write("rsa1024_enc.pem", pem(keys["rsa1024"], PASSPHRASE))
    write("dsa1024_enc.pem", pem(keys["dsa1024"], PASSPHRASE))
    write("dsa_in_rsa_marker.pem", pem(keys["dsa1024"]).replace(b"DSA PRIVATE KEY", b"RSA PRIVATE KEY"))
    # A PKCS #8 key behind a begin line that PEM readers skip as junk.
    write("pkcs8_behind_junk.pem", b"-----BEGIN RSA PRIVATE KEY-----junk\n" + keys["rsa1024"].private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    os.remove(os.path.join(OUT, "rsa767.pem"))

    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "empty"), "wb"):
            pass
        with open(os.path.join(work, "passphrase"), "wb") as out:
            out.write(PASSPHRASE)
        make_putty_files(work, keys)
        make_ssh1_files(work, expected)
    make_broken_putty_files(keys)
    with open(os.path.join(OUT, "keys.txt"), "w") as out:
        out.write("# Expected values of the SSH key fixtures, written by tests/tools/ssh_key_fixtures.py:\n")
        out.write("# one block per key (\"common\" holds the signed data and the pass phrase).\n")
        for name, fields in expected.items():
            out.write("key=%s\n" % name)
            for field, value in fields.items():
                out.write("%s=%s\n" % (field, value))
            out.write("\n")


if __name__ == "__main__":
    main()
