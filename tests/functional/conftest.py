"""Fixtures of the functional tests: the local cloud service on 127.0.0.1 with a fresh data folder
and system-chosen ports, its admin client, a loopback probe listener and the worker launcher."""

import os
import sys

# No __pycache__ in the checkout: the modules imported from here on (zsfixtures, the test
# modules) are not cached.
sys.dont_write_bytecode = True

import pytest  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zsfixtures  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "long_running: minutes of real time (the worker's own retry and outage rules); "
        "started first, so that a parallel run (pytest -n) does not end waiting for them alone")
    # Registered by pytest-xdist too; named here so that a run without it does not warn.
    config.addinivalue_line("markers", "xdist_group(name): tests that one parallel worker runs together")


def pytest_collection_modifyitems(items):
    # Stable: apart from the long tests, the order stays the files' order.
    items.sort(key=lambda item: item.get_closest_marker("long_running") is None)


@pytest.fixture(autouse=True)
def no_secret_in_logs(request):
    """Every functional test: no secret it used (device tokens, configured passwords, secret
    command-line values, what it adds with leak_watch.secret) appears in any log sink (consoles,
    the memory log as the service received it, the runner's zs.log and upgrade logs)."""
    watch = zsfixtures.LeakWatch()
    zsfixtures.WATCH = watch
    yield watch
    zsfixtures.WATCH = None
    tmp = request.node.funcargs.get("tmp_path")
    if tmp is not None:
        watch.directory(tmp)
    found = watch.check()
    assert not found, "secrets in log sinks:\n" + "\n".join(found)


@pytest.fixture
def leak_watch(no_secret_in_logs):
    return no_secret_in_logs


@pytest.fixture
def devservice_factory(tmp_path):
    """start(args=[]) starts another service (e.g. with "--demo"); all are stopped at the end."""
    started = []

    def start(args=(), name=None):
        d = tmp_path / (name or "svc%d" % len(started))
        svc = zsfixtures.DevService(d, args).start()
        started.append(svc)
        return svc

    yield start
    for svc in started:
        svc.stop()


@pytest.fixture
def devservice(devservice_factory):
    return devservice_factory(name="svc")


@pytest.fixture
def admin(devservice):
    return devservice.admin


@pytest.fixture
def probe():
    p = zsfixtures.ProbeListener()
    yield p
    p.close()


@pytest.fixture
def worker_factory(devservice, probe, tmp_path):
    f = zsfixtures.WorkerFactory(devservice, probe, tmp_path)
    yield f
    f.stop_all()


@pytest.fixture
def connect_proxy():
    """A loopback HTTP CONNECT proxy; pass env={"https_proxy": connect_proxy.url} to the worker."""
    p = zsfixtures.ConnectProxy()
    yield p
    p.close()
