"""Tenants' .htaccess files stay inside what the admin allowed: modules and
pre-opened directories only where Options include ExecCGI, directories only
in the file's own tree (or what WasmOverrideDirs names), bounds only lowered;
host-level bounds; the memory of .htaccess configurations; the address space
that bounds reserve."""

import os
import re

import pytest

from httpd import SANITIZER_PRELOAD, Httpd, children, guest, module_server

CAT = guest("cat")
HELLO = guest("hello.wat")
LOOP = guest("loop_forever.wat")
ALLOC = guest("alloc_until_full")

# A run that fails has already dropped its context: its deallocation fails.
REFUSED = r"apply_htaccess\(\) - ERROR! .* refused: "

# The common shared-hosting line: tenants may not set ExecCGI themselves.
HOSTING = "AllowOverride FileInfo Options=Indexes,FollowSymLinks"


def htaccess(*lines):
    return "SetHandler wasm-handler\n" + "".join(line + "\n" for line in lines)


SECTIONS = f"""
# Withheld ExecCGI: no module from .htaccess files.
<Directory @HTDOCS@/plain>
    {HOSTING}
</Directory>
# Granted, with one directory beyond the tenants' trees.
<Directory @HTDOCS@/cgi>
    {HOSTING}
    Options +ExecCGI
    WasmOverrideDirs @ROOT@/shared
</Directory>
# Admin bounds that tenants can only lower.
<Directory @HTDOCS@/bounded>
    {HOSTING}
    Options +ExecCGI
    WasmTimeout 1
    WasmMaxMemory 64M
    WasmMaxFiles 8
</Directory>
<Directory @HTDOCS@/unbounded>
    {HOSTING}
    Options +ExecCGI
</Directory>
"""

FILES = {
    "htdocs/plain/.htaccess": htaccess(f"WasmModule {HELLO}"),
    "htdocs/plain/exec/.htaccess": htaccess("Options +ExecCGI", f"WasmModule {HELLO}"),
    "htdocs/plain/dir/.htaccess": htaccess("WasmDir @HTDOCS@/plain/dir"),
    "htdocs/cgi/own/data/f.txt": "own data",
    "htdocs/cgi/own/.htaccess": htaccess(f"WasmModule {CAT}", "WasmDir @HTDOCS@/cgi/own/data",
                                         "WasmArg @HTDOCS@/cgi/own/data/f.txt"),
    "shared/g.txt": "shared data",
    "htdocs/cgi/shared/.htaccess": htaccess(f"WasmModule {CAT}", "WasmMapDir /s @ROOT@/shared",
                                            "WasmArg /s/g.txt"),
    "secret/s.txt": "another tenant's data",
    "htdocs/cgi/root/.htaccess": htaccess(f"WasmModule {CAT}", "WasmArg /etc/hostname", "WasmDir /"),
    "htdocs/cgi/up/.htaccess": htaccess(f"WasmModule {CAT}", "WasmMapDir /s @HTDOCS@/cgi/up/../../../secret"),
    "htdocs/cgi/relative/.htaccess": htaccess(f"WasmModule {CAT}", "WasmDir data"),
    "htdocs/cgi/link/.htaccess": htaccess(f"WasmModule {CAT}", "WasmDir @HTDOCS@/cgi/link/out",
                                          "WasmArg @HTDOCS@/cgi/link/out/s.txt"),
    "htdocs/bounded/only/.htaccess": htaccess(f"WasmModule {LOOP}"),
    "htdocs/bounded/raise/.htaccess": htaccess(f"WasmModule {LOOP}", "WasmTimeout 10hr"),
    "htdocs/bounded/lower/.htaccess": htaccess(f"WasmModule {LOOP}", "WasmTimeout 300ms"),
    "htdocs/bounded/memory/.htaccess": htaccess(f"WasmModule {ALLOC}", "WasmMaxMemory 4G"),
    "htdocs/bounded/memory-low/.htaccess": htaccess(f"WasmModule {ALLOC}", "WasmMaxMemory 16M"),
    "htdocs/bounded/files/data/f": "x",
    "htdocs/bounded/files/.htaccess": htaccess(f"WasmModule {guest('open_until_full')}", "WasmMaxFiles 1000",
                                               "WasmMapDir /d @HTDOCS@/bounded/files/data", "WasmArg /d/f"),
    "htdocs/unbounded/.htaccess": htaccess(f"WasmModule {LOOP}", "WasmTimeout 10hr"),
}


