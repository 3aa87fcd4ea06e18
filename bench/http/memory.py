#!/usr/bin/env python3
"""Peak memory of tessaro's worker process for one large request: VmHWM of
the single worker after a warm-up request and after the large one, each row
on a fresh server. Rows: P1 a 64 MiB POST echoed by a streaming CGI guest, P2
a 1 GiB and P3 a 5 GiB output in plain mode, P4 a 1 GiB POST echoed. Prints
one line per row: "ROW|LABEL|BYTES|GROWTH", GROWTH followed by " (answered N
bytes)" when the answer was not the whole body.

Usage: bench/http/memory.py BUILD_DIR
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import servers  # noqa: E402

POST_BYTES = 64 << 20
OUTPUT_BYTES = 1 << 30
UPLOAD_BYTES = 1 << 30


class Failure(Exception):
    pass


def hwm_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise Failure("no VmHWM for process %d" % pid)


def curl(args, keep="/dev/null"):
    p = subprocess.run(["curl", "-s", "-o", keep, "-w", "%{size_download}"] + args, stdout=subprocess.PIPE)
    return p.stdout.decode().strip()


def measure(scratch, row, label, size, warm, big, keep="/dev/null"):
    """(row, label, bytes, growth of VmHWM in bytes, note on a short answer)."""
    server = servers.apache(scratch, row, "tessaro_memory.conf.in").start()
    try:
        curl(warm)
        (pid, *_) = server.children() or [None]
        if pid is None:
            raise Failure("the server has no worker")
        before = hwm_bytes(pid)
        got = curl(big, keep)
        after = hwm_bytes(pid)
        if server.children()[:1] != [pid]:
            raise Failure("the worker changed during row " + row)
    finally:
        server.stop()
    short = "" if got == str(size) else " (answered %s bytes)" % got
    return row, label, size, after - before, short


def measure_all(build):
    """The rows P1 to P4 on fresh servers in BUILD/bench/memory-run."""
    missing = build.missing([build.tessaro, build.guest("stream_echo.wasm"), build.guest("big_output.wasm")])
    if missing:
        raise Failure("%s is missing (build %s first)" % (missing[0], build.dir))
    scratch = servers.Scratch(build, os.path.join(build.dir, "bench", "memory-run")).prepare()
    post, warm, answer = scratch.path("post.bin"), scratch.path("warm.bin"), scratch.path("answer-P1")
    with open(post, "wb") as f:
        f.write(os.urandom(POST_BYTES))
    with open(post, "rb") as f, open(warm, "wb") as w:
        w.write(f.read(65536))
    base = scratch.url("")
    rows = [measure(scratch, "P1", "tessaro CGI, 64 MiB POST echoed", POST_BYTES,
                    ["--data-binary", "@" + warm, base + "/echo"], ["--data-binary", "@" + post, base + "/echo"],
                    keep=answer)]
    with open(post, "rb") as a, open(answer, "rb") as b:
        if a.read() != b.read():
            raise Failure("P1 answered another body")
    os.unlink(answer)
    rows.append(measure(scratch, "P2", "tessaro plain, 1 GiB output", OUTPUT_BYTES,
                        [base + "/output-small"], [base + "/output"]))
    rows.append(measure(scratch, "P3", "tessaro plain, 5 GiB output", 5 << 30,
                        [base + "/output-small"], [base + "/output-5g"]))
    os.unlink(post)
    # The upload is sent from a file with its length and read back as it is sent.
    upload = scratch.path("upload.bin")
    with open(upload, "wb") as f:
        chunk = b"u" * (1 << 20)
        for _ in range(UPLOAD_BYTES >> 20):
            f.write(chunk)
    try:
        rows.append(measure(scratch, "P4", "tessaro CGI, 1 GiB POST echoed", UPLOAD_BYTES,
                            ["--data-binary", "@" + warm, base + "/echo"], ["-X", "POST", "-T", upload, base + "/echo"]))
    finally:
        os.unlink(upload)
    return rows


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/http/memory.py BUILD_DIR")
    try:
        for row, label, size, growth, short in measure_all(servers.Build(sys.argv[1])):
            print("%s|%s|%d|%d%s" % (row, label, size, growth, short))
    except Failure as e:
        sys.exit("memory: %s" % e)


if __name__ == "__main__":
    main()
