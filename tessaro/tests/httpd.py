"""A real Apache httpd with mod_tessaro loaded, on 127.0.0.1 and a free port.

Every server gets a directory of its own (configuration, logs, document root)
under TESSARO_RUN_DIR/<test file>, kept until that file's tests run again.
"""

import http.client
import os
import re
import resource
import socket
import tempfile
import time
from dataclasses import dataclass, field

import pytest

import launcher
from launcher import children, free_port  # noqa: F401  (used by the tests)

APACHE = launcher.APACHE
APACHE_MODULES = launcher.APACHE_MODULES
MODULE = os.environ.get("TESSARO_MODULE", "")
SHIM = os.environ.get("TESSARO_SHIM", "")
# A sanitizer runtime that must come first in every server process.
SANITIZER_PRELOAD = os.environ.get("TESSARO_SANITIZER_PRELOAD", "")
GUESTS = os.environ.get("TESSARO_GUESTS", "")
GUEST_SOURCES = os.environ.get("TESSARO_GUEST_SOURCES", "")
BUILD_DIR = os.environ.get("TESSARO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("TESSARO_SOURCE_DIR", "")
RUN_DIR = os.environ.get("TESSARO_RUN_DIR") or os.path.join(tempfile.gettempdir(), "tessaro-tests")

SESSION_DIR = RUN_DIR

MPMS = ["event", "prefork"]

# One worker process, so that "the same worker" is that process.
MPM_SETTINGS = {
    "event": """
ServerLimit 1
StartServers 1
ThreadLimit 16
ThreadsPerChild 16
MaxRequestWorkers 16
MinSpareThreads 1
MaxSpareThreads 16
""",
    "prefork": """
ServerLimit 1
StartServers 1
MinSpareServers 1
MaxSpareServers 1
MaxRequestWorkers 1
""",
}

CRASH = re.compile(r"exit signal|nasty error|Segmentation fault|core dump|AH00060|AH02818")

# An entry of level warn or worse: "[time] [module:level] ..." (or "[level]").
SEVERE = re.compile(rb"^\[[^\]]*\] \[(?:[^\]:]*:)?(?:warn|error|crit|alert|emerg)\]")

# A line that is no entry of Apache's log: something wrote to the server's
# standard error (which is the error log once it is open) by itself. The
# preloaded shim's notes are the harness's own.
ENTRY = re.compile(rb"^\[[^\]]*\] \[")
SHIM_NOTE = re.compile(rb"^shim: ")

# Started servers whose logs have lines not yet checked (see take_errors).
LIVE = []


def guest(name):
    """Path of a test guest: a .wat file from the sources or a built .wasm."""
    if name.endswith(".wat"):
        return os.path.join(GUEST_SOURCES, name)
    return os.path.join(GUESTS, "tessaro_%s.wasm" % name)


def run_dir(prefix):
    """A new world-readable directory for this session's servers."""
    os.makedirs(SESSION_DIR, exist_ok=True)
    path = tempfile.mkdtemp(prefix=prefix, dir=SESSION_DIR)
    os.chmod(path, 0o755)
    return path


@dataclass
class Response:
    status: int
    headers: dict = field(default_factory=dict)
    body: bytes = b""

    def text(self):
        return self.body.decode("utf-8", "replace")

    def env(self):
        """The environment an echo guest printed, as a dict."""
        out = {}
        for line in self.text().splitlines():
            if line.startswith("env:"):
                name, _, value = line[4:].partition("=")
                out[name] = value
        return out

    def args(self):
        return re.findall(r"^arg\[\d+\]=(.*)$", self.text(), re.M)

    def stdin(self):
        m = re.search(rb"stdin:(.*)\nstdin-length=(\d+)\n", self.body, re.S)
        assert m, self.body
        assert len(m.group(1)) == int(m.group(2))
        return m.group(1)


def parse_head(raw):
    """(status, headers with lower-case names, what follows the blank line)."""
    head, sep, rest = raw.partition(b"\r\n\r\n")
    assert sep, raw[:300]
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, rest


def parse_response(raw):
    return Response(*parse_head(raw))


class Httpd(launcher.Apache):
    def __init__(self, name, mpm, sections, env=None, preload_shim=True, files=None,
                 extra="", module=None, address_space=None):
        self.mpm = mpm
        # RLIMIT_AS of the server's processes (ulimit -v), in bytes.
        self.address_space = address_space
        self.module = module or MODULE
        self.root = run_dir("%s-%s-" % (name, mpm))
        self.htdocs = os.path.join(self.root, "htdocs")
        os.makedirs(os.path.join(self.root, "run"))
        os.makedirs(self.htdocs)
        # Texts may name the server's own directories as @ROOT@ and @HTDOCS@.
        for rel, content in (files or {}).items():
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if isinstance(content, str):
                content = content.replace("@ROOT@", self.root).replace("@HTDOCS@", self.htdocs).encode()
            with open(path, "wb") as f:
                f.write(content)
        for d, _, _ in os.walk(self.root):
            os.chmod(d, 0o755)
        self.port = free_port()
        self.access_log = os.path.join(self.root, "access.log")
        env_vars = dict(os.environ)
        preload = [SANITIZER_PRELOAD] if SANITIZER_PRELOAD else []
        if preload_shim and SHIM:
            preload.append(SHIM)
        if preload:
            env_vars["LD_PRELOAD"] = " ".join(preload)
        env_vars.update(env or {})
        limit = None
        if address_space:
            def limit():
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        super().__init__(os.path.join(self.root, "httpd.conf"), os.path.join(self.root, "error.log"),
                         os.path.join(self.root, "console.log"), env=env_vars, preexec=limit)
        self.sections = sections.replace("@ROOT@", self.root).replace("@HTDOCS@", self.htdocs)
        self.extra = extra
        # Byte offsets up to which each log has been checked for errors.
        self.checked = {self.error_log: 0, self.console: 0}

    def config(self):
        return launcher.base_config(self.root, self.port, self.mpm, self.error_log, "notice tessaro:trace1",
                                    [("tessaro_module", self.module)], htdocs=self.htdocs) + f"""
# Compiled modules stay with this server, not in the system's default place.
WasmCacheDir "{self.root}/cache"
LogFormat "%P %m %U%q %>s" pids
CustomLog "{self.access_log}" pids
Timeout 3
{MPM_SETTINGS[self.mpm]}
{self.extra}
{self.sections}
"""

    def render(self):
        return self.config()

    def config_line(self, text):
        """The number of the configuration's first line that is text (with
        @ROOT@ standing for the server's directory), blanks aside."""
        text = text.replace("@ROOT@", self.root)
        for number, line in enumerate(self.config().splitlines(), 1):
            if line.strip() == text:
                return number
        raise AssertionError("no %r in the configuration" % text)

    def start(self, timeout=30):
        # Virtual hosts' logs are checked as the main one is.
        for path in re.findall(r'^\s*ErrorLog\s+"?([^"\s]+)"?', self.config(), re.M):
            self.checked.setdefault(path, 0)
        if self not in LIVE:
            LIVE.append(self)
        return super().start(timeout)

    def tail(self, lines=None):
        # The whole of both: a test that fails to start shows all of it.
        return "%s\n%s" % (self.console_text(), self.log())

    @staticmethod
    def read(path):
        return launcher.read_text(path)

    def startup_log(self):
        """What the server wrote while reading its configuration: the first
        reading goes to the console, later ones to the error log."""
        return self.read(self.console) + self.log()

    def mark(self):
        return len(self.log())

    def since(self, mark):
        return self.log()[mark:]

    def wait_log(self, pattern, mark=0, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            text = self.since(mark)
            if re.search(pattern, text):
                return text
            time.sleep(0.05)
        raise AssertionError("no %r in the error log:\n%s" % (pattern, self.since(mark)))

    def access_pids(self, at_least=0, timeout=10):
        """(pid, request line, status) for every request in the access log,
        once it holds at least that many (it is written after the answer)."""
        deadline = time.time() + timeout
        while True:
            rows = []
            for line in self.read(self.access_log).splitlines():
                pid, method, url, status = line.split(" ")
                rows.append((int(pid), "%s %s" % (method, url), int(status)))
            if len(rows) >= at_least or time.time() > deadline:
                return rows
            time.sleep(0.02)

    def request(self, method, path, body=None, headers=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def raw(self, data, shutdown_write=False, pause=0.0, rest=b"", timeout=30):
        """Sends bytes as they stand and returns the whole answer, read until
        the server closes the connection."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            if pause:
                time.sleep(pause)
            if rest:
                s.sendall(rest)
            if shutdown_write:
                s.shutdown(socket.SHUT_WR)
            chunks = []
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)

    def ledger(self, mark=0):
        """The preloaded shim's notes: (call, arguments...) per line."""
        return [tuple(m.split()) for m in re.findall(r"^shim: (.*)$", self.since(mark), re.M)]

    def harness_errors(self):
        """Entries that the harness's own settings provoke: one prefork worker
        is often busy when another connection arrives, mod_http2 does not
        serve under prefork; under the sanitizer a
        child's exit (its leak check) may outlast the parent's waits, each
        of which is logged."""
        errors = []
        if self.mpm == "prefork":
            # mod_http2 says at each start that it does not serve under prefork.
            errors += [r"AH00161: server reached MaxRequestWorkers",
                       r"AH10034: The mpm module \(prefork\.c\) is not supported by mod_http2"]
        if SANITIZER_PRELOAD:
            errors += [r"AH00045: child process \d+ still did not exit, sending a SIGTERM",
                       r"AH00046: child process \d+ still did not exit",
                       r"AH00047: could not make child process \d+ exit"]
        return errors

    def take_errors(self):
        """Entries of level warn or worse logged since the last call, from
        the error log and the console (the first reading of the configuration
        logs there), and every raw line written to standard error; a line
        still being written is left for the next call."""
        found = []
        for path, start in self.checked.items():
            try:
                with open(path, "rb") as f:
                    f.seek(start)
                    data = f.read()
            except FileNotFoundError:
                continue
            end = data.rfind(b"\n") + 1
            self.checked[path] = start + end
            for line in data[:end].splitlines():
                if SEVERE.match(line):
                    found.append(line.decode("utf-8", "replace"))
                elif line and not ENTRY.match(line) and not SHIM_NOTE.match(line):
                    found.append(RAW_PREFIX + line.decode("utf-8", "replace"))
        return found

    def assert_no_crash(self):
        log = self.log()
        assert not CRASH.search(log), log
        assert self.proc.poll() is None, log


def module_server(name, sections, **kw):
    """A fixture with one server per MPM for all tests of a test module;
    `extra` may be a dict of settings per MPM, `prepare(server)` runs before
    it starts."""
    prepare = kw.pop("prepare", None)

    @pytest.fixture(scope="module")
    def server(mpm):
        extra = kw.get("extra", "")
        s = Httpd(name, mpm, sections, **{**kw, "extra": extra[mpm] if isinstance(extra, dict) else extra})
        if prepare:
            prepare(s)
        s.start()
        yield s
        try:
            s.assert_no_crash()
        finally:
            s.stop()
            LIVE.remove(s)
        # What the server logged after its last test, while stopping.
        assert_expected(s.take_errors(), s.harness_errors())

    return server


RAW_PREFIX = "raw line on the server's standard error: "


def assert_expected(lines, patterns, required=()):
    """Every line must match one of the patterns or required patterns
    (regular expressions), and each required pattern must match a line. Raw
    lines on standard error match nothing."""
    regexes = [re.compile(p) for p in list(patterns) + list(required)]
    unexpected = [line for line in lines
                  if line.startswith(RAW_PREFIX) or not any(r.search(line) for r in regexes)]
    assert not unexpected, "error-log entries of level warn or worse the test did not declare " \
        "with @pytest.mark.expect_errors, or raw lines:\n" + "\n".join(unexpected)
    unmatched = [p for p in required if not any(re.search(p, line) for line in lines)]
    assert not unmatched, "expect_errors patterns that matched no entry:\n" + "\n".join(unmatched)
