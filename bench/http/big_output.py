#!/usr/bin/env python3
"""CPU time and minor page faults of the one worker process per request for a
1, 16 and 64 MiB plain output (tessaro's big_output guest beside mod_lua
writing the same bytes in the same 64 KiB pieces) and a 16 and 64 MiB POST
echoed (the streaming CGI guest beside mod_lua reading it whole), the rows
taking turns.
Prints one line per row: "ROW|LABEL|CPU_MS|FAULTS", the median CPU time of a
request and its mean count of minor page faults.

Usage: bench/http/big_output.py BUILD_DIR [REQUESTS]
"""

import glob
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import servers  # noqa: E402
import stats  # noqa: E402

ROWS = [
    ("O1", "tessaro plain, 1 MiB output", "/output-1m", 1 << 20),
    ("O2", "mod_lua, 1 MiB output", "/lua-output?1048576", 1 << 20),
    ("O3", "tessaro plain, 16 MiB output", "/output-16m", 16 << 20),
    ("O4", "mod_lua, 16 MiB output", "/lua-output?16777216", 16 << 20),
    ("O5", "tessaro plain, 64 MiB output", "/output-64m", 64 << 20),
    ("O6", "mod_lua, 64 MiB output", "/lua-output?67108864", 64 << 20),
    ("O7", "tessaro CGI, 16 MiB POST echoed", "/echo", 16 << 20),
    ("O8", "mod_lua, 16 MiB POST echoed", "/lua-echo", 16 << 20),
    ("O9", "tessaro CGI, 64 MiB POST echoed", "/echo", 64 << 20),
    ("O10", "mod_lua, 64 MiB POST echoed", "/lua-echo", 64 << 20),
]


def usage(pid):
    """CPU time in ns of the worker's threads (schedstat) and its minor faults."""
    ns = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                ns += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    with open("/proc/%d/stat" % pid) as f:
        faults = int(f.read().rsplit(")", 1)[1].split()[7])
    return ns, faults


def fetch(scratch, path, size):
    """Bytes of the answer to a row's request (a POST of size bytes for echoes)."""
    args = [scratch.url(path)]
    if path.endswith("echo"):
        args = ["--data-binary", "@" + scratch.path("post-%d" % size)] + args
    p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}"] + args, stdout=subprocess.PIPE)
    return p.stdout.decode().strip()


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: bench/http/big_output.py BUILD_DIR [REQUESTS]")
    build = servers.Build(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    for f in (build.tessaro, build.guest("big_output.wasm"), os.path.join(servers.MODDIR, "mod_lua.so")):
        if not os.path.exists(f):
            sys.exit("big_output: %s is missing" % f)
    scratch = servers.Scratch(build, os.path.join(build.dir, "bench", "big-output-run")).prepare()
    for size in (64 << 20, 16 << 20):
        with open(scratch.path("post-%d" % size), "wb") as f:
            f.write(b"e" * size)
    server = servers.apache(scratch, "O", "big_output.conf.in").start()
    try:
        server.wait_answers(scratch.url("/output-1m"))
        (pid, *_) = server.children()
        for _, _, path, size in ROWS:
            got = fetch(scratch, path, size)
            if got != str(size):
                sys.exit("big_output: %s answered %s bytes, not %d" % (path, got, size))
        cpu = {row: [] for row, *_ in ROWS}
        faults = {row: 0 for row, *_ in ROWS}
        # One request of each row per round, so that drifts of the machine reach all.
        for _ in range(n):
            for row, _, path, size in ROWS:
                t0, f0 = usage(pid)
                fetch(scratch, path, size)
                t1, f1 = usage(pid)
                cpu[row].append(t1 - t0)
                faults[row] += f1 - f0
        if server.children()[:1] != [pid]:
            sys.exit("big_output: the worker changed")
    finally:
        server.stop()
    for row, label, _, _ in ROWS:
        print("%s|%s|%.2f|%.0f" % (row, label, stats.median(cpu[row]) / 1e6, faults[row] / n))


if __name__ == "__main__":
    main()
