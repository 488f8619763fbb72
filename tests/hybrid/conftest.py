"""Fixtures of the hybrid search tests: the Qdrant stand-in holding a small indexed corpus, a
real redis-server, the native core double's local models, and empty process-wide slots."""

from __future__ import annotations

import logging

import pytest

from hybrid_search_support import DIM, entities, index


@pytest.fixture(autouse=True)
def _fresh_slots(monkeypatch, core, settings):
    from quorvane import dastrow, embeddings, sparse
    from quorvane.storage import pelloran, vossik

    core.control.dimension = DIM
    settings.embedding_dimension = DIM
    monkeypatch.setattr(embeddings, "_embedding_service", None)
    sparse.reset_sparse_service()
    dastrow._cached_capabilities = None
    vossik._qdrant_storage = None
    pelloran._redis_cache = None
    yield
    dastrow._cached_capabilities = None
    vossik._qdrant_storage = None
    pelloran._redis_cache = None
    sparse.reset_sparse_service()


@pytest.fixture
async def stack(qdrant, redis_url, settings):
    """Settings pointed at the stand-in and the redis-server (both empty); the process-wide
    clients made during the test are closed after it."""
    from quorvane.storage import pelloran, vossik

    settings.qdrant_url = qdrant.url
    yield settings
    for instance in (pelloran._redis_cache, vossik._qdrant_storage):
        if instance is not None:
            await instance.close()


@pytest.fixture
async def corpus(stack, qdrant):
    """The corpus indexed into the process-wide store; the request log starts empty."""
    from quorvane.storage import vossik

    store = await vossik.get_qdrant()
    await index(store, entities())
    qdrant.clear_requests()
    return store


@pytest.fixture
def searcher():
    from quorvane.search.hybrid import HybridSearch

    return HybridSearch()


@pytest.fixture
def spans():
    from quorvane import observability

    return observability


@pytest.fixture
def hybrid_logs(caplog):
    caplog.set_level(logging.DEBUG, logger="quorvane.search.hybrid")
    return caplog
