"""Connection, schema detection and creation, recreation and the process-wide store."""

from __future__ import annotations

import asyncio
import logging

import pytest

from quorvane.storage import vossik

from .conftest import DIM

models = vossik.models

HYBRID_BODY = {
    "vectors": {"dense": {"size": DIM, "distance": "Cosine"}},
    "optimizers_config": {"indexing_threshold": 10000},
    "sparse_vectors": {"sparse": {"modifier": "idf"}},
}
QUANTIZATION = {"scalar": {"type": "int8", "quantile": 0.99, "always_ram": True}}


async def make_collection(url, name="code_entities", sparse=True, size=DIM):
    c = vossik.AsyncQdrantClient(url=url)
    await c.create_collection(
        name,
        vectors_config={"dense": models.VectorParams(size=size, distance=models.Distance.COSINE)},
        sparse_vectors_config={"sparse": models.SparseVectorParams(modifier=models.Modifier.IDF)} if sparse else None,
    )
    await c.close()


@pytest.mark.parametrize("quantized", [False, True])
async def test_connect_creates_hybrid_collection_with_indexes(qdrant, qurl, settings, quantized, caplog):
    settings.qdrant_quantization_enabled = quantized
    caplog.set_level(logging.DEBUG, "quorvane.storage.vossik")
    s = vossik.QdrantStorage()
    await s.connect()
    reqs = qdrant.requests
    assert [(r["method"], r["path"]) for r in reqs] == [
        ("GET", "/collections"),
        ("PUT", "/collections/code_entities"),
    ] + [("PUT", "/collections/code_entities/index")] * 4
    expected = dict(HYBRID_BODY)
    if quantized:
        expected["quantization_config"] = QUANTIZATION
    assert reqs[1]["body"] == expected
    assert [r["body"] for r in reqs[2:]] == [
        {"field_name": f, "field_schema": "keyword"} for f in ("file", "repo", "language", "entity_type")
    ]
    assert s._schema_type == "hybrid"
    assert "Creating collection 'code_entities' with hybrid vectors" in caplog.text
    info = await s.client.get_collection("code_entities")
    assert set(info.payload_schema) == {"file", "repo", "language", "entity_type"}
    await s.close()


@pytest.mark.parametrize("sparse, schema", [(True, "hybrid"), (False, "dense_only")])
async def test_connect_to_existing_collection_only_detects(qdrant, qurl, sparse, schema):
    await make_collection(qurl, sparse=sparse, size=DIM + 3)
    qdrant.clear_requests()
    s = vossik.QdrantStorage()
    await s.connect()
    assert s._schema_type == schema
    assert [(r["method"], r["path"]) for r in qdrant.requests] == [
        ("GET", "/collections"),
        ("GET", "/collections"),
        ("GET", "/collections/code_entities"),
    ]
    assert await s.detect_schema() == schema
    assert len(qdrant.requests) == 3  # cached
    await s.close()


async def test_construction_reads_settings_and_embedding_size(settings, monkeypatch):
    settings.qdrant_collection = "other"
    s = vossik.QdrantStorage()
    assert (s._client, s._collection, s._dimension, s._schema_type) == (None, "other", DIM, None)
    import quorvane.embeddings as embeddings

    monkeypatch.setattr(embeddings, "get_embedding_service", lambda: object())
    settings.embedding_dimension = 17
    assert vossik.QdrantStorage()._dimension == 17

    def broken():
        raise RuntimeError("no service")

    monkeypatch.setattr(embeddings, "get_embedding_service", broken)
    with pytest.raises(RuntimeError, match="no service"):
        vossik.QdrantStorage()
    del settings.qdrant_collection
    monkeypatch.undo()
    with pytest.raises(AttributeError):
        vossik.QdrantStorage()


async def test_real_embedding_service_gives_the_size(settings, monkeypatch):
    monkeypatch.undo()  # the module's own get_embedding_service
    import quorvane.embeddings as embeddings

    monkeypatch.setattr(embeddings, "_embedding_service", None)
    s = vossik.QdrantStorage()
    assert s._dimension == embeddings.get_embedding_service().dimension


