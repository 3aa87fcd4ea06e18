"""The HTTP benchmarks' servers: a build's artefacts, the scratch ServerRoot,
the rows' Apache configurations (bench/http/rows/*.conf.in with @NAME@
filled in) and the PHP-FPM pool. Shared by bench.py, memory.py,
first_byte.py and profile.py."""

import getpass
import glob
import grp
import os
import pwd
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tessaro", "tests"))

import launcher  # noqa: E402

PEERS = os.path.join(HERE, "peers")
# A free port unless BENCH_PORT names one: benchmarks may run side by side.
PORT = int(os.environ.get("BENCH_PORT") or launcher.free_port())
MODDIR = launcher.APACHE_MODULES


def newest_php_fpm():
    """The newest PHP-FPM installed (php-fpm8.2 on Debian 12)."""
    found = glob.glob("/usr/sbin/php-fpm*")
    key = lambda p: [int(n) for n in re.findall(r"\d+", os.path.basename(p))]  # noqa: E731
    return sorted(found, key=key)[-1] if found else ""


PHP_FPM = os.environ.get("PHP_FPM") or newest_php_fpm()


def bench_tools():
    """Where bench/http/install-peers.sh installs the engine's own server
    and its hello component."""
    if os.environ.get("CORVANE_BENCH_TOOLS"):
        return os.environ["CORVANE_BENCH_TOOLS"]
    cache_home = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(cache_home):
        cache_home = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache_home, "corvane-build", "bench-tools")


def run_user():
    """Who the servers' workers run as: www-data (else nobody) as root,
    else the caller."""
    if os.geteuid() != 0:
        return getpass.getuser(), grp.getgrgid(os.getgid()).gr_name
    try:
        pwd.getpwnam("www-data")
        return "www-data", "www-data"
    except KeyError:
        return "nobody", "nogroup"


RUN_USER, RUN_GROUP = run_user()


# Apache rows that the profile and the side-by-side comparison serve on their
# own: row id -> (snippet of rows/, URL path).
APACHE_ROWS = {
    "1": ("static.conf.in", "/hello.txt"),
    "2": ("tessaro_plain.conf.in", "/hello"),
    "3": ("tessaro_cgi.conf.in", "/cgi"),
    "2b": ("tessaro_plain_nowalk.conf.in", "/hello"),
    "3b": ("tessaro_cgi_nowalk.conf.in", "/cgi"),
    "7": ("lua.conf.in", "/lua"),
}

class Build:
    """Paths of a build's benchmark artefacts."""

    def __init__(self, path):
        self.dir = os.path.abspath(path)
        self.guests = os.path.join(self.dir, "bench", "guests")
        self.native = os.path.join(self.dir, "bench", "native")
        self.tessaro = os.path.join(self.dir, "tessaro", "mod_tessaro.so")
        self.corvane_run = os.path.join(self.dir, "corvane", "corvane-run")
        self.registry_bench = os.path.join(self.dir, "bench", "registry_bench")
        self.floor_bench = os.path.join(self.dir, "bench", "engine_floor_bench")
        self.limits_bench = os.path.join(self.dir, "bench", "limits_bench")
        self.cgi_launcher = os.path.join(self.dir, "bench", "corvane_cgi_launcher")

    def guest(self, name):
        return os.path.join(self.guests, name)

    def missing(self, paths):
        return [p for p in paths if not os.path.exists(p)]


def prepare_scratch(scratch):
    """A fresh ServerRoot with run/, logs/, conf/ and htdocs/."""
    shutil.rmtree(scratch, ignore_errors=True)
    for d in ("", "run", "logs", "htdocs", "conf"):
        os.makedirs(os.path.join(scratch, d), exist_ok=True)
        os.chmod(os.path.join(scratch, d), 0o755)
    if os.geteuid() == 0:
        shutil.chown(os.path.join(scratch, "run"), RUN_USER, RUN_GROUP)


class Scratch:
    """One benchmark's ServerRoot and the values its templates fill in."""

    def __init__(self, build, path, php_children=1):
        self.build = build
        self.dir = path
        self.php_children = php_children

    def prepare(self):
        prepare_scratch(self.dir)
        return self

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def values(self, row):
        return {
            "SCRATCH": self.dir, "PORT": str(PORT), "MODDIR": MODDIR, "USER": RUN_USER,
            "GROUP": RUN_GROUP, "ROW": row, "TESSARO": self.build.tessaro, "GUESTS": self.build.guests,
            "NATIVE": self.build.native, "BUILD": self.build.dir, "PEERS": PEERS,
            "PHP_CHILDREN": str(self.php_children),
        }

    def render(self, template, row):
        """A template of bench/http with the row's values filled in."""
        with open(os.path.join(HERE, template)) as f:
            text = f.read()
        values = self.values(row)
        return re.sub(r"@([A-Z_]+)@", lambda m: values.get(m.group(1), m.group(0)), text)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (PORT, path)


def missing_modules(snippet):
    """The Apache modules a row's snippet loads that are not installed."""
    with open(os.path.join(HERE, "rows", snippet)) as f:
        names = re.findall(r"^\s*LoadModule\s+\S+\s+@MODDIR@/(\S+)", f.read(), re.M)
    return [os.path.join(MODDIR, n) for n in names if not os.path.exists(os.path.join(MODDIR, n))]


def apache(scratch, row, snippet, preexec=None, prefix=(), args=("-DFOREGROUND",), env=None):
    """The Apache server of a row: the benchmarks' server-wide settings
    (server.conf.in) and the row's snippet after the launcher's head."""
    error_log = scratch.path("logs", "error-%s.log" % row)
    config = (launcher.base_config(scratch.dir, PORT, "event", error_log=error_log, log_level="warn",
                                   user="User %s\nGroup %s\n" % (RUN_USER, RUN_GROUP))
              + scratch.render("server.conf.in", row) + "\n" + scratch.render("rows/" + snippet, row))
    return launcher.Apache(scratch.path("conf", "httpd-%s.conf" % row), error_log,
                           scratch.path("logs", "stdout-%s.log" % row), config, env=env, prefix=prefix,
                           args=args, preexec=preexec)


class PhpFpm(launcher.Process):
    """The PHP-FPM pool of row 8, serving on run/php-fpm.sock."""

    name = "PHP-FPM"

    def __init__(self, scratch, row, preexec=None):
        self.conf = scratch.path("conf", "php-fpm-%s.conf" % row)
        self.socket = scratch.path("run", "php-fpm.sock")
        self.scratch, self.row = scratch, row
        super().__init__([PHP_FPM, "-F", "-y", self.conf, "-d", "opcache.enable=1",
                          "-d", "opcache.validate_timestamps=0"],
                         scratch.path("logs", "stdout-php-%s.log" % row), preexec=preexec)

    def start(self, timeout=10):
        with open(self.conf, "w") as f:
            f.write(self.scratch.render("php-fpm.conf.in", self.row))
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        self.spawn()
        return self.wait_until(lambda: os.path.exists(self.socket), timeout, "made no socket")

