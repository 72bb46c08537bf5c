#!/usr/bin/env python3
"""Known-answer vectors for the client-link cipher, computed from the
protocol's description alone with Python's standard library.

Each direction of the link is an RC4 stream. The key of the bytes a client
sends is the first 8 bytes of SHA-1 over (client nonce, password digest,
server nonce); the key of the bytes the proxy sends is the first 8 bytes of
SHA-1 over (server nonce, password digest, client nonce). The first 256
keystream bytes of each stream are thrown away.

Run it from the repository root; it rewrites tests/data/linkcipher_vectors.txt:
    python3 tests/tools/linkcipher_vectors.py > tests/data/linkcipher_vectors.txt
"""

import hashlib

DROPPED = 256


def rc4_keystream(key, count, skip=0):
    """The RC4 keystream of the key: `count` bytes after the first `skip`."""
    state = list(range(256))
    j = 0
    for i in range(256):
        j = (j + state[i] + key[i % len(key)]) & 0xFF
        state[i], state[j] = state[j], state[i]
    out = bytearray()
    i = j = 0
    for n in range(skip + count):
        i = (i + 1) & 0xFF
        j = (j + state[i]) & 0xFF
        state[i], state[j] = state[j], state[i]
        if n >= skip:
            out.append(state[(state[i] + state[j]) & 0xFF])
    return bytes(out)


def link_key(first, second, third):
    return hashlib.sha1(first + second + third).digest()[:8]


def case(name, digest, client_nonce, server_nonce, length):
    upstream_key = link_key(client_nonce, digest, server_nonce)
    downstream_key = link_key(server_nonce, digest, client_nonce)
    lines = [
        "name=" + name,
        "digest=" + digest.hex(),
        "client_nonce=" + client_nonce.hex(),
        "server_nonce=" + server_nonce.hex(),
        "client_to_proxy_key=" + upstream_key.hex(),
        "proxy_to_client_key=" + downstream_key.hex(),
        "client_to_proxy_stream=" + rc4_keystream(upstream_key, length, DROPPED).hex(),
        "proxy_to_client_stream=" + rc4_keystream(downstream_key, length, DROPPED).hex(),
        "",
    ]
    return "\n".join(lines)


def self_check():
    # Published RC4 test vector (key "Key", plaintext "Plaintext").
    stream = rc4_keystream(b"Key", 9)
    cipher = bytes(a ^ b for a, b in zip(stream, b"Plaintext"))
    assert cipher.hex() == "bbf316e8d940af0ad3", cipher.hex()


def main():
    self_check()
    print("# Client-link cipher vectors: keys and keystreams after the 256 dropped bytes.")
    print("# Written by tests/tools/linkcipher_vectors.py; one block per case, blank line between.")
    print()
    print(case("eight-byte nonces, long stream",
               hashlib.sha1(b"secret").digest(),
               bytes(range(1, 9)),
               bytes(range(0xA1, 0xA9)),
               20000), end="\n")
    print(case("sixteen-byte nonces",
               hashlib.sha1(b"Quillarch link password").digest(),
               hashlib.sha1(b"client nonce").digest()[:16],
               hashlib.sha1(b"server nonce").digest()[:16],
               300), end="\n")
    print(case("mixed nonce lengths, zero digest",
               bytes(20),
               bytes([0xFF] * 16),
               bytes([0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77]),
               64), end="")


if __name__ == "__main__":
    main()
