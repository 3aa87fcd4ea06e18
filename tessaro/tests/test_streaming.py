"""Responses and request bodies flow through the server as the guest writes
and reads them: line by line, of any size, cut when the client goes away;
ranges of plain responses, conditional CGI responses, and CGI header lines
that Apache's parser would split, refused. The streaming cases also run over
HTTP/2 (h2c, under the event MPM: mod_http2 does not serve prefork)."""

import http.client
import os
import socket
import subprocess
import time

import pytest

from httpd import APACHE_MODULES, guest, module_server, parse_head, parse_response

STREAM = guest("stream")
H2 = os.path.exists(os.path.join(APACHE_MODULES, "mod_http2.so"))


def plain(path, *args):
    lines = "\n".join("    WasmArg %s" % a for a in args)
    return f"""<Location {path}>
    SetHandler wasm-handler
    WasmModule {STREAM}
{lines}
    WasmTimeout 60
</Location>
"""


SECTIONS = (plain("/plain-slow", "lines", "2", "2000")
            + plain("/plain-lines", "lines", "3", "0")
            + plain("/plain-big", "bytes", str((1 << 32) + 16))
            + plain("/plain-endless", "bytes", str(10 << 30))
            + f"""<Location /cgi>
    SetHandler wasm-handler
    WasmModule {STREAM}
    WasmEnableCGI On
    WasmTimeout 60
</Location>
""")

EXTRA = (f"LoadModule http2_module {APACHE_MODULES}/mod_http2.so\nProtocols h2c http/1.1\n"
         if H2 else "")

server = module_server("streaming", SECTIONS, extra=EXTRA)

PROTOCOLS = ["http/1.1", "h2c"]


