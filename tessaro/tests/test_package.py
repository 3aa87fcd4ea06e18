"""The Debian package (make deb) in the system's Apache: installed (which
enables the module), serving a guest on a test port, upgraded to a later
version that a graceful restart then serves with, reinstalled under the same
version (which only a stop and start can load: the module warns), purged,
leaving the system as it was. And the package's own metadata."""

import fcntl
import glob
import gzip
import os
import re
import shutil
import subprocess
import urllib.request

import pytest

import launcher
from httpd import BUILD_DIR, CRASH, SANITIZER_PRELOAD, SOURCE_DIR, free_port, guest, run_dir

PACKAGE = "libapache2-mod-tessaro"
MODULES = "/usr/lib/apache2/modules"
DOC = f"/usr/share/doc/{PACKAGE}"
ENABLED = "/etc/apache2/mods-enabled/tessaro.load"
# Where a2enmod and the maintainer scripts keep their state.
STATE = ["/etc/apache2/mods-enabled", "/var/lib/apache2/module"]
# The compiled modules' default cache, which a purge leaves in place.
CACHE = "/var/cache/tessaro"
# dpkg and apt wait this long for a lock another installer holds.
APT = ["apt-get", "-q", "-y", "-o", "DPkg::Lock::Timeout=600"]
STALE = "runs with the runtime library"


def files(version):
    return [f"{MODULES}/mod_tessaro.so", f"{MODULES}/libcorvane.so.{version}", "/usr/bin/corvane-run",
            "/etc/apache2/mods-available/tessaro.load", "/etc/apache2/mods-available/tessaro.conf",
            f"{DOC}/changelog.gz", f"{DOC}/copyright", "/usr/share/man/man1/corvane-run.1.gz"]


def run(*cmd, ok=True, cwd=None):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900,
                       cwd=cwd, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if ok:
        assert p.returncode == 0, "%s:\n%s" % (" ".join(cmd), p.stdout)
    return p


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        return next(l.split("=", 1)[1] for l in f.read().splitlines() if l.startswith(name + ":"))


VERSION = cache_value("TESSARO_VERSION") if BUILD_DIR else ""
LATER = VERSION + "+later"


