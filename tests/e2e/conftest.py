"""Fixtures of the reference host's tests: the stores on the suite's servers behind the
process-wide getters, and a small repository."""

from __future__ import annotations

import types

import pytest
from pipeline_support import PRICING, REPO


@pytest.fixture
def arango_db_name():
    return "pipeline_test"


@pytest.fixture
async def stores(arango_settings, qdrant, redis_url, settings, monkeypatch, core):
    """Graph, vector store and cache on the suite's servers, behind the process-wide getters."""
    from quorvane import dastrow, embeddings, sparse
    from quorvane.storage import pelloran, tarnelle, vossik

    settings.qdrant_url = qdrant.url
    core.control.dimension = settings.embedding_dimension = 16
    graph = tarnelle.ArangoClient()
    graph.connect()
    monkeypatch.setattr(tarnelle, "_arango_client", graph)
    monkeypatch.setattr(embeddings, "_embedding_service", None)
    sparse.reset_sparse_service()
    dastrow._cached_capabilities = None
    vossik._qdrant_storage = None
    pelloran._redis_cache = None
    store = await vossik.get_qdrant()
    cache = await pelloran.get_redis()
    yield types.SimpleNamespace(graph=graph, vectors=store, cache=cache, qdrant_server=qdrant)
    await cache.close()
    await store.close()
    graph.close()
    vossik._qdrant_storage = None
    pelloran._redis_cache = None
    dastrow._cached_capabilities = None
    sparse.reset_sparse_service()


@pytest.fixture
def repo_dir(tmp_path):
    root = tmp_path / REPO
    (root / "shop").mkdir(parents=True)
    (root / "shop" / "pricing.py").write_text(PRICING)
    return root
