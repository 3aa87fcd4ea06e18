"""cmake --install: the module and the library where Apache looks for
modules, and the a2enmod files."""

import os
import subprocess

import pytest

from httpd import BUILD_DIR, guest, run_dir


@pytest.fixture(scope="module")
def installed():
    destdir = run_dir("install-")
    cache = open(os.path.join(BUILD_DIR, "CMakeCache.txt")).read()
    dirs = {}
    for var in ("TESSARO_MODULE_DIR", "TESSARO_APACHE_CONF_DIR", "TESSARO_VERSION"):
        line = next(l for l in cache.splitlines() if l.startswith(var + ":"))
        dirs[var] = line.split("=", 1)[1]
    p = subprocess.run(["cmake", "--install", BUILD_DIR], env=dict(os.environ, DESTDIR=destdir),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    assert p.returncode == 0, p.stdout.decode()
    return destdir, dirs["TESSARO_MODULE_DIR"], dirs["TESSARO_APACHE_CONF_DIR"], dirs["TESSARO_VERSION"]


def test_files_in_place(installed):
    destdir, module_dir, conf_dir, version = installed
    apxs = subprocess.run(["apxs", "-q", "LIBEXECDIR"], stdout=subprocess.PIPE, text=True)
    if apxs.returncode == 0:
        assert module_dir == apxs.stdout.strip()
    # The library under its version's name alone: a new version never
    # shares a file name with one still loaded.
    assert sorted(n for n in os.listdir(destdir + module_dir)) == ["libcorvane.so." + version, "mod_tessaro.so"]
    with open(destdir + conf_dir + "/tessaro.load") as f:
        assert f.read() == f"LoadModule tessaro_module {module_dir}/mod_tessaro.so\n"
    assert os.path.isfile(destdir + conf_dir + "/tessaro.conf")


def test_installed_module_finds_its_library(installed, start_server):
    destdir, module_dir, conf_dir, version = installed
    # No LD_PRELOAD, no build tree: the run path alone finds libcorvane.so.
    server = start_server("installed", "event", f"""
Include {destdir}{conf_dir}/tessaro.conf
<Location /wat>
    SetHandler wasm-handler
    WasmModule {guest("hello.wat")}
</Location>
""", module=destdir + module_dir + "/mod_tessaro.so", preload_shim=False)
    assert server.get("/wat").body == b"hello from wat\n"
    with open("/proc/%d/maps" % server.proc.pid) as f:
        maps = f.read()
    assert destdir + module_dir + "/libcorvane.so." + version in maps