def curl(server, protocol, path, *args):
    if protocol == "h2c":
        if not H2 or server.mpm != "event":
            pytest.skip("h2c needs mod_http2 and the event MPM")
        flag = "--http2-prior-knowledge"
    else:
        flag = "--http1.1"
    return subprocess.Popen(["curl", "-sSN", flag, *args, "http://127.0.0.1:%d%s" % (server.port, path)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("path", ["/plain-slow", "/cgi?lines+2+2000"])
def test_a_line_arrives_while_the_guest_sleeps(server, protocol, path):
    # The guest sleeps two seconds after its first line: the line must come
    # before the second is written.
    p = curl(server, protocol, path)
    try:
        assert p.stdout.readline() == b"line 1\n"
        assert p.poll() is None
        assert p.stdout.read() == b"line 2\n"
        assert p.wait(30) == 0, p.stderr.read()
    finally:
        p.kill()
        p.wait()


WHOLE = b"line 1\nline 2\nline 3\n"


@pytest.mark.parametrize("method, range_, status, body, content_range", [
    ("GET", None, 200, WHOLE, None),
    ("GET", "bytes=0-5", 206, b"line 1", "bytes 0-5/21"),
    ("GET", "bytes=-7", 206, b"line 3\n", "bytes 14-20/21"),
    ("HEAD", "bytes=0-5", 206, b"", "bytes 0-5/21"),
    ("GET", "bytes=100-200", 416, None, None),
])
def test_ranges_of_a_plain_response(server, method, range_, status, body, content_range):
    r = server.request(method, "/plain-lines", headers={"Range": range_} if range_ else {})
    assert r.status == status
    if body is not None:
        assert r.body == body
    assert r.headers.get("content-range") == content_range
    if status == 200:
        assert r.headers["content-length"] == "21"


ETAG = "header+ETag:%20%22v1%22"
MODIFIED = "header+Last-Modified:%20Mon,%2001%20Jan%202024%2000:00:00%20GMT"


@pytest.mark.parametrize("query, headers, status", [
    (ETAG, {"If-None-Match": '"v1"'}, 304),
    (ETAG, {"If-None-Match": '"v2"'}, 200),
    (ETAG, {"If-Match": '"v2"'}, 412),
    (MODIFIED, {"If-Modified-Since": "Mon, 01 Jan 2024 00:00:00 GMT"}, 304),
    (MODIFIED, {"If-Modified-Since": "Sun, 31 Dec 2023 00:00:00 GMT"}, 200),
])
def test_conditional_requests_to_a_cgi_guest(server, query, headers, status):
    r = server.get("/cgi?" + query + "+lines+1+0", headers=headers)
    assert r.status == status
    assert r.body == (b"line 1\n" if status == 200 else r.body)
    if status == 304:
        assert r.body == b""


# "X-Long: " (8 bytes), N 'A's, "Set-Cookie: injected=1" (22) and CR LF on one line.
LONG_LINE = pytest.mark.expect_errors(r"Invalid script response. A header line is longer than 8190 bytes")


@pytest.mark.parametrize("count, status", [(8158, 200)] + [pytest.param(n, 500, marks=LONG_LINE)
                                                            for n in (8159, 8183, 100000)])
def test_a_header_line_is_taken_whole_or_refused(server, count, status):
    r = server.get("/cgi?longheader+%d+lines+1+0" % count)
    assert r.status == status
    assert "set-cookie" not in r.headers
    if status == 200:
        assert r.headers["x-long"] == "A" * count + "Set-Cookie: injected=1"


def test_output_of_4_gib_and_more(server, mpm):
    if mpm != "event":
        pytest.skip("one MPM is enough for the size")
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as s:
        s.sendall(b"GET /plain-big HTTP/1.0\r\n\r\n")
        buf = bytearray(1 << 20)
        data = b""
        while b"\r\n\r\n" not in data:
            n = s.recv_into(buf)
            assert n, data
            data += bytes(buf[:n])
        head, _, body = data.partition(b"\r\n\r\n")
        length = len(body)
        while n := s.recv_into(buf):
            length += n
    assert head.startswith(b"HTTP/1.1 200")
    assert length == (1 << 32) + 16


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_client_that_goes_away_ends_the_run(server, protocol):
    mark = server.mark()
    p = curl(server, protocol, "/plain-endless")
    try:
        assert len(p.stdout.read(1 << 20)) == 1 << 20
    finally:
        p.kill()
        p.wait()
    server.wait_log(r"\[tessaro:info\].*The client went away; the run of Wasm execution context "
                    r"'\w+' was ended at its next write", mark)
    assert server.get("/plain-lines").body == WHOLE


@pytest.mark.expect_errors(r"Couldn't run Wasm execution context")
@pytest.mark.parametrize("query, status", [
    ("lines+1+0+trap", 500),        # nothing went out yet: an error answer
    ("bytes+300000+trap", "cut"),   # the body had begun: cut, no last chunk
])
def test_a_run_that_fails(server, query, status):
    mark = server.mark()
    answer = server.raw(b"GET /cgi?%s HTTP/1.1\r\nHost: x\r\n\r\n" % query.encode())
    r = parse_response(answer)
    if status == "cut":
        assert r.status == 200 and r.headers["transfer-encoding"] == "chunked"
        assert not answer.endswith(b"0\r\n\r\n")
        server.wait_log(r"Couldn't run Wasm execution context .*; the response had begun: it is cut and the "
                        r"connection closed", mark)
    else:
        assert r.status == status


def test_a_client_that_reads_late_gets_every_piece_as_it_was_written(server):
    # The guest refills one buffer for every 64 KiB it writes: what the
    # client has not taken yet must be Apache's copy, not the guest's memory.
    pieces = 48
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", server.port))
        s.sendall(b"GET /cgi?pieces+%d HTTP/1.0\r\n\r\n" % pieces)
        # The server's writes fill the socket and wait for the client.
        time.sleep(0.5)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    status, _, body = parse_head(answer)
    assert status == 200
    expected = b"".join(bytes([ord("a") + k % 26]) * 65536 for k in range(pieces))
    assert body == expected


@pytest.mark.parametrize("protocol, chunked", [("http/1.1", False), ("http/1.1", True), ("h2c", False)])
def test_an_upload_is_echoed_whole(server, protocol, chunked):
    # curl reads the answer while it sends, as a client of a streaming
    # server must: the echo comes back before the upload ends.
    body = os.urandom(1 << 20) * 8
    args = ["--data-binary", "@-", "-H", "Content-Type: application/octet-stream"]
    if chunked:
        args += ["-H", "Transfer-Encoding: chunked"]
    p = curl(server, protocol, "/cgi?echo", *args)
    out, err = p.communicate(body, timeout=60)
    assert p.returncode == 0, err
    assert out == body


@pytest.mark.parametrize("path", ["/plain-lines", "/cgi?lines+3+0"])
def test_a_body_the_guest_never_reads_leaves_the_connection_sound(server, path):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        for _ in range(2):
            conn.request("POST", path, body=b"z" * (1 << 20))
            r = conn.getresponse()
            assert (r.status, r.read()) == (200, WHOLE)
    finally:
        conn.close()
