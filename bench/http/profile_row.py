#!/usr/bin/env python3
"""Profiles one row (1: static, 2: tessaro plain, 3: tessaro CGI, 2b and 3b:
without the file walk, 7: mod_lua) of the HTTP benchmark.
  bench/http/profile_row.py BUILD_DIR ROW callgrind [REQUESTS]
    httpd -X under callgrind, REQUESTS keep-alive requests; prints the
    inclusive and self cost per request of the busiest functions (engine
    with on-demand instance allocation: valgrind cannot hold the pool).
  bench/http/profile_row.py BUILD_DIR ROW perf [SECONDS] [CONCURRENCY]
    the normal server under perf record -e cpu-clock (kernel included).
"""

import os
import re
import resource
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import servers  # noqa: E402

ROWS = servers.APACHE_ROWS
# Valgrind cannot map the engine's instance pool (about half a TiB of address
# space); an address-space limit makes the engine allocate instances on
# demand instead, so this profile shows that allocator.
AS_LIMIT = int(os.environ.get("CALLGRIND_AS_LIMIT_KB", "67108864")) * 1024


class Failure(Exception):
    pass


def prepare(build, row, mode):
    if row not in ROWS:
        raise Failure("row must be 1, 2, 3, 2b, 3b or 7")
    if row != "1" and not os.path.exists(build.tessaro):
        raise Failure(build.tessaro + " is missing")
    scratch = servers.Scratch(build, os.path.join(build.dir, "bench", "profile-run")).prepare()
    with open(scratch.path("htdocs", "hello.txt"), "wb") as f:
        f.write(subprocess.run([build.corvane_run, build.guest("hello.wasm")], stdout=subprocess.PIPE).stdout)
    out = os.path.join(build.dir, "bench", "profile-%s-%s" % (row, mode))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    return scratch, out


def requests(url, n):
    """n requests over one keep-alive connection."""
    args = []
    for _ in range(n):
        args += ["-o", "/dev/null", url]
    subprocess.run(["curl", "-s"] + args, check=False)


def cost_lines(path, total, n, count):
    """The first count functions of a callgrind_annotate listing: cost per
    request, share of the total, name."""
    lines = []
    with open(path) as f:
        next(f, None)
        for line in f:
            m = re.match(r"^\s*([0-9,]+) +\([^)]*\) +(.*)$", line)
            if m and len(lines) < count:
                c = int(m.group(1).replace(",", ""))
                lines.append("%12.0f  %5.1f%%  %s" % (c / n, 100 * c / total, m.group(2)[:150]))
    return lines


def callgrind(build, row, n=2000, report=None):
    """Instructions per request of a row under callgrind; report(text) gets
    the busiest functions. Only connection processing is counted (startup
    and the module's compilation are not); the cost of the one probe request
    is spread too."""
    snippet, path = ROWS[row]
    scratch, out = prepare(build, row, "callgrind")
    prefix = []
    if os.geteuid() == 0:
        # As root, the profiled server runs as its user from the start:
        # valgrind writes its profile after Apache has changed user.
        for top in (out, scratch.dir):
            for d, _, files in os.walk(top):
                for name in [d] + [os.path.join(d, f) for f in files]:
                    shutil.chown(name, servers.RUN_USER, servers.RUN_GROUP)
        prefix = ["setpriv", "--reuid=" + servers.RUN_USER, "--regid=" + servers.RUN_GROUP, "--init-groups"]
    prefix += ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(out, "callgrind.out"),
               "--collect-atstart=no", "--toggle-collect=ap_run_process_connection"]

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (AS_LIMIT, AS_LIMIT))

    server = servers.apache(scratch, row, snippet, prefix=prefix, args=["-X"], preexec=limit)
    server.console = os.path.join(out, "server.log")
    server.spawn()
    try:
        server.wait_answers(scratch.url(path), timeout=300)
        requests(scratch.url(path), n)
    finally:
        server.stop(timeout=120)
    n += 1
    dump = os.path.join(out, "callgrind.out")
    inclusive, self_cost = os.path.join(out, "inclusive.txt"), os.path.join(out, "self.txt")
    for flag, dest in (("yes", inclusive), ("no", self_cost)):
        with open(dest, "w") as f:
            subprocess.run(["callgrind_annotate", "--inclusive=" + flag, dump], stdout=f, stderr=subprocess.DEVNULL)
    with open(inclusive) as f:
        m = re.search(r"^\s*([0-9,]+).*PROGRAM TOTALS", f.read(), re.M)
    if not m:
        raise Failure("callgrind wrote no totals; see " + os.path.join(out, "server.log"))
    total = int(m.group(1).replace(",", ""))
    if report:
        report("\n".join(
            ["callgrind: %d requests, %.0f instructions per request (all threads)" % (n, total / n),
             "inclusive, per request and share of the total:"] + cost_lines(inclusive, total, n, 45)
            + ["self, top 30:"] + cost_lines(self_cost, total, n, 30) + ["files: " + out]))
    return {"requests": n, "per_request": total / n, "files": out}


