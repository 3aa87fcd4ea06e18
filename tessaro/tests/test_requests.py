"""Requests in plain and CGI mode: what the guest receives and what the
client gets back."""

import re
import threading

import pytest

from httpd import APACHE_MODULES, Response, guest, module_server, parse_response

ECHO = guest("echo")
PRINT = guest("print_arg")
CAT = guest("cat")

SECTIONS = f"""
LoadModule lua_module {APACHE_MODULES}/mod_lua.so

<Location /plain>
    SetHandler wasm-handler
    WasmModule {ECHO}
    WasmArg first
    WasmArg "second arg"
    WasmEnv GREETING hello
    WasmEnv SPACED "a b"
    WasmEnv EMPTY ""
    WasmEnv QUOTED 'x "y"'
</Location>
<Location /cgi>
    SetHandler wasm-handler
    WasmModule {ECHO}
    WasmEnableCGI On
    WasmArg cgi-arg
    WasmEnv FROM_CONFIG yes
</Location>
<Location /cgi-off>
    SetHandler wasm-handler
    WasmModule {ECHO}
    WasmEnableCGI On
    WasmEnableCGI Off
</Location>

# The handler name as the query string gives it, set verbatim by mod_lua.
<Location /named>
    LuaHookFixups @ROOT@/handler.lua set_handler
    WasmModule {ECHO}
</Location>
<Location /other-name>
    SetHandler wasm-handlers
    WasmModule {ECHO}
</Location>

<Location /plain-empty>
    SetHandler wasm-handler
    WasmModule {PRINT}
</Location>
<Location /plain-nul>
    SetHandler wasm-handler
    WasmModule {PRINT}
    WasmArg "a\\0b\\0\\0c"
</Location>

<Location /dirs>
    SetHandler wasm-handler
    WasmModule {CAT}
    WasmDir @ROOT@/data
    WasmMapDir /mapped @ROOT@/data2
    WasmArg @ROOT@/data/a.txt
    WasmArg /mapped/b.txt
    WasmArg @ROOT@/secret.txt
</Location>

<Directory @HTDOCS@/mapped>
    SetHandler wasm-handler
    WasmModule {CAT}
    WasmEnableCGI On
    WasmMapDir /site @HTDOCS@/mapped
    WasmMapCGIFileNames On
</Directory>
<Directory @HTDOCS@/unmapped>
    SetHandler wasm-handler
    WasmModule {CAT}
    WasmEnableCGI On
    WasmMapDir /site @ROOT@/data
    WasmMapCGIFileNames On
</Directory>
<Directory @HTDOCS@/plainmap>
    SetHandler wasm-handler
    WasmModule {ECHO}
    WasmMapDir /site @HTDOCS@/plainmap
    WasmMapCGIFileNames On
</Directory>

<Directory @HTDOCS@/app>
    SetHandler wasm-handler
    WasmModule {ECHO}
    WasmEnableCGI On
</Directory>
<Directory @HTDOCS@/app/nomodule>
    WasmEnableCGI On
</Directory>

<Directory @HTDOCS@/ht>
    AllowOverride Options FileInfo
    Options +ExecCGI
</Directory>
"""

FILES = {
    "handler.lua": "function set_handler(r)\n  r.handler = r.args\n  return apache2.DECLINED\nend\n",
    "data/a.txt": "A",
    "data2/b.txt": "B",
    "secret.txt": "S",
    "htdocs/mapped/page.txt": "mapped page",
    "htdocs/unmapped/page.txt": "unmapped page",
    "htdocs/plainmap/page.txt": "plain page",
    "htdocs/app/nomodule/index.txt": "",
    "htdocs/ht/.htaccess": f"SetHandler wasm-handler\nWasmModule {ECHO}\nWasmEnableCGI On\n"
                           "WasmArg from-htaccess\nWasmEnv HT_VAR ht\n",
}

