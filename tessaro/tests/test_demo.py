"""scripts/demo.sh (make demo) serves every example and stops on Ctrl-C."""

import os
import shutil
import signal
import subprocess
import time

import pytest

from httpd import APACHE, BUILD_DIR, CRASH, SANITIZER_PRELOAD, SOURCE_DIR, free_port, run_dir

EXAMPLES = [
    # path, curl arguments, what the page holds
    ("/", [], "WebAssembly modules served by Apache httpd"),
    ("/hello", [], "Hello, world! This page was printed by a WebAssembly module."),
    ("/form", [], '<form method="post" action="/form">'),
    ("/form", ["--data", "name=Ada+L&message=%3Cb%3Ehi"], "Thank you, Ada L!</h1>\n<p>You wrote:</p>\n"
                                                         "<blockquote>&lt;b&gt;hi</blockquote>"),
    ("/files/", [], '<a href="hello.txt">hello.txt</a>'),
    ("/files/hello.txt", [], "Hello from a file in the mapped directory."),
    ("/files/notes.md", [], "The module opened this file as /files/notes.md."),
    ("/wat", [], "Hello from a module written in WAT!"),
]


@pytest.fixture(scope="module")
def demo():
    if not shutil.which("curl"):
        pytest.skip("no curl")
    port = free_port()
    conf_dir = run_dir("demo-")
    out = open(conf_dir + ".out", "w+b")
    env = dict(os.environ, TESSARO_DEMO_PORT=str(port), TESSARO_DEMO_DIR=conf_dir)
    env.pop("LD_PRELOAD", None)
    if SANITIZER_PRELOAD:
        # Only the server gets the sanitizer runtime, not the script's tools.
        wrapper = conf_dir + ".apache2"
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nLD_PRELOAD=%s exec %s "$@"\n' % (SANITIZER_PRELOAD, APACHE))
        os.chmod(wrapper, 0o755)
        env["APACHE"] = wrapper
    proc = subprocess.Popen([os.path.join(SOURCE_DIR, "scripts", "demo.sh"), BUILD_DIR],
                            stdout=out, stderr=subprocess.STDOUT, env=env,
                            start_new_session=True)
    deadline = time.time() + 30
    while b"resuming normal operations" not in read(out):
        assert proc.poll() is None, read(out)
        assert time.time() < deadline, read(out)
        time.sleep(0.05)
    yield proc, port, out
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def read(f):
    f.flush()
    f.seek(0)
    return f.read()


def test_prints_the_urls(demo):
    _, port, out = demo
    text = read(out).decode()
    for path in ("/hello", "/form", "/files/", "/wat"):
        assert f"http://127.0.0.1:{port}{path}" in text


@pytest.mark.parametrize("path, args, content", EXAMPLES)
def test_serves_every_example(demo, path, args, content):
    _, port, _ = demo
    p = subprocess.run(["curl", "-s", "-S", "-f", *args, f"http://127.0.0.1:{port}{path}"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert p.returncode == 0, p.stderr
    assert content in p.stdout.decode()


def test_stops_on_ctrl_c(demo):
    proc, _, out = demo
    # A terminal sends SIGINT to the whole foreground process group.
    os.killpg(proc.pid, signal.SIGINT)
    proc.wait(15)
    text = read(out).decode()
    assert "shutting down" in text
    assert not CRASH.search(text)
