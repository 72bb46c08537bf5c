#!/usr/bin/env python3
"""Known-answer vectors for the SSH client's ciphers and MACs, computed with
Debian's python3-cryptography (and, for HMAC-RIPEMD-160, which it lacks, the
openssl command with the legacy and default providers).

The protocol forms that no library offers as such are composed here from
their description:
- SSH protocol 1 "3des": three single-DES CBC stages with zero IVs, each
  chaining its own CBC state; encrypt with key 1, decrypt with key 2,
  encrypt with key 3 (keys: bytes 0-7, 8-15, and 16-23 when the key has 24
  bytes or more, else 0-7 again).
- SSH protocol 1 "blowfish": Blowfish-CBC with a zero IV over data whose
  32-bit words have their bytes reversed before and after.
- "arcfour128"/"arcfour256": RC4 with the first 1536 keystream bytes thrown
  away.
- "aesNNN-ctr": AES over a 16-byte counter block incremented as one 128-bit
  big-endian number (computed here with AES-ECB and Python integers).

Keys from pass phrases (protocol 1 key files) are the MD5 digest of the
phrase.

Run it from the repository root; it rewrites both data files:
    python3 tests/tools/ssh_cipher_vectors.py
"""

import hashlib
import os
import subprocess
import warnings

warnings.simplefilter("ignore")  # Blowfish, CAST5, ARC4 and 3DES are deprecated

from cryptography.hazmat.primitives import hashes, hmac  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data", "ssh")
RC4_DISCARD = 1536


def stream(label, length):
    """Deterministic bytes for keys, IVs and texts."""
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(("%s/%d" % (label, counter)).encode()).digest()
        counter += 1
    return out[:length]


def run(algorithm, mode, data, encrypt=True):
    cipher = Cipher(algorithm, mode)
    worker = cipher.encryptor() if encrypt else cipher.decryptor()
    return worker.update(data) + worker.finalize()


def des_cbc(key8, data, encrypt):
    # Triple DES with three equal keys is single DES.
    return run(algorithms.TripleDES(key8), modes.CBC(bytes(8)), data, encrypt)


def ssh1_3des(key, data):
    k1, k2, k3 = key[0:8], key[8:16], key[0:8]
    if len(key) >= 24:
        k3 = key[16:24]
    data = des_cbc(k1, data, True)
    data = des_cbc(k2, data, False)
    return des_cbc(k3, data, True)


def swap_words(data):
    return b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))


def ssh1_blowfish(key, data):
    return swap_words(run(algorithms.Blowfish(key), modes.CBC(bytes(8)), swap_words(data)))


def rc4(key, data, discard):
    keystream = run(algorithms.ARC4(key), None, bytes(discard + len(data)))[discard:]
    return bytes(a ^ b for a, b in zip(data, keystream))


