"""Point payloads, the fencing update filter and the upserts."""

from __future__ import annotations

import struct

import pytest

from quorvane.storage import vossik

from .conftest import DIM, entity, pid, sparse, vec

models = vossik.models
BASE = ["name", "entity_type", "file", "start_line", "end_line", "text", "language", "repo", "indexed_at"]


def payload(**e):
    return vossik.QdrantStorage()._build_payload(e)


def test_payload_defaults_and_order():
    p = payload(id="x", file="a.py")
    assert list(p) == BASE
    assert p == {"name": "", "entity_type": "chunk", "file": "a.py", "start_line": 0, "end_line": 0, "text": "",
                 "language": "unknown", "repo": "default", "indexed_at": ""}


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({"type": "function"}, {"entity_type": "function"}),
        ({"repo": None, "name": None, "start_line": "7"}, {"repo": None, "name": None, "start_line": "7"}),
        ({"lock_token": 0}, {"lock_token": 0}),
        ({"lock_token": None, "lock_owner_id": ""}, {}),
        ({"lock_token": 4, "lock_owner_id": "own"}, {"lock_token": 4, "lock_owner_id": "own"}),
        ({"sparse_profile": "v2"}, {"sparse_profile": "v2"}),
        ({"sparse_profile": ""}, {}),
        ({"sparse_truncated": True}, {"sparse_truncated": True, "sparse_original_chars": None,
                                      "sparse_used_chars": None}),
        ({"sparse_truncated": 1, "sparse_original_chars": 900, "sparse_used_chars": 500},
         {"sparse_truncated": True, "sparse_original_chars": 900, "sparse_used_chars": 500}),
        ({"sparse_truncated": False, "sparse_original_chars": 900, "sparse_used_chars": 500}, {}),
    ],
)
def test_payload_fields(fields, expected):
    p = payload(id="x", file="a.py", unrelated=1, **fields)
    assert "type" not in p and "id" not in p and "unrelated" not in p
    for k, v in expected.items():
        assert p[k] == v and type(p[k]) is type(v)
    optional = [k for k in p if k not in BASE]
    order = ["lock_token", "lock_owner_id", "sparse_profile", "sparse_truncated", "sparse_original_chars",
             "sparse_used_chars"]
    assert optional == [k for k in order if k in expected]


def test_payload_requires_file_and_accepts_any_mapping():
    with pytest.raises(KeyError, match="file"):
        payload(id="x")

    class Record(dict):
        pass

    assert payload(**Record(file="b.py"))["file"] == "b.py"


def test_lock_update_filter():
    s = vossik.QdrantStorage()
    assert s.build_lock_update_filter(None) is None
    f = s.build_lock_update_filter(7)
    field = models.PayloadField(key="lock_token")
    assert f == models.Filter(should=[
        models.IsEmptyCondition(is_empty=field),
        models.IsNullCondition(is_null=field),
        models.FieldCondition(key="lock_token", range=models.Range(lt=7.0)),
    ])
    assert type(f.should[2].range.lt) is float
    assert s.build_lock_update_filter(0).should[2].range.lt == 0.0
    assert s.build_lock_update_filter("3").should[2].range.lt == 3.0
    with pytest.raises(ValueError):
        s.build_lock_update_filter("three")


async def test_upsert_hybrid_guards_before_any_request(qdrant, qurl):
    s = vossik.QdrantStorage()  # never connected
    assert await s.upsert_hybrid([], [], []) is None
    assert await s.upsert_hybrid(None, None, None) is None
    three = [entity(1), entity(2), entity(3)]
    with pytest.raises(ValueError):
        await s.upsert_hybrid(three, [vec(1)] * 3, [sparse([1], [1.0])] * 2)
    with pytest.raises(KeyError, match="file"):  # an earlier bad entity wins over the length mismatch
        await s.upsert_hybrid([entity(1), {"id": pid(2)}, entity(3)], [vec(1)] * 3, [sparse([1], [1.0])] * 2)
    with pytest.raises(KeyError, match="id"):
        await s.upsert_hybrid([{"file": "a"}], [vec(1)], [sparse([1], [1.0])])
    with pytest.raises(RuntimeError, match="not connected"):
        await s.upsert_hybrid([entity(1)], [vec(1)], [sparse([1], [1.0])])
    assert qdrant.requests == []


