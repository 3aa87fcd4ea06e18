"""Request bodies that cannot be read whole: the request ends with the
status the server gives the read error (or, once the response has begun, is
cut), and the execution context is still deallocated. A chunked body is read
before the guest runs; one with a Content-Length as the guest reads it."""

import pytest

from httpd import guest, module_server, parse_response

SECTIONS = f"""
<Location /cgi>
    SetHandler wasm-handler
    WasmModule {guest("echo")}
    WasmEnableCGI On
    # Beyond the server's Timeout, which bounds each read of the body.
    WasmTimeout 10
</Location>
<Location /small>
    SetHandler wasm-handler
    WasmModule {guest("echo")}
    WasmEnableCGI On
    LimitRequestBody 1000
</Location>
<Location /unlimited>
    SetHandler wasm-handler
    WasmModule {guest("echo")}
    WasmEnableCGI On
    LimitRequestBody 0
</Location>
"""

server = module_server("body", SECTIONS)


def post(path, length, extra=b""):
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n%s\r\n"
            % (path.encode(), length, extra))


def chunked(path, size):
    data = b"x" * size
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"%x\r\n%s\r\n0\r\n\r\n" % (path.encode(), size, data))


CASES = {
    # name: (request, how it is sent, the status of the read error, the answers
    # it may give: that status, or a cut response when what the guest wrote
    # went out while it waited for the body; whether the guest runs)
    "ends-early": (post("/cgi", 100) + b"only ten b", dict(shutdown_write=True), 400, {400, "cut"}, True),
    "stalls": (post("/cgi", 100) + b"only ten b", dict(pause=4.5), 408, {"cut"}, True),
    "bad-chunk": (b"POST /cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"zz\r\nxx\r\n0\r\n\r\n", {}, 400, {400}, False),
    "chunked-over-limit": (chunked("/small", 5000), {}, 413, {413}, False),
    # Declared far beyond what the server could hold, then cut short.
    "huge-declared": (post("/unlimited", 1 << 40) + b"tiny", dict(shutdown_write=True), 400, {400, "cut"},
                      True),
}


@pytest.mark.expect_errors(r"Couldn't read HTTP Request Body!")
@pytest.mark.parametrize("name", list(CASES))
def test_unreadable_body(server, name):
    request, how, status, answers, runs = CASES[name]
    mark = server.mark()
    answer = server.raw(request, **how)
    if parse_response(answer).status == 200:
        assert "cut" in answers
        assert not answer.endswith(b"0\r\n\r\n")  # no last chunk
    else:
        assert parse_response(answer).status in answers
        assert b"stdin-length" not in answer
    server.wait_log(r"shim: deallocate", mark)
    log = server.since(mark)
    assert "content_handler() - ERROR! Couldn't read HTTP Request Body! (HTTP status %d)" % status in log
    calls = [e[0] for e in server.ledger(mark)]
    assert calls == (["create", "run", "deallocate"] if runs else ["create", "deallocate"])
    assert "Out of memory" not in log
    assert "Unknown error" not in log
    # The worker goes on serving.
    assert server.get("/cgi").status == 200


@pytest.mark.expect_errors(r"Couldn't read HTTP Request Body!.*; the response had begun: it is cut")
def test_body_buffer_grows_with_what_arrives(server):
    # A body declared at 4 GiB but only 1 MiB long: the worker's memory must
    # not follow the declared length. The echo has begun when the body ends
    # short: the response is cut.
    count = len(server.access_pids())
    server.get("/cgi")
    pid = server.access_pids(count + 1)[-1][0]
    before = peak_rss(pid)
    answer = server.raw(post("/unlimited", 4 << 30) + b"y" * (1 << 20), shutdown_write=True)
    assert parse_response(answer).status in (200, 400)
    assert not answer.endswith(b"0\r\n\r\n")
    server.get("/cgi")
    assert server.access_pids(count + 3)[-1][0] == pid
    assert peak_rss(pid) - before < 512 << 20


def peak_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def test_no_body_gives_empty_stdin(server):
    mark = server.mark()
    r = server.get("/cgi")
    assert r.stdin() == b""
    # Standard input stays the new context's own, empty: nothing is set.
    assert [e[0] for e in server.ledger(mark)] == ["create", "run", "deallocate"]

