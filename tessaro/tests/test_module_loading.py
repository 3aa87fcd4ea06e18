"""Module files loaded while guests run, changed on disk, refused, or run
with more concurrency or more memories and tables than an instance-pool slot
holds."""

import os
import re
import shutil
import threading
import time

import pytest

from httpd import SANITIZER_PRELOAD, SOURCE_DIR, Httpd, guest, run_dir

FIXTURES = os.path.join(SOURCE_DIR, "corvane", "tests", "fixtures")
BEYOND_POOL_SLOT = ["five_memories.wat", "nine_tables.wat", "large_table.wat"]

# Enough processes under prefork for a long run beside other requests.
PREFORK_WORKERS = """
ServerLimit 4
StartServers 4
MinSpareServers 4
MaxSpareServers 4
MaxRequestWorkers 4
"""


def printing_wat(text):
    """A module that writes `text` (plain ASCII)."""
    return f"""(module
  (import "wasi_snapshot_preview1" "fd_write" (func $w (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 64) "{text}")
  (func (export "_start")
    (i32.store (i32.const 0) (i32.const 64))
    (i32.store (i32.const 4) (i32.const {len(text)}))
    (drop (call $w (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))))
"""


def replace_file(path, content, stamp=None):
    """Writes a new file and renames it over `path`, as deployments do."""
    with open(path + ".new", "w") as f:
        f.write(content)
    os.chmod(path + ".new", 0o644)
    if stamp is not None:
        os.utime(path + ".new", ns=(stamp, stamp))
    os.rename(path + ".new", path)


def timed_get(server, path):
    start = time.monotonic()
    r = server.get(path)
    return r, time.monotonic() - start


SECTIONS = f"""
<Location /slow>
    SetHandler wasm-handler
    WasmModule {guest("sleep")}
    WasmArg 5000
    # longer than the server's Timeout, the default limit of a run
    WasmTimeout 10
</Location>
<Location /hello>
    SetHandler wasm-handler
    WasmModule {guest("hello.wat")}
</Location>
<Directory @HTDOCS@/ht>
    AllowOverride Options FileInfo
    Options +ExecCGI
</Directory>
""" + "".join(f"""
<Location /fits/{name}>
    SetHandler wasm-handler
    WasmModule {FIXTURES}/{name}
</Location>
""" for name in BEYOND_POOL_SLOT)


@pytest.fixture(scope="module")
def server(mpm):
    new_module = os.path.join(run_dir("new-module-"), "new_module.wasm")
    shutil.copyfile(guest("print_arg"), new_module)
    os.chmod(new_module, 0o644)
    s = Httpd("loading", mpm, SECTIONS, extra=PREFORK_WORKERS if mpm == "prefork" else "", files={
        "htdocs/ht/.htaccess": f"SetHandler wasm-handler\nWasmModule {new_module}\nWasmArg from-htaccess\n"})
    s.start()
    yield s
    try:
        s.assert_no_crash()
    finally:
        s.stop()


def test_new_module_and_other_requests_do_not_wait_for_a_running_guest(server):
    usual = max(timed_get(server, "/hello")[1] for _ in range(5))
    slow = {}
    runner = threading.Thread(target=lambda: slow.update(r=server.get("/slow")))
    runner.start()
    time.sleep(0.5)  # the guest sleeps in its run now

    r, took = timed_get(server, "/ht/")
    assert (r.status, r.text()) == (200, "from-htaccess"), server.log()[-2000:]
    assert took < 2, "the new module waited %.1f s for the running guest" % took
    for _ in range(10):
        r, took = timed_get(server, "/hello")
        assert r.status == 200
        assert took < usual + 1, "an unrelated request waited %.1f s" % took
    assert runner.is_alive(), "the 5 s guest ended before the requests were checked"

    runner.join()
    assert (slow["r"].status, slow["r"].text()) == (200, "slept 5000 ms\n")


@pytest.mark.parametrize("name", BEYOND_POOL_SLOT)
def test_module_beyond_a_pool_slot_loads_and_runs(server, name):
    assert server.get("/fits/" + name).status == 200, server.log()[-2000:]


# Threads (or processes) for 200 concurrent requests in one server.
WIDE = {
    "event": "ThreadLimit 200\nThreadsPerChild 200\nMaxRequestWorkers 200\nMaxSpareThreads 200\n",
    "prefork": "ServerLimit 200\nStartServers 200\nMinSpareServers 200\nMaxSpareServers 200\n"
               "MaxRequestWorkers 200\n",
}


def test_concurrent_requests_beyond_the_pool_slots_all_succeed(start_server, mpm):
    server = start_server("wide", mpm, f"""
<Location /sleep>
    SetHandler wasm-handler
    WasmModule {guest("sleep")}
    WasmArg 1500
</Location>
ListenBacklog 511
""", extra=WIDE[mpm])
    barrier = threading.Barrier(180, timeout=60)
    results = []

    def one():
        barrier.wait()
        r = server.get("/sleep", timeout=60)
        results.append((r.status, r.text()))

    threads = [threading.Thread(target=one) for _ in range(180)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(200, "slept 1500 ms\n")] * 180, server.log()[-3000:]


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M).group(1))


