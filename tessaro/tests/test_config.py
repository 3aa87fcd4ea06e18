"""Directives while the server reads its configuration."""

import os
import re

import pytest

from httpd import APACHE_MODULES, Httpd, guest

DIRECTIVES = {
    # directive: (wrong arguments, Apache's complaint, help text)
    "WasmModule": ("", "takes one argument", "Load a Wasm Module from disk"),
    "WasmArg": ("a b", "takes one argument", "Add arg context for the Wasm Module"),
    "WasmEnv": ("NAME", "takes two arguments", "Set environtment variable for the Wasm Module"),
    "WasmDir": ("/a /b", "takes one argument", "Preopen Dir for the Wasm Module"),
    "WasmMapDir": ("/a", "takes two arguments", "Preopen Dir with Mapping for the Wasm Module"),
    "WasmEnableCGI": ("yes", "must be On or Off",
                      "Whether this WebAssembly module behaves as a CGI"),
    "WasmMapCGIFileNames": ("maybe", "must be On or Off",
                            "Whether SCRIPT_FILENAME should be mapped based on WasmMapDir mounts "
                            "when running as a CGI"),
    "WasmTimeout": ("1 2", "takes one argument",
                    "Time limit of one run: seconds, or a number with ms, s, mi or hr; "
                    "default: the server's Timeout"),
    "WasmMaxMemory": ("", "takes one argument",
                      "Limit of each linear memory (and table) of one run: bytes, or a number with K, M or G; "
                      "default 4G"),
    "WasmMaxFiles": ("a b", "takes one argument",
                     "Limit of the descriptors one run holds open at once; default: half the process's limit "
                     "shared by its threads"),
    "WasmMaxOutput": ("a b", "takes one argument",
                      "Limit of the standard output of one run: bytes, or a number with K, M or G; "
                      "default none"),
    "WasmEntry": ("a b", "takes one argument",
                  "Exported function to call instead of _start, after _initialize if exported (a WASI reactor); "
                  "default _start"),
    "WasmTrapUnknownImports": ("yes", "must be On or Off",
                               "Whether imports the host does not provide trap when called instead of refusing "
                               "the module; default Off"),
}
# Allowed in the server configuration only (test_cache.py checks where), and
# only in the admin's configuration (test_tenants.py, test_file_walk.py).
SERVER_DIRECTIVES = {
    "WasmCacheDir": ("", "takes one argument",
                     "Directory of compiled modules, or none to compile at every start; default "
                     "/var/cache/tessaro when started as root or when it exists, else none"),
    "WasmFileWalk": ("maybe", "must be On or Off",
                     "Off: the URLs of a Location section with WasmModule are mapped to no file (none of their "
                     "path is looked up on disk; no Directory or Files section and no .htaccess file applies); "
                     "default On"),
    "WasmOverrideDirs": ("", "requires at least one argument",
                         "Directories beyond their own tree that .htaccess files may preopen with WasmDir and "
                         "WasmMapDir; default none"),
}


@pytest.mark.parametrize("directive", list(DIRECTIVES))
def test_wrong_arguments_rejected_with_help_text(directive):
    args, complaint, help_text = DIRECTIVES[directive]
    server = Httpd("syntax", "event", f"<Location /x>\n    {directive} {args}\n</Location>\n")
    rc, out = server.check()
    assert rc != 0
    assert f"{directive} {complaint}" in out
    if complaint.startswith("takes"):
        assert help_text in out


# WasmEnv splits its line itself, so that its value may be empty ("").
@pytest.mark.parametrize("args", ["NAME", "NAME a b", '"" value', 'NAME "a" b'])
def test_env_needs_a_name_and_one_value(args):
    rc, out = Httpd("syntax", "event", f"<Location /x>\n    WasmEnv {args}\n</Location>\n").check()
    assert rc != 0
    assert "WasmEnv takes two arguments, Set environtment variable for the Wasm Module" in out


def test_module_record_and_help_texts(start_server):
    server = start_server("info", "event", f"""
LoadModule info_module {APACHE_MODULES}/mod_info.so
<Location /server-info>
    SetHandler server-info
</Location>
""")
    page = server.get("/server-info").text()
    section = page[page.index('<a name="tessaro.cpp">'):]
    section = section[:section.index("<hr />")]
    for directive, (_, _, help_text) in {**DIRECTIVES, **SERVER_DIRECTIVES}.items():
        assert f"<tt>{directive} - <i>{help_text}</i></tt>" in section
    # The record: two create functions, the merge of directory records (for
    # bounds), two request hooks.
    assert ("<tt>Create Directory Config</tt>, <tt>Merge Directory Configs</tt>, "
            "<tt>Create Server Config</tt></dt>") in section
    assert ("<strong>Request Phase Participation:</strong>\n<tt>Map to Storage</tt>, "
            "<tt>Content Handlers</tt></dt>") in section


