"""corvane-run's options: the bounds (--timeout, --max-memory, --max-output) and the entry."""

import os
import re
import subprocess
import time

import pytest

RUN = os.environ["CORVANE_RUN"]
FIXTURES = os.environ["CORVANE_FIXTURE_DIR"]
GUESTS = os.environ["CORVANE_GUEST_DIR"]


def run(*args):
    start = time.monotonic()
    p = subprocess.run([RUN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout, p.stderr.decode(), time.monotonic() - start


@pytest.mark.parametrize("value, seconds", [("300ms", 0.3), ("1", 1.0), ("1s", 1.0)])
def test_timeout_exits_124_at_the_limit(value, seconds):
    rc, _, err, took = run("--timeout", value, os.path.join(FIXTURES, "loop_forever.wat"))
    assert rc == 124, err
    assert "Time limit of %d ms reached" % (seconds * 1000) in err
    assert took >= seconds  # not stopped early; a run that is never stopped hits run()'s timeout


@pytest.mark.parametrize("value, mib", [("32M", 32), ("64m", 64)])
def test_max_memory_makes_malloc_fail_inside_the_guest(value, mib):
    rc, out, err, _ = run("--max-memory", value, os.path.join(GUESTS, "alloc_until_full.wasm"))
    assert rc == 0, err
    m = re.fullmatch(rb"allocated (\d+) MiB\n", out)
    assert m and mib // 2 <= int(m.group(1)) < mib, out


def test_max_output_keeps_what_fits_and_fails():
    rc, out, err, _ = run("--max-output", "1K", os.path.join(FIXTURES, "write_forever.wat"))
    assert rc == 125
    assert out == b""  # the first 64 KiB write does not fit
    assert "Standard output exceeded its limit of 1024 bytes" in err


@pytest.mark.parametrize("option, value, complaint", [
    ("--timeout", "0", "--timeout needs a time"),
    ("--timeout", "5days", "--timeout needs a time"),
    ("--timeout", None, "--timeout needs a time"),
    ("--max-memory", "12X", "--max-memory needs a byte count"),
    ("--max-memory", "-1", "--max-memory needs a byte count"),
    ("--max-output", "99999999999999999999", "--max-output needs a byte count"),
    ("--max-files", "0", "--max-files needs a count above zero"),
    ("--max-files", "8K", "--max-files needs a count above zero"),
])
def test_bad_values_are_refused(option, value, complaint):
    args = [option] + ([value] if value is not None else [])
    rc, _, err, _ = run(*args)
    assert rc == 125
    assert err.startswith("corvane-run: " + complaint), err


def test_output_is_written_as_the_guest_writes_it():
    # The guest sleeps two seconds after its first line: that line must come
    # while it sleeps.
    p = subprocess.Popen([RUN, os.path.join(GUESTS, "stream.wasm"), "lines", "2", "2000"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert p.stdout.readline() == b"line 1\n"
        assert p.poll() is None
        assert p.stdout.read() == b"line 2\n"
        assert p.wait(30) == 0
    finally:
        p.kill()
        p.wait()


@pytest.mark.parametrize("args, stdin, expected", [
    ([], b"abc" * 30000, b"90000 bytes, errno 0\n"),  # our own standard input
    (["--stdin", "-"], b"abc", b"3 bytes, errno 0\n"),
])
def test_standard_input(args, stdin, expected):
    p = subprocess.run([RUN, *args, os.path.join(GUESTS, "stdin_count.wasm")], input=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert (p.returncode, p.stdout) == (0, expected), p.stderr


def test_help_is_an_answer():
    p = subprocess.run([RUN, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert p.returncode == 0
    assert p.stdout.startswith(b"usage: corvane-run ")
    assert b"--max-output" in p.stdout and p.stderr == b""


# --invoke and --trap-unknown-imports: the entry's i32 result is the exit
# status; imports the host lacks trap only when called.
@pytest.mark.parametrize("args, rc, out, complaint", [
    (["--invoke", "run", "--trap-unknown-imports"], 0, b"init\nrun\n", ""),
    (["--invoke", "fail", "--trap-unknown-imports"], 7, b"init\n", ""),
    (["--invoke", "ask_host", "--trap-unknown-imports"], 125, b"init\n",
     "unknown import: `host::call` has not been defined"),
    (["--invoke", "run"], 125, b"", "Can't instantiate module! unknown import: `host::call` has not been defined"),
    (["--trap-unknown-imports"], 125, b"", "Can't get typed function '_start' from instance!"),
    (["--invoke", ""], 125, b"", "corvane-run: --invoke needs a function name"),
])
def test_reactor_entry_and_unknown_imports(args, rc, out, complaint):
    got_rc, got_out, err, _ = run("--cache-dir", "none", *args, os.path.join(FIXTURES, "reactor.wat"))
    assert (got_rc, got_out) == (rc, out), err
    assert complaint in err