def installed():
    p = run("dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE, ok=False)
    return p.stdout.split()[-1] if p.returncode == 0 and "installed" in p.stdout.split() else None


def state():
    """Every file and link beneath the state directories, with its target."""
    seen = {}
    for top in STATE:
        for path in sorted(glob.glob(top + "/**", recursive=True)):
            seen[path] = os.readlink(path) if os.path.islink(path) else os.path.isdir(path)
    return seen


def cpack(build_dir):
    out = run_dir("package-")
    run("cpack", "-G", "DEB", "-B", out, "--config", os.path.join(build_dir, "CPackConfig.cmake"))
    debs = glob.glob(os.path.join(out, f"{PACKAGE}_*_amd64.deb"))
    assert len(debs) == 1, os.listdir(out)
    return debs[0]


@pytest.fixture(scope="module")
def debs():
    """This build's package, and the same sources built as a later version."""
    if SANITIZER_PRELOAD:
        pytest.skip("a sanitizer build is not packaged: its module loads only with the sanitizer runtime preloaded")
    for tool in ("dpkg-deb", "cpack", "cmake"):
        if not shutil.which(tool):
            pytest.skip(f"no {tool}: not a Debian system with the build tools")
    later_build = run_dir("build-later-")
    run("cmake", "-S", SOURCE_DIR, "-B", later_build, "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=" + cache_value("CMAKE_BUILD_TYPE"), "-DTESSARO_VERSION=" + LATER,
        "-DCORVANE_TESTS=OFF", "-DCORVANE_EXAMPLES=OFF", "-DCORVANE_BENCH=OFF")
    run("cmake", "--build", later_build)
    return cpack(BUILD_DIR), cpack(later_build)


@pytest.fixture(scope="module")
def system(debs):
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    for tool in ("dpkg", "dpkg-query", "apt-get", "a2enmod", "a2dismod", "a2query", "apache2ctl", "invoke-rc.d"):
        if not shutil.which(tool):
            pytest.skip(f"no {tool}: not a Debian system with Apache")
    # The maintainer scripts restart the system's Apache where they may.
    if run("invoke-rc.d", "--query", "apache2", "restart", ok=False).returncode != 101:
        pytest.skip("policy-rc.d does not deny service restarts: installing would restart the system's Apache")
    # One package test at a time on this machine, whichever tree it runs from.
    lock = open("/run/lock/tessaro-package-test.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    if installed() or glob.glob(f"{MODULES}/libcorvane.so*") or any(
            os.path.exists(f) for f in files(VERSION)):
        pytest.skip(f"{PACKAGE} or one of its files is already on this system: the test would change it")
    yield state()
    lock.close()


def serve(root, port):
    """The system's Apache with the modules a2enmod enabled, on a test port."""
    os.makedirs(os.path.join(root, "htdocs"))
    config = f"""
ServerRoot /etc/apache2
Include mods-enabled/*.load
Include mods-enabled/*.conf
PidFile {root}/httpd.pid
DefaultRuntimeDir {root}
Mutex file:{root} default
Listen 127.0.0.1:{port}
ServerName 127.0.0.1
ServerTokens Full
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
"""
    server = launcher.Apache(os.path.join(root, "httpd.conf"), os.path.join(root, "error.log"),
                             os.path.join(root, "console.log"), config)
    return server.start(timeout=60)


def graceful(server):
    """A graceful restart; what the new generation logged, from its start on."""
    server.restart(graceful=True, timeout=60)
    text = server.log()
    return text[text.rindex(launcher.READY, 0, text.rindex(launcher.READY)):]


def answers(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/wat", timeout=30) as r:
        assert r.read() == b"hello from wat\n"
        return r.headers["Server"]


def libraries(pid):
    """The runtime libraries mapped into a process, by file name."""
    with open(f"/proc/{pid}/maps") as f:
        return set(re.findall(r"(/\S*libcorvane\.so\S*(?: \(deleted\))?)$", f.read(), re.M))


def test_install_upgrade_reinstall_purge(system, debs):
    before = system
    first, later = debs
    had_cache = os.path.exists(CACHE)
    server = None
    try:
        # The first install enables the module.
        run(*APT, "install", "--no-install-recommends", first)
        assert installed() == VERSION
        for f in files(VERSION):
            assert os.path.exists(f), f
        assert os.readlink(ENABLED) == "../mods-available/tessaro.load"
        assert "Syntax OK" in run("apache2ctl", "configtest").stdout

        root = run_dir("system-apache-")
        port = free_port()
        server = serve(root, port)
        log = server.error_log
        assert f"mod_tessaro/{VERSION}" in answers(port)
        assert libraries(server.pid) == {f"{MODULES}/libcorvane.so.{VERSION}"}
        assert STALE not in open(log).read()
        assert run("/usr/bin/corvane-run", guest("hello.wat")).stdout == "hello from wat\n"

        # An upgrade leaves the module as the administrator set it.
        run("a2dismod", "-q", "tessaro")
        run(*APT, "install", "--no-install-recommends", later)
        assert installed() == LATER
        assert not os.path.exists(ENABLED)
        run("a2enmod", "-q", "tessaro")

        # A graceful restart serves with the new module and the new library
        # (the parent's, which its new children inherit); the old library
        # stays mapped, unused.
        generation = graceful(server)
        assert f"mod_tessaro/{LATER}" in answers(port)
        assert STALE not in generation
        assert libraries(server.pid) == {f"{MODULES}/libcorvane.so.{LATER}",
                                         f"{MODULES}/libcorvane.so.{VERSION} (deleted)"}
        assert not os.path.exists(f"{MODULES}/libcorvane.so.{VERSION}")

        # The same version again: the file name is the loaded one's, so the
        # old code keeps serving until a stop and start, which the module says.
        run(*APT, "install", "--reinstall", "--no-install-recommends", later)
        generation = graceful(server)
        assert f"mod_tessaro/{LATER}" in answers(port)
        warnings = [l for l in generation.splitlines() if STALE in l]
        assert len(warnings) == 1, generation
        assert "[tessaro:warn]" in warnings[0] and "apachectl stop; apachectl start" in warnings[0]
        assert f"libcorvane.so.{LATER}" in warnings[0]
        assert not CRASH.search(open(log).read())

        run(*APT, "purge", PACKAGE)
    finally:
        if server:
            server.stop()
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
    for f in files(VERSION) + files(LATER):
        assert not os.path.exists(f), f
    assert state() == before


def test_package_metadata(debs):
    """dpkg -I and -c show the version, the maintainer scripts, the licence."""
    for deb, version in zip(debs, (VERSION, LATER)):
        info = run("dpkg-deb", "-I", deb).stdout
        assert re.search(rf"^ Version: {re.escape(version)}$", info, re.M), info
        for script in ("postinst", "prerm", "postrm"):
            assert re.search(rf"^ +\d+ bytes, +\d+ lines +\* +{script} ", info, re.M), info
        contents = run("dpkg-deb", "-c", deb).stdout
        paths = {line.split()[-1].lstrip(".") for line in contents.splitlines()}
        assert set(files(version)) <= paths, contents
        assert not [p for p in paths if p.endswith("libcorvane.so")], contents
        unpacked = run_dir("unpacked-")
        run("dpkg-deb", "-x", deb, unpacked)
        copyright = open(unpacked + f"{DOC}/copyright").read()
        assert copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        assert re.search(r"^Files: \*\nCopyright: .*\nLicense: Apache-2.0$", copyright, re.M), copyright
        with gzip.open(unpacked + f"{DOC}/changelog.gz", "rt") as f:
            assert f.readline().startswith(f"{PACKAGE} ({version}) ")


def test_lintian(debs):
    if not shutil.which("lintian"):
        pytest.skip("no lintian")
    for deb in debs:
        # Errors and warnings; the remaining informational tags are explained
        # in the README.
        p = run("lintian", "--fail-on", "error,warning", deb, ok=False)
        assert p.returncode == 0, p.stdout
