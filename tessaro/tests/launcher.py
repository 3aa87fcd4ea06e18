"""Apache httpd from a generated configuration: writes it, starts the server in
the foreground, waits until it serves, restarts and stops it, and reads its
logs. The tests' Httpd, the demo, the benchmarks and the package test all
start Apache through this module; it needs nothing beyond the standard library.
"""

import ctypes
import os
import queue
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

APACHE = os.environ.get("TESSARO_APACHE") or os.environ.get("APACHE") or "/usr/sbin/apache2"
APACHE_MODULES = (os.environ.get("TESSARO_APACHE_MODULES") or os.environ.get("APACHE_MODDIR")
                  or "/usr/lib/apache2/modules")

# What each MPM logs once a generation is up and serving.
READY = "resuming normal operations"


# What a started process gets when the thread that started it ends: Apache
# stops its children on it, as on any stop.
PARENT_GONE = signal.SIGTERM
PR_SET_PDEATHSIG = 1
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]


class ServerError(RuntimeError):
    """The server exited, or did not come up in time; the text holds the
    tail of what it wrote."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def default_user(root_user="nobody", root_group="nogroup"):
    """The User and Group lines for a server started as root, else none."""
    if os.geteuid() != 0:
        return ""
    return "User %s\nGroup %s\n" % (root_user, root_group)


def base_config(root, port, mpm="event", error_log=None, log_level="warn", modules=(), user=None,
                htdocs=None, directory_access=True):
    """The head every generated configuration starts with: the server's own
    directories beneath root (run/ for its pid file, mutexes and sockets),
    127.0.0.1:port, the MPM, authz_core and the (name, path) modules given,
    the user to change to, the error log and the document root."""
    loads = "".join("LoadModule %s %s\n" % (name, path if os.path.isabs(path) else
                                             os.path.join(APACHE_MODULES, path))
                    for name, path in modules)
    text = f"""ServerRoot "{root}"
DefaultRuntimeDir "{root}/run"
PidFile "{root}/run/httpd.pid"
Mutex file:{root}/run default
Listen 127.0.0.1:{port}
ServerName 127.0.0.1
LoadModule mpm_{mpm}_module {APACHE_MODULES}/mod_mpm_{mpm}.so
LoadModule authz_core_module {APACHE_MODULES}/mod_authz_core.so
{loads}{default_user() if user is None else user}
ErrorLog "{error_log or os.path.join(root, 'error.log')}"
LogLevel {log_level}
DocumentRoot "{htdocs or os.path.join(root, 'htdocs')}"
"""
    if directory_access:
        text += """<Directory />
    AllowOverride None
    Require all granted
</Directory>
"""
    return text


def ends_with_parent(preexec=None):
    """A preexec function that runs preexec, then has the kernel send
    PARENT_GONE to the process when the thread that forked it ends (set
    after preexec, since a change of credentials clears it); the process
    ends at once if this one has already gone. A program that changes its
    own credentials later loses it (Apache -X as root; Apache's parent
    stays root and ends its children)."""
    parent = os.getpid()

    def run():
        if preexec:
            preexec()
        if _prctl(PR_SET_PDEATHSIG, PARENT_GONE, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
        if os.getppid() != parent:
            os._exit(1)

    return run


def keeps_death_signal(argv):
    """argv with the death signal restored after setpriv changes
    credentials (which clears it)."""
    if argv and os.path.basename(argv[0]) == "setpriv" and \
            not any(a.startswith("--pdeathsig") for a in argv[1:]):
        return [argv[0], "--pdeathsig=keep"] + argv[1:]
    return argv


class _Forker:
    """Forks on a thread that lasts as long as this process, for callers on
    other threads: the death signal follows the forking thread, which for
    a pool's worker may end long before the process."""

    def __init__(self):
        self.lock = threading.Lock()
        self.jobs = None

    def call(self, fn):
        with self.lock:
            if self.jobs is None:
                self.jobs = queue.SimpleQueue()
                threading.Thread(target=self.serve, name="launcher-forker", daemon=True).start()
        done = queue.SimpleQueue()
        self.jobs.put((fn, done))
        ok, value = done.get()
        if not ok:
            raise value
        return value

    def serve(self):
        while True:
            fn, done = self.jobs.get()
            try:
                done.put((True, fn()))
            except BaseException as e:
                done.put((False, e))


_forker = _Forker()


