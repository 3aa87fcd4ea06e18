#!/usr/bin/env python3
"""Two builds' Apache rows served side by side, measured in alternation.

  bench/http/side_by_side.py BUILD_A BUILD_B [ROWS] [CONCURRENCIES] [CYCLES]
    e.g. bench/http/side_by_side.py ../base/build-release build-release "1 2b 3b" "1 32" 8

Each row of bench/http/rows (1, 2b, 3b, ...) runs once per build, all servers
at once on ports of their own. A cycle gives every server of a row one wrk run
of BENCH_DURATION seconds (3) in turn, A before B in odd cycles and B before A
in even ones, so that drift of the machine falls on both alike. A server's CPU
is that of its process tree (from /proc). Printed per row and concurrency: each
build's median µs of CPU per request, the median of the paired differences
(B minus A) and in how many cycles B cost less; then, for each build, every
row against each row before it as the median of the cycles' own ratios,
with their range (rows measured seconds apart, by the same build; pass the
same build twice for two servers of each). Separate rounds of bench.py
differ by more than a small change makes; paired cycles do not. Client and
servers are placed on CPUs as bench.py places them (BENCH_CLIENT_CPUS, off
unless set).
"""

import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import servers  # noqa: E402  (first: it puts the launcher on the path)
import accounting  # noqa: E402
import launcher  # noqa: E402

ROWS = servers.APACHE_ROWS
DURATION = max(1, int(os.environ.get("BENCH_DURATION", "3")))  # wrk takes whole seconds
CLIENT_CPUS, SERVER_CPUS = accounting.placement()  # as bench.py places them


def paired(a, b):
    """(median of b - a, cycles where b < a, cycles) over paired runs."""
    diffs = [y - x for x, y in zip(a, b)]
    return statistics.median(diffs), sum(1 for d in diffs if d < 0), len(diffs)


def ratios(a, b):
    """(median, lowest, highest) of the paired ratios b / a."""
    r = [y / x for x, y in zip(a, b)]
    return statistics.median(r), min(r), max(r)


def wrk(url, conc, seconds):
    """Requests served in one wrk run."""
    out = subprocess.run(["wrk", "-t%d" % min(conc, 4), "-c%d" % conc, "-d%ds" % seconds, url],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         preexec_fn=accounting.preexec_for(None, CLIENT_CPUS)).stdout
    m = re.search(r"(\d+) requests in", out)
    if not m or "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("wrk against %s: %s" % (url, out.strip()))
    return int(m.group(1))


def start(label, build, row):
    snippet, path = ROWS[row]
    servers.PORT = launcher.free_port()
    scratch = servers.Scratch(build, os.path.join(build.dir, "bench", "side-by-side-%s-%s" % (label, row))).prepare()
    with open(scratch.path("htdocs", "hello.txt"), "wb") as f:
        f.write(b"Hello, world!\n")
    server = servers.apache(scratch, row, snippet, preexec=accounting.preexec_for(None, SERVER_CPUS))
    server.start()
    return server, scratch.url(path)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    builds = {"A": servers.Build(argv[1]), "B": servers.Build(argv[2])}
    rows = (argv[3] if len(argv) > 3 else "1 2b 3b").split()
    concs = [int(c) for c in (argv[4] if len(argv) > 4 else "1 32").split()]
    cycles = int(argv[5]) if len(argv) > 5 else 6
    for row in rows:
        if row not in ROWS:
            sys.exit("rows are " + ", ".join(ROWS))
    started = {}
    try:
        for row in rows:
            for label, build in builds.items():
                started[(label, row)] = start(label, build, row)
        cpu = {}
        for (label, row), (server, url) in started.items():
            for conc in concs:
                wrk(url, conc, 1)  # warm-up
        for cycle in range(cycles):
            order = ["A", "B"] if cycle % 2 == 0 else ["B", "A"]
            for row in rows:
                for conc in concs:
                    for label in order:
                        server, url = started[(label, row)]
                        before = accounting.tree_cpu_ns([server.pid])
                        served = wrk(url, conc, DURATION)
                        used = accounting.tree_cpu_ns([server.pid]) - before
                        cpu.setdefault((row, conc, label), []).append(used / served / 1000)
        print("A: %s\nB: %s\n%d cycles of %d s per server; µs of server CPU per request, medians" %
              (builds["A"].dir, builds["B"].dir, cycles, DURATION))
        print("%-4s %4s %9s %9s %12s %10s" % ("row", "c", "A", "B", "B-A paired", "B cheaper"))
        for row in rows:
            for conc in concs:
                a, b = cpu[(row, conc, "A")], cpu[(row, conc, "B")]
                diff, cheaper, n = paired(a, b)
                print("%-4s %4d %9.1f %9.1f %+12.1f %7d of %d" %
                      (row, conc, statistics.median(a), statistics.median(b), diff, cheaper, n))
        if len(rows) > 1:
            print("rows against each other, CPU per request: median of the cycles' ratios [lowest, highest]")
            for i, row in enumerate(rows):
                for base in rows[:i]:
                    for conc in concs:
                        cells = []
                        for label in builds:
                            med, low, high = ratios(cpu[(base, conc, label)], cpu[(row, conc, label)])
                            cells.append("%s %.2fx [%.2f, %.2f]" % (label, med, low, high))
                        print("%-3s / %-3s c=%-3d %s" % (row, base, conc, "   ".join(cells)))
    finally:
        for server, _ in started.values():
            server.stop()


if __name__ == "__main__":
    main(sys.argv)
