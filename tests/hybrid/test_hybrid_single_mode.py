"""The single-mode searches, and hits read straight from the reply's JSON against the same hits
shaped from qdrant-client's reply objects."""

from __future__ import annotations

import json
import logging

import pytest

from hybrid_search_support import DIM, point_id, queries

from quorvane.search import hybrid
from quorvane.storage import vossik


async def test_semantic_only_search(corpus, qdrant, searcher, spans, redis_server):
    hits = await searcher.semantic_only_search("parse the config file", 2)
    assert len(hits) == 2 and hits[0]["id"] == point_id(0)
    (body,) = queries(qdrant)
    assert "filter" not in body and body["using"] == "dense"
    filters = {"language": ["go"]}
    hits = await searcher.semantic_only_search("http", 5, filters)
    assert {h["language"] for h in hits} == {"go"} and filters == {"language": ["go"]}
    assert spans.spans == [] and redis_server.client().dbsize() == 0


async def test_sparse_only_search(corpus, qdrant, searcher, spans):
    hits = await searcher.sparse_only_search("lru cache key", 3)
    assert hits[0]["name"] == "lru_cache_get"
    (body,) = queries(qdrant)
    assert body["using"] == "sparse" and body["limit"] == 3 and body["with_payload"] is True
    assert body["filter"] == {"must": [{"key": "sparse_profile", "match": {"value": "v1"}}]}
    assert set(body["query"]["nearest"]) == {"indices", "values"}
    filters = {"repo": "api", "sparse_profile": "mine"}
    assert await searcher.sparse_only_search("lru cache key", 3, filters) == hits
    assert filters == {"repo": "api", "sparse_profile": "mine"}
    assert spans.spans == []


async def test_hits_have_the_vector_store_shape(corpus, searcher):
    by_store = await corpus.sparse_search(searcher._sparse_service and hybrid.models.SparseVector(
        indices=searcher._sparse_service.embed_single("retry").indices,
        values=searcher._sparse_service.embed_single("retry").values), 4, {"sparse_profile": "v1"})
    assert await searcher.sparse_only_search("retry", 4) == by_store


async def test_dense_only_collection(stack, qdrant, searcher, settings, caplog):
    from quorvane.embeddings import get_embedding_service

    client = vossik.AsyncQdrantClient(url=qdrant.url)
    await client.create_collection("code_entities", vectors_config=vossik.models.VectorParams(
        size=DIM, distance=vossik.models.Distance.COSINE))
    await client.upsert("code_entities", [vossik.models.PointStruct(
        id=7, vector=get_embedding_service().encode_single("lru cache"), payload={"sparse_profile": "v1"})])
    await client.close()
    with pytest.raises(vossik.UnexpectedResponse):
        await searcher.sparse_only_search("lru cache", 3)
    caplog.set_level(logging.WARNING, logger="quorvane.storage.vossik")
    assert await searcher.search("lru cache", 3, query_type="sparse", use_cache=False) == []
    assert "Sparse search requires hybrid schema - falling back to empty results" in caplog.messages
    hits = await searcher.search("lru cache", 3, query_type="dense", use_cache=False)
    assert hits == [{"id": "7", "score": hits[0]["score"], "sparse_profile": "v1"}]


class ForeignClient:
    """Any client with query_points: answers with reply objects (not this library's client)."""

    def __init__(self, points):
        self.points = points
        self.calls = []

    async def query_points(self, **kwargs):
        self.calls.append(kwargs)
        import types

        return types.SimpleNamespace(points=self.points)


