#!/usr/bin/python3
"""The web console's digest login time beside crowds of slow clients, in one
run: curl logs in (challenge, then the page) at idle, beside 50 and beside
500 slow clients from the same address (each sends a byte of a request every
few seconds and opens a new connection as soon as one is closed). Prints the
table and writes it as a section of bench/results.md.

Usage: web_slow.py [--quick]   (QUILLARCH_BIN_DIR names the build's programs)"""

import os
import re
import statistics
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(BENCH, "..", "tests", "web"))
import quillarch_web_e2e_test as web  # noqa: E402
import slow_crowd_e2e_test as crowd_test  # noqa: E402

BEGIN = "<!-- web-slow begin -->"
END = "<!-- web-slow end -->"
LOGIN_LIMIT = 60


def login_time(quillarch):
    """Seconds one curl digest login takes, or None when it failed."""
    done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time",
                           str(LOGIN_LIMIT), "--digest", "-u", "%s:%s" % (web.USER, web.PASSWORD),
                           quillarch.url("/main.html")], capture_output=True, timeout=LOGIN_LIMIT + 10)
    code, _, seconds = done.stdout.decode().partition(" ")
    return float(seconds) if done.returncode == 0 and code == "200" else None


def measure(quillarch, crowd_size, logins):
    crowd = None
    if crowd_size:
        crowd_test.CROWD = crowd_size
        crowd = crowd_test.SlowCrowd(quillarch.port)
        crowd.start()
        web.wait_until(lambda: crowd.opened >= crowd_size, 60)
        time.sleep(crowd_test.BYTE_INTERVAL)
    times, failed = [], 0
    closed_before = crowd.closed if crowd else 0
    for _ in range(logins):
        seconds = login_time(quillarch)
        if seconds is None:
            failed += 1
        else:
            times.append(seconds * 1000)
    row = {"crowd": crowd_size, "times": sorted(times), "failed": failed,
           "open": crowd.open_now if crowd else 0, "closed": (crowd.closed - closed_before) if crowd else 0}
    if crowd:
        crowd.stop()
    return row


def percentile(values, fraction):
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(round(fraction * (len(values) - 1))))]


def main():
    quick = "--quick" in sys.argv
    logins = 10 if quick else 40
    crowd_test.raise_descriptor_limit()
    quillarch = web.Quillarch()
    try:
        rows = [measure(quillarch, size, logins) for size in (0, 50, 500)]
    finally:
        quillarch.stop()
    lines = [BEGIN, "## Web console login beside slow clients", "",
             "Produced by `bench/web_slow.sh` on %s UTC. %d curl digest logins (401 challenge, then"
             % (time.strftime("%Y-%m-%d %H:%M", time.gmtime()), logins),
             "the main page) per row, one after the other, against Quillarch's web console on 127.0.0.1;",
             "the slow clients come from the same address (a byte every %.0f s, reopened when closed)."
             % crowd_test.BYTE_INTERVAL, "",
             "| slow clients | login p50 (ms) | login p90 (ms) | login max (ms) | failed | crowd open | crowd closed by the server |",
             "|---|---|---|---|---|---|---|"]
    for row in rows:
        t = row["times"]
        lines.append("| %s | %.1f | %.1f | %.1f | %d | %d | %d |"
                     % (row["crowd"] or "none (idle)", percentile(t, 0.5), percentile(t, 0.9),
                        t[-1] if t else float("nan"), row["failed"], row["open"], row["closed"]))
    lines.append(END)
    section = "\n".join(lines) + "\n"
    print(section)
    path = os.path.join(BENCH, "results.md")
    text = open(path).read() if os.path.exists(path) else ""
    text = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END) + "\n?", "", text, flags=re.S).rstrip("\n")
    with open(path, "w") as out:
        out.write((text + "\n\n" if text else "") + section)


if __name__ == "__main__":
    main()
