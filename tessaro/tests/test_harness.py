"""The harness's servers end with the process that started them, however
that process ends, and outlive the thread that started them."""

import grp
import os
import pickle
import re
import shutil
import signal
import socket
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import launcher
from httpd import SANITIZER_PRELOAD, Httpd, assert_expected, guest

SECTIONS = f"""
<Location /hello>
    SetHandler wasm-handler
    WasmModule {guest("hello.wat")}
</Location>
"""

# Starts the pickled server it is given, says its pid and waits.
STARTER = """
import pickle, sys, time
sys.path.insert(0, sys.argv[1])
with open(sys.argv[2], "rb") as f:
    server = pickle.load(f)
server.start(timeout=120)
print("pid", server.pid, flush=True)
time.sleep(3600)
"""

PREFIXES = {
    "plain": [],
    # setpriv's change of group clears the death signal.
    "setpriv": ["setpriv", "--regid=%d" % grp.getgrnam("nogroup").gr_gid, "--clear-groups"],
    "valgrind": ["valgrind", "-q", "--tool=none"],
}


def gone(pid):
    """Whether a process has ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def port_free(port):
    """Whether a new server could listen on the port."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def poll(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.mark.parametrize("prefix", PREFIXES)
def test_server_ends_when_its_starter_is_killed(mpm, prefix):
    if prefix == "setpriv" and os.geteuid() != 0:
        pytest.skip("setpriv changes the group only as root")
    if prefix == "valgrind" and (not shutil.which("valgrind") or SANITIZER_PRELOAD):
        pytest.skip("no valgrind, or a sanitizer runtime that does not run under it")
    server = Httpd("starter-killed", mpm, SECTIONS)
    server.argv = PREFIXES[prefix] + server.argv
    state = os.path.join(server.root, "server.pickle")
    with open(state, "wb") as f:
        pickle.dump(server, f)
    starter = launcher.Process([sys.executable, "-c", STARTER, os.path.dirname(__file__), state],
                               os.path.join(server.root, "starter.log"))
    starter.name = "starter"
    starter.spawn()
    pid = None
    try:
        starter.wait_until(lambda: "pid " in starter.console_text(), 180, "did not start its server")
        pid = int(re.search(r"^pid (\d+)$", starter.console_text(), re.M).group(1))
        assert server.get("/hello").status == 200
        tree = launcher.descendants(pid)
        assert len(tree) > 1, "no children of %d to end" % pid
        os.kill(starter.pid, signal.SIGKILL)
        starter.proc.wait()
        assert poll(lambda: all(map(gone, tree)), 20), \
            "left running: %s" % [p for p in tree if not gone(p)]
        assert poll(lambda: port_free(server.port), 5), "port %d still taken" % server.port
    finally:
        starter.stop()
        if pid:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    assert_expected(server.take_errors(), server.harness_errors())


def test_server_outlives_the_thread_that_started_it(mpm):
    server = Httpd("thread-ended", mpm, SECTIONS)
    with ThreadPoolExecutor(1) as pool:
        thread = pool.submit(threading.get_native_id).result()
        pool.submit(server.start).result()
    # The thread's death signal, had it one, is sent by the time its task is gone.
    assert poll(lambda: not os.path.exists("/proc/self/task/%d" % thread), 10)
    try:
        # A server told to stop does not come up again.
        server.restart(graceful=True)
        assert server.get("/hello").status == 200
        server.assert_no_crash()
    finally:
        server.stop()
