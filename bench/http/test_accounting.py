"""Where the benchmark puts its client and its servers (accounting.placement)."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accounting  # noqa: E402


@pytest.mark.parametrize("cpus, setting, client, server", [
    # A quarter of the CPUs, at most four, go to the client.
    (range(15), "auto", {0, 1, 2}, set(range(3, 15))),
    (range(64), "auto", {0, 1, 2, 3}, set(range(4, 64))),
    # The first of the CPUs the benchmark may use, not CPU 0.
    (range(8, 16), "auto", {8, 9}, set(range(10, 16))),
    # Not asked for, or too few CPUs to split.
    (range(15), "", None, None),
    (range(15), "none", None, None),
    (range(4), "auto", None, None),
    # Asked for: only the CPUs the benchmark may use.
    (range(15), "0-1,7", {0, 1, 7}, set(range(15)) - {0, 1, 7}),
    (range(8, 16), "6-9", {8, 9}, set(range(10, 16))),
])
def test_placement(cpus, setting, client, server):
    assert accounting.placement(set(cpus), setting) == (client, server)


@pytest.mark.parametrize("setting", ["20-21", "0-14"])
def test_placement_that_leaves_a_side_without_cpus(setting):
    with pytest.raises(ValueError, match="leaves no CPU"):
        accounting.placement(set(range(15)), setting)


def test_describe_cpus():
    assert accounting.describe_cpus({0, 1, 2, 3, 7, 9, 10}) == "0-3,7,9-10"
