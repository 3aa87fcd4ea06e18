"""Bounded runs: time, memory and output limits of one request's run."""

import os
import re
import threading
import time

import pytest

from httpd import Httpd, children, guest, module_server


LOOP = guest("loop_forever.wat")

SECTIONS = f"""
<Location /hello>
    SetHandler wasm-handler
    WasmModule {guest("hello.wat")}
</Location>
<Location /loop>
    SetHandler wasm-handler
    WasmModule {LOOP}
    WasmTimeout 1
</Location>
<Location /loop-cgi>
    SetHandler wasm-handler
    WasmModule {LOOP}
    WasmEnableCGI On
    WasmTimeout 1500ms
</Location>
<Location /loop-default>
    SetHandler wasm-handler
    WasmModule {LOOP}
</Location>
<Location /alloc>
    SetHandler wasm-handler
    WasmModule {guest("alloc_until_full")}
    WasmMaxMemory 32M
</Location>
<Location /alloc-abort>
    SetHandler wasm-handler
    WasmModule {guest("alloc_until_full")}
    WasmArg abort
    WasmMaxMemory 32M
</Location>
<Location /spew>
    SetHandler wasm-handler
    WasmModule {guest("write_forever.wat")}
    WasmMaxOutput 10K
</Location>
<Directory @HTDOCS@/ht>
    AllowOverride Options FileInfo
    Options +ExecCGI
</Directory>
"""

FILES = {
    "htdocs/ht/.htaccess": f"SetHandler wasm-handler\nWasmModule {LOOP}\nWasmTimeout 500ms\n",
}

server = module_server("limits", SECTIONS, files=FILES)


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_get(server, path):
    start = time.monotonic()
    r = server.get(path)
    return r, time.monotonic() - start


@pytest.mark.expect_errors(r"stopped at its time limit of \d+ ms")
@pytest.mark.parametrize("path, low, high, limit", [
    ("/loop", 1.0, 2.0, "1000 ms (WasmTimeout)"),
    ("/loop-cgi", 1.5, 2.5, "1500 ms (WasmTimeout)"),
    ("/loop-default", 3.0, 4.0, "3000 ms (Timeout)"),
    ("/ht/", 0.5, 1.5, "500 ms (WasmTimeout)"),
], ids=["plain", "cgi", "server-timeout", "htaccess"])
def test_looping_guest_answers_504_and_the_worker_goes_idle(server, path, low, high, limit):
    count = len(server.access_pids())
    mark = server.mark()
    r, took = timed_get(server, path)
    assert r.status == 504
    assert low <= took < high, took
    log = server.since(mark)
    assert "stopped at its time limit of " + limit in log, log
    assert "Time limit of %s reached" % limit.split(" (")[0] in log
    pid = server.access_pids(count + 1)[-1][0]
    # The thread that ran the guest is free again: the worker's CPU time
    # stays flat and it answers the next request.
    before = cpu_seconds(pid)
    time.sleep(1.0)
    assert cpu_seconds(pid) - before < 0.2
    r = server.get("/hello")
    assert r.status == 200 and r.body == b"hello from wat\n"


def test_malloc_fails_at_the_memory_limit(server):
    r = server.get("/alloc")
    assert r.status == 200, server.log()
    text = r.text()
    assert text.startswith("allocated ") and text.endswith(" MiB\n"), text
    assert 16 <= int(text.split()[1]) < 32


@pytest.mark.expect_errors(r"Couldn't run Wasm execution context")
def test_guest_that_aborts_when_malloc_fails_answers_500(server):
    mark = server.mark()
    assert server.get("/alloc-abort").status == 500
    (entry,) = re.findall(r".*\[tessaro:error\].*", server.since(mark))
    assert re.search(r"tessaro_alloc_until_full\.wasm: wasm trap: .*, as its memory reached the limit of "
                     r"33554432 bytes \(WasmMaxMemory\)$", entry), entry
    assert server.get("/alloc").status == 200


@pytest.mark.expect_errors(r"Couldn't run Wasm execution context")
def test_output_past_the_limit_fails_at_once(server):
    mark = server.mark()
    r, took = timed_get(server, "/spew")
    assert r.status == 500
    assert took < 1.0
    (entry,) = re.findall(r".*\[tessaro:error\].*", server.since(mark))
    assert entry.endswith("write_forever.wat: stopped when its output passed the limit of 10240 bytes "
                          "(WasmMaxOutput)"), entry


@pytest.mark.parametrize("directive, value, complaint", [
    ("WasmTimeout", "0", "is not a time above zero"),
    ("WasmTimeout", "soon", "is not a time above zero"),
    ("WasmTimeout", "5days", "is not a time above zero"),
    ("WasmMaxMemory", "0", "is not a byte count above zero"),
    ("WasmMaxMemory", "64MB", "is not a byte count above zero"),
    ("WasmMaxMemory", "-1", "is not a byte count above zero"),
    ("WasmMaxMemory", "99999999999999999999G", "is not a byte count above zero"),
    ("WasmMaxOutput", "0", "is not a byte count above zero"),
    ("WasmMaxOutput", "x", "is not a byte count above zero"),
])
def test_bad_values_are_refused_with_a_clear_message(directive, value, complaint):
    rc, out = Httpd("bad-limits", "event", f"<Location /x>\n    {directive} {value}\n</Location>\n").check()
    assert rc != 0
    assert f"{directive}: '{value}' {complaint}" in out, out


@pytest.mark.parametrize("value", ["30", "250ms", "2mi", "1hr", "250MS", "2S"])
def test_timeout_takes_apache_time_syntax(value):
    rc, out = Httpd("good-limits", "event", f"<Location /x>\n    WasmTimeout {value}\n"
                    "    WasmMaxMemory 1G\n    WasmMaxOutput 8G\n</Location>\n").check()
    assert rc == 0, out


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


@pytest.mark.expect_errors(r"stopped at its time limit of \d+ ms")
def test_only_workers_start_the_timer_thread(server, mpm):
    # Apache's parent forks its workers: it must never hold a thread of ours.
    count = len(server.access_pids())
    assert server.get("/loop").status == 504
    worker = server.access_pids(count + 1)[-1][0]
    assert threads_of(server.proc.pid) == 1
    if mpm == "prefork":
        assert threads_of(worker) == 2  # the worker's own timer thread


@pytest.mark.expect_errors(r"stopped at its time limit of \d+ ms")
def test_graceful_restart_retires_a_worker_whose_guest_loops(start_server, mpm):
    server = start_server("graceful-loop", mpm, SECTIONS, files=FILES)
    old = children(server.proc.pid)
    answer = {}
    runner = threading.Thread(target=lambda: answer.update(r=server.get("/loop")))
    runner.start()
    time.sleep(0.3)  # the guest loops now
    server.restart(graceful=True)
    runner.join(5)
    assert answer["r"].status == 504
    deadline = time.monotonic() + 5
    while set(old) & set(children(server.proc.pid)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not set(old) & set(children(server.proc.pid)), "the old worker was never retired"
    assert server.get("/hello").status == 200