# CGI outputs spelled for print_arg, and what the client and the log get.
CGI_CASES = {
    # name: (output, status, headers, body, what the one entry says, or None)
    "body": ("Content-type: text/html\\r\\n\\r\\n<p>hi</p>", 200,
             {"content-type": "text/html"}, b"<p>hi</p>", None),
    "lf-only": ("Content-type: text/plain\\nX-A: 1\\n\\nbody", 200,
                {"x-a": "1"}, b"body", None),
    "headers-only": ("Content-type: text/plain\\r\\nX-Only: yes\\r\\n\\r\\n", 200,
                     {"x-only": "yes"}, b"", None),
    "status": ("Status: 404 Not Here\\r\\nContent-type: text/plain\\r\\n\\r\\nmissing", 404,
               {}, b"missing", None),
    "location": ("Location: /some/where?x=1\\r\\n\\r\\n", 200,
                 {"location": "/some/where?x=1"}, b"", None),
    "redirect": ("Status: 302 Found\\r\\nLocation: other/place\\r\\n\\r\\n", 302,
                 {"location": "other/place"}, None, None),
    "nul-bytes": ("Content-type: application/octet-stream\\r\\n\\r\\na\\0b\\0", 200,
                  {}, b"a\x00b\x00", None),
    "nul-first": ("Content-type: application/octet-stream\\r\\n\\r\\n\\0\\0tail", 200,
                  {}, b"\x00\x00tail", None),
    # Invalid responses: one entry saying what was wrong, with a short excerpt.
    "no-blank-line": ("Content-type: text/plain\\r\\nX-A: 1\\r\\n", 500, {}, None,
                      r"the output ended before the blank line after the headers \(status 500\); from "),
    "no-blank-line-no-type": ("X-A: 1\\r\\n", 500, {}, None,
                              r"the output ended before the blank line after the headers \(status 500\); "
                              r"no Content-type header before it"),
    "no-colon": ("not a header\\r\\n\\r\\nbody", 500, {}, None,
                 r"a header line without a colon: \"not a header\" \(status 500\); no Content-type"),
    "no-colon-after-type": ("Content-type: text/plain\\r\\nnot a header\\r\\n\\r\\n", 500, {}, None,
                            r"a header line without a colon: \"not a header\" \(status 500\); from "),
    "long-no-colon": ("x" * 300 + "\\r\\n\\r\\n", 500, {}, None,
                      r"a header line without a colon: \"x{40}\"\.\.\. \(status 500\)"),
    "empty": (None, 500, {}, None, r"the output ended before the blank line after the headers"),
}

for _name, (_output, *_rest) in CGI_CASES.items():
    SECTIONS += f"""
<Location /shape/{_name}>
    SetHandler wasm-handler
    WasmModule {PRINT}
    WasmEnableCGI On
    {'WasmArg "%s"' % _output if _output is not None else ''}
</Location>
"""

server = module_server("requests", SECTIONS, files=FILES)


def created(server, mark):
    return [e for e in server.ledger(mark) if e[0] == "create"]


def test_plain_mode_runs_with_configuration_only(server):
    r = server.request("POST", "/plain?q=1", body=b"ignored", headers={"Cookie": "c=1"})
    assert r.status == 200
    # The output is the body as it stands: nothing is parsed.
    assert r.body.startswith(b"Content-type: text/plain\r\nX-Guest: echo\r\n\r\n")
    assert "x-guest" not in r.headers
    assert r.args()[1:] == ["first", "second arg"]
    assert r.env() == {"GREETING": "hello", "SPACED": "a b", "EMPTY": "", "QUOTED": 'x "y"'}
    assert r.stdin() == b""


