"""Search filters and the dense, sparse and fused queries."""

from __future__ import annotations

import logging

import pytest

from quorvane.storage import vossik

from .conftest import DIM, Recorder, entity, pid, scored, sparse, vec

models = vossik.models


def build(filters):
    return vossik.QdrantStorage()._build_filter(filters)


def test_build_filter_cases():
    assert build(None) is None and build({}) is None
    assert build({"repo": "r1"}) == models.Filter(
        must=[models.FieldCondition(key="repo", match=models.MatchValue(value="r1"))])
    langs = ["python", "go"]
    f = build({"language": langs, "repo": "r1"})
    assert [c.key for c in f.must] == ["language", "repo"]
    assert f.must[0].match == models.MatchAny(any=langs) and f.must[0].match.any is langs

    class Names(list):
        pass

    assert build({"file": Names(["a"])}).must[0].match == models.MatchAny(any=["a"])
    assert build({"k": ("a", "b")}).must[0].match == models.MatchValue(value=("a", "b"))
    assert build({"k": None}).must[0].match == models.MatchValue(value=None)
    assert build({"k": []}).must[0].match == models.MatchAny(any=[])
    assert f.should is None and f.must_not is None


async def seed(store):
    ents = [
        entity(1, file="a.py", language="python", sparse_profile="v1", text="alpha"),
        entity(2, file="b.py", language="go", sparse_profile="v1"),
        entity(3, file="c.py", repo="r2", language="python", sparse_profile="v1"),
        entity(4, file="d.py", repo="r2", language="rust"),
    ]
    dense = [vec(1, 0), vec(0.9, 0.1), vec(0, 1), vec(0.5, 0.5)]
    sp = [sparse([1, 2], [1.0, 0.5]), sparse([2], [1.0]), sparse([3], [1.0]), sparse([1], [0.2])]
    await store.upsert_hybrid(ents, dense, sp)


async def test_dense_sparse_and_hybrid_results(qdrant, store):
    await seed(store)
    hits = await store.search(vec(1, 0), 2)
    assert [h["id"] for h in hits] == [pid(1), pid(2)]
    assert list(hits[0])[:3] == ["id", "score", "name"] and hits[0]["text"] == "alpha"
    hits = await store.search(vec(1, 0), 10, {"repo": "r2"})
    assert [h["id"] for h in hits] == [pid(4), pid(3)]
    hits = await store.sparse_search(sparse([1], [1.0]), 10, {"sparse_profile": "v1"})
    assert [h["id"] for h in hits] == [pid(1)]
    hits = await store.hybrid_search(vec(0, 1), sparse([3], [1.0]), 3, {"language": ["python", "rust"]})
    assert hits[0]["id"] == pid(3) and {h["id"] for h in hits} <= {pid(1), pid(3), pid(4)}
    assert await store.search(vec(1, 0), 5, {"repo": "nope"}) == []


async def test_hybrid_request_shape(qdrant, store):
    qdrant.clear_requests()
    await store.hybrid_search(vec(1), sparse([1], [1.0]), 5, {"repo": "r1"})
    (req,) = qdrant.requests
    body = req["body"]
    assert req["path"] == "/collections/code_entities/points/query"
    flt = {"must": [{"key": "repo", "match": {"value": "r1"}}]}
    assert body["prefetch"] == [
        {"query": [1.0] + [0.0] * (DIM - 1), "using": "dense", "filter": flt, "limit": 15},
        {"query": {"indices": [1], "values": [1.0]}, "using": "sparse", "filter": flt, "limit": 15},
    ]
    assert body["query"] == {"fusion": "rrf"} and body["limit"] == 5 and body["with_payload"] is True
    assert "filter" not in body and not body.get("with_vector")


async def test_request_fields_with_a_recording_client(recorder):
    s = vossik.QdrantStorage()
    s._client = recorder
    s._schema_type = "dense_only"
    recorder.replies["query_points"] = lambda: models.QueryResponse(points=[
        scored(42, 0.5, None), scored("x", 0.25, {}), scored(7, 0.1, {"id": "p", "file": "f"})])
    hits = await s.hybrid_search([0.1], sparse([1], [1.0]), 0)
    name, call = recorder.calls[-1]
    assert name == "query_points" and call["limit"] == 0
    assert [p.limit for p in call["prefetch"]] == [0, 0]
    assert hits == [{"id": "42", "score": 0.5}, {"id": "x", "score": 0.25}, {"id": "p", "score": 0.1, "file": "f"}]
    await s.search([0.1], 3)
    _, call = recorder.calls[-1]
    assert call["using"] is None and call["query_filter"] is None and call["with_payload"] is True
    s._schema_type = "missing"
    await s.search([0.1], 3)
    assert recorder.calls[-1][1]["using"] is None
    s._schema_type = "hybrid"
    await s.search([0.1], 3, {"repo": "r"})
    _, call = recorder.calls[-1]
    assert call["using"] == "dense" and call["query_filter"].must[0].key == "repo"
    recorder.replies["query_points"] = lambda: models.QueryResponse(points=[])
    assert await s.sparse_search(sparse([1], [1.0])) == []
    assert recorder.calls[-1][1]["using"] == "sparse"


async def test_sparse_search_needs_a_hybrid_collection(qdrant, qurl, caplog):
    c = vossik.AsyncQdrantClient(url=qurl)
    await c.create_collection("code_entities", vectors_config=models.VectorParams(size=DIM, distance="Cosine"))
    s = vossik.QdrantStorage()
    await s.connect()
    qdrant.clear_requests()
    caplog.set_level(logging.WARNING, "quorvane.storage.vossik")

    class Exploding(dict):
        def items(self):
            raise AssertionError("filters must not be read")

    assert await s.sparse_search(sparse([1], [1.0]), 5, Exploding(a=1)) == []
    assert caplog.text.count("Sparse search requires hybrid schema - falling back to empty results") == 1
    assert qdrant.requests == []
    qdrant.clear_requests()
    await s.search(vec(1), 3)
    assert "using" not in qdrant.requests[0]["body"]
    with pytest.raises(vossik.UnexpectedResponse):
        await s.hybrid_search(vec(1), sparse([1], [1.0]), 3)
    await s.close()
    await c.close()


async def test_queries_before_connect(caplog):
    s = vossik.QdrantStorage()
    with pytest.raises(RuntimeError, match="not connected"):
        await s.hybrid_search(vec(1), sparse([1], [1.0]))
    with pytest.raises(RuntimeError, match="not connected"):
        await s.search(vec(1))
    assert await s.sparse_search(sparse([1], [1.0])) == []
