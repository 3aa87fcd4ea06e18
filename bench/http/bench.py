#!/usr/bin/env python3
"""Benchmarks of a Release build, printed as one table:
  HTTP rows: Apache on 127.0.0.1 (static file, tessaro plain and CGI, mod_cgid
  with a native program and with corvane-run, tessaro echoing 1 MiB, the
  in-process peers mod_lua and PHP-FPM, and the engine's own HTTP server,
  wasmtime serve, as row 9), driven by wrk from this machine; a
  compute-bound job native and as Wasm; the worker's peak memory for large
  requests and the time to the first byte (rows P, T); the runtime library's
  per-run microbenchmark beside the engine's own floor; what bounding a run
  costs (rows B); with BENCH_PROFILE=1, callgrind instructions per request of
  rows 1 to 3.

Usage: bench/http/bench.py BUILD_DIR
Knobs: BENCH_WARMUP, BENCH_DURATION (seconds), BENCH_REPEATS (rounds over the
       rows; the median run is reported), BENCH_CONCURRENCY ("1 32"),
       BENCH_PORT, BENCH_COMPUTE_RUNS, BENCH_ROWS (e.g. "1 2 3"),
       BENCH_PROFILE (1: callgrind rows), BENCH_PROFILE_REQUESTS.

A row of the HTTP table is a Row: how to start its servers (a list of
launcher.Process, each started in the server's cgroup so that its CPU counts),
the URL path wrk requests, and the body the answer must hold; stopping a row
stops its processes. apache_row() makes one from a snippet of rows/; a server
that is not Apache is started with Bench.process(), for instance

    Row("9", "some server, hello", "/",
        lambda bench, row: [bench.process(row, [server, "--listen", "127.0.0.1:%d" % servers.PORT],
                                          ready_url="/")],
        expected=a_file_holding_the_body)
"""

import csv
import datetime
import io
import os
import platform
import re
import shutil
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass, field
from typing import Callable, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import accounting  # noqa: E402
import first_byte  # noqa: E402
import launcher  # noqa: E402  (servers puts it on the path)
import memory  # noqa: E402
import servers  # noqa: E402
import stats  # noqa: E402
from servers import ROOT  # noqa: E402

POST_BYTES = 1 << 20
HELLO_BODY = b"Hello, world!\n"
PROFILE_ROWS = ["1", "2", "3"]
ROW_FORMAT = "%-3s %-40s %5s %11s %10s %10s %12s %8s %8s  %s"


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def die(text):
    log(text)
    sys.exit(1)


class Skip(Exception):
    """A row that cannot run here; the text says why."""


@dataclass
class Row:
    id: str
    label: str
    path: str
    # start(bench, row): the row's started processes (raises Skip).
    start: Callable[["Bench", "Row"], List[launcher.Process]]
    post: Optional[str] = None
    # The file whose bytes the answer must be (default: the hello body, or
    # the POSTed file).
    expected: Optional[str] = None


def apache_row(row_id, label, snippet, path, kind="apache", post=None):
    """A row served by Apache with rows/<snippet>; kind "tessaro" needs
    mod_tessaro.so, "php" a PHP-FPM pool beside the server."""

    def start(bench, row):
        missing = servers.missing_modules(snippet)
        if kind == "tessaro" and not os.path.exists(bench.build.tessaro):
            missing.insert(0, bench.build.tessaro)
        if missing:
            raise Skip(" ".join(missing) + " missing")
        started = []
        if kind == "php":
            if not servers.PHP_FPM or not os.access(servers.PHP_FPM, os.X_OK):
                raise Skip("PHP-FPM (not installed) did not start")
            pool = servers.PhpFpm(bench.scratch, row.id, preexec=bench.acct.server_preexec())
            try:
                pool.start()
            except launcher.ServerError:
                pool.stop()
                raise Skip("PHP-FPM (%s) did not start: %s" % (servers.PHP_FPM, last_line(pool.console_text())))
            started.append(pool)
        server = servers.apache(bench.scratch, row.id, snippet, preexec=bench.acct.server_preexec())
        try:
            server.start()
        except launcher.ServerError:
            note = " ".join(server.tail(2).splitlines())[:160]
            bench.stop(started + [server])
            raise Skip("server did not start: " + note)
        return started + [server]

    return Row(row_id, label, path, start, post)


