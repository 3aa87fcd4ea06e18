#!/usr/bin/env python3
"""RSS of an Apache child serving modules named by .htaccess files: 200
directories whose .htaccess files each hold 100 WasmEnv lines, requested round
and round from 16 connections; prints the child's RSS after the first round
and after the last, and the growth.

    bench/htaccess_memory.py BUILD_DIR [SECONDS] [MPM]
"""

import os
import sys
import threading
import time
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tessaro", "tests"))

DIRS = 200
VARS = 100
CLIENTS = 16


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    mpm = sys.argv[3] if len(sys.argv) > 3 else "event"
    os.environ.setdefault("TESSARO_MODULE", os.path.join(build, "tessaro", "mod_tessaro.so"))
    os.environ.setdefault("TESSARO_RUN_DIR", os.path.join(build, "bench", "htaccess_memory"))
    import httpd  # noqa: E402  (reads the environment above)

    hello = os.path.join(SOURCE, "tessaro", "tests", "guests", "hello.wat")
    env = "".join("WasmEnv VAR_%d %s\n" % (i, "v" * 40) for i in range(VARS))
    files = {"htdocs/d%d/.htaccess" % d: "SetHandler wasm-handler\nWasmModule %s\n%s" % (hello, env)
             for d in range(DIRS)}
    server = httpd.Httpd("htaccess-memory", mpm, """
<Directory @HTDOCS@>
    AllowOverride FileInfo Options=Indexes,FollowSymLinks
    Options +ExecCGI
</Directory>
""", files=files, preload_shim=False).start()
    try:
        (child,) = httpd.children(server.proc.pid)
        count = [0]
        stop = [0.0]

        def client(first):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            d = first
            while time.time() < stop[0]:
                try:
                    conn.request("GET", "/d%d/" % d)
                    r = conn.getresponse()
                    r.read()
                except (http.client.RemoteDisconnected, ConnectionError):
                    # The server ends a keep-alive connection now and then.
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                    continue
                assert r.status == 200, r.status
                count[0] += 1
                d = (d + 1) % DIRS
            conn.close()

        def round_for(duration):
            stop[0] = time.time() + duration
            threads = [threading.Thread(target=client, args=(i * DIRS // CLIENTS,)) for i in range(CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        round_for(2.0)
        first, warm = count[0], rss_kib(child)
        round_for(seconds)
        last = rss_kib(child)
        print("%s MPM, %d directories x %d WasmEnv: RSS %.1f MiB after %d requests, %.1f MiB after %d more "
              "(%+.1f %%)" % (mpm, DIRS, VARS, warm / 1024, first, last / 1024, count[0] - first,
                              100.0 * (last - warm) / warm))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
