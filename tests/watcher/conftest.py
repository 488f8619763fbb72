"""Fixtures of the watcher tests: a repository directory, the watches the watcher starts, the
pipeline double's instances, a fake graph store, Redis and the watcher's log."""

from __future__ import annotations

import logging
from pathlib import Path

import pytest
from watch_support import FakeArango, Watches

from quorvane import dastrow, watcher
from quorvane.indexer.pipeline import IndexingPipeline
from quorvane.storage import pelloran


@pytest.fixture(autouse=True)
def _fresh_host_state():
    IndexingPipeline.reset()
    dastrow._cached_capabilities = None
    yield
    IndexingPipeline.reset()
    dastrow._cached_capabilities = None


@pytest.fixture
def repo(tmp_path) -> Path:
    root = tmp_path / "repo"
    (root / "src").mkdir(parents=True)
    (root / "src" / "main.py").write_text("print('hi')\n")
    (root / "README.md").write_text("# repo\n")
    return root


@pytest.fixture
def watch_log(caplog):
    caplog.set_level(logging.DEBUG, logger="quorvane.watcher")
    return caplog


@pytest.fixture
def watches(monkeypatch) -> Watches:
    w = Watches()
    monkeypatch.setattr(watcher, "awatch", w)
    return w


@pytest.fixture
def graph(monkeypatch) -> FakeArango:
    fake = FakeArango()
    monkeypatch.setattr(watcher, "get_arango", lambda: fake)
    return fake


@pytest.fixture
async def redis_cache(redis_url):
    """The process-wide RedisCache, connected to the test's server and closed afterwards."""
    pelloran._redis_cache = None
    cache = await pelloran.get_redis()
    yield cache
    await cache.close()
    pelloran._redis_cache = None


@pytest.fixture
def raw(redis_server):
    return redis_server.client()
