"""The Qdrant client's models and wire form, against a capturing server in the test's loop
(raw request bytes) and against the Qdrant stand-in (replies into models)."""

from __future__ import annotations

import asyncio
import json
import struct

import pytest

from fixtures.scripted_http import ScriptedHttp, always
from quorvane.storage import vossik

models = vossik.models
Client = vossik.AsyncQdrantClient


def Capture(status=200, reply=b'{"result": {"operation_id": 1, "status": "completed"}, "status": "ok"}'):  # noqa: N802
    """A server that answers every request with `reply`; its requests unpack as (line, headers, body)."""
    return ScriptedHttp(always(reply, status))


def test_models_behave_like_the_client_library_models():
    p = models.PointStruct(id=1, vector=[0.5], payload=None)
    assert p.id == 1 and p.payload is None
    assert p == models.PointStruct(id=1, vector=[0.5]) and p != models.PointStruct(id=2, vector=[0.5])
    assert repr(models.Range(lt=1.0)) == "Range(lt=1.0, gt=None, gte=None, lte=None)"
    assert models.Filter(must=[models.FieldCondition(key="a", match=models.MatchValue(value=1))]).model_dump() == {
        "should": None, "min_should": None, "must": [{"key": "a", "match": {"value": 1}, "range": None,
        "geo_bounding_box": None, "geo_radius": None, "geo_polygon": None, "values_count": None,
        "is_empty": None, "is_null": None}], "must_not": None}
    with pytest.raises(TypeError, match="missing required field 'vector'"):
        models.PointStruct(id=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'vectors'"):
        models.PointStruct(id=1, vector=[], vectors=[])
    with pytest.raises(TypeError, match="keyword arguments only"):
        models.SparseVector([1], [1.0])
    p.payload = {"x": 1}
    assert p.payload == {"x": 1}
    with pytest.raises(TypeError):
        hash(p)
    assert models.Distance.COSINE == "Cosine" and models.Fusion.RRF.value == "rrf"
    import quorvane.storage.vossik.models as same

    assert same is models


async def test_upsert_wire_form():
    async with Capture() as srv:
        c = Client(url=srv.url, api_key="s3cret-key")
        result = await c.upsert("my coll/ä", [
            models.PointStruct(id=7, vector={"dense": [0.1, 1 / 3, 1.0, 1e-7, 2.5e10, -0.0],
                                             "sparse": models.SparseVector(indices=[2, 1], values=[0.25, 0.1])},
                               payload={"score": 0.1, "text": "héllo", "n": None}),
        ], update_filter=models.Filter(should=[models.IsNullCondition(is_null=models.PayloadField(key="t"))]),
            ordering=models.WriteOrderingType.MEDIUM)
        assert result == models.UpdateResult(operation_id=1, status=models.UpdateStatus.COMPLETED)
        line, headers, body = srv.requests[0]
        assert line == "PUT /collections/my%20coll%2F%C3%A4/points?wait=true&ordering=medium HTTP/1.1"
        assert headers["api-key"] == "s3cret-key" and headers["content-type"] == "application/json"
        assert "expect" not in headers
        text = body.decode()
        # vectors in the shortest text that reads back as the same float32; payload floats untouched
        assert '"dense":[0.1,0.33333334,1,1e-07,2.5e+10,-0]' in text
        assert '"values":[0.25,0.1]' in text and '"score":0.1' in text and '"n":null' in text
        assert '"text":"héllo"' in text
        doc = json.loads(body)
        assert doc["update_filter"] == {"should": [{"is_null": {"key": "t"}}]}
        f32 = lambda x: struct.unpack("f", struct.pack("f", x))[0]  # noqa: E731
        sent = [0.1, 1 / 3, 1.0, 1e-7, 2.5e10, -0.0]
        assert [f32(x) for x in doc["points"][0]["vector"]["dense"]] == [f32(x) for x in sent]
        await c.close()


async def test_query_wire_form_and_duck_typed_sparse_vectors():
    class Sparse:
        indices = [4]
        values = [0.5]

    async with Capture(reply=b'{"result": {"points": [{"id": 3, "version": 1, "score": 0.5, "payload": {"a": 1}}]}}') as srv:
        c = Client(url=srv.url)
        resp = await c.query_points("c", query=Sparse(), using="sparse", limit=3,
                                    query_filter=models.Filter(must=[models.FieldCondition(
                                        key="l", match=models.MatchAny(any=["x"]))]))
        assert resp.points == [models.ScoredPoint(id=3, version=1, score=0.5, payload={"a": 1})]
        line, _, body = srv.requests[0]
        assert line.startswith("POST /collections/c/points/query ")
        assert json.loads(body) == {"query": {"nearest": {"indices": [4], "values": [0.5]}}, "using": "sparse",
                                    "filter": {"must": [{"key": "l", "match": {"any": ["x"]}}]}, "limit": 3,
                                    "with_vector": False, "with_payload": True}
        await c.query_points("c", prefetch=[models.Prefetch(query=[1.0, 2.0], using="d", limit=2)],
                             query=models.FusionQuery(fusion=models.Fusion.RRF), with_payload=["a"])
        assert json.loads(srv.requests[1][2])["prefetch"] == [{"query": [1, 2], "using": "d", "limit": 2}]
        assert json.loads(srv.requests[1][2])["query"] == {"fusion": "rrf"}
        await c.close()


async def test_errors_name_no_secret_and_bad_replies():
    async with Capture(status=403, reply=b'{"status": {"error": "forbidden"}}') as srv:
        c = Client(url=srv.url.replace("http://", "http://user:pw0rd@"), api_key="k3y")
        with pytest.raises(vossik.UnexpectedResponse) as info:
            await c.get_collections()
        e = info.value
        assert (e.status_code, e.reason_phrase) == (403, "Forbidden")
        assert str(e) == "Unexpected Response: 403 (Forbidden)\nRaw response content:\nb'{\"status\": {\"error\": \"forbidden\"}}'"
        assert "k3y" not in repr(c) and "pw0rd" not in repr(c)
        assert srv.requests[0][1]["authorization"].startswith("Basic ")
        await c.close()
    async with Capture(reply=b"not json") as srv:
        c = Client(url=srv.url)
        with pytest.raises(vossik.ResponseHandlingException) as info:
            await c.get_collections()
        assert isinstance(info.value.source, ValueError)
        await c.close()


async def test_refused_connection_error_has_no_secret(closed_port):
    c = Client(url=f"http://admin:hunter2@127.0.0.1:{closed_port}", api_key="topsecret")
    with pytest.raises(vossik.HttpConnectError) as info:
        await c.scroll("x")
    text = str(info.value)
    assert text == (f"Cannot reach Qdrant at http://127.0.0.1:{closed_port}: the connection was refused "
                    "(POST /collections/x/points/scroll)")
    assert "hunter2" not in text and "topsecret" not in text and "admin" not in text


@pytest.mark.parametrize(
    "kwargs, base",
    [
        ({"url": "http://h"}, "http://h:6333/"),
        ({"url": "http://h:1234"}, "http://h:1234/"),
        ({"location": "https://h"}, "https://h:6333/"),
        ({"host": "h", "port": 99}, "http://h:99/"),
        ({"url": "http://h:5/", "prefix": "api"}, "http://h:5/api"),
        ({}, "http://localhost:6333/"),
    ],
)
def test_server_address(kwargs, base):
    assert repr(Client(**kwargs)) == f"<AsyncQdrantClient {base}>"


def test_unsupported_locations():
    with pytest.raises(ValueError):
        Client(":memory:")
    with pytest.raises(ValueError):
        Client(url="ftp://h")


async def test_replies_parse_into_models(qdrant):
    c = Client(url=qdrant.url)
    assert await c.create_collection("c", vectors_config={"d": models.VectorParams(size=2, distance=models.Distance.DOT)},
                                     sparse_vectors_config={"s": models.SparseVectorParams(modifier=models.Modifier.IDF)})
    assert await c.collection_exists("c") and not await c.collection_exists("nope")
    info = await c.get_collection("c")
    assert info.status is models.CollectionStatus.GREEN and info.points_count == 0
    assert info.config.params.vectors == {"d": models.VectorParams(size=2, distance=models.Distance.DOT)}
    assert info.config.params.vectors["d"].distance is models.Distance.DOT
    assert info.config.params.sparse_vectors["s"].modifier is models.Modifier.IDF
    await c.upsert("c", [models.PointStruct(id=n, vector={"d": [1.0, n]}, payload={"n": n}) for n in range(1, 4)])
    assert (await c.count("c")).count == 3
    records, nxt = await c.scroll("c", limit=2, with_vectors=True)
    assert [r.id for r in records] == [1, 2] and nxt == 3 and records[0].vector == {"d": [1.0, 1.0]}
    r = await c.set_payload("c", {"k": "v"}, [1, 2])
    assert r.status is models.UpdateStatus.COMPLETED
    await c.delete("c", models.FilterSelector(filter=models.Filter(must=[
        models.FieldCondition(key="k", match=models.MatchValue(value="v"))])))
    await c.delete("c", [3])
    assert (await c.count("c")).count == 0
    await c.create_payload_index("c", "k", models.PayloadSchemaType.KEYWORD)
    assert await c.delete_collection("c")
    with pytest.raises(vossik.UnexpectedResponse) as info:
        await c.get_collection("c")
    assert info.value.status_code == 404
    await c.close()
