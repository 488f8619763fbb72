"""Suite-wide fixtures: the host doubles are reset before every test."""

from __future__ import annotations

import gc
import os
import random
import sys
import threading

import pytest

# QUORVANE_GC_THRESHOLD=1 runs the suite with a collection at nearly every allocation, as a
# host under memory pressure may: objects that the native code leaves half-built or
# half-released show up at once.
if os.environ.get("QUORVANE_GC_THRESHOLD"):
    gc.set_threshold(int(os.environ["QUORVANE_GC_THRESHOLD"]))


def _collect_with_automatic_collections_held_off(*args, **kwargs):
    enabled = gc.isenabled()
    gc.disable()
    try:
        return _gc_collect(*args, **kwargs)
    finally:
        if enabled:
            gc.enable()


# Python 3.12.1 starts an automatic collection that is due inside the finalizers of an explicit
# gc.collect() when they run Python code (asyncio's report of a task destroyed while pending
# does, for a loop closed under it): the inner collection moves objects the outer one is
# walking, and the process crashes. The tests' own collections hold automatic ones off.
_gc_collect = gc.collect
gc.collect = _collect_with_automatic_collections_held_off

pytest_plugins: list[str] = ["standins.arango.fixture", "standins.qdrant.fixture", "fixtures.redis_server"]


def pytest_addoption(parser):
    parser.addoption("--order", choices=("file", "reverse", "random"), default="file",
                     help="run the tests in file order, reversed, or shuffled (a test that leans on "
                          "another's leftovers shows up)")
    parser.addoption("--order-seed", type=int, default=None, help="the shuffle's seed (default: a new one)")


def pytest_configure(config):
    if config.getoption("--order") == "random" and config.getoption("--order-seed") is None:
        config.option.order_seed = random.randrange(2**32)


def pytest_report_header(config):
    if config.getoption("--order") == "random":
        return f"test order: random, --order-seed={config.getoption('--order-seed')}"
    return f"test order: {config.getoption('--order')}"


def pytest_terminal_summary(terminalreporter, config):
    if config.getoption("--order") == "random":  # also under -q, which leaves out the header
        terminalreporter.write_line(f"test order: random, --order-seed={config.getoption('--order-seed')}")


def pytest_collection_modifyitems(config, items):
    order = config.getoption("--order")
    if order == "reverse":
        items.reverse()
    elif order == "random":
        random.Random(config.getoption("--order-seed")).shuffle(items)


@pytest.fixture(autouse=True)
def _fresh_host():
    from quorvane import config

    config.reset_settings()
    import quorvane_core_py

    quorvane_core_py.reset()
    from quorvane import observability

    observability.reset()
    yield


@pytest.fixture(autouse=True)
def _threads_ended():
    """Every thread a test starts has ended when the test ends: a thread left running would be in
    every later test's process, where os.fork() warns of it (and its child may deadlock)."""
    before = set(threading.enumerate())
    yield
    left = [t for t in threading.enumerate() if t not in before]
    for t in left:
        t.join(5)
    running = [t.name for t in left if t.is_alive()]
    assert not running, f"threads left running by the test: {running}"


@pytest.fixture
def settings():
    from quorvane.config import settings

    return settings


@pytest.fixture
def core():
    """The native core double, reset; its `control` steers replies and failures."""
    import quorvane_core_py

    return quorvane_core_py


@pytest.fixture
def no_core(monkeypatch):
    """Makes `import quorvane_core_py` fail as when the host's native core is missing."""
    monkeypatch.setitem(sys.modules, "quorvane_core_py", None)


@pytest.fixture
def closed_port():
    """A loopback port nothing listens on."""
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
