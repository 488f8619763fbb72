"""Fixtures of the pelloran tests: a connected RedisCache on a fresh redis-server."""
import logging

import pytest

from quorvane.storage import pelloran


@pytest.fixture(autouse=True)
def _empty_slot():
    pelloran._redis_cache = None
    yield
    pelloran._redis_cache = None


@pytest.fixture
async def cache(redis_url):
    c = pelloran.RedisCache()
    await c.connect()
    yield c
    await c.close()


@pytest.fixture
def raw(redis_server):
    """A blocking redis-py client to set up and inspect the server."""
    return redis_server.client()


@pytest.fixture
def pelloran_logs(caplog):
    caplog.set_level(logging.DEBUG, logger="quorvane.storage.pelloran")
    return caplog
