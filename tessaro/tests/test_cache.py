"""Compiled modules kept across starts in the WasmCacheDir directory."""

import os
import pwd
import re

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
