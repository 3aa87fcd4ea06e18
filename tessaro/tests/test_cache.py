"""Compiled modules kept across starts in the WasmCacheDir directory."""

import os
import pwd
import re
import time
import subprocess

import pytest

from httpd import Httpd, guest, run_dir

with open(guest("hello.wat"), "rb") as f:
    HELLO = f.read()


def greeting(text):
    """hello.wat printing another line of the same length."""
    assert len(text) == 15
    return HELLO.replace(b"hello from wat\\n", text.replace(b"\n", b"\\n"))


def served_by(path, cache_line):
    return f"""
<Location /m>
    SetHandler wasm-handler
    WasmModule {path}
</Location>
{cache_line}
"""


def entries(cache):
    """The compiled modules kept in a directory (not its subdirectories)."""
    return sorted(n for n in os.listdir(cache) if re.fullmatch(r"[0-9a-f]{64}", n))


def test_entries_kept_across_starts_and_made_afresh_for_a_changed_file(start_server, mpm):
    base = run_dir("cache-")
    module, cache = os.path.join(base, "m.wat"), os.path.join(base, "cache")
    with open(module, "wb") as f:
        f.write(HELLO)
    # Given after the module, it still applies to it.
    sections = served_by(module, f"WasmCacheDir {cache}")

    first = start_server("cache", mpm, sections)
    assert first.get("/m").body == b"hello from wat\n"
    (entry,) = entries(cache)
    st = os.stat(cache)
    assert (st.st_mode & 0o7777, st.st_uid) == (0o755, os.geteuid())
    rc, out = Httpd("cache-check", mpm, sections).check()
    assert rc == 0, out
    assert entries(cache) == [entry]

    second = start_server("cache", mpm, sections)
    assert second.get("/m").body == b"hello from wat\n"
    assert entries(cache) == [entry]

    with open(module, "wb") as f:
        f.write(greeting(b"changed module\n"))
    third = start_server("cache", mpm, sections)
    assert third.get("/m").body == b"changed module\n"
    assert len(entries(cache)) == 2
    assert "Module cache" not in third.startup_log()


@pytest.mark.skipif(os.geteuid() != 0, reason="children run as another User only when started as root")
def test_children_keep_modules_first_named_by_htaccess_in_their_own_directory(start_server, mpm):
    base = run_dir("cache-")
    module, cache = os.path.join(base, "m.wat"), os.path.join(base, "cache")
    with open(module, "wb") as f:
        f.write(HELLO)
    server = start_server("cache-htaccess", mpm, f"""
WasmCacheDir {cache}
<Directory @HTDOCS@/ht>
    AllowOverride Options FileInfo
    Options +ExecCGI
</Directory>
""", files={"htdocs/ht/.htaccess": f"SetHandler wasm-handler\nWasmModule {module}\n"})
    assert server.get("/ht/").body == b"hello from wat\n"
    nobody = pwd.getpwnam("nobody").pw_uid
    own = os.path.join(cache, f"user-{nobody}")
    assert os.stat(own).st_uid == nobody
    assert len(entries(own)) == 1
    assert entries(cache) == []
    assert "Module cache" not in server.log()


@pytest.mark.expect_errors(r"\[tessaro:warn\].* WARNING! Module cache: not using `")
def test_unsafe_directory_is_not_used_with_one_warning(start_server, mpm):
    base = run_dir("cache-")
    cache = os.path.join(base, "open")
    os.mkdir(cache)
    os.chmod(cache, 0o777)
    server = start_server("cache-unsafe", mpm, served_by(guest("hello.wat"), f"WasmCacheDir {cache}"))
    assert server.get("/m").body == b"hello from wat\n"
    warnings = re.findall(r".*Module cache.*", server.startup_log())
    assert len(warnings) == 1, warnings
    assert re.match(r"\[[^]]+\] \[tessaro:warn\] ", warnings[0]), warnings
    assert warnings[0].endswith(f"WARNING! Module cache: not using `{cache}`: it is writable by group or others; "
                                "modules are compiled afresh")
    assert entries(cache) == []


def test_none_keeps_nothing(start_server):
    base = run_dir("cache-")
    cache = os.path.join(base, "cache")
    server = start_server("cache-none", "event",
                          served_by(guest("hello.wat"), f"WasmCacheDir {cache}\nWasmCacheDir none"))
    assert server.get("/m").body == b"hello from wat\n"
    assert not os.path.exists(cache)


@pytest.mark.parametrize("section, complaint", [
    ("<VirtualHost 127.0.0.1:1>\n    WasmCacheDir /tmp/c\n</VirtualHost>", "cannot occur within"),
    ("<Location /x>\n    WasmCacheDir /tmp/c\n</Location>", "not allowed in <Location> context"),
    ("WasmCacheDir", "takes one argument, Directory of compiled modules"),
])
def test_server_config_only(section, complaint):
    rc, out = Httpd("cache-syntax", "event", section).check()
    assert rc != 0
    assert "WasmCacheDir" in out and complaint in out, out


