"""Descriptors per run: a guest that opens files until it is refused gets
EMFILE at its bound, and its process keeps serving the other requests."""

import os
import resource
import threading
import time

import pytest

from httpd import Httpd, guest

# Half the process's descriptors shared by its threads: 16 threads per event
# child, 1 per prefork child. Three standard streams and the preopen count.
SOFT_LIMIT = 512
DEFAULT_OPENED = {"event": 256 // 16 - 4, "prefork": 256 - 4}

# Several prefork children, so that one holding its files leaves others.
PREFORK_CHILDREN = """
ServerLimit 4
StartServers 4
MinSpareServers 4
MaxSpareServers 4
MaxRequestWorkers 4
"""


def sections():
    hog = f"""
    SetHandler wasm-handler
    WasmModule {guest("open_until_full")}
    WasmMapDir /d @ROOT@/data
    WasmArg /d/f
"""
    return f"""
<Location /hog>{hog}    WasmArg 1500
</Location>
<Location /capped>{hog}    WasmMaxFiles 8
</Location>
<Location /hello>
    SetHandler wasm-handler
    WasmModule {guest("hello.wat")}
</Location>
<Directory @HTDOCS@>
    AllowOverride Options FileInfo
    Options +ExecCGI
</Directory>
<Directory @HTDOCS@/bounded>
    WasmMaxFiles 8
</Directory>
"""


def add_tenants(server):
    """.htaccess files asking for more descriptors than they may have."""
    for where in ("free", "bounded"):
        d = os.path.join(server.htdocs, where)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f"), "w") as f:
            f.write("x")
        with open(os.path.join(d, ".htaccess"), "w") as f:
            f.write(f"SetHandler wasm-handler\nWasmModule {guest('open_until_full')}\n"
                    f"WasmMapDir /d {d}\nWasmArg /d/f\nWasmMaxFiles 100000\n")


@pytest.fixture
def low_limit():
    """Servers started meanwhile inherit a low descriptor limit."""
    saved = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (SOFT_LIMIT, saved[1]))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, saved)


def test_a_guest_opening_files_stops_at_its_bound_while_others_are_served(start_server, mpm, low_limit):
    server = start_server("descriptors", mpm, sections(), files={"data/f": "x"},
                          extra=PREFORK_CHILDREN if mpm == "prefork" else "")
    hogs = []

    def hog():
        hogs.append(server.get("/hog"))
    threads = [threading.Thread(target=hog) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(0.5)  # both hold their files now
    for _ in range(5):
        r = server.get("/hello", timeout=5)
        assert (r.status, r.body) == (200, b"hello from wat\n")
    for t in threads:
        t.join()
    assert [(r.status, r.body) for r in hogs] == [(200, f"opened {DEFAULT_OPENED[mpm]}: EMFILE\n".encode())] * 2
    assert server.get("/capped").body == b"opened 4: EMFILE\n"
    # An .htaccess file only lowers the bound: the default, or the section's.
    add_tenants(server)
    assert server.get("/free/").body == f"opened {DEFAULT_OPENED[mpm]}: EMFILE\n".encode()
    assert server.get("/bounded/").body == b"opened 4: EMFILE\n"


@pytest.mark.parametrize("value", ["0", "-1", "8x", "x", "99999999999999999999"])
def test_a_count_above_zero_is_required(value):
    rc, out = Httpd("descriptors-syntax", "event", f"<Location /x>\n    WasmMaxFiles {value}\n</Location>\n").check()
    assert rc != 0
    assert f"WasmMaxFiles: '{value}' is not a count above zero" in out