def serve_row(row_id, label):
    """The engine's own HTTP server (`wasmtime serve`, pooling allocator on,
    a fresh instance per request as it does by default) with the hello
    component that bench/http/install-peers.sh makes."""

    def start(bench, row):
        tools = servers.bench_tools()
        wasmtime = os.path.join(tools, "bin", "wasmtime")
        component = os.path.join(tools, "hello_wasi_http.wasm")
        missing = bench.build.missing([wasmtime, component])
        if missing:
            raise Skip(" ".join(missing) + " missing (bench/http/install-peers.sh did not make them)")
        argv = [wasmtime, "serve", "-O", "pooling-allocator=y", "--addr", "127.0.0.1:%d" % servers.PORT, component]
        return [bench.process(row, argv, ready_url=row.path)]

    return Row(row_id, label, "/", start)


def last_line(text):
    lines = [l for l in text.splitlines() if l.strip()]
    return lines[-1][:120] if lines else ""


class Bench:
    def __init__(self, build_dir):
        self.build = servers.Build(build_dir)
        self.warmup = float(os.environ.get("BENCH_WARMUP", "2"))
        self.duration = float(os.environ.get("BENCH_DURATION", "4"))
        self.repeats = int(os.environ.get("BENCH_REPEATS", "3"))
        self.cores = os.cpu_count()
        default = "1 32" + (" %d" % (self.cores * 2) if self.cores >= 48 else "")
        self.levels = [int(c) for c in (os.environ.get("BENCH_CONCURRENCY") or default).split()]
        self.compute_runs = int(os.environ.get("BENCH_COMPUTE_RUNS", "5"))
        self.rows_wanted = (os.environ.get("BENCH_ROWS") or "1 2 3 2a 3a 2b 3b 4 5 6 7 8 9 P").split()
        self.profile = os.environ.get("BENCH_PROFILE", "0") == "1"
        self.profile_requests = int(os.environ.get("BENCH_PROFILE_REQUESTS", "2000"))
        # PHP-FPM gets one worker per connection of the highest level.
        php_children = max([int(os.environ.get("PHP_CHILDREN", "1"))] + self.levels)
        self.scratch = servers.Scratch(self.build, os.path.join(self.build.dir, "bench", "http-run"),
                                       php_children)
        self.acct = None
        self.results = []       # (row, label, conc, rps, p50, p99, cpu, note)
        self.runs = {}          # (row, conc) -> [run]
        self.skipped = {}       # row -> reason
        self.peak = {}          # P row -> MiB
        self.first_byte = None  # seconds
        self.instr = {}         # profiled row -> instructions per request
        self.micro_instr = {}
        self.micro_cycles = {}

    # --- servers ---

    def url(self, path):
        return self.scratch.url(path)

    def process(self, row, argv, ready_url=None, ready=None, timeout=30, env=None, cwd=None):
        """Starts a server that is not Apache in the server's cgroup and
        waits until ready() holds or ready_url answers; its console is
        logs/stdout-<row>-<program>.log. Raises Skip when it does not come up."""
        console = self.scratch.path("logs", "stdout-%s-%s.log" % (row.id, os.path.basename(argv[0])))
        proc = launcher.Process(argv, console, env=env, preexec=self.acct.server_preexec(), cwd=cwd)
        proc.name = os.path.basename(argv[0])
        try:
            proc.spawn()
            if ready_url:
                proc.wait_answers(self.url(ready_url) if ready_url.startswith("/") else ready_url, timeout)
            elif ready:
                proc.wait_until(ready, timeout)
        except (launcher.ServerError, OSError) as e:
            proc.stop()
            raise Skip("%s did not start: %s" % (proc.name, last_line(str(e))))
        return proc

    def stop(self, procs):
        for p in reversed(procs):
            p.stop()
        self.acct.settle()

    # --- HTTP rows ---

    def rows(self):
        post = self.scratch.path("post.bin")
        return [
            apache_row("1", "Apache static file (ceiling)", "static.conf.in", "/hello.txt"),
            apache_row("2", "tessaro plain, hello.wasm", "tessaro_plain.conf.in", "/hello", "tessaro"),
            apache_row("3", "tessaro CGI, cgi_hello.wasm", "tessaro_cgi.conf.in", "/cgi", "tessaro"),
            apache_row("2a", "row 2, URL aliased to an existing file", "tessaro_plain_alias.conf.in", "/hello",
                       "tessaro"),
            apache_row("3a", "row 3, URL aliased to an existing file", "tessaro_cgi_alias.conf.in", "/cgi",
                       "tessaro"),
            apache_row("2b", "row 2, WasmFileWalk Off", "tessaro_plain_nowalk.conf.in", "/hello", "tessaro"),
            apache_row("3b", "row 3, WasmFileWalk Off", "tessaro_cgi_nowalk.conf.in", "/cgi", "tessaro"),
            apache_row("4", "mod_cgid, native cgi_hello", "cgid_native.conf.in", "/cgi-native"),
            apache_row("5", "mod_cgid, corvane-run cgi_hello.wasm", "cgid_corvane_run.conf.in",
                       "/cgi-corvane-run"),
            apache_row("6", "tessaro CGI, echo 1 MiB POST", "tessaro_echo.conf.in", "/echo", "tessaro", post),
            apache_row("7", "mod_lua handler (LuaScope thread)", "lua.conf.in", "/lua"),
            apache_row("8", "PHP-FPM (static pool, opcache), fcgi", "php_fpm.conf.in", "/php", "php"),
            serve_row("9", "wasmtime serve (pooling), hello component"),
        ]

    def wrk(self, conc, url, post, seconds):
        env = dict(os.environ, BENCH_POST_FILE=post or "")
        p = subprocess.run(["wrk", "-t%d" % min(conc, 4), "-c%d" % conc, "-d%gs" % seconds, "--timeout", "30s",
                            "-s", os.path.join(HERE, "report.lua"), url],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                           preexec_fn=self.acct.client_preexec())
        return p.stdout.decode("utf-8", "replace")

    def one_run(self, conc, url, post, pids):
        """One measured wrk run (see stats.wrk_run); None when wrk failed."""
        busy0, steal0 = accounting.machine_ns()
        client0 = self.acct.client_ns()
        server0 = self.acct.server_ns(pids)
        out = self.wrk(conc, url, post, self.duration)
        server1 = self.acct.server_ns(pids)
        client1 = self.acct.client_ns()
        busy1, steal1 = accounting.machine_ns()
        fields = stats.parse_result(out)
        if not fields:
            log("wrk failed: " + last_line(out))
            return None
        return stats.wrk_run(fields, server1 - server0, client1 - client0, busy1 - busy0, steal1 - steal0,
                             self.acct.client is not None)

    def check_body(self, url, expected, post):
        with open(expected, "rb") as f:
            want = f.read()
        data = None
        headers = {}
        if post:
            with open(post, "rb") as f:
                data = f.read()
            headers["Content-Type"] = "application/octet-stream"
        try:
            with urllib.request.urlopen(urllib.request.Request(url, data=data, headers=headers),
                                        timeout=30) as r:
                return r.read() == want
        except OSError:
            return False

    def http_row(self, rnd, row):
        """One round of a row: start its servers, check the answer, then warm
        up and measure each level."""
        if row.id not in self.rows_wanted or row.id in self.skipped:
            return
        try:
            procs = row.start(self, row)
        except Skip as e:
            self.skipped[row.id] = str(e)
            log("row %s skipped: %s" % (row.id, e))
            return
        try:
            url = self.url(row.path)
            expected = row.expected or row.post or self.scratch.path("htdocs", "hello.txt")
            if not self.check_body(url, expected, row.post):
                self.skipped[row.id] = "wrong response body from " + row.path
                log("row %s skipped: %s" % (row.id, self.skipped[row.id]))
                return
            pids = [p.pid for p in procs]
            for conc in self.levels:
                self.wrk(conc, url, row.post, self.warmup)
                r = self.one_run(conc, url, row.post, pids)
                if r:
                    r["round"] = rnd
                    self.runs.setdefault((row.id, conc), []).append(r)
                    log("round %d, row %s, c=%d: %.0f req/s, p50 %s us, %.1f us CPU/req, steal %.1f cores" % (
                        rnd, row.id, conc, r["rps"], r["p50_us"], r["cpu_us"], r["steal_cores"]))
        finally:
            self.stop(procs)

    def add(self, row, label, conc, rps="", p50="", p99="", cpu="", note=""):
        self.results.append([row, label, str(conc), rps, p50, p99, cpu, note])

    def summarize(self, row, conc):
        """The run with the median req/s becomes the row's result."""
        if row.id in self.skipped:
            self.add(row.id, row.label, conc, note="skipped: " + self.skipped[row.id])
            return
        runs = self.runs.get((row.id, conc))
        if not runs:
            self.add(row.id, row.label, conc, note="no run succeeded (wrk failed)")
            return
        run, lo, hi = stats.median_run(runs)
        self.add(row.id, row.label, conc, "%.1f" % run["rps"], run["p50_us"], run["p99_us"],
                 "%.2f" % run["cpu_us"], stats.run_note(run, lo, hi))

    def lookup(self, row, conc, column):
        """A cell of the results: column 3 req/s, 4 p50, 6 CPU."""
        for r in self.results:
            if r[0] == row and r[2] == str(conc):
                return r[column]
        return ""

    # --- compute-bound job ---

    def time_runs(self, argv):
        """(median wall s, slowest wall s, median CPU s, median work s) of
        whole process runs, work being what the program reports for its own
        loop (work_us= on standard error)."""
        walls, cpus, works = [], [], []
        for _ in range(self.compute_runs):
            start = time.monotonic()
            p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            err = p.stderr.read().decode("utf-8", "replace")
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            walls.append(time.monotonic() - start)
            if p.returncode != 0:
                raise RuntimeError("%s exited with %d" % (argv[-1], p.returncode))
            cpus.append(usage.ru_utime + usage.ru_stime)
            m = re.search(r"^work_us=(\d+)", err, re.M)
            works.append(int(m.group(1)) / 1e6 if m else 0.0)
        return stats.median(walls), max(walls), stats.median(cpus), stats.median(works)

    def compute_rows(self):
        log("compute-bound: SHA-256 of 64 MiB, %d runs each" % self.compute_runs)
        native = os.path.join(self.build.native, "sha256")
        wasm = [self.build.corvane_run, self.build.guest("sha256.wasm")]
        try:
            nw, nx, nc, nk = self.time_runs([native])
        except (RuntimeError, OSError) as e:
            die("native sha256 failed: %s" % e)
        try:
            ww, wx, wc, wk = self.time_runs(wasm)
        except (RuntimeError, OSError) as e:
            die("corvane-run sha256.wasm failed: %s" % e)
        expected = subprocess.run([native], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        got = subprocess.run(wasm, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        note = "" if got == expected else "digest differs from native!"
        try:
            sw = self.time_runs([self.build.corvane_run, self.build.guest("hello.wasm")])[0]
        except (RuntimeError, OSError) as e:
            die("corvane-run hello.wasm failed: %s" % e)

        def us(s):
            return "%.0f" % (s * 1e6)

        def per_s(s):
            return "%.3f" % (1 / s) if s else ""

        self.add("C1", "SHA-256 64 MiB, native (clang -O2)", "-", per_s(nw), us(nw), us(nx), us(nc), "whole process")
        self.add("C2", "SHA-256 64 MiB, corvane-run sha256.wasm", "-", per_s(ww), us(ww), us(wx), us(wc),
                 "whole process, compilation included; corvane-run hello.wasm takes %.1f ms%s" % (
                     sw * 1e3, "; " + note if note else ""))
        self.add("C3", "SHA-256 64 MiB, native, loop only", "-", per_s(nk), us(nk), "", "", "timed by the program")
        self.add("C4", "SHA-256 64 MiB, Wasm, loop only", "-", per_s(wk), us(wk), "", "", "timed by the guest")

    # --- peak memory and first byte ---

    def memory_rows(self):
        log("peak memory of the worker: 64 MiB and 1 GiB POST echo, 1 GiB and 5 GiB plain output")
        try:
            for row, label, _, growth, short in memory.measure_all(self.build):
                self.peak[row] = "%.1f" % (growth / 1048576)
                self.add(row, label, "-", note="VmHWM grew %s MiB%s" % (self.peak[row], short))
        except (memory.Failure, launcher.ServerError, OSError) as e:
            log("memory: %s" % e)
            self.add("P", "peak memory rows", "-", note="skipped: bench/http/memory.py failed")
        log("time to the first byte of a 100 MB output")
        try:
            row, label, first, total = first_byte.measure(self.build)
            self.first_byte = first
            self.add(row, label, "-", note="first byte after %.1f ms, all after %.0f ms" % (first * 1e3, total * 1e3))
        except (first_byte.Failure, launcher.ServerError, OSError) as e:
            log("first byte: %s" % e)
            self.add("T1", "time to first byte", "-", note="skipped: bench/http/first_byte.py failed")

    # --- Google Benchmarks ---

    def benchmark_csv(self, binary, args):
        p = subprocess.run([binary] + args + ["--benchmark_format=csv"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
        text = p.stdout.decode("utf-8", "replace")
        # Google Benchmark may print lines before the header.
        start = text.find("name,")
        return list(csv.DictReader(io.StringIO(text[start:]))) if start >= 0 else []

    def micro_rows(self, prefix, binary, bm, label, note):
        """One row <prefix><threads> per thread count of benchmark bm, with
        the instructions and cycles per run where the machine counts them."""
        if not os.access(binary, os.X_OK):
            self.add(prefix + "1", label, "-", note="skipped: %s missing (Google Benchmark?)" % binary)
            return
        log("microbenchmark: %s %s" % (os.path.basename(binary), bm))
        for r in self.benchmark_csv(binary, ["--benchmark_filter=^%s/" % bm, "--benchmark_min_time=2"]):
            name = r["name"]
            if not name.startswith(bm + "/") or "threads:" not in name:
                continue
            threads = name.rsplit("threads:", 1)[1]
            f = {"us": 1, "ms": 0.001}.get(r["time_unit"], 1000)
            # With threads, the benchmark divides the wall time by all threads' runs.
            us, cpu = float(r["real_time"]) / f, float(r["cpu_time"]) / f
            counted = ""
            if r.get("instructions"):
                counted = "%.0f instructions, %.0f cycles per run" % (float(r["instructions"]), float(r["cycles"]))
                self.micro_instr[prefix + threads] = float(r["instructions"])
                self.micro_cycles[prefix + threads] = float(r["cycles"])
            self.add(prefix + threads, "%s, %s thread(s)" % (label, threads), threads, "%.0f" % (1e6 / us),
                     "%.2f" % us, "", "%.2f" % cpu, note + ("; " + counted if counted else ""))

    def limits_rows(self):
        """What a run's bounds cost: the same runs on an engine without them
        (before) and with them (after), interleaved; medians of CPU time."""
        binary = self.build.limits_bench
        if not os.access(binary, os.X_OK):
            self.add("B1", "limits_bench", "-", note="skipped: %s missing (Google Benchmark?)" % binary)
            return
        log("microbenchmark: limits_bench (runs before and after their bounds)")
        found = {r["name"]: r for r in self.benchmark_csv(binary, [
            "--benchmark_filter=BoundedRun|BoundsSetUp/./real_time/threads:1$|TrapHandler",
            "--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
            "--benchmark_report_aggregates_only=true"])}

        def row(row_id, label, name, note):
            r = found.get(name + "_median")
            if not r:
                self.add(row_id, label, "-", note="missing")
                return
            f = {"ns": 1000, "us": 1, "ms": 0.001}.get(r["time_unit"], 1000)
            real, cpu = float(r["real_time"]) / f, float(r["cpu_time"]) / f
            rate = 1e6 / cpu if cpu else 0
            self.add(row_id, label, "-", ("%.3f" if rate < 100 else "%.0f") % rate, "%.3f" % real, "",
                     "%.3f" % cpu, note)

        row("B1", "bounds: hello run, before", "BM_BoundedRun/hello/0/real_time", "no epoch checks, no limits")
        row("B2", "bounds: hello run, after", "BM_BoundedRun/hello/1/real_time",
            "time limit armed, limiter, output bound")
        row("B3", "bounds: SHA-256 64 MiB run, before", "BM_BoundedRun/sha256/0/iterations:5/real_time", "")
        row("B4", "bounds: SHA-256 64 MiB run, after", "BM_BoundedRun/sha256/1/iterations:5/real_time", "")
        row("B4e", "bounds: SHA-256 run, epoch checks only", "BM_BoundedRun/sha256/2/iterations:5/real_time",
            "interruptible code, no limit armed")
        row("B5", "bounds: store set-up, before", "BM_BoundsSetUp/0/real_time/threads:1", "store alone")
        row("B6", "bounds: store set-up, after", "BM_BoundsSetUp/1/real_time/threads:1",
            "store, limiter, armed limit")
        row("B7", "trap-handler check before a run", "BM_TrapHandlerCheck",
            "a clock read; four sigaction calls when due")

    def profile_rows(self):
        import profile_row as row_profile
        for row in PROFILE_ROWS:
            log("callgrind: row %s, %d requests" % (row, self.profile_requests))
            try:
                self.instr[row] = row_profile.callgrind(self.build, row, self.profile_requests)["per_request"]
            except (row_profile.Failure, launcher.ServerError, OSError) as e:
                log("callgrind of row %s failed: %s" % (row, last_line(str(e))))

    # --- the table ---

    def ratios(self, row, conc, rps, cpu):
        def against(base_row, base_conc):
            return (stats.ratio(rps, self.lookup(base_row, base_conc, 3)),
                    stats.ratio(cpu, self.lookup(base_row, base_conc, 6)))

        if re.fullmatch(r"[1-9][0-9]*|[23][ab]", row):
            return against("1", conc)
        if row == "C2":
            return against("C1", "-")
        if row == "C4":
            return stats.ratio(rps, self.lookup("C3", "-", 3)), "-"
        if row == "C1":
            return "1.000", "1.000"
        if row == "C3":
            return "1.000", "-"
        if row == "B4e":
            return against("B3", "-")
        if row in ("B2", "B4", "B6"):
            return against("B%d" % (int(row[1:]) - 1), "-")
        return "-", "-"

    def print_table(self, labels):
        apache_version = subprocess.run([launcher.APACHE, "-v"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL).stdout.decode().splitlines()
        model = ""
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
            model = m.group(1) if m else ""
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        print()
        print("corvane/tessaro benchmarks: %s, %d cores (%s), %s" % (now, self.cores, model, platform.release()))
        print("%s, event MPM: StartServers 4, ServerLimit 4, ThreadsPerChild 32, MaxRequestWorkers 128, "
              "KeepAlive on, EnableMMAP off" % (apache_version[0].replace("Server version: ", "")
                                                if apache_version else "Apache"))
        print("wrk on the same machine, threads = min(concurrency, 4); %d rounds over the rows (server started "
              "afresh, warm-up %gs" % (self.repeats, self.warmup))
        print("and one %gs run per level); the median run by req/s is shown" % self.duration)
        print("server CPU: %s; steal and other load are noted when noticeable" % self.acct.method())
        print("placement: %s (BENCH_CLIENT_CPUS)" % self.acct.describe_placement())
        print()
        print(ROW_FORMAT % ("row", "benchmark", "conc", "req/s", "p50", "p99", "CPU/req", "÷row1", "cpu÷row1",
                            "note"))
        for row, label, conc, rps, p50, p99, cpu, note in self.results:
            rr, cr = self.ratios(row, conc, rps, cpu)
            print(ROW_FORMAT % (row, label, conc, rps or "-", stats.fmt_us(p50), stats.fmt_us(p99),
                                stats.fmt_us(cpu), rr, cr, note))
        print("(C rows: req/s = runs/s, p50 = median wall, p99 column = slowest run, CPU = median user+sys;")
        print(" ÷ is C2 relative to C1 and C4 relative to C3)")
        print(" P rows: growth of the single worker's VmHWM over one request, on a fresh server after a small "
              "warm-up request;")
        print(" T1: median of 5 requests, curl's time to the first byte and to the last")
        print(" M rows: create, stdin, run, deallocate in one process; req/s = runs/s over all threads, p50 column "
              "= wall time")
        print(" divided by all threads' runs, CPU = CPU time per run)")
        print(" F rows: the engine alone, an empty _start instantiated through the InstancePre into a fresh store, "
              "no WASI)")
        print(" B rows: medians of interleaved repetitions; req/s = 1 / CPU time, ÷ is after relative to before)")
        if self.profile:
            print()
            print("callgrind instructions per request (httpd -X, one keep-alive connection, %d requests;"
                  % self.profile_requests)
            print("connection processing only; the engine allocates instances on demand under valgrind):")
            for row in PROFILE_ROWS:
                value = self.instr.get(row)
                print("  row %-3s %-40s %10s  %s x row 1" % (row, labels.get(row, ""),
                                                            "%.0f" % value if value is not None else "-",
                                                            stats.ratio(value, self.instr.get("1"))))

    def print_goals(self):
        print()
        print("goals:")

        def goal(text, value, op, limit):
            print("  %-58s %10s (goal %s %s): %s" % (text, value if value not in (None, "") else "-", op, limit,
                                                     stats.verdict(value, op, limit)))

        def measure(text, value):
            print("  %-58s %10s" % (text, value))

        # Goals are read at concurrency 32 (or the highest level run).
        top = 32 if 32 in self.levels else max(self.levels)
        L = self.lookup
        R = stats.ratio
        goal("row 2 req/s ÷ row 1, c=%d" % top, R(L("2", top, 3), L("1", top, 3)), ">=", 0.85)
        goal("row 3 req/s ÷ row 1, c=%d" % top, R(L("3", top, 3), L("1", top, 3)), ">=", 0.8)
        goal("row 2 CPU/req ÷ row 1, c=%d" % top, R(L("2", top, 6), L("1", top, 6)), "<=", 1.3)
        goal("row 3 CPU/req ÷ row 1, c=%d" % top, R(L("3", top, 6), L("1", top, 6)), "<=", 1.3)
        goal("row 2 req/s ÷ row 5, c=%d" % top, R(L("2", top, 3), L("5", top, 3)), ">=", 50)
        goal("row 3 req/s ÷ row 5, c=%d" % top, R(L("3", top, 3), L("5", top, 3)), ">=", 50)
        goal("(diagnostic) row 2a req/s ÷ row 1, c=%d" % top, R(L("2a", top, 3), L("1", top, 3)), ">=", 0.85)
        goal("(diagnostic) row 3a req/s ÷ row 1, c=%d" % top, R(L("3a", top, 3), L("1", top, 3)), ">=", 0.8)
        goal("(diagnostic) row 2a CPU/req ÷ row 1, c=%d" % top, R(L("2a", top, 6), L("1", top, 6)), "<=", 1.3)
        goal("(diagnostic) row 3a CPU/req ÷ row 1, c=%d" % top, R(L("3a", top, 6), L("1", top, 6)), "<=", 1.3)
        goal("compute-bound Wasm ÷ native, whole process", R(L("C2", "-", 4), L("C1", "-", 4)), "<=", 1.3)
        goal("compute-bound Wasm ÷ native, loop only", R(L("C4", "-", 4), L("C3", "-", 4)), "<=", 1.3)
        goal("row 2 CPU/req ÷ row 1, c=1", R(L("2", 1, 6), L("1", 1, 6)), "<=", 1.2)
        goal("row 3 CPU/req ÷ row 1, c=1", R(L("3", 1, 6), L("1", 1, 6)), "<=", 1.4)
        goal("row 3 req/s ÷ row 7 (mod_lua), c=1", R(L("3", 1, 3), L("7", 1, 3)), ">=", 2)
        goal("row 3 CPU/req ÷ row 7 (mod_lua), c=%d" % top, R(L("3", top, 6), L("7", top, 6)), "<=", 1)
        goal("row 3 CPU/req ÷ row 7 (mod_lua), c=1", R(L("3", 1, 6), L("7", 1, 6)), "<=", 1)
        for conc in sorted({1, top}):
            goal("row 2 CPU/req ÷ row 9 (wasmtime serve), c=%d" % conc, R(L("2", conc, 6), L("9", conc, 6)),
                 "<=", 1)
        # The same ratios round by round: steadier where servers started
        # afresh differ by more than the rows do.
        for conc in sorted({1, top}):
            for row, base in (("2b", "1"), ("3b", "1"), ("7", "1"), ("3b", "7")):
                measure("(measure) row %s CPU/req ÷ row %s, c=%d, median of rounds" % (row, base, conc),
                        stats.round_ratio(self.runs.get((row, conc), []), self.runs.get((base, conc), [])))
        if self.profile:
            value = self.instr.get("3")
            goal("callgrind instructions per request, row 3", "%.0f" % value if value is not None else "",
                 "<=", 60000)
        goal("BM_RunHello µs per run, 1 thread", L("M1", 1, 4), "<=", 5)
        goal("BM_RunHello runs/s, 4 threads ÷ 1 thread", R(L("M4", 4, 3), L("M1", 1, 3)), ">=", 3.5)
        m, f = L("M1", 1, 6), L("FM1", 1, 6)
        measure("(measure) BM_RunHello CPU µs per run over row FM1",
                "%.2f" % (float(m) - float(f)) if m and f else "-")
        m, f = self.micro_instr.get("M1"), self.micro_instr.get("FM1")
        measure("(measure) BM_RunHello instructions per run over row FM1",
                "%.0f" % (m - f) if m is not None and f is not None else "-")
        # Cycles count only while a thread runs: flat cycles per run mean the
        # threads do not slow each other down, whatever the machine's other load.
        measure("(measure) BM_RunHello cycles per run, 4 threads ÷ 1 thread",
                R(self.micro_cycles.get("M4"), self.micro_cycles.get("M1")))
        goal("P1 worker's peak growth, MiB, 64 MiB POST echo", self.peak.get("P1"), "<=", 64)
        goal("P2 worker's peak growth, MiB, 1 GiB plain output", self.peak.get("P2"), "<=", 64)
        goal("P3 worker's peak growth, MiB, 5 GiB plain output", self.peak.get("P3"), "<=", 64)
        goal("P4 worker's peak growth, MiB, 1 GiB POST echo", self.peak.get("P4"), "<=", 64)
        goal("T1 ms to the first byte of a 100 MB output",
             "%.1f" % (self.first_byte * 1e3) if self.first_byte is not None else "", "<=", 50)
        goal("bounds: SHA-256 CPU after ÷ before", R(L("B4", "-", 6), L("B3", "-", 6)), "<=", 1.03)
        a, b = L("B6", "-", 6), L("B5", "-", 6)
        goal("bounds: µs added to a run's set-up", "%.3f" % (float(a) - float(b)) if a and b else "", "<=", 0.5)

    # --- the whole run ---

    def preflight(self):
        # The peers' packages (and valgrind for profiles) belong to the
        # benchmark alone, not to the build or the tests.
        peers = [os.path.join(HERE, "install-peers.sh")] + (["profile"] if self.profile else [])
        if subprocess.run(peers).returncode != 0:
            log("could not install the peer rows' packages; their rows will be skipped")
        for tool in ("wrk", "curl"):
            if not shutil.which(tool):
                die(tool + " is not installed")
        if not os.access(launcher.APACHE, os.X_OK):
            die(launcher.APACHE + " not found")
        b = self.build
        for f in b.missing([b.corvane_run, b.guest("hello.wasm"), b.guest("cgi_hello.wasm"),
                            b.guest("cgi_echo.wasm"), b.guest("sha256.wasm"), os.path.join(b.native, "cgi_hello"),
                            os.path.join(b.native, "sha256"), b.cgi_launcher]):
            die("%s is missing (build %s first)" % (f, b.dir))

    def prepare(self):
        self.scratch.prepare()
        # The static file holds exactly what the plain guest writes.
        hello = subprocess.run([self.build.corvane_run, self.build.guest("hello.wasm")],
                               stdout=subprocess.PIPE).stdout
        if hello != HELLO_BODY:
            die("hello.wasm printed something unexpected")
        with open(self.scratch.path("htdocs", "hello.txt"), "wb") as f:
            f.write(hello)
        with open(self.scratch.path("post.bin"), "wb") as f:
            f.write(os.urandom(POST_BYTES))

    def main(self, rows=None):
        self.preflight()
        self.prepare()
        self.acct = accounting.CpuAccounting()
        try:
            self.measure(rows or self.rows())
        finally:
            self.acct.close()

    def measure(self, rows):
        log("cores: %d; concurrency: %s; %d rounds; warm-up %gs, measured %gs per level" % (
            self.cores, " ".join(map(str, self.levels)), self.repeats, self.warmup, self.duration))
        log("server CPU: " + self.acct.method())
        log("placement: " + self.acct.describe_placement())
        # Rows take turns: every round starts each server once and measures
        # each level, so that slow drifts of the machine reach all rows alike.
        for rnd in range(1, self.repeats + 1):
            for row in rows:
                self.http_row(rnd, row)
        for row in rows:
            if row.id in self.rows_wanted:
                for conc in self.levels:
                    self.summarize(row, conc)
        self.compute_rows()
        if "P" in self.rows_wanted:
            self.memory_rows()
        self.micro_rows("M", self.build.registry_bench, "BM_RunHello", "BM_RunHello", "runs/s of the process")
        self.micro_rows("F", self.build.floor_bench, "BM_EngineFloor", "engine floor",
                        "empty _start: store, instance, call; no WASI")
        self.micro_rows("FM", self.build.floor_bench, "BM_EngineFloorMemory", "engine floor, 2-page memory",
                        "as F, with hello.wasm's memory")
        if self.profile:
            self.profile_rows()
        self.limits_rows()
        self.print_table({row.id: row.label for row in rows})
        self.print_goals()


def main():
    if len(sys.argv) != 2:
        die("usage: bench/http/bench.py BUILD_DIR")
    Bench(sys.argv[1]).main()


if __name__ == "__main__":
    main()