async def test_not_connected_errors_and_cached_missing(qdrant, qurl, caplog):
    s = vossik.QdrantStorage()
    with pytest.raises(RuntimeError, match=r"^Qdrant client not connected\. Call connect\(\) first\.$"):
        s.client
    caplog.set_level(logging.WARNING, "quorvane.storage.vossik")
    assert await s.detect_schema() == "missing"
    assert "Failed to detect schema: Qdrant client not connected. Call connect() first." in caplog.text
    await make_collection(qurl)
    await s.connect()
    assert s._schema_type == "missing"  # the failed detection stays cached
    await s.close()


async def test_failed_detection_is_cached_until_recreate(qdrant, qurl, caplog):
    await make_collection(qurl)
    s = vossik.QdrantStorage()
    await s.connect()
    s._schema_type = None
    qdrant.fail_next(503, path_contains="/collections")
    caplog.set_level(logging.WARNING, "quorvane.storage.vossik")
    assert await s.detect_schema() == "missing"
    assert "Failed to detect schema: Unexpected Response: 503" in caplog.text
    qdrant.clear_requests()
    assert await s.detect_schema() == "missing"
    assert qdrant.requests == []
    await s.recreate_collection_hybrid()
    assert s._schema_type == "hybrid"
    await s.close()


async def test_recreate_on_missing_and_dense_only(qdrant, qurl, caplog):
    caplog.set_level(logging.WARNING, "quorvane.storage.vossik")
    s = vossik.QdrantStorage()
    await s.connect()
    await s.client.delete_collection("code_entities")
    await s.recreate_collection_hybrid()  # its delete fails with 404, which is dropped
    assert "Recreating collection 'code_entities' with hybrid schema" in caplog.text
    assert s._schema_type == "hybrid"
    assert [c.name for c in (await s.client.get_collections()).collections] == ["code_entities"]

    await s.client.delete_collection("code_entities")
    await make_collection(qurl, sparse=False)
    s2 = vossik.QdrantStorage()
    await s2.connect()
    assert s2._schema_type == "dense_only"
    await s2.recreate_collection_hybrid()
    assert s2._schema_type == "hybrid"
    info = await s2.client.get_collection("code_entities")
    assert info.config.params.sparse_vectors == {"sparse": models.SparseVectorParams(modifier=models.Modifier.IDF)}
    await s.close()
    await s2.close()


async def test_recreate_before_connect_raises_not_connected(qurl):
    s = vossik.QdrantStorage()
    with pytest.raises(RuntimeError, match="not connected"):
        await s.recreate_collection_hybrid()


async def test_connect_failures_pass_to_caller(qdrant, qurl, settings):
    s = vossik.QdrantStorage()
    qdrant.fail_next(500, path_contains="/index")
    with pytest.raises(vossik.UnexpectedResponse) as info:
        await s.connect()
    assert info.value.status_code == 500
    assert s._client is not None and s._schema_type is None
    await s.connect()  # the collection exists now: only detected, the missing index is not added
    assert s._schema_type == "hybrid"
    del settings.qdrant_url
    client = s._client
    with pytest.raises(AttributeError):
        await s.connect()
    assert s._client is client
    await s.close()


async def test_close_keeps_the_client_and_later_requests_fail(store):
    client = store.client
    await store.close()
    assert store.client is client
    await store.close()
    with pytest.raises(RuntimeError, match="closed"):
        await store.count_points()


async def test_get_qdrant_and_reset(qdrant, qurl, closed_port, settings):
    assert vossik._qdrant_storage is None
    await vossik.reset_qdrant()
    assert vossik._qdrant_storage is None
    a, b = await asyncio.gather(vossik.get_qdrant(), vossik.get_qdrant())
    assert a is b is vossik._qdrant_storage
    assert [r["method"] for r in qdrant.requests].count("PUT") == 5  # one creation, four indexes
    await vossik.reset_qdrant()
    assert vossik._qdrant_storage is None

    settings.qdrant_url = f"http://127.0.0.1:{closed_port}"
    with pytest.raises(ConnectionError):
        await vossik.get_qdrant()
    failed = vossik._qdrant_storage
    assert failed is not None
    assert await vossik.get_qdrant() is failed  # no second connect
    settings.qdrant_url = qurl
    await vossik.reset_qdrant()
    fresh = await vossik.get_qdrant()
    assert fresh is not failed and fresh._schema_type == "hybrid"
    await vossik.reset_qdrant()
