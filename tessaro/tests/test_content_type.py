"""The type a response carries: Apache's guess from the module file's name
or from a directory is not the output's; a type the configuration sets for
the URL, or a CGI script's own, is."""

import pytest

from httpd import APACHE_MODULES, guest, module_server

PRINT = guest("print_arg")

SECTIONS = f"""
LoadModule mime_module {APACHE_MODULES}/mod_mime.so
LoadModule alias_module {APACHE_MODULES}/mod_alias.so
TypesConfig /etc/mime.types

Alias /hello {PRINT}
<Location /hello>
    SetHandler wasm-handler
    WasmModule {PRINT}
    WasmArg hello
</Location>
Alias /forced {PRINT}
<Location /forced>
    SetHandler wasm-handler
    WasmModule {PRINT}
    WasmArg "<p>hello</p>"
    ForceType text/html
</Location>
Alias /added {PRINT}
<Location /added>
    SetHandler wasm-handler
    WasmModule {PRINT}
    WasmArg hello
    AddType text/plain .wasm
</Location>
<Location /dir/>
    SetHandler wasm-handler
    WasmModule {PRINT}
    WasmArg hello
</Location>
<Location /named.html>
    SetHandler wasm-handler
    WasmModule {PRINT}
    WasmArg "<p>hello</p>"
</Location>
Alias /cgi-untyped {PRINT}
<Location /cgi-untyped>
    SetHandler wasm-handler
    WasmModule {PRINT}
    WasmEnableCGI On
    WasmArg "X-A: 1\\r\\n\\r\\nhello"
</Location>
Alias /cgi-typed {PRINT}
<Location /cgi-typed>
    SetHandler wasm-handler
    WasmModule {PRINT}
    WasmEnableCGI On
    WasmArg "Content-type: text/csv\\r\\n\\r\\na,b"
</Location>
"""

server = module_server("content-type", SECTIONS, files={"htdocs/dir/index.txt": ""})

CASES = [
    # path, Content-Type sent (None: none), body
    ("/hello", None, b"hello"),                  # the module file itself: application/wasm
    ("/dir/", None, b"hello"),                   # an existing directory: httpd/unix-directory
    ("/forced", "text/html", b"<p>hello</p>"),
    ("/added", "text/plain", b"hello"),
    ("/named.html", "text/html", b"<p>hello</p>"),  # the URL's own name
    ("/cgi-untyped", None, b"hello"),
    ("/cgi-typed", "text/csv", b"a,b"),
]


@pytest.mark.parametrize("path, content_type, body", CASES, ids=[c[0] for c in CASES])
def test_response_type(server, path, content_type, body):
    r = server.get(path)
    assert r.status == 200
    assert r.headers.get("content-type") == content_type
    assert r.body == body
    # HEAD answers with the same head.
    assert server.request("HEAD", path).headers.get("content-type") == content_type
