"""WasmFileWalk: with Off, the URLs a <Location> with WasmModule serves are
mapped to no file, so that <Directory> and <Files> sections and .htaccess
files no longer apply to them; with the default, they apply as to any URL.
The script's name and path info are the same either way where the section's
URL names nothing on disk."""

import pytest

from httpd import Httpd, guest, module_server

ECHO = guest("echo")


def location(url, walk, match=False):
    kind = "LocationMatch" if match else "Location"
    return f"""
<{kind} {url}>
    SetHandler wasm-handler
    WasmModule {ECHO}
    WasmEnableCGI On
    {"" if walk is None else "WasmFileWalk " + walk}
</{kind}>
"""


SECTIONS = "".join([
    location("/on", None),
    location("/off", "Off"),
    location("/app-on", "On"),
    location("/app-off", "Off"),
    location("/slash-off/", "Off"),
    location("^/re-(on|off)", None, match=True),
    location("^/re-off", "Off", match=True),
]) + """
<Directory @HTDOCS@>
    AllowOverride AuthConfig
</Directory>
<Directory @HTDOCS@/on/denied-dir>
    Require all denied
</Directory>
<Directory @HTDOCS@/off/denied-dir>
    Require all denied
</Directory>
<Files denied-file>
    Require all denied
</Files>
"""

FILES = {
    "htdocs/on/denied-dir/f": "",
    "htdocs/off/denied-dir/f": "",
    "htdocs/on/denied-htaccess/.htaccess": "Require all denied\n",
    "htdocs/off/denied-htaccess/.htaccess": "Require all denied\n",
    "htdocs/on/denied-file": "",
    "htdocs/off/denied-file": "",
}

server = module_server("file-walk", SECTIONS, files=FILES)

# Off's path info names a file the <Files> section denies: the lookup of
# PATH_TRANSLATED, a walk of its own, is denied too (as for any CGI).
DENIED = r"AH01630: client denied by server configuration: .*/htdocs/(on/)?denied-"


# What the walk finds on disk applies to the default's URLs and not to Off's.
@pytest.mark.expect_errors(DENIED)
@pytest.mark.parametrize("below", ["denied-dir/x", "denied-htaccess/x", "denied-file/x"])
def test_sections_of_the_walk_apply_unless_it_is_off(server, below):
    assert server.get(f"/on/{below}").status == 403
    answer = server.get(f"/off/{below}")
    assert answer.status == 200
    env = answer.env()
    assert (env["SCRIPT_NAME"], env["PATH_INFO"]) == ("/off", f"/{below}")
    assert env["SCRIPT_FILENAME"] == f"{server.htdocs}/off"


# URL: (the script's name, path info) when the walk finds nothing on disk.
NAMES = {
    "/app-{}": ("/app-{}", ""),
    "/app-{}/a/b": ("/app-{}", "/a/b"),
    "/app-{}/a%20b/": ("/app-{}", "/a b/"),
    "/re-{}/a/b": ("/re-{}", "/a/b"),
    "/re-{}x/a": ("/re-{}x", "/a"),
}


@pytest.mark.parametrize("url", list(NAMES))
def test_script_name_and_path_info_as_the_walk_gives_them(server, url):
    script, path_info = NAMES[url]
    for walk in ("on", "off"):
        env = server.get(url.format(walk)).env()
        assert (env["SCRIPT_NAME"], env.get("PATH_INFO", "")) == (script.format(walk), path_info), walk
        assert env["SCRIPT_FILENAME"] == server.htdocs + script.format(walk)


def test_a_section_url_ending_in_a_slash(server):
    env = server.get("/slash-off/a/b").env()
    assert (env["SCRIPT_NAME"], env["PATH_INFO"]) == ("/slash-off", "/a/b")


def test_trace_is_left_to_the_core(server):
    # TraceEnable's default: the core answers TRACE itself.
    answer = server.request("TRACE", "/off/x")
    assert answer.status == 200
    assert answer.headers["content-type"] == "message/http"


@pytest.mark.expect_errors(r"AH01630: client denied by server configuration: .*/htdocs/static/f.txt")
def test_inherited_from_the_host_for_locations_with_a_module(start_server):
    sections = "WasmFileWalk Off\n" + location("/inherits", None) + """
<Directory @HTDOCS@/inherits/denied>
    Require all denied
</Directory>
<Directory @HTDOCS@/static>
    Require all denied
</Directory>
"""
    server = start_server("file-walk-host", "event", sections,
                          files={"htdocs/static/f.txt": "f", "htdocs/inherits/denied/f": ""})
    assert server.get("/inherits/denied/x").status == 200
    # A URL that no <Location> with a module serves is walked as before.
    assert server.get("/static/f.txt").status == 403


@pytest.mark.parametrize("section, complaint", [
    ("<Directory /tmp>\n    WasmFileWalk Off\n</Directory>", "cannot occur within <Directory> section"),
    ("<DirectoryMatch ^/tmp>\n    WasmFileWalk Off\n</DirectoryMatch>", "cannot occur within <DirectoryMatch> section"),
    ("<Files x.txt>\n    WasmFileWalk Off\n</Files>", "cannot occur within <Files> section"),
    ("<Location /x>\n    WasmFileWalk maybe\n</Location>", "WasmFileWalk must be On or Off"),
])
def test_stands_where_no_walk_has_run_yet(section, complaint):
    rc, out = Httpd("file-walk-where", "event", section).check()
    assert rc != 0
    assert complaint in out, out


@pytest.mark.parametrize("section", [
    "WasmFileWalk Off",
    "<VirtualHost 127.0.0.1:1>\n    WasmFileWalk Off\n</VirtualHost>",
    "<LocationMatch ^/x>\n    WasmFileWalk Off\n</LocationMatch>",
])
def test_accepted_where_the_admin_sets_it(section):
    rc, out = Httpd("file-walk-where", "event", section).check()
    assert rc == 0, out