def perf(build, row, seconds=5, conc=1):
    import launcher

    snippet, path = ROWS[row]
    scratch, out = prepare(build, row, "perf")
    url = scratch.url(path)
    threads = "-t%d" % min(conc, 4)
    server = servers.apache(scratch, row, snippet)
    server.console = os.path.join(out, "server.log")
    server.start(timeout=300)
    try:
        server.wait_answers(url)
        subprocess.run(["wrk", threads, "-c%d" % conc, "-d2s", url], stdout=subprocess.DEVNULL)
        pids = ",".join(str(p) for p in launcher.descendants(server.pid))
        data = os.path.join(out, "perf.data")
        recorder = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "--call-graph",
                                     "dwarf,32768", "-p", pids, "-o", data, "--", "sleep", str(seconds)],
                                    stderr=subprocess.DEVNULL)
        result = subprocess.run(["wrk", threads, "-c%d" % conc, "-d%ds" % seconds, url],
                                stdout=subprocess.PIPE).stdout.decode()
        recorder.wait()
    finally:
        server.stop()
    print("\n".join(l for l in result.splitlines() if "requests in" in l or "Requests/sec" in l))
    m = re.search(r"^\s*(\d+) requests in", result, re.M)
    reqs = m.group(1) if m else "0"
    report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,sym", "--stdio",
                             "-g", "none"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    top = [l for l in report.splitlines() if re.match(r"^ +[0-9]", l)][:45]
    with open(os.path.join(out, "self.txt"), "w") as f:
        f.write("\n".join(top) + "\n")
    script = os.path.join(out, "perf.script")
    # --no-inline: addr2line can hang on the compiled modules' files.
    with open(script, "w") as f:
        subprocess.run(["perf", "script", "--no-inline", "-i", data, "-F", "comm,tid,period,ip,sym,dso"], stdout=f,
                       stderr=subprocess.DEVNULL)
    print("self (dso, symbol), top 25:")
    print("\n".join(l[:150] for l in top[:25]))
    print("CPU time of one request by step (%s requests):" % reqs, flush=True)
    subprocess.run([sys.executable, os.path.join(HERE, "perf_breakdown.py"), script, reqs])
    print("files: " + out)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: profile_row.py BUILD_DIR ROW callgrind|perf [N]")
    build, row = servers.Build(sys.argv[1]), sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else "callgrind"
    try:
        if mode == "callgrind":
            callgrind(build, row, int(sys.argv[4]) if len(sys.argv) > 4 else 2000, report=print)
        else:
            perf(build, row, int(sys.argv[4]) if len(sys.argv) > 4 else 5,
                 int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    except Failure as e:
        sys.exit("profile_row.py: %s" % e)


if __name__ == "__main__":
    main()