def link_out_of_the_tree(server):
    # A tenant's link to a directory outside its tree.
    os.symlink(os.path.join(server.root, "secret"), os.path.join(server.htdocs, "cgi/link/out"))


server = module_server("tenants", SECTIONS, files=FILES, prepare=link_out_of_the_tree)


def htaccess_of(server, path):
    return os.path.join(server.htdocs, path.strip("/"), ".htaccess")


@pytest.mark.expect_errors(REFUSED)
@pytest.mark.parametrize("path, directive, line, why", [
    ("/plain/", "WasmModule", 2, "Options ExecCGI is off in this directory"),
    ("/plain/dir/", "WasmDir", 2, "Options ExecCGI is off in this directory"),
    ("/cgi/root/", "WasmDir", 4, "the directory is not beneath"),
    ("/cgi/up/", "WasmMapDir", 3, "the directory is not beneath"),
    ("/cgi/relative/", "WasmDir", 3, "the directory is not beneath"),
], ids=["module-without-execcgi", "dir-without-execcgi", "dir-outside", "dotdot-outside", "relative"])
def test_refusal_is_one_entry_naming_the_file_and_line(server, path, directive, line, why):
    mark = server.mark()
    r = server.get(path)
    assert r.status == 403
    log = server.since(mark)
    entries = re.findall(REFUSED + ".*", log)
    assert len(entries) == 1, log
    assert f"ERROR! {directive} '" in entries[0]
    assert f" of {htaccess_of(server, path)} line {line} refused: {why}" in entries[0]
    assert "Couldn't run" not in log and "another tenant" not in r.text()


@pytest.mark.expect_errors(r"\[core:alert\].*Option ExecCGI not allowed here")
def test_tenant_cannot_grant_itself_execcgi(server):
    mark = server.mark()
    assert server.get("/plain/exec/").status == 500
    assert "Option ExecCGI not allowed here" in server.since(mark)


@pytest.mark.parametrize("path, text", [
    ("/cgi/own/", "own data"),
    ("/cgi/shared/", "/s/g.txt: shared data"),
], ids=["own-tree", "override-dirs"])
def test_allowed_preopens_serve(server, path, text):
    r = server.get(path)
    assert (r.status, text in r.text()) == (200, True), (r.text(), server.log()[-2000:])


@pytest.mark.expect_errors(r"Couldn't run Wasm execution context .*leads out of")
def test_link_out_of_the_tree_is_not_followed(server):
    mark = server.mark()
    r = server.get("/cgi/link/")
    assert r.status == 500
    assert "another tenant" not in r.text()
    assert "leads out of" in server.since(mark)


@pytest.mark.expect_errors(r"stopped at its time limit of \d+ ms")
@pytest.mark.parametrize("path, limit", [
    ("/bounded/only/", "1000 ms (WasmTimeout)"),
    ("/bounded/raise/", "1000 ms (WasmTimeout)"),
    ("/bounded/lower/", "300 ms (WasmTimeout)"),
    ("/unbounded/", "3000 ms (Timeout)"),
], ids=["inherited", "raise-capped", "lowered", "capped-by-timeout"])
def test_htaccess_timeout_only_lowers(server, path, limit):
    mark = server.mark()
    assert server.get(path).status == 504
    assert "stopped at its time limit of " + limit in server.since(mark)


@pytest.mark.parametrize("path, below", [
    ("/bounded/memory/", 64),
    ("/bounded/memory-low/", 16),
], ids=["raise-capped", "lowered"])
def test_htaccess_memory_only_lowers(server, path, below):
    r = server.get(path)
    assert r.status == 200, server.log()[-2000:]
    mib = int(re.match(r"allocated (\d+) MiB", r.text()).group(1))
    assert below // 2 <= mib < below


def test_htaccess_descriptors_only_lower(server):
    # 8 descriptors: the three standard streams, the preopen and four files.
    assert server.get("/bounded/files/").body == b"opened 4: EMFILE\n"