def as_nobody(code):
    """Runs Python code as the server's User, as any of its processes could."""
    nobody = pwd.getpwnam("nobody")

    def drop():
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)
    return subprocess.run(["/usr/bin/python3", "-c", code], preexec_fn=drop, capture_output=True, text=True,
                          timeout=30)


TENANTS = {"a": greeting(b"tenant A here \n"), "b": greeting(b"tenant B here \n")}


def tenant_server(start_server, mpm, name):
    base = run_dir("cache-")
    cache = os.path.join(base, "cache")
    files = {}
    for t, code in TENANTS.items():
        with open(os.path.join(base, f"{t}.wat"), "wb") as f:
            f.write(code)
        files[f"htdocs/{t}/.htaccess"] = f"SetHandler wasm-handler\nWasmModule {base}/{t}.wat\n"
    server = start_server(name, mpm, f"""
WasmCacheDir {cache}
<Directory @HTDOCS@>
    AllowOverride Options FileInfo
    Options +ExecCGI
</Directory>
""", files=files)
    return server, base, cache


@pytest.mark.skipif(os.geteuid() != 0, reason="children run as another User only when started as root")
@pytest.mark.expect_errors(r"\[tessaro:warn\].* WARNING! Module cache: ignoring `")
def test_an_entry_forged_by_the_servers_user_is_refused_and_the_module_compiled_afresh(start_server, mpm):
    server, base, cache = tenant_server(start_server, mpm, "cache-forged")
    own = os.path.join(cache, f"user-{pwd.getpwnam('nobody').pw_uid}")
    names = {}
    for t in TENANTS:
        before = set(entries(own))
        assert server.get(f"/{t}/").body == f"tenant {t.upper()} here \n".encode()
        (names[t],) = set(entries(own)) - before

    # B's entry rewritten by the server's User with A's compiled code before
    # B's trailer (its last 88 bytes), the code's size put in it, the way the
    # server itself writes (a temporary file renamed).
    forge = f"""
import os
a = open({os.path.join(own, names['a'])!r}, 'rb').read()[:-88]
b = open({os.path.join(own, names['b'])!r}, 'rb').read()[-88:]
forged = a + b[:16] + len(a).to_bytes(8, 'little') + b[24:]
open({own!r} + '/forged', 'wb').write(forged)
os.rename({own!r} + '/forged', {os.path.join(own, names['b'])!r})
"""
    done = as_nobody(forge)
    assert done.returncode == 0, done.stderr

    mark = server.mark()
    server.restart(graceful=True)
    # A child of the old generation may still take a request or two, with B
    # already loaded; the new ones read the cache.
    deadline = time.time() + 20
    while True:
        assert server.get("/b/").body == b"tenant B here \n"
        if "Module cache" in server.since(mark) or time.time() > deadline:
            break
        time.sleep(0.1)
    assert server.get("/a/").body == b"tenant A here \n"
    warnings = re.findall(r".*Module cache.*", server.since(mark))
    assert len(warnings) == 1, warnings
    assert (f"WARNING! Module cache: ignoring `{own}/{names['b']}` (for `{base}/b.wat`): its authentication "
            "code does not match") in warnings[0]
    with open(os.path.join(own, names["b"]), "rb") as f:
        assert f.read()[:-88] != open(os.path.join(own, names["a"]), "rb").read()[:-88]
    st = os.stat(os.path.join(cache, "key"))
    assert (st.st_mode & 0o7777, st.st_uid) == (0o600, 0)
    assert "PermissionError" in as_nobody(f"open({cache!r} + '/key', 'rb')").stderr


@pytest.mark.expect_errors(r"Couldn't run Wasm execution context .* for preopen")
@pytest.mark.parametrize("preopen, refusal", [
    ("WasmMapDir /c @CACHE@/user-65534", "It lies inside `@CACHE@`, the directory of compiled modules"),
    ("WasmDir @CACHE@/..", "It holds `@CACHE@`, the directory of compiled modules"),
    ("WasmDir /", "It would let the module reach /proc"),
])
def test_no_module_reaches_the_compiled_modules_or_the_process(start_server, mpm, preopen, refusal):
    if "user-" in preopen and os.geteuid() != 0:
        pytest.skip("the children's directory is made only when started as root")
    base = run_dir("cache-")
    cache = os.path.join(base, "cache")
    preopen, refusal = (text.replace("@CACHE@", cache) for text in (preopen, refusal))
    server = start_server("cache-preopen", mpm, f"""
WasmCacheDir {cache}
# Whatever the admin lets tenants pre-open.
<Directory @HTDOCS@>
    AllowOverride Options FileInfo
    Options +ExecCGI
    WasmOverrideDirs /
</Directory>
""", files={"htdocs/t/.htaccess": f"SetHandler wasm-handler\nWasmModule {guest('cat')}\n{preopen}\n"})
    mark = server.mark()
    assert server.get("/t/").status == 500
    assert refusal in server.since(mark)
