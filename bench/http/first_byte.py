#!/usr/bin/env python3
"""Time to the first byte of a large output: tessaro in plain mode answering
100 MB from a guest that writes from its start, on one worker. Prints
"T1|LABEL|SECONDS TO FIRST BYTE|SECONDS IN ALL" (medians of 5 requests).

Usage: bench/http/first_byte.py BUILD_DIR
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import servers  # noqa: E402
import stats  # noqa: E402


class Failure(Exception):
    pass


def measure(build):
    """("T1", label, median seconds to the first byte, median in all)."""
    if build.missing([build.guest("big_output.wasm")]):
        raise Failure("build %s first" % build.dir)
    scratch = servers.Scratch(build, os.path.join(build.dir, "bench", "first-byte-run")).prepare()
    server = servers.apache(scratch, "T1", "tessaro_memory.conf.in").start()
    try:
        server.wait_answers(scratch.url("/output-small"))
        firsts, totals = [], []
        for _ in range(5):
            p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_starttransfer} %{time_total}",
                                scratch.url("/output-100m")], stdout=subprocess.PIPE)
            first, total = p.stdout.decode().split()
            firsts.append(float(first))
            totals.append(float(total))
    finally:
        server.stop()
    return "T1", "tessaro plain, 100 MB output", stats.median(firsts), stats.median(totals)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/http/first_byte.py BUILD_DIR")
    try:
        print("%s|%s|%s|%s" % measure(servers.Build(sys.argv[1])))
    except Failure as e:
        sys.exit("first_byte: %s" % e)


if __name__ == "__main__":
    main()
