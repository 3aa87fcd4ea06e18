#!/usr/bin/env python3
"""Runs the prebuilt WASI preview-1 conformance tests with corvane-run.

Each NAME.wasm runs as its NAME.json says (args, env, root, exit_code,
stdout); a root folder is copied afresh for every test, since the suite's
own folder is read-only. Prints one line per failing test and a summary;
exits 1 on failure and 77 (skip) when the suite is absent.
"""
import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77
GROUPS = ["c", "assemblyscript", "rust"]


def make_writable(tree):
    for dirpath, dirnames, filenames in os.walk(tree):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            if not os.path.islink(p):
                os.chmod(p, os.stat(p).st_mode | stat.S_IWUSR)
    os.chmod(tree, os.stat(tree).st_mode | stat.S_IWUSR)


def run_one(runner, test_dir, name, timeout):
    setup = {}
    json_path = os.path.join(test_dir, name + ".json")
    if os.path.exists(json_path):
        with open(json_path) as f:
            setup = json.load(f)
    cmd = [runner]
    with tempfile.TemporaryDirectory(prefix="wasi-testsuite-") as scratch:
        if "root" in setup:
            root = os.path.join(scratch, "root")
            shutil.copytree(os.path.join(test_dir, setup["root"]), root, symlinks=True)
            make_writable(root)
            cmd += ["--mapdir", "/::" + root]
        for key, value in setup.get("env", {}).items():
            cmd += ["--env", "%s=%s" % (key, value)]
        cmd.append(os.path.join(test_dir, name + ".wasm"))
        cmd += setup.get("args", [])
        try:
            proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return "timed out after %ds" % timeout
    want_status = setup.get("exit_code", 0)
    if proc.returncode != want_status:
        err = proc.stderr.decode(errors="replace").strip().splitlines()
        detail = (" -- " + " | ".join(err[-3:])) if err else ""
        return "exit status %d, expected %d%s" % (proc.returncode, want_status, detail)
    if "stdout" in setup and proc.stdout.decode(errors="replace") != setup["stdout"]:
        return "stdout %r, expected %r" % (proc.stdout.decode(errors="replace"), setup["stdout"])
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--runner", required=True, help="path of corvane-run")
    ap.add_argument("--suite", required=True, help="the wasi-testsuite folder")
    ap.add_argument("--timeout", type=int, default=60)
    ap.add_argument("filter", nargs="*", help="run only tests whose name contains one of these")
    opts = ap.parse_args()

    if not os.path.isdir(os.path.join(opts.suite, "tests")):
        print("SKIP: WASI test suite not found at %s" % opts.suite)
        return SKIP

    passed, failed = 0, []
    for group in GROUPS:
        test_dir = os.path.join(opts.suite, "tests", group, "testsuite", "wasm32-wasip1")
        if not os.path.isdir(test_dir):
            continue
        for entry in sorted(os.listdir(test_dir)):
            if not entry.endswith(".wasm"):
                continue
            name = entry[:-5]
            if opts.filter and not any(f in name for f in opts.filter):
                continue
            problem = run_one(opts.runner, test_dir, name, opts.timeout)
            if problem:
                failed.append(name)
                print("FAIL %s/%s: %s" % (group, name, problem))
            else:
                passed += 1
    total = passed + len(failed)
    print("WASI test suite: %d of %d passed, %d failed" % (passed, total, len(failed)))
    return 1 if failed or total == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
