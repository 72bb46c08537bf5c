"""End-to-end tests of the station-ID template: the real Quillarch takes a
station ID from the first host output of each session that is at least the
buffer length long, from an ASCII host and from an EBCDIC host, and shows it
in its DEBUG log; a template that does not compile is reported once per
session, however many reads follow."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "hosts"))
import hspc  # noqa: E402
import screen_host  # noqa: E402
from relay_e2e_test import WAIT, ProxyTestCase, wait_until  # noqa: E402

TEMPLATE = r"Display[ .]+:\s+(\S+)"
TAKEN = "Station ID '%s' taken from host output"
FAILED = "Station ID template compilation failed (%s)"
# Later screens name other stations: only the first long enough output counts.
STATIONS = ["QPADEV0042", "QPADEV0043"]


class StationIdTest(ProxyTestCase):
    # label: (host service options, screen host options)
    SERVICES = {
        "ascii": ('    stationid-template "%s"\n' % TEMPLATE, []),
        "ebcdic": ('    codeset EBCDIC\n    stationid-template "%s"\n' % TEMPLATE, ["--codeset", "ebcdic"]),
        "late": ('    stationid-template "%s"\n' % TEMPLATE, ["--preamble", "Display . . :   EARLY01"]),
        "broken": ('    stationid-template "("\n', []),
    }

    def configure(self):
        self.screens = {}
        hosts = ""
        for label, (service, options) in self.SERVICES.items():
            self.screens[label] = self.start_host(label, "screen_host.py", "--stations", ",".join(STATIONS), *options)
            hosts += "hostservice %s\n    connect 127.0.0.1:%d\n%s" % (label, self.screens[label].port, service)
        return ("loglevel debug\n%sproxyservice main\n    listen 127.0.0.1:%d\n    server %s\n"
                % (hosts, self.proxy_port, ", ".join(self.SERVICES)))

    def run_session(self, label, codeset="ascii", preamble=None):
        """A session that gets every piece the host paints, the next one after
        each keystroke, and then leaves; returns the session's name."""
        s, reply = self.open_session("127.0.0.1:%d" % self.screens[label].port)
        self.assertEqual((reply.status, reply.error_status), (1, 0))
        name = "127.0.0.1:%d-" % s.getsockname()[1]
        s.settimeout(WAIT)
        for n, piece in enumerate(screen_host.chunks(STATIONS, codeset, preamble)):
            if n:
                s.sendall(b"\r")
            # The bytes reach the client as the host sent them, EBCDIC too.
            self.assertEqual(hspc.read_exactly(s, len(piece)), piece)
        s.close()
        # The end of file is logged after every host read of the session.
        self.assertTrue(wait_until(lambda: any("Encountered end-of-file on Client" in line
                                               for line in self.session_lines(name))), self.log()[-6000:])
        return name

    def session_lines(self, name):
        return [line.split(" | ", 1)[-1] for line in self.log().splitlines() if (" | " + name) in line]

    def test_station_id_comes_from_the_first_long_enough_host_output(self):
        cases = [
            ("ASCII host", "ascii", "ascii", None),
            ("EBCDIC host: matched as ASCII with its control bytes as blanks", "ebcdic", "ebcdic", None),
            ("a first output shorter than the buffer length is not examined", "late", "ascii",
             "Display . . :   EARLY01"),
        ]
        for name, label, codeset, preamble in cases:
            with self.subTest(name):
                session = self.run_session(label, codeset, preamble)
                taken = [line for line in self.session_lines(session) if "Station ID" in line]
                self.assertEqual(len(taken), 1, taken)
                self.assertRegex(taken[0], "^%s\\d+: %s$" % (re.escape(session), re.escape(TAKEN % STATIONS[0])))
        self.assertNotIn("EARLY01", self.log())
        self.assertNotIn(FAILED % TEMPLATE, self.log())

    def test_template_that_does_not_compile_is_reported_once_per_session(self):
        sessions = [self.run_session("broken") for _ in range(2)]
        for session in sessions:
            lines = [line for line in self.session_lines(session) if "Station ID" in line]
            self.assertEqual(len(lines), 1, lines)
            self.assertRegex(lines[0], "^%s\\d+: %s$" % (re.escape(session), re.escape(FAILED % "(")))
        self.assertEqual(self.log().count(FAILED % "("), len(sessions))
        # The sessions went on without a station ID.
        self.assertNotIn("taken from host output", self.log())


if __name__ == "__main__":
    unittest.main()