class Process:
    """A server process started in a session of its own, its standard output
    and error going to a console file (None: this process's own). `preexec`
    runs in the process before it executes (joining a cgroup, setting a
    limit). The process gets PARENT_GONE when this one ends, however it
    ends, behind setpriv or valgrind too."""

    name = "server"

    def __init__(self, argv, console, env=None, preexec=None, cwd=None):
        self.argv = list(argv)
        self.console = console
        self.env = env
        self.preexec = preexec
        self.cwd = cwd
        self.proc = None
        self.console_file = None
        # A session of its own: prefork signals its whole group. A server
        # in the foreground of a terminal stays in its group (Ctrl-C).
        self.new_session = True

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def spawn(self):
        """Launches the process without waiting."""
        if self.console:
            os.makedirs(os.path.dirname(self.console) or ".", exist_ok=True)
            self.console_file = open(self.console, "ab")

        def popen():
            return subprocess.Popen(keeps_death_signal(self.argv), stdout=self.console_file,
                                    stderr=subprocess.STDOUT if self.console_file else None, env=self.env,
                                    cwd=self.cwd, start_new_session=self.new_session,
                                    preexec_fn=ends_with_parent(self.preexec))

        on_main = threading.current_thread() is threading.main_thread()
        self.proc = popen() if on_main else _forker.call(popen)
        return self

    def wait_until(self, ready, timeout=30, what="did not answer", interval=0.05):
        """Polls ready() every interval seconds until it holds; fails when
        the process exits first or the time runs out."""
        deadline = time.monotonic() + timeout
        while True:
            if ready():
                return self
            if self.proc.poll() is not None:
                raise ServerError("%s exited with %s:\n%s" % (self.name, self.proc.returncode, self.tail()))
            if time.monotonic() > deadline:
                raise ServerError("%s %s within %ss:\n%s" % (self.name, what, timeout, self.tail()))
            time.sleep(0.05)

    def wait_answers(self, url, timeout=30):
        """Until a GET of url gets any HTTP answer."""
        return self.wait_until(lambda: answers(url), timeout)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=20):
        """SIGTERM, then SIGKILL to the whole session when it does not end."""
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        if self.console_file:
            self.console_file.close()
            self.console_file = None

    def console_text(self):
        return read_text(self.console) if self.console else ""

    def logs(self):
        return [self.console_text()]

    def tail(self, lines=20):
        """The last lines of what the process wrote and logged."""
        parts = []
        for text in self.logs():
            parts += text.splitlines()[-lines:]
        return "\n".join(parts)

    def children(self):
        return children(self.pid)


class Apache(Process):
    """One Apache server: its configuration file (written from `config` at
    each start), console and error log. `prefix` runs the server under
    another program (valgrind, setpriv); `args` replace -DFOREGROUND (-X)."""

    name = "httpd"

    def __init__(self, conf, error_log, console, config="", env=None, prefix=(), args=("-DFOREGROUND",),
                 preexec=None):
        super().__init__(list(prefix) + [APACHE, "-f", conf] + list(args), console, env, preexec)
        self.conf = conf
        self.error_log = error_log
        self.text = config

    def render(self):
        """The configuration's text."""
        return self.text

    def write_config(self):
        os.makedirs(os.path.dirname(self.conf), exist_ok=True)
        # "\udcXX" stands for the raw byte XX (not UTF-8).
        with open(self.conf, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(self.render())

    def check(self, timeout=60):
        """The configuration test (-t): (exit code, output)."""
        self.write_config()
        p = subprocess.run([APACHE, "-t", "-f", self.conf], env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def spawn(self):
        self.write_config()
        return super().spawn()

    def start(self, timeout=30):
        """Launches the server and returns once it serves."""
        before = self.starts()
        self.spawn()
        return self.wait_ready(before, timeout)

    def starts(self):
        """How many generations the error log says came up so far."""
        return self.log().count(READY)

    def wait_ready(self, before=0, timeout=30):
        """Until the error log reports more generations up than before."""
        return self.wait_until(lambda: self.starts() > before, timeout, "did not start")

    def restart(self, graceful, timeout=30):
        """Graceful (SIGUSR1) or full (SIGHUP) restart; returns when the new
        generation serves."""
        before = self.starts()
        self.proc.send_signal(signal.SIGUSR1 if graceful else signal.SIGHUP)
        return self.wait_until(lambda: self.starts() > before, timeout, "did not restart")

    def log(self):
        return read_text(self.error_log)

    def logs(self):
        return [self.console_text(), self.log()]


def accepts(port, timeout=1):
    """Whether 127.0.0.1:port accepts a connection."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=timeout).close()
        return True
    except OSError:
        return False


def answers(url, timeout=5):
    """Whether a GET of url gets any HTTP answer."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            r.read()
        return True
    except urllib.error.HTTPError:
        return True
    except OSError:
        return False


def children(pid):
    """Pids of the direct children of a process."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    out.append(int(entry))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
    return out


def descendants(pid):
    """The process and every process beneath it."""
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
                pass
    found = {pid}
    grew = True
    while grew:
        grew = False
        for p, pp in parent.items():
            if pp in found and p not in found:
                found.add(p)
                grew = True
    return sorted(found)
