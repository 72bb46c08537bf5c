#!/usr/bin/python3
"""An SSH host on Debian's python3-paramiko for the client key-exchange test
(SshKexParamikoTest): it offers exactly one method, host key, cipher, MAC
and compression, accepts one connection on 127.0.0.1, answers the service
request, lets the client in by the "none" method, re-keys when the client sends the global request "rekey@test", and
on exit prints what it saw:

    port <n>                        (first, as soon as it listens)
    session_id <hex>
    requests <kind>,<kind>,...
    ciphers <from client> <to client>
    done

Usage: kex_paramiko_host.py KEX HOSTKEY_FILE KEY_TYPE CIPHER MAC COMPRESSION MODULI_FILE
"""

import socket
import sys
import threading
import time

import paramiko

DEADLINE_SECONDS = 60


class Host(paramiko.ServerInterface):
    def __init__(self, transport_holder):
        self.requests = []
        self.holder = transport_holder

    def get_allowed_auths(self, username):
        return "none"

    def check_auth_none(self, username):
        return paramiko.AUTH_SUCCESSFUL

    def check_global_request(self, kind, msg):
        self.requests.append(kind)
        if kind == "rekey@test":
            # Renegotiation waits for its own end, so it runs off the
            # transport's thread.
            threading.Thread(target=self.holder[0].renegotiate_keys, daemon=True).start()
        return False


def main():
    kex, key_file, key_type, cipher, mac, compression, moduli = sys.argv[1:8]
    key = paramiko.RSAKey.from_private_key_file(key_file) if key_type == "ssh-rsa" \
        else paramiko.DSSKey.from_private_key_file(key_file)
    if "group-exchange" in kex and not paramiko.Transport.load_server_moduli(moduli):
        print("error moduli not loaded", flush=True)
        return 1

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(DEADLINE_SECONDS)
    print("port %d" % listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    listener.close()

    transport = paramiko.Transport(connection)
    options = transport.get_security_options()
    options.kex = (kex,)
    options.key_types = (key_type,)
    options.ciphers = (cipher,)
    options.digests = (mac,)
    options.compression = (compression,)
    transport.add_server_key(key)
    holder = [transport]
    host = Host(holder)
    transport.start_server(server=host)

    deadline = time.monotonic() + DEADLINE_SECONDS
    while transport.is_active() and time.monotonic() < deadline:
        time.sleep(0.02)
    print("session_id %s" % (transport.session_id or b"").hex())
    print("requests %s" % ",".join(host.requests))
    print("ciphers %s %s" % (transport.remote_cipher, transport.local_cipher))
    print("done", flush=True)
    transport.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
