"""Guests served under a non-root User read files that user may read but not
write: a root-owned 0644 file and a file on a read-only bind mount."""

import os
import pwd
import subprocess

import pytest

from httpd import BUILD_DIR, Httpd, run_dir

GUESTS = {
    # name: (module, the line it prints for a file holding "hi")
    "c": (os.path.join(BUILD_DIR, "corvane", "tests", "read_like_go.wasm"), b'file: "hi" errno 0\n'),
    "go": (os.path.join(BUILD_DIR, "corvane", "tests", "go_guest.wasm"), b'file: "hi" <nil>\n'),
}


def data_dir(owner=None):
    d = run_dir("data-")
    path = os.path.join(d, "greeting.txt")
    with open(path, "w") as f:
        f.write("hi")
    os.chmod(path, 0o644)
    if owner:
        os.chown(path, owner.pw_uid, owner.pw_gid)
    return d


@pytest.fixture(scope="module")
def dirs():
    """{"owned": a root-owned file's directory, "mounted": a read-only bind
    mount of a directory whose file the server's user owns, if mounts work}."""
    if os.geteuid() != 0:
        pytest.skip("needs root, so that the server runs as an unprivileged User")
    nobody = pwd.getpwnam("nobody")
    found = {"owned": data_dir()}
    source, mount = data_dir(nobody), run_dir("mount-")
    bound = subprocess.run(["mount", "--bind", source, mount], capture_output=True)
    if bound.returncode == 0:
        if subprocess.run(["mount", "-o", "remount,bind,ro", mount], capture_output=True).returncode == 0:
            found["mounted"] = mount
        else:
            subprocess.run(["umount", "-l", mount])
    yield found
    if "mounted" in found:
        subprocess.run(["umount", "-l", mount])


@pytest.fixture(scope="module")
def server(mpm, dirs):
    sections = "".join(f"""
<Location /{name}/{where}>
    SetHandler wasm-handler
    WasmModule {module}
    WasmMapDir /data {path}
</Location>
""" for name, (module, _) in GUESTS.items() if os.path.exists(module) for where, path in dirs.items())
    s = Httpd("readonly", mpm, sections).start()
    yield s
    try:
        s.assert_no_crash()
    finally:
        s.stop()


@pytest.mark.parametrize("guest_name", sorted(GUESTS))
@pytest.mark.parametrize("where", ["owned", "mounted"])
def test_guest_reads_a_file_it_may_not_write(server, dirs, guest_name, where):
    module, expected = GUESTS[guest_name]
    if not os.path.exists(module):
        pytest.skip("the %s guest was not built (Go is not installed)" % guest_name)
    if where not in dirs:
        pytest.skip("no privilege for a read-only bind mount")
    r = server.get("/%s/%s" % (guest_name, where))
    assert r.status == 200, server.log()
    assert expected in r.body, r.body
