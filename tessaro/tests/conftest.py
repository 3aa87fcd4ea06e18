import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import httpd  # noqa: E402
from httpd import MODULE, MPMS, Httpd  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "expect_errors(*regexes): error-log entries of level warn or worse that the "
        "test provokes, each pattern matching at least one; any other such entry fails it")
    config.addinivalue_line(
        "markers", "allow_errors(*regexes): entries of level warn or worse that the test may "
        "provoke, depending on timing (no pattern needs to match)")
    # One directory per test file, so that ctest can run the files side by side.
    paths = {os.path.abspath(a.split("::")[0]) for a in config.args}
    name = "all"
    if len(paths) == 1 and os.path.isfile(next(iter(paths))):
        name = os.path.splitext(os.path.basename(paths.pop()))[0]
    # Apache canonicalises the paths it is given: so must the tests.
    httpd.SESSION_DIR = os.path.realpath(os.path.join(httpd.RUN_DIR, name))
    shutil.rmtree(httpd.SESSION_DIR, ignore_errors=True)


def pytest_collection_modifyitems(config, items):
    if not MODULE or not os.path.exists(MODULE):
        skip = pytest.mark.skip(reason="TESSARO_MODULE does not name a built mod_tessaro.so")
        for item in items:
            item.add_marker(skip)


@pytest.fixture(autouse=True)
def error_log_is_clean(request):
    """Fails the test on any entry of level warn or worse that its servers
    logged during it and that it did not declare, on any raw line on their
    standard error, and on a declared pattern that matched nothing. Servers
    shared by a test file are checked by the span of each test."""
    yield
    declared = [p for m in request.node.iter_markers("expect_errors") for p in m.args]
    harness = [p for m in request.node.iter_markers("allow_errors") for p in m.args]
    lines = []
    for server in list(httpd.LIVE):
        lines += server.take_errors()
        harness += server.harness_errors()
        if server.proc and server.proc.poll() is not None:
            httpd.LIVE.remove(server)
    httpd.assert_expected(lines, harness, required=declared)


@pytest.fixture(params=MPMS, scope="module")
def mpm(request):
    return request.param


@pytest.fixture
def start_server(request):
    """Starts servers for one test and stops them afterwards, checking that
    none of their processes crashed."""
    servers = []

    def start(name, mpm, sections, **kw):
        server = Httpd(name, mpm, sections, **kw).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        try:
            server.assert_no_crash()
        finally:
            server.stop()
