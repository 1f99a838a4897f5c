#!/usr/bin/env python3
"""One-byte round trips through several paths at once, taking turns.

Each path is opened once and kept: a command whose stdin and stdout carry
the bytes (`--cmd NAME 'SHELL COMMAND'`, e.g. ssh HOST cat), or a TCP
connection to an echo (`--tcp NAME HOST:PORT`). After a warm-up, every
round sends one byte through each path in turn and times its way back, so
that the paths share whatever the machine does meanwhile. Prints, per path,
the median and the 99th percentile in microseconds and the ratio of its
median to the first path's, with the load average beside them.

Usage: round_trip.py [--samples N] [--warmup N] (--cmd NAME CMD | --tcp NAME HOST:PORT)...
"""
import argparse
import os
import socket
import subprocess
import sys
import time


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Cmd:
    def __init__(self, cmd):
        self.p = subprocess.Popen(cmd, shell=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.w, self.r = self.p.stdin.fileno(), self.p.stdout.fileno()

    def once(self):
        t = time.perf_counter()
        os.write(self.w, b"x")
        if os.read(self.r, 1) != b"x":
            raise SystemExit("a path did not echo its byte")
        return time.perf_counter() - t

    def close(self):
        self.p.stdin.close()
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()


class Tcp:
    def __init__(self, where):
        host, port = where.rsplit(":", 1)
        self.s = socket.create_connection((host, int(port)))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def once(self):
        t = time.perf_counter()
        self.s.sendall(b"x")
        if self.s.recv(1) != b"x":
            raise SystemExit("a path did not echo its byte")
        return time.perf_counter() - t

    def close(self):
        self.s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--warmup", type=int, default=50)
    ap.add_argument("--cmd", nargs=2, action="append", default=[], metavar=("NAME", "CMD"))
    ap.add_argument("--tcp", nargs=2, action="append", default=[], metavar=("NAME", "HOST:PORT"))
    a = ap.parse_args()
    # The order given on the command line, the first being the reference.
    order = []
    argv = sys.argv[1:]
    for i, v in enumerate(argv):
        if v in ("--cmd", "--tcp"):
            order.append((v, argv[i + 1], argv[i + 2]))
    paths = [(name, Cmd(spec) if kind == "--cmd" else Tcp(spec)) for kind, name, spec in order]
    for _ in range(a.warmup):
        for _, p in paths:
            p.once()
    before = load()
    times = {name: [] for name, _ in paths}
    for _ in range(a.samples):
        for name, p in paths:
            times[name].append(p.once())
    after = load()
    for _, p in paths:
        p.close()
    ref = None
    width = max(len(name) for name, _ in paths)
    for name, _ in paths:
        ts = sorted(times[name])
        med = ts[len(ts) // 2] * 1e6
        p99 = ts[min(len(ts) - 1, len(ts) * 99 // 100)] * 1e6
        ref = ref or med
        print(f"  {name:<{width}}  median {med:7.0f} us  p99 {p99:7.0f} us  x{med / ref:5.2f}  (load {before}-{after})")


if __name__ == "__main__":
    main()
