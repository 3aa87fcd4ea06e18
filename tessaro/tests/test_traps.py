"""Guest traps answer 500 and leave the worker process serving."""

import re

import pytest

from httpd import children, guest, module_server

TRAPS = {
    "oob": ("trap_oob.wat", "out of bounds memory access"),
    "divzero": ("trap_divzero.wat", "integer divide by zero"),
    "unreachable": ("trap_unreachable.wat", "unreachable"),
    "recursion": ("trap_recursion.wat", "call stack exhausted"),
}

SECTIONS = f"""
<Location /hello>
    SetHandler wasm-handler
    WasmModule {guest("hello.wat")}
</Location>
"""
for name, (wat, _) in TRAPS.items():
    for mode in ("Off", "On"):
        SECTIONS += f"""
<Location /{name}/cgi-{mode}>
    SetHandler wasm-handler
    WasmModule {guest(wat)}
    WasmEnableCGI {mode}
</Location>
"""

server = module_server("traps", SECTIONS)


@pytest.mark.expect_errors(r"Couldn't run Wasm execution context")
@pytest.mark.parametrize("mode", ["Off", "On"])
@pytest.mark.parametrize("trap", list(TRAPS))
def test_trap_answers_500_and_worker_survives(server, trap, mode):
    workers = children(server.proc.pid)
    count = len(server.access_pids())
    assert server.get("/hello").status == 200
    pid = server.access_pids(count + 1)[-1][0]
    mark = server.mark()
    for _ in range(3):
        r = server.get(f"/{trap}/cgi-{mode}")
        assert r.status == 500
        r = server.get("/hello")
        assert r.status == 200 and r.body == b"hello from wat\n"
    log = server.since(mark)
    # One entry per failure, with the client, the module, the trap and where.
    entries = re.findall(r".*\[tessaro:error\].*", log)
    assert len(entries) == 3, entries
    for entry in entries:
        assert re.search(r"\[client 127\.0\.0\.1:\d+\] content_handler\(\) - ERROR! Couldn't run Wasm "
                         r"execution context '\w+'! " + re.escape(guest(TRAPS[trap][0])) + r": wasm trap: .*"
                         + re.escape(TRAPS[trap][1]) + r".*, in \S+", entry), entry
    assert "Unknown error" not in log
    assert [row[0] for row in server.access_pids(count + 7)[-6:]] == [pid] * 6
    assert children(server.proc.pid) == workers
    server.assert_no_crash()
