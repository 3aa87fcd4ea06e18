"""Graceful and full restarts while requests keep coming."""

import http.client
import threading
import time

import pytest

from httpd import children, guest

SECTIONS = f"""
<Location /hello>
    SetHandler wasm-handler
    WasmModule {guest("hello.wat")}
</Location>
<Location /cgi>
    SetHandler wasm-handler
    WasmModule {guest("echo")}
    WasmEnableCGI On
    WasmArg kept
</Location>
<Location /trap>
    SetHandler wasm-handler
    WasmModule {guest("trap_oob.wat")}
</Location>
"""


def wait_for(condition, timeout=20):
    deadline = time.time() + timeout
    while not condition() and time.time() < deadline:
        time.sleep(0.05)


class Load:
    """Requests in a loop on two threads until stopped."""

    def __init__(self, server):
        self.server = server
        self.results = []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(p,)) for p in ("/hello", "/cgi")]

    def run(self, path):
        while not self.stopping.is_set():
            try:
                r = self.server.request("POST", path, body=b"x=1", timeout=20)
                ok = r.status == 200 and (b"hello from wat" in r.body or r.args()[1:] == ["kept"])
                self.results.append("ok" if ok else "bad %d %r" % (r.status, r.body[:200]))
            except (ConnectionError, http.client.HTTPException, OSError) as e:
                self.results.append("connection: %r" % e)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join()


@pytest.mark.expect_errors(r"Couldn't run Wasm execution context")
@pytest.mark.parametrize("graceful", [
    True,
    # Stopping the workers cuts off requests whose body is still being read
    # (their responses too, when they had begun, said in the same entry).
    pytest.param(False, marks=pytest.mark.allow_errors(r"Couldn't read HTTP Request Body")),
], ids=["graceful", "full"])
def test_restart_while_serving(start_server, mpm, graceful):
    server = start_server("restart", mpm, SECTIONS)
    before = children(server.proc.pid)
    with Load(server) as load:
        wait_for(lambda: len(load.results) > 5)
        answered = []
        for _ in range(2):
            server.restart(graceful)
            assert server.get("/hello").status == 200
            n = len(load.results)
            wait_for(lambda: len(load.results) > n + 5)
            answered.append(len(load.results) > n + 5)
    served = load.results
    # Answers kept coming after each restart.
    assert answered == [True, True]
    if graceful:
        assert set(served) == {"ok"}
    else:
        # Requests in flight when the workers are stopped may be cut off;
        # nothing else goes wrong.
        assert all(r == "ok" or r.startswith("connection") for r in served), served
    assert children(server.proc.pid) != before
    # The new generation serves, and survives a trap.
    assert server.get("/trap").status == 500
    assert server.get("/cgi").args()[1:] == ["kept"]
    server.assert_no_crash()
