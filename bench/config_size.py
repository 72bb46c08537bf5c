#!/usr/bin/python3
"""Times how long Quillarch takes to load, check and start a large
configuration: N host services and N/100 proxy services, each proxy service
leading to its own hundredth of the host services. Writes the configuration
into a fresh home, starts the real program on a pseudo-terminal and measures
until every proxy service listens on its 127.0.0.1 port (read from
/proc/net/tcp, never by connecting), then asks it to end and measures until
it has. Prints one line per size: "SIZE hosts proxies start-seconds
stop-seconds cpu-seconds", the last the processor time the program had used
when every proxy service listened (user and system, all threads), which a
busy machine skews less than the elapsed time."""

import os
import pty
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

PER_PROXY = 100


def free_ports(count):
    """Ports free on 127.0.0.1 now: all bound at once so none repeats."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def configuration(hosts, ports, loglevel):
    lines = ["loglevel %s" % loglevel]
    # The host services need not answer: nothing connects through them.
    for i in range(hosts):
        lines.append("hostservice h%d\n    connect 127.0.0.1:%d" % (i, 1 + i % 60000))
    for p, port in enumerate(ports):
        labels = ", ".join("h%d" % i for i in range(p * PER_PROXY, min((p + 1) * PER_PROXY, hosts)))
        lines.append("proxyservice p%d\n    listen 127.0.0.1:%d\n    server %s" % (p, port, labels))
    return "\n".join(lines) + "\n"


def listening(ports):
    """How many of the ports have a listener on 127.0.0.1."""
    wanted = {"0100007F:%04X" % port for port in ports}
    found = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "0A" and fields[1] in wanted:
                found += 1
    return found


def cpu_seconds(pid):
    """User and system time of the process so far, all its threads."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def drain(fd, sink):
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:
            return
        if not data:
            return
        sink.append(data)


def run(program, hosts, limit, loglevel, keep):
    proxies = max(1, hosts // PER_PROXY)
    ports = free_ports(proxies)
    home = tempfile.mkdtemp(prefix="quillarch-configsize.")
    with open(os.path.join(home, "Quillarch.cfg"), "w") as cfg:
        cfg.write(configuration(hosts, ports, loglevel))
    output = []
    start = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(program, [program, "-w", home])
    reader = threading.Thread(target=drain, args=(fd, output), daemon=True)
    reader.start()
    seconds = None
    stopped = None
    try:
        while time.monotonic() - start < limit:
            if listening(ports) == len(ports):
                seconds = time.monotonic() - start
                cpu = cpu_seconds(pid)
                break
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                break
            time.sleep(0.02)
    finally:
        stop = time.monotonic()
        try:
            os.write(fd, b"x")
        except OSError:
            pass
        while time.monotonic() - stop < limit:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                stopped = time.monotonic() - stop
                break
            time.sleep(0.02)
        if stopped is None:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        os.close(fd)
        reader.join(5)
        if keep:
            print("kept %s" % home, file=sys.stderr)
        else:
            shutil.rmtree(home, ignore_errors=True)
    if seconds is None:
        sys.stderr.write(b"".join(output).decode("latin-1")[-2000:])
        print("SIZE %d %d failed" % (hosts, proxies), flush=True)
        return False
    print("SIZE %d %d %.2f %s %.2f" % (hosts, proxies, seconds, "%.2f" % stopped if stopped is not None else "failed",
                                      cpu), flush=True)
    return stopped is not None


def main(argv):
    program, limit = argv[1], float(argv[2])
    sizes = [int(size) for size in argv[3:]]
    loglevel = os.environ.get("QUILLARCH_BENCH_LOGLEVEL", "warning")
    keep = os.environ.get("QUILLARCH_BENCH_KEEP", "0") == "1"
    ok = True
    for hosts in sizes:
        ok = run(program, hosts, limit, loglevel, keep) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
