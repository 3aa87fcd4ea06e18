"""HTTP as clients see it: the server frames what a CGI guest sends, HEAD
answers like GET, a final status is never interim, and request bytes reach
the guest as they are without reaching the logs."""

import re

import pytest

from httpd import Httpd, guest, parse_head

PRINT = guest("print_arg")
ECHO = guest("echo")
SECRET = b"SECRET-TOKEN-1234"
HIGH = bytes(range(0x80, 0x100))

# CGI outputs spelled for print_arg.
OUTPUTS = {
    "short-length": r"Content-type: text/plain\r\nContent-Length: 3\r\n\r\nhello world",
    "long-length": r"Content-type: text/plain\r\nContent-Length: 99\r\n\r\nhello world",
    "chunked": r"Content-type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\nhello world",
    "both": r"Content-type: text/plain\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\nhello world",
    "body": r"Content-type: text/plain\r\nX-Kept: yes\r\n\r\nhello world",
    "redirect": r"Status: 302 Found\r\nLocation: /elsewhere\r\n\r\n",
    "status-100": r"Status: 100 Continue\r\nContent-type: text/plain\r\n\r\nhello world",
    "status-101": r"Status: 101 Switching Protocols\r\n\r\nhello world",
    "status-wraps-to-100": r"Status: 4294967396\r\nContent-type: text/plain\r\n\r\nhello world",
    "status-600": r"Status: 600 Beyond\r\nContent-type: text/plain\r\n\r\nhello world",
    "status-banana": r"Status: banana\r\nContent-type: text/plain\r\n\r\nhello world",
    "status-long": r"Content-type: text/plain\r\nStatus:  " + "9" * 60 + r" \r\n\r\nhello world",
}

SECTIONS = f"""
<Location /plain>
    SetHandler wasm-handler
    WasmModule {PRINT}
    WasmArg "plain body"
</Location>
<Location /trap/plain>
    SetHandler wasm-handler
    WasmModule {guest("trap_unreachable.wat")}
</Location>
<Location /trap/cgi>
    SetHandler wasm-handler
    WasmModule {guest("trap_unreachable.wat")}
    WasmEnableCGI On
</Location>
<Location /env>
    SetHandler wasm-handler
    WasmModule {ECHO}
    WasmEnableCGI On
    Include @ROOT@/env.conf
</Location>
"""
for _name, _output in OUTPUTS.items():
    SECTIONS += f"""
<Location /out/{_name}>
    SetHandler wasm-handler
    WasmModule {PRINT}
    WasmEnableCGI On
    WasmArg "{_output}"
</Location>
"""

# A WasmEnv value that is not UTF-8, written as raw bytes.
FILES = {"env.conf": b'WasmEnv LATIN "caf\xe9 ' + SECRET + b'"\n'}


@pytest.fixture(scope="module")
def server(mpm):
    s = Httpd("http", mpm, SECTIONS, files=FILES).start()
    yield s
    s.assert_no_crash()
    s.stop()


def read_response(data, head_only=False):
    """(status, headers, body, rest) of the first response in data, framed
    the way a client frames it."""
    status, headers, rest = parse_head(data)
    if head_only:
        return status, headers, b"", rest
    if headers.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            size, _, rest = rest.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                return status, headers, body, rest[2:]
            body, rest = body + rest[:n], rest[n + 2:]
    n = int(headers.get("content-length", "0"))
    return status, headers, rest[:n], rest[n:]