@pytest.mark.parametrize("context", [
    "WasmArg top-level",
    "<VirtualHost 127.0.0.1:1>\n    WasmArg in-vhost\n</VirtualHost>",
    "<Directory /tmp>\n    WasmArg in-directory\n</Directory>",
    "<Files x.txt>\n    WasmArg in-files\n</Files>",
    "<LocationMatch ^/x>\n    WasmArg in-locationmatch\n</LocationMatch>",
])
def test_accepted_in_every_context(context):
    rc, out = Httpd("contexts", "event", context).check()
    assert rc == 0, out


BROKEN = {
    "missing": "@ROOT@/missing.wasm",
    "garbage": "@ROOT@/garbage.wasm",
    "directory": "@ROOT@",
}


# The configuration test fails in Apache's form (file, line, directive,
# cause) for a directive whose runtime call fails; the value of a WasmEnv
# never shows. "\udcff" is the raw byte 0xff.
CONFIG_TEST_CASES = {
    # name: (directive line, what the message must hold)
    "missing": ("WasmModule @ROOT@/missing.wasm",
                "Couldn't load Wasm Module '@ROOT@/missing.wasm'! Couldn't load Wasm module at "
                "\"@ROOT@/missing.wasm\": Can't find path: @ROOT@/missing.wasm"),
    "garbage": ("WasmModule @ROOT@/garbage.wasm", "failed to parse WebAssembly module"),
    "empty": ("WasmModule @ROOT@/empty.wasm", "Couldn't load Wasm Module '@ROOT@/empty.wasm'!"),
    "directory": ("WasmModule @ROOT@", "Can't find path: @ROOT@"),
    "fifo": ("WasmModule @ROOT@/fifo", "not a regular file: the path names a FIFO"),
    "broken_wat": ("WasmModule @ROOT@/broken.wat", "Couldn't load Wasm Module '@ROOT@/broken.wat'!"),
    "relative": ("WasmModule relative.wasm", "Can't find path: @ROOT@/relative.wasm"),
    "arg_not_utf8": ("WasmArg a\udcff", "due to UTF-8 encoding error!"),
    "env_not_utf8": ("WasmEnv NAME\udcff s3cr3t-value", "due to UTF-8 encoding error!"),
    "dir_missing": ("WasmDir @ROOT@/nodir", "can't open '@ROOT@/nodir' as a directory: No such file or directory"),
    "dir_is_file": ("WasmDir @ROOT@/empty.wasm", "as a directory: Not a directory"),
    "mapdir_missing": ("WasmMapDir /m @ROOT@/nodir", "with mapping to '/m' for Wasm config 'DIR(/x)'! can't open"),
    "good": (f"WasmModule {guest('hello.wat')}", None),
}


@pytest.mark.parametrize("name", list(CONFIG_TEST_CASES))
def test_configuration_test_tells_the_truth(name):
    line, message = CONFIG_TEST_CASES[name]
    server = Httpd("configtest", "event", f"<Location /x>\n    {line}\n</Location>\n",
                   files={"garbage.wasm": b"\x00asm\x01\x00\x00\x00garbage", "empty.wasm": b"",
                          "broken.wat": "(module (func"})
    os.mkfifo(os.path.join(server.root, "fifo"))
    rc, out = server.check()
    if message is None:
        assert rc == 0 and "Syntax OK" in out, out
        return
    directive = line.split()[0]
    number = server.config_line(line)
    assert rc != 0, out
    assert f"Syntax error on line {number} of {server.conf}:\n{directive}: " in out, out
    assert message.replace("@ROOT@", server.root) in out, out
    assert "s3cr3t" not in out
    assert "Syntax OK" not in out


@pytest.mark.expect_errors(
    r"Couldn't load Wasm Module",
    r"Couldn't set Wasm Module",
    r"Couldn't run .*: its WasmModule did not load when the configuration was read",
)
def test_module_that_does_not_load(start_server, mpm):
    sections = f"""
<Location /ok>
    SetHandler wasm-handler
    WasmModule {guest("hello.wat")}
</Location>
"""
    for name, path in BROKEN.items():
        sections += f"""
<Location /{name}>
    SetHandler wasm-handler
    WasmModule {path}
</Location>
"""
    server = start_server("broken", mpm, sections,
                          files={"garbage.wasm": b"\x00asm\x01\x00\x00\x00garbage"})
    log = server.startup_log()
    for name, path in BROKEN.items():
        path = path.replace("@ROOT@", server.root)
        where = f"({server.conf}, line {server.config_line('WasmModule ' + path)})"
        load = log.index(f"wasm_directive_WasmModule() - ERROR! Couldn't load Wasm Module '{path}'!")
        set_ = log.index(f"wasm_directive_WasmModule() - ERROR! Couldn't set Wasm Module '{path}' "
                         f"to Wasm config 'DIR(/{name})'!")
        assert load < set_
        assert log[load:].split("\n")[0].endswith(where)
        mark = server.mark()
        r = server.get("/" + name)
        assert r.status == 500
        failed = re.findall(r".*\[tessaro:error\].*", server.since(mark))
        assert len(failed) == 1, failed
        assert "[client 127.0.0.1:" in failed[0]
        assert failed[0].endswith(f"{path}: its WasmModule did not load when the configuration was read "
                                  f"{where[1:-1].join('()')}"), failed[0]
    assert server.get("/ok").body == b"hello from wat\n"