async def test_sparse_only_search_with_another_client(stack, searcher, monkeypatch):
    import types

    store = vossik.QdrantStorage()
    points = [types.SimpleNamespace(id=12, score=0.5, payload={"id": "payload-id", "b": 1}),
              types.SimpleNamespace(id="u", score=0.25, payload=None)]
    store._client = ForeignClient(points)
    store._schema_type = "hybrid"

    async def get_store():
        return store

    monkeypatch.setattr(hybrid, "get_qdrant", get_store)
    hits = await searcher.sparse_only_search("q", 2, {"repo": "x"})
    assert hits == [{"id": "payload-id", "score": 0.5, "b": 1}, {"id": "u", "score": 0.25}]
    (call,) = store._client.calls
    assert list(call) == ["collection_name", "query", "using", "limit", "query_filter", "with_payload"]
    assert call["using"] == "sparse" and call["limit"] == 2 and call["with_payload"] is True
    assert [c.key for c in call["query_filter"].must] == ["repo", "sparse_profile"]


PAYLOADS = [
    {"text": "plain", "n": 1},
    {"text": "ünïcödé ✓ \U0001F600", "nested": {"a": [1, 2.5, None, True], "b": {}}, "empty": []},
    {"score": "the payload's score wins", "x": -0.0},
    {},
    {"big": 2**63 - 1, "neg": -(2**63), "f": 1e300, "small": 5e-324},
]


@pytest.mark.parametrize("payload", PAYLOADS, ids=range(len(PAYLOADS)))
async def test_hits_from_json_equal_hits_from_reply_objects(stack, qdrant, payload):
    import qdrant_client  # the library's own client, a test dependency (requirements-dev.txt)

    native = vossik.QdrantStorage()
    await native.connect()
    vector = {"dense": [1.0] + [0.0] * (DIM - 1)}
    await native.client.upsert("code_entities", [vossik.models.PointStruct(id=i, vector=vector, payload=payload)
                                                 for i in (5, point_id(9))])
    peer = vossik.QdrantStorage()
    peer._client = qdrant_client.AsyncQdrantClient(url=qdrant.url, check_compatibility=False)  # no thread of its own
    peer._schema_type = native._schema_type
    try:
        query = [1.0] + [0.0] * (DIM - 1)
        ours, theirs = await native.search(query, 5), await peer.search(query, 5)
        assert ours == theirs
        assert [list(h) for h in ours] == [list(h) for h in theirs]
        assert [type(v) for h in ours for v in h.values()] == [type(v) for h in theirs for v in h.values()]
    finally:
        await native.close()
        await peer._client.close()


def reference_hits(body: str) -> list[dict]:
    """The hits as json.loads and the reply-object path make them."""
    points = json.loads(body)["result"]["points"]
    out = []
    for p in points:
        hit = {"id": p.get("id") if isinstance(p.get("id"), str) else str(p.get("id")), "score": p.get("score")}
        if p.get("payload"):
            hit.update(p["payload"])
        out.append(hit)
    return out


REPLIES = [
    '{"result": {"points": [{"id": 1180591620717411303424, "score": 1, "payload": {"n": 1180591620717411303424}}]}}',
    '{"result": {"points": [{"id": 1, "score": 0.5}]}, "result": {"points": [{"id": 2, "score": 0.25}]}}',
    '{"result": {"points": [], "points": [{"id": "u", "version": 3, "score": 0.5, "payload": {"a": 1, "a": 2}}]}}',
    '{"result": {"points": [{"id": 4, "score": 0.5, "payload": []}, {"id": 5, "score": 0.1, "payload": null}]}}',
    '{"result": {"points": [{"score": 0.5}, {"id": 6}]}, "status": "ok", "time": 0.001}',
    '{"result": {"points": [{"id": 7, "score": 1e400, "payload": {"s": "\\u00e9\\ud83d\\ude00"}}]}}',
]


@pytest.mark.parametrize("body", REPLIES, ids=range(len(REPLIES)))
async def test_unusual_replies_read_as_json_loads_reads_them(stack, body):
    from hybrid_search_support import canned_server

    url, server = await canned_server(body)
    store = vossik.QdrantStorage()
    store._client = vossik.AsyncQdrantClient(url=url)
    store._schema_type = "hybrid"
    try:
        assert await store.search([1.0, 0.0], 3) == reference_hits(body)
    finally:
        await store._client.close()
        server.close()
        await server.wait_closed()
