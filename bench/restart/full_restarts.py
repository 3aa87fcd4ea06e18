#!/usr/bin/env python3
"""Full restarts under load: starts Apache (prefork, 8 children by default)
serving a plain and a CGI guest with a time limit, keeps wrk running against
both, sends N SIGHUPs one after another (each once the new generation runs)
and counts the children the parent had to kill (AH00046).

Usage: bench/restart/full_restarts.py BUILD_DIR [RESTARTS] [MPM]
Knobs: CHILDREN (8), CONNECTIONS (16). Exits 1 when a child was killed.
"""

import os
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tessaro", "tests"))

import launcher  # noqa: E402


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: %s BUILD_DIR [RESTARTS] [MPM]" % sys.argv[0])
    build = os.path.abspath(sys.argv[1])
    restarts = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    mpm = sys.argv[3] if len(sys.argv) > 3 else "prefork"
    children = int(os.environ.get("CHILDREN", "8"))
    connections = int(os.environ.get("CONNECTIONS", "16"))
    if mpm == "prefork":
        mpm_conf = (f"StartServers {children}\nMinSpareServers {children}\nMaxSpareServers {children}\n"
                    f"ServerLimit {children}\nMaxRequestWorkers {children}\n")
    elif mpm == "event":
        mpm_conf = f"StartServers 2\nServerLimit 2\nThreadsPerChild {children}\nMaxRequestWorkers {2 * children}\n"
    else:
        print("MPM is prefork or event", file=sys.stderr)
        sys.exit(2)
    scratch = tempfile.mkdtemp(prefix="full-restarts.", dir="/tmp")
    os.chmod(scratch, 0o755)
    for d in ("run", "htdocs", "cache"):
        os.makedirs(os.path.join(scratch, d))
    port = launcher.free_port()
    log = os.path.join(scratch, "error.log")
    config = launcher.base_config(scratch, port, mpm, error_log=log, log_level="notice tessaro:crit",
                                  modules=[("tessaro_module", os.path.join(build, "tessaro", "mod_tessaro.so"))]) + f"""
WasmCacheDir "{scratch}/cache"
Timeout 5
{mpm_conf}
<Location /hello>
    SetHandler wasm-handler
    WasmModule {SRC}/tessaro/tests/guests/hello.wat
    WasmTimeout 2
</Location>
<Location /cgi>
    SetHandler wasm-handler
    WasmModule {build}/tessaro/tests/tessaro_echo.wasm
    WasmEnableCGI On
    WasmTimeout 2
</Location>
"""
    server = launcher.Apache(os.path.join(scratch, "httpd.conf"), log, os.path.join(scratch, "console.log"), config)
    loads = []
    try:
        try:
            server.start(timeout=10)
        except launcher.ServerError as e:
            print(e)
            sys.exit(2)
        half = connections // 2
        for path in ("/hello", "/cgi?x=1"):
            loads.append(subprocess.Popen(["wrk", "-t", "2", "-c", str(half), "-d", "1h",
                                           "http://127.0.0.1:%d%s" % (port, path)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1)
        start = time.monotonic()
        for i in range(1, restarts + 1):
            try:
                server.restart(graceful=False, timeout=30)
            except launcher.ServerError as e:
                print("restart %d did not finish\n%s" % (i, e))
                sys.exit(2)
            time.sleep(0.3)
        killed = server.log().count("AH00046")
        print("%s: %d full restarts of %d children under load in %d s: %d killed by the parent (AH00046); "
              "log in %s" % (mpm, restarts, children, time.monotonic() - start, killed, log))
        sys.exit(0 if killed == 0 else 1)
    finally:
        for p in loads:
            p.kill()
            p.wait()
        server.stop()


if __name__ == "__main__":
    main()
