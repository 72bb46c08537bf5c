#!/usr/bin/env python3
"""Known-answer vectors for the SSH client's protocol 2 key exchange,
computed here from the published definitions with Python's own integers and
hashlib (no SSH library involved):

- the two fixed groups, built from their defining formulas with pi computed
  here: RFC 2409 group 2, p = 2^1024 - 2^960 - 1 + 2^64 * (floor(2^894 pi)
  + 129093), and RFC 3526 group 14, p = 2^2048 - 2^1984 - 1 + 2^64 *
  (floor(2^1918 pi) + 124476), both with generator 2;
- Diffie-Hellman public values and shared secrets in those groups;
- the exchange hash of the fixed-group method (RFC 4253, section 8) and of
  the group exchange (RFC 4419, section 3), also after an old-style request
  that names only the wanted size;
- the six derived keys (RFC 4253, section 7.2), with and without the shared
  secret in the derivation.

Run it from the repository root; it rewrites tests/data/ssh/kex_vectors.txt:
    python3 tests/tools/ssh_kex_vectors.py
"""

import hashlib
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data", "ssh")


def stream(label, length):
    """Deterministic bytes for values of the cases."""
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(("%s/%d" % (label, counter)).encode()).digest()
        counter += 1
    return out[:length]


def number(label, length):
    return int.from_bytes(stream(label, length), "big")


