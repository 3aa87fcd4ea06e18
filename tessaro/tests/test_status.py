"""What operators read: the tessaro section of mod_status's page, summed over
the children, the request notes for the access log and the debug entry of
each run."""

import re
import time

import pytest

from httpd import APACHE_MODULES, guest, module_server

# Several children, so that the counters are seen summed over them.
CHILDREN = {
    "event": """
ServerLimit 3
StartServers 3
ThreadsPerChild 2
MaxRequestWorkers 6
MinSpareThreads 6
MaxSpareThreads 6
""",
    "prefork": """
ServerLimit 3
StartServers 3
MinSpareServers 3
MaxSpareServers 3
MaxRequestWorkers 3
""",
}

NOTES = "%{tessaro-module}n|%{tessaro-cause}n|%{tessaro-exit-status}n|%{tessaro-run-us}n|" \
        "%{tessaro-bytes-in}n|%{tessaro-bytes-out}n|%U%q"

SECTIONS = f"""
LoadModule status_module {APACHE_MODULES}/mod_status.so
CustomLog "@ROOT@/notes.log" "{NOTES}"
<Location /server-status>
    SetHandler server-status
</Location>
<Location /hello>
    SetHandler wasm-handler
    WasmModule {guest("hello.wat")}
</Location>
<Location /exit3>
    SetHandler wasm-handler
    WasmModule {guest("exit3.wat")}
</Location>
<Location /echo>
    SetHandler wasm-handler
    WasmModule {guest("echo")}
    WasmEnableCGI On
</Location>
"""


server = module_server("status", SECTIONS, extra=CHILDREN)


def auto(server):
    """{path: counters} and [process rows] of server-status?auto."""
    text = server.get("/server-status?auto").text()
    modules, processes = {}, []
    for line in text.splitlines():
        if line.startswith("TessaroModule: "):
            fields, _, path = line[len("TessaroModule: "):].partition(" path=")
            modules[path] = {k: int(v) for k, v in (f.split("=") for f in fields.split())}
        elif line.startswith("TessaroProcess: "):
            processes.append({k: int(v) for k, v in (f.split("=") for f in line.split()[1:])})
    return modules, processes


@pytest.mark.expect_errors(r"Couldn't run Wasm execution context '\w+'! .*exit3\.wat: the module ended with "
                           r"exit status 3$")
def test_counters_summed_over_children(server):
    before, _ = auto(server)
    hello, exit3 = guest("hello.wat"), guest("exit3.wat")
    count = len(server.access_pids())
    runs = 0
    # Enough requests, each on a connection of its own, to reach two children.
    while runs < 60:
        assert server.get("/hello").status == 200
        assert server.get("/exit3").status == 500
        runs += 1
        pids = {pid for pid, line, _ in server.access_pids(count + 2 * runs) if "/hello" in line or "/exit3" in line}
        if runs >= 10 and len(pids) >= 2:
            break
    assert len(pids) >= 2, pids
    assert server.request("POST", "/echo", body=b"12345").status == 200
    after, processes = auto(server)

    def grew(path, key):
        return after[path][key] - before.get(path, {}).get(key, 0)

    assert grew(hello, "runs") == runs and grew(hello, "failures") == 0
    assert grew(exit3, "runs") == runs and grew(exit3, "failures") == runs
    assert grew(exit3, "exit_status") == runs
    assert all(grew(exit3, k) == 0 for k in ("trap", "time_limit", "memory_limit", "output_limit", "other"))
    assert grew(hello, "bytes_out") == 15 * runs and grew(exit3, "bytes_out") == 8 * runs
    assert grew(guest("echo"), "bytes_in") == 5
    assert 0 < after[hello]["longest_us"] <= after[hello]["run_us"]
    # One row per live child, with the runs it made.
    assert {p["pid"] for p in processes} >= pids
    assert sum(p["runs"] for p in processes) >= 2 * runs + 1
    assert all(p["cache_hits"] + p["cache_misses"] >= 3 for p in processes)

    page = server.get("/server-status").text()
    assert "<h2>tessaro</h2>" in page
    assert f"<td>{hello}</td>" in page


@pytest.mark.expect_errors(r"Couldn't run Wasm execution context")
def test_access_log_notes_and_debug_entry(server):
    notes = server.root + "/notes.log"
    mark = server.mark()
    before = len(server.read(notes).splitlines())
    assert server.request("POST", "/echo?notes", body=b"abc").status == 200
    assert server.get("/exit3?notes").status == 500
    assert server.get("/server-status?auto").status == 200
    # Each child writes its line after its answer, so lines of these and of
    # earlier requests (the last test's POST to /echo among them) may come in
    # any order: rows are told apart by URL and query.
    urls = ("/echo?notes", "/exit3?notes", "/server-status?auto")
    deadline = time.time() + 10
    while True:
        rows = {line.split("|")[6]: line.split("|")[:6] for line in server.read(notes).splitlines()[before:]}
        if all(u in rows for u in urls) or time.time() > deadline:
            break
        time.sleep(0.02)
    echo, exit3, status = (rows.get(u) for u in urls)
    assert echo and exit3 and status, rows
    assert echo[0] == guest("echo") and echo[1:3] == ["ok", "-"] and echo[4] == "3"
    assert int(echo[3]) > 0 and int(echo[5]) > 0
    assert exit3[0] == guest("exit3.wat") and exit3[1:3] == ["exit_status", "3"] and exit3[5] == "8"
    assert status == ["-"] * 6
    log = server.since(mark)
    assert re.search(r"\[tessaro:debug\] .*\[client 127\.0\.0\.1:\d+\] content_handler\(\) - DEBUG ran "
                     + re.escape(guest("echo")) + r" in \d+ us: ok, no exit status, 3 bytes in, \d+ bytes out", log)
    assert re.search(r"DEBUG ran " + re.escape(guest("exit3.wat")) + r" in \d+ us: exit_status, exit status 3, "
                     r"0 bytes in, 8 bytes out", log)
