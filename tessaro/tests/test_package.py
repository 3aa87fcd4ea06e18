"""The Debian package (make deb) in the system's Apache: installed, enabled
with a2enmod, checked with apache2ctl configtest, serving a guest on a test
port, then purged, leaving the system as it was."""

import fcntl
import glob
import os
import shutil
import signal
import subprocess
import time
import urllib.request

import pytest

from httpd import BUILD_DIR, CRASH, SANITIZER_PRELOAD, free_port, guest, run_dir

PACKAGE = "libapache2-mod-tessaro"
MODULES = "/usr/lib/apache2/modules"
FILES = [f"{MODULES}/mod_tessaro.so", f"{MODULES}/libcorvane.so", "/usr/bin/corvane-run",
         "/etc/apache2/mods-available/tessaro.load", "/etc/apache2/mods-available/tessaro.conf",
         f"/usr/share/doc/{PACKAGE}/changelog.Debian.gz"]
# Where a2enmod and the maintainer scripts keep their state.
STATE = ["/etc/apache2/mods-enabled", "/var/lib/apache2/module"]
# The compiled modules' default cache, which a purge leaves in place.
CACHE = "/var/cache/tessaro"
# dpkg and apt wait this long for a lock another installer holds.
APT = ["apt-get", "-q", "-y", "-o", "DPkg::Lock::Timeout=600"]


def run(*cmd, ok=True):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if ok:
        assert p.returncode == 0, "%s:\n%s" % (" ".join(cmd), p.stdout)
    return p


def installed():
    p = run("dpkg-query", "-W", "-f=${Status}", PACKAGE, ok=False)
    return p.returncode == 0 and "installed" in p.stdout.split()


def state():
    """Every file and link beneath the state directories, with its target."""
    seen = {}
    for top in STATE:
        for path in sorted(glob.glob(top + "/**", recursive=True)):
            seen[path] = os.readlink(path) if os.path.islink(path) else os.path.isdir(path)
    return seen


@pytest.fixture(scope="module")
def system():
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    if SANITIZER_PRELOAD:
        pytest.skip("a sanitizer build is not packaged: its module loads only with the sanitizer runtime preloaded")
    for tool in ("dpkg", "dpkg-query", "apt-get", "cpack", "a2enmod", "a2dismod", "apache2ctl"):
        if not shutil.which(tool):
            pytest.skip(f"no {tool}: not a Debian system with Apache")
    # One package test at a time on this machine, whichever tree it runs from.
    lock = open("/run/lock/tessaro-package-test.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    if installed() or any(os.path.exists(f) for f in FILES):
        pytest.skip(f"{PACKAGE} or one of its files is already on this system: the test would change it")
    yield state()
    lock.close()


@pytest.fixture(scope="module")
def deb(system):
    out = run_dir("package-")
    run("cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"))
    debs = glob.glob(os.path.join(out, f"{PACKAGE}_*_amd64.deb"))
    assert len(debs) == 1, os.listdir(out)
    return debs[0]


def serve(root, port):
    """The system's Apache with the modules a2enmod enabled, on a test port."""
    os.makedirs(os.path.join(root, "htdocs"))
    conf = os.path.join(root, "httpd.conf")
    with open(conf, "w") as f:
        f.write(f"""
ServerRoot /etc/apache2
Include mods-enabled/*.load
Include mods-enabled/*.conf
PidFile {root}/httpd.pid
DefaultRuntimeDir {root}
Mutex file:{root} default
Listen 127.0.0.1:{port}
ServerName 127.0.0.1
User nobody
Group nogroup
ErrorLog {root}/error.log
WasmCacheDir none
DocumentRoot {root}/htdocs
<Directory />
    Require all granted
</Directory>
<Location /wat>
    SetHandler wasm-handler
    WasmModule {guest("hello.wat")}
</Location>
""")
    proc = subprocess.Popen(["/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, start_new_session=True)
    log = os.path.join(root, "error.log")
    deadline = time.time() + 60
    while not (os.path.exists(log) and "resuming normal operations" in open(log).read()):
        assert proc.poll() is None and time.time() < deadline, open(log).read() if os.path.exists(log) else ""
        time.sleep(0.05)
    return proc, log


def test_install_enable_serve_purge(system, deb):
    before = system
    had_cache = os.path.exists(CACHE)
    server = None
    try:
        run(*APT, "install", "--no-install-recommends", deb)
        for f in FILES:
            assert os.path.exists(f), f
        run("a2enmod", "tessaro")
        assert os.readlink("/etc/apache2/mods-enabled/tessaro.load") == "../mods-available/tessaro.load"
        assert "Syntax OK" in run("apache2ctl", "configtest").stdout

        root = run_dir("system-apache-")
        port = free_port()
        server, log = serve(root, port)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/wat", timeout=30) as r:
            assert r.read() == b"hello from wat\n"
        with open(f"/proc/{server.pid}/maps") as f:
            maps = f.read()
        assert f"{MODULES}/mod_tessaro.so" in maps and f"{MODULES}/libcorvane.so" in maps
        assert not CRASH.search(open(log).read())

        p = run("/usr/bin/corvane-run", guest("hello.wat"))
        assert p.stdout == "hello from wat\n"

        run("a2dismod", "tessaro")
        run(*APT, "purge", PACKAGE)
    finally:
        if server and server.poll() is None:
            os.killpg(server.pid, signal.SIGTERM)
            server.wait(20)
        if installed():
            run("a2dismod", "-f", "-q", "tessaro", ok=False)
            run(*APT, "purge", PACKAGE, ok=False)
        if not had_cache:
            shutil.rmtree(CACHE, ignore_errors=True)
        # a2enmod leaves the directories of its state behind, empty.
        for path in sorted(set(state()) - set(before), reverse=True):
            if os.path.isdir(path) and not os.listdir(path):
                os.rmdir(path)
    assert not installed()
    for f in FILES:
        assert not os.path.exists(f), f
    assert state() == before