def arctan_inverse(x, one):
    """arctan(1/x) scaled by one, by its series."""
    total = term = one // x
    x2 = x * x
    n = 1
    sign = -1
    while term:
        term //= x2
        total += sign * (term // (2 * n + 1))
        sign = -sign
        n += 1
    return total


def pi_scaled(bits):
    """floor(pi * 2^bits), by Machin's formula with guard bits."""
    guard = 64
    one = 1 << (bits + guard)
    pi = 4 * (4 * arctan_inverse(5, one) - arctan_inverse(239, one))
    return pi >> guard


def modp_prime(size, pi_bits, offset):
    return (1 << size) - (1 << (size - 64)) - 1 + (1 << 64) * (pi_scaled(pi_bits) + offset)


GROUP1 = modp_prime(1024, 894, 129093)
GROUP14 = modp_prime(2048, 1918, 124476)


def is_probable_prime(n, rounds=24):
    if n < 4:
        return n in (2, 3)
    if n % 2 == 0:
        return False
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for i in range(rounds):
        a = 2 + number("witness/%d/%d" % (n % 1000003, i), 32) % (n - 3)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def mpint(value):
    """RFC 4251 mpint of a non-negative number."""
    if value == 0:
        return b"\0\0\0\0"
    body = value.to_bytes((value.bit_length() + 7) // 8, "big")
    if body[0] & 0x80:
        body = b"\0" + body
    return len(body).to_bytes(4, "big") + body


def string(data):
    if isinstance(data, str):
        data = data.encode()
    return len(data).to_bytes(4, "big") + data


def uint32(value):
    return value.to_bytes(4, "big")


def hexstr(value):
    return value.hex() if isinstance(value, bytes) else "%x" % value


DIGESTS = {"sha1": hashlib.sha1, "sha256": hashlib.sha256}


def kexinit_body(label):
    """A KEXINIT body: cookie, ten name lists, first-follows and reserved."""
    lists = [
        "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
        "ssh-rsa,ssh-dss",
        "aes128-cbc,3des-cbc", "aes128-cbc,3des-cbc",
        "hmac-sha1,hmac-md5", "hmac-sha1,hmac-md5",
        "none,zlib", "none,zlib", "", "",
    ]
    body = stream(label + "/cookie", 16) + b"".join(string(item) for item in lists)
    return body + b"\0" + uint32(0)


def exchange_prefix(v_c, v_s, i_c, i_s, k_s):
    return (string(v_c) + string(v_s) + string(b"\x14" + i_c) + string(b"\x14" + i_s) + string(k_s))


def dh_hash_case(title, group):
    p = GROUP1 if group == 1 else GROUP14
    x = number(title + "/x", 32)
    y = number(title + "/y", 32)
    e, f = pow(2, x, p), pow(2, y, p)
    k = pow(f, x, p)
    v_c, v_s = "SSH-2.0-Quillarch_4.5", "SSH-2.0-Host_" + title
    i_c, i_s = kexinit_body(title + "/client"), kexinit_body(title + "/server")
    k_s = string("ssh-rsa") + mpint(65537) + mpint(number(title + "/n", 128) | (1 << 1023))
    data = exchange_prefix(v_c, v_s, i_c, i_s, k_s) + mpint(e) + mpint(f) + mpint(k)
    return [
        "kind=dh_hash", "case=" + title, "v_c=" + v_c, "v_s=" + v_s, "i_c=" + hexstr(i_c),
        "i_s=" + hexstr(i_s), "k_s=" + hexstr(k_s), "e=" + hexstr(e), "f=" + hexstr(f),
        "k=" + hexstr(k), "h=" + hashlib.sha1(data).hexdigest(),
    ]


def gex_hash_case(title, digest, minimum, wanted, maximum):
    p = GROUP14
    g = 5
    x = number(title + "/x", 32)
    y = number(title + "/y", 32)
    e, f = pow(g, x, p), pow(g, y, p)
    k = pow(f, x, p)
    v_c, v_s = "SSH-2.0-Quillarch_4.5", "SSH-2.0-Host_" + title
    i_c, i_s = kexinit_body(title + "/client"), kexinit_body(title + "/server")
    k_s = string("ssh-dss") + b"".join(mpint(number(title + "/dsa%d" % i, 64)) for i in range(4))
    sizes = uint32(wanted) if minimum < 0 or maximum < 0 else uint32(minimum) + uint32(wanted) + uint32(maximum)
    data = exchange_prefix(v_c, v_s, i_c, i_s, k_s) + sizes + mpint(p) + mpint(g)
    data += mpint(e) + mpint(f) + mpint(k)
    return [
        "kind=gex_hash", "case=" + title, "digest=" + digest, "v_c=" + v_c, "v_s=" + v_s,
        "i_c=" + hexstr(i_c), "i_s=" + hexstr(i_s), "k_s=" + hexstr(k_s),
        "min=%d" % minimum, "wanted=%d" % wanted, "max=%d" % maximum, "p=" + hexstr(p),
        "g=" + hexstr(g), "e=" + hexstr(e), "f=" + hexstr(f), "k=" + hexstr(k),
        "h=" + DIGESTS[digest](data).hexdigest(),
    ]


def derive(digest, k, h, session_id, letter, need, with_k):
    hasher = DIGESTS[digest]
    secret = mpint(k) if with_k else b""
    key = hasher(secret + h + letter.encode() + session_id).digest()
    while len(key) < need:
        key += hasher(secret + h + key).digest()
    return key[:need]


def derive_case(title, digest, k, need, with_k=True, rekey=False):
    size = DIGESTS[digest]().digest_size
    h = stream(title + "/h", size)
    session_id = stream(title + "/session", size) if rekey else h
    lines = [
        "kind=derive", "case=" + title, "digest=" + digest, "k=" + hexstr(k), "h=" + hexstr(h),
        "session_id=" + hexstr(session_id), "need=%d" % need, "no_k=%d" % (0 if with_k else 1),
    ]
    for letter in "ABCDEF":
        lines.append("%s=%s" % (letter, hexstr(derive(digest, k, h, session_id, letter, need, with_k))))
    return lines


def dh_secret_case(title, group):
    p = GROUP1 if group == 1 else GROUP14
    x = number(title + "/x", 32)
    y = number(title + "/y", 32)
    return [
        "kind=dh_secret", "case=" + title, "group=%d" % group, "x=" + hexstr(x),
        "e=" + hexstr(pow(2, x, p)), "f=" + hexstr(pow(2, y, p)), "k=" + hexstr(pow(pow(2, y, p), x, p)),
    ]


def self_check():
    for p, bits in ((GROUP1, 1024), (GROUP14, 2048)):
        assert p.bit_length() == bits
        assert is_probable_prime(p) and is_probable_prime((p - 1) // 2), "the MODP groups are safe primes"


def cases():
    top_bit = number("derive/k-high", 128) | (1 << 1023)
    low = number("derive/k-low", 100) >> 9  # an mpint without a leading zero byte
    yield ["kind=group", "case=RFC 2409 group 2", "group=1", "p=" + hexstr(GROUP1)]
    yield ["kind=group", "case=RFC 3526 group 14", "group=14", "p=" + hexstr(GROUP14)]
    yield dh_secret_case("group 1 secret", 1)
    yield dh_secret_case("group 14 secret", 14)
    yield dh_hash_case("group 1 hash", 1)
    yield dh_hash_case("group 14 hash", 14)
    yield gex_hash_case("gex sha1", "sha1", 1024, 2048, 8192)
    yield gex_hash_case("gex sha256", "sha256", 1024, 4096, 8192)
    yield gex_hash_case("gex old request", "sha1", -1, 1024, -1)
    yield derive_case("sha1 one digest", "sha1", top_bit, 16)
    yield derive_case("sha1 two digests", "sha1", low, 32)
    yield derive_case("sha256 one digest", "sha256", top_bit, 32)
    yield derive_case("sha256 two digests", "sha256", low, 40)
    yield derive_case("sha1 without K", "sha1", top_bit, 24, with_k=False)
    yield derive_case("sha1 re-key", "sha1", low, 20, rekey=True)


def main():
    self_check()
    path = os.path.join(DATA, "kex_vectors.txt")
    with open(path, "w") as out:
        out.write("# Made by tests/tools/ssh_kex_vectors.py; numbers in hexadecimal, bytes as hex pairs.\n")
        out.write("\n\n".join("\n".join(case) for case in cases()))
        out.write("\n")


if __name__ == "__main__":
    main()