@pytest.mark.parametrize("section, complaint", [
    ("<Location /x>\n    WasmOverrideDirs /srv\n</Location>", "cannot occur within <Location> section"),
    ("<Files x.txt>\n    WasmOverrideDirs /srv\n</Files>", "cannot occur within <Files> section"),
    ("<Directory /tmp>\n    WasmOverrideDirs srv\n</Directory>", "WasmOverrideDirs: 'srv' is not an absolute path"),
])
def test_override_dirs_stand_where_they_reach_htaccess_files(section, complaint):
    rc, out = Httpd("override-dirs", "event", section).check()
    assert rc != 0
    assert complaint in out, out


HOST_SECTIONS = f"""
WasmTimeout 1
<Location /loop>
    SetHandler wasm-handler
    WasmModule {LOOP}
</Location>
<Location /alloc>
    SetHandler wasm-handler
    WasmModule {ALLOC}
</Location>
<VirtualHost *:*>
    ServerName 127.0.0.1
</VirtualHost>
<VirtualHost *:*>
    ServerName other.test
    WasmTimeout 2
    WasmMaxMemory 16M
</VirtualHost>
"""


@pytest.mark.expect_errors(r"stopped at its time limit of \d+ ms")
@pytest.mark.parametrize("host, limit", [
    ("127.0.0.1", "1000 ms (WasmTimeout)"),
    ("other.test", "2000 ms (WasmTimeout)"),
], ids=["server", "virtual-host"])
def test_host_level_bounds_apply_to_sections_that_set_none(start_server, mpm, host, limit):
    server = start_server("host-bounds", mpm, HOST_SECTIONS)
    mark = server.mark()
    assert server.get("/loop", headers={"Host": host}).status == 504
    assert "stopped at its time limit of " + limit in server.since(mark)
    r = server.get("/alloc", headers={"Host": host})
    mib = int(re.match(r"allocated (\d+) MiB", r.text()).group(1))
    assert (mib < 16) == (host == "other.test"), mib


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


@pytest.mark.skipif(bool(SANITIZER_PRELOAD), reason="the sanitizer keeps freed memory in quarantine")
def test_htaccess_configurations_do_not_pile_up(start_server, mpm):
    dirs = 200
    env = "".join("WasmEnv VAR_%d %s\n" % (i, "v" * 40) for i in range(100))
    files = {"htdocs/many/d%d/.htaccess" % d: htaccess(f"WasmModule {HELLO}") + env for d in range(dirs)}
    server = start_server("htaccess-memory", mpm, f"""
<Directory @HTDOCS@/many>
    {HOSTING}
    Options +ExecCGI
</Directory>
""", files=files)
    (child,) = children(server.proc.pid)

    def one_pass():
        for d in range(dirs):
            assert server.get("/many/d%d/" % d).body == b"hello from wat\n"

    one_pass()
    before = rss_kib(child)
    for _ in range(5):
        one_pass()
    assert children(server.proc.pid) == [child]
    assert rss_kib(child) < before * 1.10, (before, rss_kib(child))


@pytest.mark.skipif(bool(SANITIZER_PRELOAD), reason="the sanitizer's shadow memory needs more address space")
@pytest.mark.parametrize("bound, status", [
    ("WasmMaxMemory 64M", 200),
    ("", 500),
], ids=["64M-serves", "4G-default-does-not-fit"])
def test_reservation_follows_the_memory_bound(start_server, mpm, bound, status, request):
    if status == 500:
        request.node.add_marker(pytest.mark.expect_errors(r"Couldn't run Wasm execution context"))
    server = start_server("address-space", mpm, f"""
{bound}
<Location /hello>
    SetHandler wasm-handler
    WasmModule {HELLO}
</Location>
<Location /alloc>
    SetHandler wasm-handler
    WasmModule {ALLOC}
</Location>
""", address_space=4 << 30)
    r = server.get("/hello")
    assert r.status == status, server.log()[-2000:]
    if status == 200:
        assert r.body == b"hello from wat\n"
        r = server.get("/alloc")
        assert r.status == 200 and 32 <= int(r.text().split()[1]) < 64, r.text()
