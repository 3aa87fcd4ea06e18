"""Runtime failures injected by the preloaded shim: what the client and the
error log get."""

import pytest

from httpd import guest

SECRET_CONFIG = "s3cret-config-value"
SECRET_COOKIE = "topsecret-cookie-value"

SECTIONS = f"""
<Location /plain>
    SetHandler wasm-handler
    WasmModule {guest("echo")}
    WasmEnv SECRET_TOKEN {SECRET_CONFIG}
</Location>
<Location /cgi>
    SetHandler wasm-handler
    WasmModule {guest("echo")}
    WasmEnableCGI On
</Location>
"""


@pytest.fixture(params=["event", "prefork"])
def failing(request, start_server):
    """A server whose execution contexts all carry an id the runtime does not
    know, and whose WasmEnv lines go to a configuration that does not exist."""
    return start_server("faults", request.param, SECTIONS,
                        env={"TESSARO_SHIM_FAULT": "bad-id"})


# Every call on the unknown id fails and is logged; the failed run is the
# last entry (there is no output to parse, nor a context to deallocate).
FAILED_RUN = (
    r"Couldn't add env var '\w+=<withheld>' to Wasm config .*, line \d+\)$",
    r"The module's standard error goes to the server's own",
    r"Couldn't stream the output of Wasm execution context",
    r"Couldn't set the time limit of Wasm execution context",
    r"Couldn't run Wasm execution context",
)
# A request without a body leaves standard input as it is.
FAILED_CGI_RUN_WITHOUT_BODY = FAILED_RUN + (r"Couldn't add the CGI variables to Wasm execution context",)
FAILED_CGI_RUN = FAILED_CGI_RUN_WITHOUT_BODY + (r"Couldn't set HTTP Request Body as stdin",)


@pytest.mark.expect_errors(*FAILED_CGI_RUN_WITHOUT_BODY)
def test_env_values_never_logged(failing):
    startup = failing.startup_log()
    assert ("wasm_directive_WasmEnv() - ERROR! Couldn't add env var 'SECRET_TOKEN=<withheld>' "
            "to Wasm config 'DIR(/plain)'!") in startup
    r = failing.get("/cgi", headers={"Cookie": "session=" + SECRET_COOKIE})
    assert r.status == 500
    log = failing.log()
    assert ("wasm_executionctx_env_block_add() - ERROR! Couldn't add the CGI variables to Wasm execution "
            "context!") in log
    for text in (startup, log):
        assert SECRET_CONFIG not in text
        assert SECRET_COOKIE not in text


@pytest.mark.parametrize("path, messages", [
    pytest.param("/plain", ["Couldn't set the time limit of Wasm execution context 'NOSUCHID'!",
                            "Couldn't run Wasm execution context 'NOSUCHID'!"],
                 marks=pytest.mark.expect_errors(*FAILED_RUN)),
    pytest.param("/cgi", ["Couldn't set HTTP Request Body as stdin!",
                          "Couldn't set the time limit of Wasm execution context 'NOSUCHID'!",
                          "Couldn't run Wasm execution context 'NOSUCHID'!"],
                 marks=pytest.mark.expect_errors(*FAILED_CGI_RUN)),
])
def test_failed_run_answers_500(failing, path, messages):
    mark = failing.mark()
    r = failing.request("POST", path, body=b"x=1")
    assert r.status == 500
    log = failing.since(mark)
    positions = [log.index(m) for m in messages]
    assert positions == sorted(positions)
    assert "Couldn't run" in log.splitlines()[-1] or "Couldn't run" in log.splitlines()[-2]
    assert "deallocate" not in log and "Invalid script response" not in log


COLLIDED = r"Couldn't create a Wasm execution context for "


@pytest.mark.parametrize("fault, status, creations", [
    ("collide-once", 200, 2),
    pytest.param("collide", 500, 3, marks=pytest.mark.expect_errors(COLLIDED)),
])
def test_context_id_collision_is_tried_again(start_server, fault, status, creations):
    """A new context whose random id is taken is made again under another id,
    a few times at most."""
    server = start_server("collide", "event", SECTIONS, env={"TESSARO_SHIM_FAULT": fault})
    mark = server.mark()
    r = server.request("POST", "/cgi", body=b"x=1")
    assert r.status == status
    assert [n[0] for n in server.ledger(mark)].count("create") == creations
    errors = [line for line in server.since(mark).splitlines() if ":error]" in line]
    assert len(errors) == (status != 200)
