"""End-to-end tests of what Quillarch is for with SSH hosts: the SSH session
outlives its client. A client that is killed leaves its session running;
a new client that names the session ID gets the output kept meanwhile and
then live output, and the host never sees a second connection or login."""

import os
import random
import socket
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sshproxy import USER, SshProxyTestCase  # noqa: E402

DETACHED = "Got data from host link without client link"
KEPT = 50000


def kill(terminal):
    """Drops the client's connection at once, as a killed process would."""
    sock = terminal.link.sock
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class PersistenceTest(SshProxyTestCase):
    def host_options(self):
        return ["--kex", "diffie-hellman-group14-sha1"]

    def host_service_options(self):
        return "    reconnect-buffer 262144\n"

    def test_a_returning_client_gets_kept_then_live_output_of_the_same_ssh_session(self):
        first = self.login()
        self.assert_echoes(first, b"before the client goes")
        session_id = first.reply.plain_session_id
        # The host writes once the client is gone.
        first.send("pause 1\rout %d\r" % KEPT)
        kill(first)
        self.wait_log(DETACHED)
        kept = random.Random(KEPT).randbytes(KEPT)
        second = self.open_terminal(session_id=session_id)
        # The replay is the host's stream from the start: what the first
        # client saw, then what came while no client was attached.
        replay = second.read_exactly(len(first.transcript) + KEPT)
        self.assertEqual(replay, first.transcript + kept)
        self.assert_echoes(second, b"live after the return")
        self.assert_output(second, 10000)
        events = self.host_events()
        self.assertEqual(len(self.ssh.connections()), 1)
        self.assertEqual([e for e in events if e.startswith("AUTH") and e.endswith(" ok")],
                         ["AUTH password %s ok" % USER])
        self.assertEqual(events.count("SHELL"), 1)
        self.wait_log("Reconnected to sshhost at ")


if __name__ == "__main__":
    unittest.main()