def aes_ctr(key, iv, data):
    counter = int.from_bytes(iv, "big")
    blocks = b""
    for _ in range((len(data) + 15) // 16):
        blocks += counter.to_bytes(16, "big")
        counter = (counter + 1) % (1 << 128)
    keystream = run(algorithms.AES(key), modes.ECB(), blocks)
    return bytes(a ^ b for a, b in zip(data, keystream))


def cbc(algorithm_class):
    return lambda key, iv, data: run(algorithm_class(key), modes.CBC(iv), data)


# name: (key length, block size, takes an IV, encrypt(key, iv, data))
ROWS = {
    "none": (0, 8, True, lambda key, iv, data: data),
    "des": (8, 8, False, lambda key, iv, data: des_cbc(key[:8], data, True)),
    "3des": (16, 8, False, lambda key, iv, data: ssh1_3des(key, data)),
    "blowfish": (32, 8, False, lambda key, iv, data: ssh1_blowfish(key, data)),
    "3des-cbc": (24, 8, True, cbc(algorithms.TripleDES)),
    "blowfish-cbc": (16, 8, True, cbc(algorithms.Blowfish)),
    "cast128-cbc": (16, 8, True, cbc(algorithms.CAST5)),
    "arcfour": (16, 8, False, lambda key, iv, data: rc4(key, data, 0)),
    "arcfour128": (16, 8, False, lambda key, iv, data: rc4(key, data, RC4_DISCARD)),
    "arcfour256": (32, 8, False, lambda key, iv, data: rc4(key, data, RC4_DISCARD)),
    "aes128-cbc": (16, 16, True, cbc(algorithms.AES)),
    "aes192-cbc": (24, 16, True, cbc(algorithms.AES)),
    "aes256-cbc": (32, 16, True, cbc(algorithms.AES)),
    "rijndael-cbc@lysator.liu.se": (32, 16, True, cbc(algorithms.AES)),
    "aes128-ctr": (16, 16, True, aes_ctr),
    "aes192-ctr": (24, 16, True, aes_ctr),
    "aes256-ctr": (32, 16, True, aes_ctr),
}


def cipher_case(name, title, key=None, iv=None, plaintext=None, passphrase=None):
    key_length, block, takes_iv, encrypt = ROWS[name]
    if passphrase is not None:
        key = hashlib.md5(passphrase.encode()).digest()
    if key is None:
        key = stream(name + " key", key_length)
    if iv is None and takes_iv:
        iv = stream(name + " iv", block)
    if plaintext is None:
        plaintext = stream(name + " text", 5 * block)
    ciphertext = encrypt(key, iv if iv is not None else bytes(block), plaintext)
    return [
        "cipher=" + name,
        "case=" + title,
    ] + (["passphrase=" + passphrase] if passphrase is not None else []) + [
        "key=" + key.hex(),
        "iv=" + (iv.hex() if iv is not None else ""),
        "plaintext=" + plaintext.hex(),
        "ciphertext=" + ciphertext.hex(),
        "",
    ]


def cipher_cases():
    lines = []
    for name in ROWS:
        lines += cipher_case(name, "five blocks")
    session_key = stream("protocol 1 session key", 32)
    lines += cipher_case("des", "32-byte session key, first 8 bytes used", key=session_key)
    lines += cipher_case("3des", "32-byte session key, three DES keys", key=session_key)
    lines += cipher_case("3des", "16-byte key file key, first key also third", key=session_key[:16])
    lines += cipher_case("blowfish", "32-byte session key", key=session_key,
                         plaintext=stream("blowfish long", 64))
    lines += cipher_case("arcfour", "long text", plaintext=stream("rc4 long", 2048))
    lines += cipher_case("arcfour128", "long text", plaintext=stream("rc4 long", 2048))
    lines += cipher_case("arcfour256", "long text", plaintext=stream("rc4 long", 2048))
    carry = bytes(15) + b"\xff"
    ones = b"\xff" * 16
    near_wrap = b"\xff" * 15 + b"\xfe"
    for name in ("aes128-ctr", "aes192-ctr", "aes256-ctr"):
        lines += cipher_case(name, "counter 00..00ff carries into the next byte", iv=carry)
        lines += cipher_case(name, "counter ff..ff wraps to zero", iv=ones)
    lines += cipher_case("aes256-ctr", "counter ff..fe reaches ff..ff, then zero", iv=near_wrap)
    lines += cipher_case("aes128-cbc", "zero IV", iv=bytes(16))
    # Protocol 1 key files: the key is the MD5 digest of the pass phrase.
    lines += cipher_case("3des", "key from a pass phrase", passphrase="correct horse battery staple")
    lines += cipher_case("3des", "key from an empty pass phrase", passphrase="")
    return lines


def openssl_hmac(digest, key, data):
    result = subprocess.run(
        ["openssl", "mac", "-provider", "legacy", "-provider", "default", "-digest", digest,
         "-macopt", "hexkey:" + key.hex(), "-in", "/dev/stdin", "HMAC"],
        input=data, capture_output=True, check=True)
    return bytes.fromhex(result.stdout.decode().strip())


def library_hmac(algorithm):
    def compute(key, data):
        mac = hmac.HMAC(key, algorithm)
        mac.update(data)
        return mac.finalize()
    return compute


# name: (key length, MAC length, hmac(key, data))
MACS = {
    "hmac-sha1": (20, 20, library_hmac(hashes.SHA1())),
    "hmac-sha1-96": (20, 12, library_hmac(hashes.SHA1())),
    "hmac-md5": (16, 16, library_hmac(hashes.MD5())),
    "hmac-md5-96": (16, 12, library_hmac(hashes.MD5())),
    "hmac-ripemd160": (20, 20, lambda key, data: openssl_hmac("RIPEMD160", key, data)),
}


def mac_case(name, title, sequence, data):
    key_length, mac_length, compute = MACS[name]
    key = stream(name + " key", key_length)
    mac = compute(key, sequence.to_bytes(4, "big") + data)[:mac_length]
    return [
        "mac=" + name,
        "case=" + title,
        "key=" + key.hex(),
        "sequence=%d" % sequence,
        "data=" + data.hex(),
        "result=" + mac.hex(),
        "",
    ]


def mac_cases():
    lines = []
    for name in MACS:
        lines += mac_case(name, "first packet", 0, stream(name + " packet", 28))
        lines += mac_case(name, "high sequence number", 0xFEDCBA98, stream(name + " long packet", 300))
        lines += mac_case(name, "empty data", 7, b"")
    return lines


def self_check():
    # FIPS 197 appendix C.1, and the CTR counter rule against the library's own CTR.
    key = bytes(range(16))
    plain = bytes.fromhex("00112233445566778899aabbccddeeff")
    assert run(algorithms.AES(key), modes.ECB(), plain).hex() == "69c4e0d86a7b0430d8cdb78070b4c55a"
    iv = stream("check iv", 16)
    data = stream("check data", 80)
    assert aes_ctr(key, iv, data) == run(algorithms.AES(key), modes.CTR(iv), data)
    # RFC 6229: the first keystream bytes of the 40-bit key 0102030405.
    assert rc4(bytes.fromhex("0102030405"), bytes(16), 0).hex() == "b2396305f03dc027ccc3524a0a1118a8"
    # RFC 2202 test case 2 for both HMAC digests, and RIPEMD-160 by both routes.
    assert library_hmac(hashes.MD5())(b"Jefe", b"what do ya want for nothing?").hex() == \
        "750c783e6ab0b503eaa86e310a5db738"
    assert library_hmac(hashes.SHA1())(b"Jefe", b"what do ya want for nothing?").hex() == \
        "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"
    assert openssl_hmac("RIPEMD160", b"Jefe", b"what do ya want for nothing?").hex() == \
        "dda6c0213a485a9e24f4742064a7f033b43c4069"


def write(path, header, lines):
    with open(path, "w") as out:
        out.write(header)
        out.write("\n".join(lines))


def main():
    self_check()
    os.makedirs(DATA, exist_ok=True)
    note = "# Written by tests/tools/ssh_cipher_vectors.py; one block per case, blank line between.\n\n"
    write(os.path.join(DATA, "cipher_vectors.txt"),
          "# SSH cipher vectors: key, IV (empty: none given), plaintext and ciphertext in hex.\n" + note,
          cipher_cases())
    write(os.path.join(DATA, "mac_vectors.txt"),
          "# SSH MAC vectors: key, sequence number, data and the (truncated) MAC in hex.\n" + note,
          mac_cases())


if __name__ == "__main__":
    main()