async def test_upsert_hybrid_request_and_read_back(qdrant, store):
    qdrant.clear_requests()
    ents = [entity(1, text="one", language="python"), entity(2, type="class")]
    await store.upsert_hybrid(ents, [vec(1, 0.1), vec(0, 1)], [sparse([3, 1], [0.5, 2.0]), sparse([7], [1.0])],
                              ordering=models.WriteOrdering(type=models.WriteOrderingType.STRONG))
    (req,) = qdrant.requests
    assert req["path"] == "/collections/code_entities/points"
    assert req["query"] == {"wait": "true", "ordering": "strong"}
    assert "update_filter" not in req["body"]
    p0 = req["body"]["points"][0]
    assert p0["id"] == pid(1) and set(p0["vector"]) == {"dense", "sparse"}
    assert p0["vector"]["sparse"] == {"indices": [3, 1], "values": [0.5, 2.0]}
    assert p0["payload"] == store._build_payload(ents[0])
    records, _ = await store.client.scroll("code_entities", limit=10, with_vectors=True)
    assert [r.payload["entity_type"] for r in records] == ["chunk", "class"]


async def test_vectors_travel_as_float32(qdrant, store):
    dense = [0.1, 1 / 3, 1e-7, -2.5e10, 123456.789, 2.0, 0.0, -0.0]
    await store.upsert_hybrid([entity(1)], [dense], [sparse([5], [0.3])])
    (rec,), _ = await store.client.scroll("code_entities", with_vectors=True)
    as_f32 = [struct.unpack("f", struct.pack("f", x))[0] for x in dense]
    # the server keeps float32; cosine normalises, so compare directions
    norm = sum(x * x for x in as_f32) ** 0.5
    assert rec.vector["dense"] == pytest.approx([x / norm for x in as_f32], rel=1e-6)
    assert rec.vector["sparse"]["values"] == [pytest.approx(0.3)]
    with pytest.raises(ValueError, match="Out of range float"):
        await store.upsert_hybrid([entity(2)], [vec(float("nan"))], [sparse([5], [0.3])])
    with pytest.raises(ValueError, match="Out of range float"):
        await store.upsert_hybrid([entity(2)], [vec(1e39)], [sparse([5], [0.3])])


async def test_fenced_upsert_keeps_newer_points_and_inserts_new_ids(store):
    stored = {1: 3, 2: None, 3: 5, 4: 9}
    ents = [entity(n, text="old", **({} if tok is None else {"lock_token": tok})) for n, tok in stored.items()]
    await store.upsert_hybrid(ents, [vec(1)] * 4, [sparse([1], [1.0])] * 4)
    fresh = [entity(n, text="new", lock_token=5, lock_owner_id="w5") for n in (1, 2, 3, 4, 5)]
    flt = store.build_lock_update_filter(5)
    assert await store.upsert_hybrid(fresh, [vec(1)] * 5, [sparse([1], [1.0])] * 5, flt) is None
    records, _ = await store.client.scroll("code_entities", limit=10)
    texts = {r.id: r.payload["text"] for r in records}
    assert texts == {pid(1): "new", pid(2): "new", pid(3): "old", pid(4): "old", pid(5): "new"}


async def test_upsert_entities_follows_the_schema(qdrant, store, qurl):
    await store.upsert_entities([entity(1)], [vec(1, 2)])
    (rec,), _ = await store.client.scroll("code_entities", with_vectors=True)
    assert set(rec.vector) == {"dense"}
    qdrant.clear_requests()
    await store.upsert_entities([], [])  # still sends an upsert with no points
    (req,) = qdrant.requests
    assert req["body"] == {"points": []} and req["query"] == {"wait": "true"}
    with pytest.raises(ValueError):
        await store.upsert_entities([entity(1)], [])

    c = store.client
    await c.delete_collection("code_entities")
    await c.create_collection("code_entities", vectors_config=models.VectorParams(size=DIM, distance=models.Distance.DOT))
    dense_only = vossik.QdrantStorage()
    await dense_only.connect()
    await dense_only.upsert_entities([entity(1)], [vec(1, 2)])
    (rec,), _ = await c.scroll("code_entities", with_vectors=True)
    assert rec.vector == pytest.approx(vec(1, 2))
    with pytest.raises(vossik.UnexpectedResponse) as info:  # hybrid points on a dense-only collection
        await dense_only.upsert_hybrid([entity(2)], [vec(1)], [sparse([1], [1.0])])
    assert 400 <= info.value.status_code < 500
    await dense_only.close()
