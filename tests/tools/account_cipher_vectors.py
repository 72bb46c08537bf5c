#!/usr/bin/env python3
"""Known-answer vectors for the web account file's line cipher, computed from
the format's description with Python's cryptography package (run it with
/usr/bin/python3, which has Debian's python3-cryptography).

The cipher is three-key triple DES in ECB mode without padding; its 24-byte
key is the key text repeated. An enciphered line is "::::" and the upper-case
hexadecimal digits of a block of L bytes (the smallest multiple of 48 that
holds the text and 6 more bytes): 5 sequence bytes s .. s+4, the text, a zero
byte, and filler bytes continuing the sequence by position (byte j is s + j).

The printed lines are pasted into tests/web/AccountCipherTest.cpp.
"""

from cryptography.hazmat.primitives.ciphers import Cipher, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES

KEY_TEXT = "5f4dcc3b5aa765d61d8327deb882cf99"


def key24(text):
    raw = text.encode()
    return bytes(raw[i % len(raw)] for i in range(24))


def encipher(key_text, data):
    encryptor = Cipher(TripleDES(key24(key_text)), modes.ECB()).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def line(key_text, sequence, text):
    length = ((len(text) + 53) // 48) * 48
    block = bytearray((sequence + j) & 0xFF for j in range(length))
    block[5:5 + len(text)] = text
    block[5 + len(text)] = 0
    return "::::" + encipher(key_text, bytes(block)).hex().upper()


print("blocks", encipher(KEY_TEXT, b"block00!block01!").hex().upper())
print("short key", encipher("abc", b"12345678").hex().upper())
print("account line", line(KEY_TEXT, 0x41, b"admin:secret"))
print("filter line", line(KEY_TEXT, 0xFE, b"10.0.0.0/8"))
