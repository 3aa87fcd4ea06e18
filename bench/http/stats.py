"""The benchmark table's arithmetic: the median run of a row, its note, the
cells' units, ratios and goals."""


def median(values):
    """The middle value (the lower of the two middle ones)."""
    ordered = sorted(values)
    return ordered[(len(ordered) - 1) // 2]


def median_run(runs):
    """The run (a dict with "rps") whose req/s is the median of the runs,
    and the lowest and highest req/s."""
    ordered = sorted(runs, key=lambda r: r["rps"])
    return ordered[(len(ordered) - 1) // 2], ordered[0]["rps"], ordered[-1]["rps"]


def run_note(run, lo, hi):
    """What the table notes beside a row's median run: the spread of the
    runs, the client's cores, other load and steal when noticeable, errors."""
    note = "runs %.0f..%.0f req/s" % (lo, hi)
    if run["wrk_cores"] is not None:
        note += "; wrk %.1f cores" % run["wrk_cores"]
    if run["other_cores"] is not None and run["other_cores"] >= 0.5:
        note += "; OTHER LOAD %.1f cores" % run["other_cores"]
    if run["steal_cores"] >= 0.3:
        note += "; steal %.1f cores" % run["steal_cores"]
    if run["socket_errors"] > 0:
        note += "; %d socket errors" % run["socket_errors"]
    if run["non2xx"] > 0:
        note += "; %d non-2xx" % run["non2xx"]
    return note


def wrk_run(fields, server_ns, client_ns, busy_ns, steal_ns, have_client):
    """One measured wrk run from its RESULT fields and the CPU counters'
    differences over it (ns): req/s, latencies (us), server CPU per request
    (us) and the cores the client, other processes and steal took."""
    duration_ns = fields["duration_us"] * 1000
    requests = fields["requests"]
    other = None
    if have_client:
        other = max((busy_ns - server_ns - client_ns) / duration_ns, 0.0)
    return {
        "rps": requests / (duration_ns / 1e9) if duration_ns else 0.0,
        "p50_us": fields["p50_us"],
        "p99_us": fields["p99_us"],
        "cpu_us": server_ns / requests / 1000 if requests > 0 else 0.0,
        "socket_errors": int(fields["socket_errors"]),
        "non2xx": int(fields["non2xx"]),
        "wrk_cores": client_ns / duration_ns if have_client else None,
        "other_cores": other,
        "steal_cores": steal_ns / duration_ns if duration_ns else 0.0,
    }


def parse_result(output):
    """The fields of report.lua's RESULT line, or None."""
    for line in output.splitlines():
        if line.startswith("RESULT "):
            fields = {}
            for item in line.split()[1:]:
                key, _, value = item.partition("=")
                fields[key] = float(value)
            return fields
    return None


def fmt_us(value):
    """A time in microseconds with a unit that keeps it short ("-" if none)."""
    if value is None or value == "":
        return "-"
    v = float(value)
    if v < 1000:
        return "%.1f us" % v
    if v < 1e6:
        return "%.2f ms" % (v / 1000)
    return "%.3f s" % (v / 1e6)


def ratio(a, b):
    """a / b to three places, "-" when either is missing or b is 0."""
    if a is None or b is None or a == "" or b == "" or float(b) == 0:
        return "-"
    return "%.3f" % (float(a) / float(b))


def round_ratio(runs, base_runs, key="cpu_us"):
    """The median over the rounds that both rows ran of one row's value
    divided by the base row's in the same round (runs carry "round"), to
    three places; "-" when no round has both. Each round starts the servers
    afresh, so this pairs runs that the machine's drift reached alike."""
    base = {r["round"]: r[key] for r in base_runs if r[key]}
    ratios = [r[key] / base[r["round"]] for r in runs if r[key] and r["round"] in base]
    return "%.3f" % median(ratios) if ratios else "-"


def verdict(value, op, limit):
    """Whether a goal is met: "met", "NOT met" or "n/a" without a value."""
    if value is None or value in ("", "-"):
        return "n/a"
    v = float(value)
    return "met" if (v >= limit if op == ">=" else v <= limit) else "NOT met"
