"""Reactor modules: WasmEntry names the export to call, WasmTrapUnknownImports
lets imports the host lacks trap when called."""

import pytest

from httpd import guest, module_server

REACTOR = guest("reactor.wat")

# path: (directives, status, body, cause logged)
CASES = {
    "/run": ("WasmEntry run\n    WasmTrapUnknownImports On", 200, b"init run\n", None),
    "/status": ("WasmEntry fail\n    WasmTrapUnknownImports On", 500, None, "Exited with i32 exit status 3"),
    "/host": ("WasmEntry ask_host\n    WasmTrapUnknownImports On", 500, None,
              "unknown import: `host::call` has not been defined"),
    "/refused": ("WasmEntry run", 500, None, "Can't instantiate module! unknown import: `host::call`"),
    "/off": ("WasmEntry run\n    WasmTrapUnknownImports On\n    WasmTrapUnknownImports Off", 500, None,
             "Can't instantiate module! unknown import: `host::call`"),
    "/no-entry": ("WasmTrapUnknownImports On", 500, None, "Can't get typed function '_start' from instance!"),
}

SECTIONS = "".join(f"""
<Location {path}>
    SetHandler wasm-handler
    WasmModule {REACTOR}
    {directives}
</Location>
""" for path, (directives, _, _, _) in CASES.items())

server = module_server("entry", SECTIONS)


FAILS = pytest.mark.expect_errors(r"Couldn't run Wasm execution context")


@pytest.mark.parametrize("path", [pytest.param(p, marks=[FAILS] if CASES[p][1] >= 500 else []) for p in CASES])
def test_entry_and_unknown_imports(server, path):
    _, status, body, cause = CASES[path]
    mark = server.mark()
    r = server.get(path)
    assert r.status == status
    if body is not None:
        assert r.body == body
    if cause is not None:
        assert cause in server.since(mark)
