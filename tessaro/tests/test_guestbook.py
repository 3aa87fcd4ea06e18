"""The guest book example over SQLite keeps its database usable when a run
is stopped while it holds the database lock: the lock is respected while it
may still be a live run's, and taken over, with nothing lost, once it is
older than any run may last."""

import os
import pwd
import time
import urllib.parse

import pytest

from httpd import BUILD_DIR, module_server

GUESTBOOK = os.path.join(BUILD_DIR, "examples", "example_guestbook.wasm")
STALE_SECONDS = 2
ENTRIES = 40

SETTINGS = f"""
    SetHandler wasm-handler
    WasmModule {GUESTBOOK}
    WasmEnableCGI On
    WasmDir @ROOT@/data
    WasmEnv GUESTBOOK_DB @ROOT@/data/guestbook.db
    WasmEnv GUESTBOOK_STALE_LOCK_SECONDS {STALE_SECONDS}
    WasmTimeout 1
"""

# /short stops a listing at its output limit, half way through the entries,
# while the run holds the lock.
SECTIONS = f"""
<Location /book>
{SETTINGS}
</Location>
<Location /short>
{SETTINGS}
    WasmMaxOutput 8K
</Location>
"""

server = module_server("guestbook", SECTIONS, files={"data/.keep": ""})
LOCK = "data/guestbook.db.lock"


@pytest.fixture(autouse=True)
def built(server):
    if not os.path.exists(GUESTBOOK):
        pytest.skip("the build skipped the guest book example (its configure output says why)")
    # The server's User writes the database.
    if os.geteuid() == 0:
        pwd_nobody = pwd.getpwnam("nobody")
        os.chown(os.path.join(server.root, "data"), pwd_nobody.pw_uid, pwd_nobody.pw_gid)


def post(server, name, message):
    body = urllib.parse.urlencode({"name": name, "message": message})
    return server.request("POST", "/book", body=body,
                          headers={"Content-Type": "application/x-www-form-urlencoded"})


def lock_holders(server):
    path = os.path.join(server.root, LOCK)
    return os.listdir(path) if os.path.isdir(path) else []


@pytest.mark.expect_errors(
    # The listing stopped at its output limit: a failed run, no CGI response.
    r"Couldn't run Wasm execution context .*: stopped when its output passed the limit",
    r"stopped at its time limit",  # the post that waits for a lock still fresh
    r"stderr from /book: guestbook: took over the database lock a stopped run left \d+ s ago")
def test_lock_of_a_stopped_run_is_taken_over(server):
    for i in range(ENTRIES):
        assert post(server, f"guest-{i}", "x" * 1000).status == 303
    assert lock_holders(server) == []

    assert server.get("/short").status == 500
    assert len(lock_holders(server)) == 1
    stopped = time.time()

    # The holder may still be running as far as anyone can tell: a post waits
    # for the lock until its own time limit.
    assert post(server, "too-early", "waits").status == 504
    assert len(lock_holders(server)) == 1

    time.sleep(max(0.0, stopped + STALE_SECONDS + 0.2 - time.time()))
    assert post(server, "after", "taken over").status == 303
    assert lock_holders(server) == []
    page = server.get("/book")
    assert page.status == 200
    text = page.text()
    for name in ["after"] + [f"guest-{i}" for i in range(ENTRIES)]:
        assert f"<b>{name}</b>" in text
    assert "too-early" not in text