def test_cgi_get_with_query_string(server):
    r = server.get("/cgi/extra/path?name=x&y=%20z")
    assert r.status == 200
    assert r.headers["content-type"] == "text/plain"
    assert r.headers["x-guest"] == "echo"
    assert not r.body.startswith(b"Content-type")
    env = r.env()
    assert env["REQUEST_METHOD"] == "GET"
    assert env["QUERY_STRING"] == "name=x&y=%20z"
    assert env["GATEWAY_INTERFACE"] == "CGI/1.1"
    assert env["FROM_CONFIG"] == "yes"
    assert env["REQUEST_URI"] == "/cgi/extra/path?name=x&y=%20z"
    assert r.args()[1:] == ["cgi-arg"]
    assert r.stdin() == b""


@pytest.mark.parametrize("size", [14, 16384, 300001])
def test_cgi_post_form_body(server, size):
    body = (b"name=value&a=b" * (size // 14 + 1))[:size]
    r = server.request("POST", "/cgi", body=body,
                       headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert r.status == 200
    env = r.env()
    assert env["CONTENT_TYPE"] == "application/x-www-form-urlencoded"
    assert env["CONTENT_LENGTH"] == str(size)
    assert r.stdin() == body


@pytest.mark.parametrize("chunks", [[b"hello", b" world"], [b"x" * 70000] * 3, []])
def test_cgi_chunked_body_is_dechunked(server, chunks):
    raw = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"
    answer = server.raw(b"POST /cgi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        b"Transfer-Encoding: chunked\r\n\r\n" + raw)
    r = parse_response(answer)
    assert r.status == 200
    body = r.body
    if r.headers.get("transfer-encoding") == "chunked":
        body = dechunk(body)
    r = Response(200, {}, body)
    assert r.stdin() == b"".join(chunks)
    # Read whole before the run, so that the guest knows its length.
    assert r.env()["CONTENT_LENGTH"] == str(len(b"".join(chunks)))


def dechunk(data):
    out = b""
    while True:
        size, _, data = data.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            return out
        out += data[:n]
        data = data[n + 2:]


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS",
                                    "PROPFIND", "BREW"])
def test_every_method_is_run_alike(server, method):
    r = server.request(method, "/cgi?m=1", body=b"data" if method != "GET" else None)
    assert r.status == 200
    assert r.env()["REQUEST_METHOD"] == method
    assert r.headers["x-guest"] == "echo"


@pytest.mark.parametrize("path, handled", [
    ("/named?wasm-handler", True),
    ("/named?Wasm-Handler", False),
    ("/named?WASM-HANDLER", False),
    ("/named?wasm-handler2", False),
    ("/other-name", False),
])
def test_handler_name_must_match_exactly(server, path, handled):
    mark = server.mark()
    r = server.get(path)
    if handled:
        assert r.status == 200 and b"arg[0]=" in r.body
    else:
        assert r.status == 404
        assert b"arg[0]=" not in r.body
        assert created(server, mark) == []


def test_flag_given_twice_last_wins(server):
    r = server.get("/cgi-off")
    assert r.body.startswith(b"Content-type: text/plain")
    assert "REQUEST_METHOD" not in r.env()


def test_plain_empty_output(server):
    r = server.get("/plain-empty")
    assert r.status == 200
    assert r.body == b""


def test_plain_output_with_nul_bytes(server):
    r = server.get("/plain-nul")
    assert r.status == 200
    assert r.body == b"a\x00b\x00\x00c"
    assert r.headers["content-length"] == "6"


INVALID = pytest.mark.expect_errors(r"Invalid script response")


@pytest.mark.parametrize("name", [pytest.param(n, marks=[INVALID] if CGI_CASES[n][4] else [])
                                  for n in CGI_CASES])
def test_cgi_response(server, name):
    _, status, headers, body, message = CGI_CASES[name]
    mark = server.mark()
    r = server.get("/shape/" + name)
    assert r.status == status
    for key, value in headers.items():
        assert r.headers[key] == value
    if body is not None:
        assert r.body == body
    entries = re.findall(r".*\[tessaro:(?:warn|error|crit)\].*", server.since(mark))
    if message is None:
        assert entries == []
    else:
        # Apache's parser keeps quiet: the module's entry is the only one.
        assert len(entries) == 1, entries
        assert re.search(r"\[tessaro:error\] .*\[client [^]]+\] ERROR! Invalid script response\. " + message,
                         entries[0]), entries[0]
        assert entries[0].endswith("from " + PRINT)
    # The context is deallocated on every path.
    entries = server.ledger(mark)
    ids = [e[2] for e in entries if e[0] == "create"]
    assert [(e[1], e[2]) for e in entries if e[0] == "deallocate"] == [(ids[0], "0")]


def test_wasm_dir_and_map_dir(server):
    r = server.get("/dirs")
    assert r.status == 200
    root = server.root
    lines = r.text().splitlines()
    assert lines[0] == f"{root}/data/a.txt: A"
    assert lines[1] == "/mapped/b.txt: B"
    assert lines[2].startswith(f"{root}/secret.txt: error")


def test_script_filename_mapped(server):
    mark = server.mark()
    r = server.get("/mapped/page.txt")
    assert r.status == 200
    assert r.text() == "/site/page.txt: mapped page\n"
    log = server.since(mark)
    host = f"{server.htdocs}/mapped/page.txt"
    assert f"map_cgi_filenames() - TRACE Looking for remapped value for {host}" in log
    assert (f"map_cgi_filenames() - DEBUG Found remap {host} => /site/page.txt: "
            "Updating SCRIPT_FILENAME") in log


def test_script_filename_without_mapping(server):
    mark = server.mark()
    r = server.get("/unmapped/page.txt")
    host = f"{server.htdocs}/unmapped/page.txt"
    assert r.status == 200
    assert r.text().startswith(f"{host}: error")
    log = server.since(mark)
    assert f"map_cgi_filenames() - TRACE Could not find any mapping for {host}" in log
    assert "Found remap" not in log


def test_mapping_flag_ignored_in_plain_mode(server):
    mark = server.mark()
    r = server.get("/plainmap/page.txt")
    assert r.status == 200
    assert "SCRIPT_FILENAME" not in r.env()
    assert "map_cgi_filenames()" not in server.since(mark)


@pytest.mark.expect_errors(r"Couldn't run Wasm execution context")
def test_directory_without_its_own_module(server):
    assert server.get("/app/").status == 200
    mark = server.mark()
    r = server.get("/app/nomodule/index.txt")
    assert r.status == 500
    log = server.since(mark)
    assert re.search(r"content_handler\(\) - ERROR! Couldn't run Wasm execution context '\w+'! \(no WasmModule\): "
                     r"no WasmModule applies to this URL", log), log


def test_directives_from_htaccess(server):
    r = server.get("/ht/")
    assert r.status == 200, server.log()[-2000:]
    assert r.args()[1:] == ["from-htaccess"]
    assert r.env()["HT_VAR"] == "ht"


def test_htaccess_under_concurrent_requests(server):
    # Every request re-reads the .htaccess file and so rebuilds its
    # configuration while the others run theirs.
    results = []

    def worker():
        for _ in range(10):
            r = server.get("/ht/")
            results.append((r.status, r.args()[1:] if r.status == 200 else None))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(200, ["from-htaccess"])] * 80


def test_concurrent_requests_are_isolated(server):
    barrier = threading.Barrier(2, timeout=60)
    results = {}

    def worker(n):
        for round_ in range(10):
            barrier.wait()
            body = (b"body-%d-%d|" % (n, round_)) * 1000
            r = server.request("POST", "/cgi?who=%d" % n, body=body,
                               headers={"X-Who": str(n)})
            results[(n, round_)] = (r.status, r.env().get("QUERY_STRING"),
                                    r.env().get("HTTP_X_WHO"), r.stdin() == body)

    threads = [threading.Thread(target=worker, args=(n,)) for n in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (n, _), result in results.items():
        assert result == (200, "who=%d" % n, str(n), True)
    assert len(results) == 20