def keep_alive_pair(server, method, path):
    """Two requests on one connection: the answers to both. Apache closes
    the connection after a 500: the second answer is then None, and nothing
    may follow the first."""
    answer = server.raw(b"%s %s HTTP/1.1\r\nHost: x\r\n\r\n"
                        b"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                        % (method.encode(), path.encode()))
    first = read_response(answer, head_only=method == "HEAD")
    if first[0] == 500:
        assert first[3] == b""
        return first, None
    return first, read_response(first[3])


@pytest.mark.parametrize("name", ["short-length", "long-length", "chunked", "both"])
def test_guest_framing_headers_are_dropped(server, name):
    (status, headers, body, _), (next_status, _, next_body, rest) = keep_alive_pair(
        server, "GET", "/out/" + name)
    assert status == 200
    assert body == b"hello world"
    assert headers["content-length"] == "11"
    assert "transfer-encoding" not in headers
    # The connection's next answer is read where it begins.
    assert (next_status, next_body, rest) == (200, b"plain body", b"")


def test_other_headers_are_kept(server):
    (status, headers, body, _), _ = keep_alive_pair(server, "GET", "/out/body")
    assert (status, headers["x-kept"], body) == (200, "yes", b"hello world")


# What the entry says of each: the status Apache's parser read, or what the
# guest sent when that is no status code (which the parser reads as 0, or
# wrapped around).
NOT_FINAL = {
    "status-100": "Status 100 is not the status of a final response",
    "status-101": "Status 101 is not the status of a final response",
    "status-wraps-to-100": 'Status header "4294967396" is not a status code',
    "status-600": "Status 600 is not the status of a final response",
    "status-banana": 'Status header "banana" is not a status code',
    "status-long": 'Status header "' + "9" * 40 + '"... is not a status code',
}


@pytest.mark.parametrize("name", [pytest.param(n, marks=pytest.mark.expect_errors(re.escape(e)))
                                  for n, e in NOT_FINAL.items()])
def test_status_must_be_final(server, name):
    mark = server.mark()
    (status, _, body, _), _ = keep_alive_pair(server, "GET", "/out/" + name)
    assert status == 500
    assert b"hello world" not in body
    assert re.search(r"\[tessaro:error\].*ERROR! Invalid script response\. " + re.escape(NOT_FINAL[name]) +
                     "; from " + re.escape(PRINT) + "$", server.since(mark), re.M)


HEAD_CASES = {
    # path: status, header that must be there
    "/out/redirect": (302, "location"),
    "/out/body": (200, "x-kept"),
    "/plain": (200, "content-length"),
    "/trap/plain": (500, None),
    "/trap/cgi": (500, None),
}
FAILS = pytest.mark.expect_errors(r"Couldn't run Wasm execution context")


@pytest.mark.parametrize("path", [pytest.param(p, marks=[FAILS] if HEAD_CASES[p][0] == 500 else [])
                                  for p in HEAD_CASES])
def test_head_answers_like_get(server, path):
    status, header = HEAD_CASES[path]
    got = server.request("GET", path)
    head = server.request("HEAD", path)
    assert head.status == got.status == status
    assert head.body == b""
    if header:
        assert head.headers[header] == got.headers[header]
    # HEAD may leave out a length that GET gives, never give another one.
    if "content-length" not in head.headers:
        got.headers.pop("content-length", None)
    for h in (head.headers, got.headers):
        h.pop("date", None)
    assert head.headers == got.headers
    # No body followed the HEAD answer on its connection.
    (first, _, _, _), second = keep_alive_pair(server, "HEAD", path)
    assert first == status
    if second:
        assert (second[0], second[2], second[3]) == (200, b"plain body", b"")


def env_bytes(body):
    env = {}
    for line in body.split(b"\n"):
        if line.startswith(b"env:"):
            name, _, value = line[4:].partition(b"=")
            env[name] = value
    return env


def test_request_bytes_reach_the_guest_and_never_the_logs(server):
    cookie = b"session=" + SECRET + b"; name=Ren\xe9"
    answer = server.raw(b"GET /env/caf%E9/x?q=\xff\xfe HTTP/1.1\r\nHost: x\r\n"
                        b"Cookie: " + cookie + b"\r\nX-High: " + HIGH + b"\r\n"
                        b"Connection: close\r\n\r\n")
    status, _, body, _ = read_response(answer)
    assert status == 200
    env = env_bytes(body)
    assert env[b"HTTP_COOKIE"] == cookie
    assert env[b"HTTP_X_HIGH"] == HIGH
    assert env[b"QUERY_STRING"] == b"q=\xff\xfe"
    assert env[b"PATH_INFO"] == b"/caf\xe9/x"
    assert env[b"LATIN"] == b"caf\xe9 " + SECRET
    logs = b""
    for path in (server.error_log, server.console, server.access_log):
        with open(path, "rb") as f:
            logs += f.read()
    for secret in (SECRET, b"Ren\xe9", HIGH[:16], b"\\x80\\x81\\x82"):
        assert secret not in logs


def test_configuration_test_keeps_values_to_itself(server):
    rc, out = Httpd("http-check", server.mpm, SECTIONS.replace("@ROOT@", server.root)).check()
    assert rc == 0, out
    assert SECRET.decode() not in out
