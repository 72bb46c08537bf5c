#!/usr/bin/env python3
"""Verifies an SSH signature with python3-cryptography, for the tests that
check the client's signatures against an implementation of their own.

    /usr/bin/python3 ssh_verify_signature.py KEY.pem DATA_HEX SIGNATURE_HEX [md5|raw]

SIGNATURE_HEX is an "ssh-rsa" or "ssh-dss" signature blob (string name,
string value); "md5" verifies an RSA signature over the MD5 digest instead
of SHA-1, "raw" takes a DSA signature as the bare 40 bytes of r and s.
Prints "valid" and exits 0, or prints why and exits 1.
"""

import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, padding, rsa, utils


def take_string(data, at):
    if len(data) < at + 4:
        raise ValueError("blob cut short")
    length = struct.unpack(">I", data[at:at + 4])[0]
    if len(data) < at + 4 + length:
        raise ValueError("blob cut short")
    return data[at + 4:at + 4 + length], at + 4 + length


def signature_value(blob, expected_name):
    name, at = take_string(blob, 0)
    if name != expected_name:
        raise ValueError("signature names %r" % name)
    value, at = take_string(blob, at)
    if at != len(blob):
        raise ValueError("bytes after the signature")
    return value


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as source:
        key = serialization.load_pem_private_key(source.read(), password=None).public_key()
    data = bytes.fromhex(sys.argv[2])
    blob = bytes.fromhex(sys.argv[3])
    option = sys.argv[4] if len(sys.argv) == 5 else ""
    try:
        if isinstance(key, rsa.RSAPublicKey):
            digest = hashes.MD5() if option == "md5" else hashes.SHA1()
            key.verify(signature_value(blob, b"ssh-rsa"), data, padding.PKCS1v15(), digest)
        elif isinstance(key, dsa.DSAPublicKey):
            value = blob if option == "raw" else signature_value(blob, b"ssh-dss")
            if len(value) != 40:
                raise ValueError("DSA value of %d bytes" % len(value))
            r = int.from_bytes(value[:20], "big")
            s = int.from_bytes(value[20:], "big")
            key.verify(utils.encode_dss_signature(r, s), data, hashes.SHA1())
        else:
            raise ValueError("unexpected key type")
    except (InvalidSignature, ValueError) as failure:
        print("invalid: %s" % (str(failure) or "signature does not verify"))
        return 1
    print("valid")
    return 0


if __name__ == "__main__":
    sys.exit(main())
