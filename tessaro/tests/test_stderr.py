"""A guest's standard error in the virtual host's error log: one entry per
line, at level error, with the client, bounded per run."""

import os
import re

import pytest

from httpd import guest, module_server

server = module_server("stderr", f"""
<VirtualHost *>
    ErrorLog "@ROOT@/vhost-error.log"
    <Location /stderr>
        SetHandler wasm-handler
        WasmModule {guest("stderr_writer")}
        WasmEnableCGI On
        WasmTimeout 1
    </Location>
</VirtualHost>
""")

ENTRY = re.compile(r"^\[[^]]+\] \[tessaro:error\] \[pid \d+(?::tid \d+)?\] \[client 127\.0\.0\.1:\d+\] "
                   r"stderr from /stderr: (.*)$", re.M)

LIMIT = 64 * 1024
LONG = ("abcdefghijklmnopqrstuvwxyz" * 200)[:5000]


def vhost_log(server):
    return server.read(os.path.join(server.root, "vhost-error.log"))


def entries_of(server, query, status=200, headers=None):
    before = len(vhost_log(server))
    r = server.get("/stderr?" + query, headers=headers)
    assert r.status == status
    if status == 200:
        assert r.body == b"written\n"
    return ENTRY.findall(vhost_log(server)[before:])


@pytest.mark.expect_errors(r"stderr from /stderr: ")
@pytest.mark.parametrize("query, entries", [
    # Empty lines are skipped; a last line without its newline still counts.
    ("lines", ["first line", "second line", "third line, unfinished"]),
    # Control bytes, backslashes and non-ASCII bytes are escaped; NUL is U+FFFD.
    ("control", [r'\x1b[31mred\\ "quoted" caf\xc3\xa9', r"nul\xef\xbf\xbdbyte"]),
    # Long lines are cut into entries of 2048 bytes.
    ("long", [LONG[:2048], LONG[2048:4096], LONG[4096:]]),
])
def test_one_entry_per_line(server, query, entries):
    assert entries_of(server, query) == entries


@pytest.mark.expect_errors(r"stderr from /stderr: ", r"Couldn't run Wasm execution context")
def test_failed_run_logs_its_lines_and_answers_500(server):
    main = len(server.log())
    before = len(vhost_log(server))
    assert entries_of(server, "fail", status=500) == ["giving up: no database"]
    # Beside its lines, the failure is one entry, in the virtual host's log.
    others = [e for e in vhost_log(server)[before:].splitlines()
              if re.search(r"\[\w+:(warn|error|crit|alert|emerg)\]", e) and "stderr from" not in e]
    assert len(others) == 1, others
    assert re.search(r"\[tessaro:error\] .*\[client 127\.0\.0\.1:\d+\] content_handler\(\) - ERROR! Couldn't "
                     r"run Wasm execution context '\w+'! .*tessaro_stderr_writer\.wasm: the module ended with "
                     r"exit status \d+$", others[0]), others
    assert [e for e in server.log()[main:].splitlines() if not e.startswith("shim: ")] == []


@pytest.mark.expect_errors(r"stderr from /stderr: ", r"stopped at its time limit of 1000 ms \(WasmTimeout\)")
def test_run_stopped_at_its_time_limit_logs_its_lines(server):
    assert entries_of(server, "hang", status=504) == ["about to hang"]


@pytest.mark.expect_errors(r"stderr from /stderr: ")
def test_bounded_per_run(server):
    secret = "cookie-value-never-logged"
    entries = entries_of(server, "flood", headers={"Cookie": "session=" + secret})
    *lines, last = entries
    # Whole lines up to the bound, then the one cut short by it.
    assert sum(len(line) + 1 for line in lines) - 1 == LIMIT
    assert lines[:-1] == ["x" * 99] * (len(lines) - 1)
    assert last == f"{200000 - LIMIT} more bytes dropped (a run logs at most {LIMIT} bytes of standard error)"
    assert secret not in vhost_log(server)
    # The next run has a bound of its own.
    assert entries_of(server, "lines")[0] == "first line"


@pytest.mark.expect_errors(r"stderr from /stderr: ")
def test_nothing_reaches_the_main_log(server):
    assert entries_of(server, "lines")
    assert "first line" not in server.log()
    assert "stderr from" not in server.log()
