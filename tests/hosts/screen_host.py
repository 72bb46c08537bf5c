#!/usr/bin/python3
"""A host that paints sign-on screens naming a display station, as a
midrange host does: one screen per name in --stations, the first at once
and each further one when the client sends something (a keystroke); after
the last it echoes. --preamble sends a short line first and waits for a
keystroke before the first screen. --codeset ebcdic sends the screens in
EBCDIC (code page 037) with a set-buffer-address order before each line
instead of CR LF, and an attribute byte before the station's name."""

import codecs

import hostbase

COLUMNS = 80
SET_BUFFER_ADDRESS = 0x11
# The attribute byte that starts a highlighted field: a control byte in EBCDIC.
HIGH_INTENSITY = 0x22


def screen_lines(station):
    return [
        "Sign On".center(COLUMNS - 2),
        "System  . . . . . :   QSYS01".rjust(COLUMNS - 2),
        "Subsystem . . . . :   QINTER".rjust(COLUMNS - 2),
        ("Display . . . . . :   %s" % station).rjust(COLUMNS - 2),
        "",
        "User  . . . . . . . . . . . . . .",
        "Password  . . . . . . . . . . . .",
        "Program/procedure . . . . . . . .",
    ]


def encode(text, codeset):
    return codecs.encode(text, "cp037") if codeset == "ebcdic" else text.encode("ascii")


def screen(station, codeset="ascii"):
    """The bytes of one screen: more than 400 and fewer than 1024, with the
    station's line well inside the first 1023."""
    out = b""
    for row, line in enumerate(screen_lines(station), start=1):
        text = line.ljust(COLUMNS - 2)
        if codeset == "ebcdic":
            field = bytearray(encode(text, codeset))
            if station in text:
                # The station's field starts with its attribute byte, in
                # place of the blank before the name.
                field[text.index(station) - 1] = HIGH_INTENSITY
            # An order and its row and column: control bytes, not text.
            out += bytes([SET_BUFFER_ADDRESS, row, 1]) + bytes(field)
        else:
            out += encode(text, codeset) + b"\r\n"
    return out


def chunks(stations, codeset="ascii", preamble=None):
    """What the host sends, in order: one piece per client keystroke."""
    pieces = [encode(preamble + "\r\n", codeset)] if preamble else []
    return pieces + [screen(station, codeset) for station in stations]


def add_options(parser):
    parser.add_argument("--stations", default="QPADEV0001", help="comma-separated station names, one screen each")
    parser.add_argument("--codeset", choices=("ascii", "ebcdic"), default="ascii")
    parser.add_argument("--preamble", help="a short line sent before the first screen")


def painter(pieces):
    def run(conn, recorder):
        conn.sendall(pieces[0])
        following = iter(pieces[1:])
        return hostbase.answer_each_read(conn, recorder, lambda data: next(following, data))
    return run


if __name__ == "__main__":
    args = hostbase.options(__doc__, add_options)
    hostbase.serve(args, painter(chunks(args.stations.split(","), args.codeset, args.preamble)))
