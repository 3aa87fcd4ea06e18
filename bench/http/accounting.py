"""CPU accounting of a benchmark's server: a cgroup (v1 cpuacct or v2) that
the server's processes join before they execute, else the sums of
/proc/<pid>/stat over the server's process tree. The client (wrk) gets a
cgroup of its own, so that the load of other processes on the machine
during a run can be told apart.

Placement (opt-in): BENCH_CLIENT_CPUS=auto runs the client on a quarter of
the CPUs (at most four) and the servers on the rest; a list such as "0-2"
names the client's CPUs. Unset or "none", both run on any CPU. Two servers of
the same build, measured side by side at concurrency 1, differed by 3 to 10 %
with and without it (and once by a quarter without), so it is not the
default."""

import os
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
CGROUP_ROOT = "/sys/fs/cgroup"


def _make(path):
    try:
        os.mkdir(path)
        return True
    except OSError:
        return False


def parse_cpus(text):
    """The CPUs of a list such as "0-3,8"."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.strip().partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def placement(cpus=None, setting=None):
    """(client CPUs, server CPUs), or (None, None) where both run anywhere."""
    cpus = sorted(os.sched_getaffinity(0) if cpus is None else cpus)
    setting = os.environ.get("BENCH_CLIENT_CPUS", "") if setting is None else setting
    if setting in ("", "none") or (setting == "auto" and len(cpus) < 8):
        return None, None
    client = set(cpus[:min(4, len(cpus) // 4)]) if setting == "auto" else parse_cpus(setting) & set(cpus)
    server = set(cpus) - client
    if not client or not server:
        raise ValueError("BENCH_CLIENT_CPUS=%s leaves no CPU to the client or to the servers" % setting)
    return client, server


def describe_cpus(cpus):
    """"0-3" for {0, 1, 2, 3}."""
    spans, cpus = [], sorted(cpus)
    for c in cpus:
        if spans and spans[-1][1] == c - 1:
            spans[-1][1] = c
        else:
            spans.append([c, c])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in spans)


def preexec_for(path, cpus=None):
    """A preexec function that moves the calling process into a cgroup
    (none: stays) and onto the CPUs (none: keeps its own)."""
    procs = os.path.join(path, "cgroup.procs") if path else None

    def join():
        if procs:
            with open(procs, "w") as f:
                f.write(str(os.getpid()))
        if cpus:
            os.sched_setaffinity(0, cpus)

    return join if (procs or cpus) else None


class CpuAccounting:
    def __init__(self, name="corvane-bench-%d" % os.getpid(), root=CGROUP_ROOT):
        self.client_cpus, self.server_cpus = placement()
        self.kind = None
        self.server = None
        self.client = None
        v1 = os.path.join(root, "cpuacct")
        if os.access(v1, os.W_OK) and _make(os.path.join(v1, name)):
            self.kind, self.server = "v1", os.path.join(v1, name)
        elif os.path.isfile(os.path.join(root, "cgroup.controllers")) and _make(os.path.join(root, name)):
            self.kind, self.server = "v2", os.path.join(root, name)
        if self.server and _make(self.server + "-client"):
            self.client = self.server + "-client"

    def method(self):
        return {
            "v1": "cgroup v1 cpuacct.usage of the server's cgroup",
            "v2": "cgroup v2 cpu.stat usage_usec of the server's cgroup",
        }.get(self.kind, "/proc/<pid>/stat utime+stime+cutime+cstime of the server's process tree")

    def server_preexec(self):
        """What a server's process runs before it executes: joins the
        server's cgroup and CPUs (None without either)."""
        return preexec_for(self.server, self.server_cpus)

    def client_preexec(self):
        return preexec_for(self.client, self.client_cpus)

    def describe_placement(self):
        if not self.client_cpus:
            return "client and servers on any CPU"
        return "client on CPUs %s, servers on CPUs %s" % (describe_cpus(self.client_cpus),
                                                         describe_cpus(self.server_cpus))

    def cgroup_ns(self, path):
        if self.kind == "v1":
            with open(os.path.join(path, "cpuacct.usage")) as f:
                return int(f.read())
        with open(os.path.join(path, "cpu.stat")) as f:
            for line in f:
                key, value = line.split()
                if key == "usage_usec":
                    return int(value) * 1000
        return 0

    def server_ns(self, pids=()):
        """CPU time of the server so far: its cgroup's, else that of the
        process trees below pids (their waited-for children included)."""
        if self.server:
            return self.cgroup_ns(self.server)
        return tree_cpu_ns(pids)

    def client_ns(self):
        return self.cgroup_ns(self.client) if self.client else 0

    def settle(self, timeout=5):
        """Until the server's cgroup is empty (its processes have exited)."""
        if not self.server:
            return
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(os.path.join(self.server, "cgroup.procs")) as f:
                if not f.read().strip():
                    return
            time.sleep(0.1)

    def close(self):
        for path in (self.client, self.server):
            if path:
                try:
                    os.rmdir(path)
                except OSError:
                    pass


def tree_cpu_ns(pids):
    """utime+stime+cutime+cstime of the processes below pids, in ns."""
    import launcher

    ticks = 0
    seen = set()
    for root in pids:
        for pid in launcher.descendants(root):
            if pid in seen:
                continue
            seen.add(pid)
            try:
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            ticks += sum(int(v) for v in fields[11:15])
    return ticks * 1e9 / CLK_TCK


def machine_ns():
    """(busy, stolen) CPU time of the whole machine in ns, from /proc/stat."""
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0] == "cpu":
                v = [int(x) for x in fields[1:]]
                busy = v[0] + v[1] + v[2] + v[5] + v[6]
                return busy * 1e9 / CLK_TCK, v[7] * 1e9 / CLK_TCK
    return 0.0, 0.0