def test_reloads_of_a_changed_module_keep_the_worker_flat(start_server, mpm):
    root = run_dir("reloads-")
    module = os.path.join(root, "changing.wat")
    replace_file(module, printing_wat("version 0"))
    server = start_server("reloads", mpm, """
<Directory @HTDOCS@/ht>
    AllowOverride Options FileInfo
    Options +ExecCGI
</Directory>
""", files={"htdocs/ht/.htaccess": f"SetHandler wasm-handler\nWasmModule {module}\n"})
    # The first 200 reloads warm the worker's threads up (their allocator
    # arenas grow until each thread has served a few); the next 200 are measured.
    sizes = {}
    for i in range(1, 401):
        text = "version %d" % i
        replace_file(module, printing_wat(text), stamp=(1_000_000 + i) * 10**9)
        r = server.get("/ht/")
        assert (r.status, r.text()) == (200, text), server.log()[-2000:]
        if i in (200, 400):
            pid = server.access_pids(at_least=i)[-1][0]
            sizes[i] = (pid, status_kib(pid, "VmSize"), status_kib(pid, "VmRSS"))
    (pid1, vm1, rss1), (pid2, vm2, rss2) = sizes[200], sizes[400]
    assert pid1 == pid2, "one worker process serves them all"
    # A compiled module left behind would keep its engine's instance pool
    # (half a TiB of address space) or at least its code and memory; the
    # allocator may still add an arena (64 MiB of address space) for a thread.
    assert vm2 - vm1 < 512 * 1024, (vm1, vm2)
    # AddressSanitizer's allocator keeps freed memory in quarantine for a while.
    if not SANITIZER_PRELOAD:
        assert rss2 - rss1 < 16 * 1024, (rss1, rss2)


@pytest.mark.parametrize("how", ["graceful", "full", "htaccess"])
def test_replaced_module_file_is_served(start_server, mpm, how):
    root = run_dir("replaced-")
    module = os.path.join(root, "m.wat")
    replace_file(module, printing_wat("old code"))
    server = start_server("replaced", mpm, f"""
<Location /m>
    SetHandler wasm-handler
    WasmModule {module}
</Location>
<Directory @HTDOCS@/ht>
    AllowOverride Options FileInfo
    Options +ExecCGI
</Directory>
""", files={"htdocs/ht/.htaccess": f"SetHandler wasm-handler\nWasmModule {module}\n"})
    path = "/ht/" if how == "htaccess" else "/m"
    assert server.get(path).text() == "old code"
    replace_file(module, printing_wat("new code"))
    if how != "htaccess":
        server.restart(graceful=how == "graceful")
    r = server.get(path)
    assert (r.status, r.text()) == (200, "new code"), server.log()[-2000:]


@pytest.mark.expect_errors(r"not a regular file", r"Couldn't load Wasm Module", r"Couldn't set Wasm Module",
                           r"Couldn't run .*: its WasmModule did not load when the configuration was read")
def test_fifo_or_device_as_module_is_refused_at_once(start_server, mpm):
    root = run_dir("fifo-")
    fifo = os.path.join(root, "module.wasm")
    os.mkfifo(fifo, 0o644)
    server = start_server("fifo", mpm, f"""
<Location /fifo>
    SetHandler wasm-handler
    WasmModule {fifo}
</Location>
<Location /zero>
    SetHandler wasm-handler
    WasmModule /dev/zero
</Location>
<Directory @HTDOCS@/ht>
    AllowOverride Options FileInfo
    Options +ExecCGI
</Directory>
""", files={"htdocs/ht/.htaccess": f"SetHandler wasm-handler\nWasmModule {fifo}\n"})
    startup = server.startup_log()
    assert "Can't load module from `%s`! not a regular file: the path names a FIFO" % fifo in startup
    assert "Can't load module from `/dev/zero`! not a regular file: the path names a character device" in startup
    mark = server.mark()
    for path in ("/fifo", "/zero", "/ht/"):
        r, took = timed_get(server, path)
        assert r.status == 500
        assert took < 2
    server.wait_log(r"the path names a FIFO", mark)


@pytest.mark.expect_errors(r"Couldn't load Wasm Module", r"Couldn't set Wasm Module")
def test_a_broken_module_named_by_htaccess_is_read_and_logged_once_per_change(start_server, mpm):
    root = run_dir("broken-ht-")
    module = os.path.join(root, "broken.wat")
    with open(module, "w") as f:
        f.write("(module\n  (func (export \"_start\")\n")  # the parser's message spans lines
    server = start_server("broken-ht", mpm, """
<Directory @HTDOCS@/ht>
    AllowOverride Options FileInfo
    Options +ExecCGI
</Directory>
""", files={"htdocs/ht/.htaccess": f"SetHandler wasm-handler\nWasmModule {module}\n"})
    mark = server.mark()
    statuses = []

    def client():
        for _ in range(25):
            statuses.append(server.get("/ht/").status)
    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert statuses == [500] * 200
    logged = [line for line in server.since(mark).splitlines()
              if not re.search(r"\[tessaro:(debug|trace\d)\]", line)]
    # Once in the one child: the runtime's own lines and two entries.
    assert 2 <= len(logged) <= 10, "\n".join(logged)
    assert sum("Couldn't load Wasm Module" in line for line in logged) == 1

    replace_file(module, printing_wat("fixed"))
    r = server.get("/ht/")
    assert (r.status, r.text()) == (200, "fixed")
