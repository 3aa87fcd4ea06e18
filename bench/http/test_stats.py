"""The benchmark table's arithmetic (stats.py): which run a row shows, what
its note says, the cells' units and the goals' verdicts."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import stats  # noqa: E402


def run(rps, **kw):
    r = {"rps": rps, "wrk_cores": None, "other_cores": None, "steal_cores": 0.0, "socket_errors": 0, "non2xx": 0}
    r.update(kw)
    return r


@pytest.mark.parametrize("rates, shown", [
    ([5.0], 5.0),
    ([9.0, 1.0, 5.0], 5.0),
    # Of two middle runs, the slower is shown.
    ([4.0, 1.0, 3.0, 2.0], 2.0),
])
def test_median_run_and_spread(rates, shown):
    chosen, lo, hi = stats.median_run([run(r) for r in rates])
    assert (chosen["rps"], lo, hi) == (shown, min(rates), max(rates))


@pytest.mark.parametrize("fields, note", [
    ({}, "runs 10..20 req/s"),
    ({"wrk_cores": 0.0}, "runs 10..20 req/s; wrk 0.0 cores"),
    ({"other_cores": 0.49, "steal_cores": 0.29}, "runs 10..20 req/s"),
    ({"other_cores": 0.5, "steal_cores": 0.3}, "runs 10..20 req/s; OTHER LOAD 0.5 cores; steal 0.3 cores"),
    ({"socket_errors": 2, "non2xx": 1}, "runs 10..20 req/s; 2 socket errors; 1 non-2xx"),
])
def test_run_note(fields, note):
    assert stats.run_note(run(15.0, **fields), 10.0, 20.0) == note


RESULT = "RESULT requests=2000 duration_us=2000000 p50_us=110.5 p99_us=900.0 socket_errors=0 non2xx=3 bytes=1"


def test_wrk_run_per_request_and_cores():
    fields = stats.parse_result("Running 2s test\n" + RESULT + "\n")
    # 2 s: 1 s of server CPU, 0.5 s of the client's, 4 s busy in all, 0.2 s stolen.
    r = stats.wrk_run(fields, 1e9, 0.5e9, 4e9, 0.2e9, True)
    assert (r["rps"], r["cpu_us"], r["p50_us"], r["non2xx"]) == (1000.0, 500.0, 110.5, 3)
    assert (r["wrk_cores"], r["other_cores"], r["steal_cores"]) == (0.25, 1.25, 0.1)
    # Without a client cgroup the others' load is unknown, never negative.
    assert stats.wrk_run(fields, 1e9, 0, 0.5e9, 0, False)["other_cores"] is None
    assert stats.wrk_run(fields, 1e9, 0.5e9, 1e9, 0, True)["other_cores"] == 0.0


def test_wrk_run_without_requests_and_without_result():
    fields = stats.parse_result(RESULT.replace("requests=2000", "requests=0"))
    assert stats.wrk_run(fields, 1e9, 0, 1e9, 0, False)["cpu_us"] == 0.0
    assert stats.parse_result("unable to connect to 127.0.0.1:1 Connection refused\n") is None


@pytest.mark.parametrize("value, text", [
    ("", "-"), (None, "-"), ("999.94", "999.9 us"), (1000, "1.00 ms"), ("2500000", "2.500 s"),
])
def test_fmt_us(value, text):
    assert stats.fmt_us(value) == text


@pytest.mark.parametrize("a, b, text", [("3", "2", "1.500"), ("3", "", "-"), ("", "2", "-"), ("3", "0", "-"),
                                        (None, 2, "-")])
def test_ratio(a, b, text):
    assert stats.ratio(a, b) == text


@pytest.mark.parametrize("value, op, limit, verdict", [
    ("0.85", ">=", 0.85, "met"), ("0.849", ">=", 0.85, "NOT met"), ("1.3", "<=", 1.3, "met"),
    ("1.31", "<=", 1.3, "NOT met"), ("-", ">=", 1, "n/a"), ("", "<=", 1, "n/a"), (None, "<=", 1, "n/a"),
])
def test_verdict(value, op, limit, verdict):
    assert stats.verdict(value, op, limit) == verdict


@pytest.mark.parametrize("rows, base, shown", [
    # Paired by round, whatever the order the runs were kept in.
    ([(1, 12.0), (2, 30.0), (3, 11.0)], [(3, 10.0), (1, 10.0), (2, 20.0)], "1.200"),
    # A round the base row did not run is left out.
    ([(1, 12.0), (2, 99.0)], [(1, 10.0)], "1.200"),
    ([(1, 12.0)], [], "-"),
])
def test_round_ratio(rows, base, shown):
    def runs(pairs):
        return [{"round": n, "cpu_us": v} for n, v in pairs]
    assert stats.round_ratio(runs(rows), runs(base)) == shown
