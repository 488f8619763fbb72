"""The Qdrant stand-in driven by qdrant-client: its REST models are generated from the same API
description as the server's, so every request it builds must be accepted and every answer
must parse into its models."""

import uuid

import pytest
from qdrant_client import AsyncQdrantClient, models as m
from qdrant_client.http.exceptions import UnexpectedResponse

KEYWORD_FIELDS = ["file", "repo", "language", "entity_type"]


def make_hybrid(client, name="code", size=4, quantization=True):
    client.create_collection(
        name,
        vectors_config={"dense": m.VectorParams(size=size, distance=m.Distance.COSINE)},
        sparse_vectors_config={"sparse": m.SparseVectorParams(modifier=m.Modifier.IDF)},
        quantization_config=m.ScalarQuantization(scalar=m.ScalarQuantizationConfig(
            type=m.ScalarType.INT8, quantile=0.99, always_ram=True)) if quantization else None,
        optimizers_config=m.OptimizersConfigDiff(indexing_threshold=10000))
    for field in KEYWORD_FIELDS:
        client.create_payload_index(name, field, m.PayloadSchemaType.KEYWORD)


def hybrid_point(pid, dense, indices, values, **payload):
    return m.PointStruct(id=pid, vector={"dense": dense, "sparse": m.SparseVector(
        indices=indices, values=values)}, payload=payload)


@pytest.fixture
def code(qclient):
    """A hybrid collection "code" with four points in two repositories."""
    make_hybrid(qclient)
    qclient.upsert("code", [
        hybrid_point(1, [1, 0, 0, 0], [1, 2], [1.0, 0.5], file="a.py", repo="r1",
                     language="python"),
        hybrid_point(2, [0.9, 0.1, 0, 0], [2, 3], [1.0, 0.5], file="b.py", repo="r1",
                     language="go"),
        hybrid_point(3, [0, 1, 0, 0], [3], [1.0], file="c.py", repo="r2", language="python"),
        hybrid_point(4, [0, 0, 1, 0], [4], [2.0], file="a.py", repo="r2", language="rust"),
    ], wait=True)
    return qclient


def ids(points):
    return [p.id for p in points]


class TestCollections:
    def test_list_create_info_delete(self, qclient):
        assert qclient.get_collections().collections == []
        make_hybrid(qclient)
        assert [c.name for c in qclient.get_collections().collections] == ["code"]
        assert qclient.collection_exists("code")
        assert not qclient.collection_exists("other")

        info = qclient.get_collection("code")
        assert info.status == m.CollectionStatus.GREEN
        assert info.points_count == 0
        params = info.config.params
        assert params.vectors == {"dense": m.VectorParams(size=4, distance=m.Distance.COSINE)}
        assert params.sparse_vectors == {"sparse": m.SparseVectorParams(modifier=m.Modifier.IDF)}
        assert info.config.quantization_config == m.ScalarQuantization(
            scalar=m.ScalarQuantizationConfig(type=m.ScalarType.INT8, quantile=0.99,
                                              always_ram=True))
        assert info.config.optimizer_config.indexing_threshold == 10000
        assert set(info.payload_schema) == set(KEYWORD_FIELDS)
        assert all(i.data_type == m.PayloadSchemaType.KEYWORD
                   for i in info.payload_schema.values())

        assert qclient.delete_collection("code") is True
        assert qclient.get_collections().collections == []
        assert qclient.delete_collection("code") is False

    def test_unnamed_dense_collection_without_sparse_vectors(self, qclient):
        qclient.create_collection("plain", vectors_config=m.VectorParams(
            size=3, distance=m.Distance.COSINE))
        params = qclient.get_collection("plain").config.params
        assert params.vectors == m.VectorParams(size=3, distance=m.Distance.COSINE)
        assert not params.sparse_vectors
        assert qclient.get_collection("plain").config.quantization_config is None

    def test_existing_collection_is_a_conflict(self, qclient):
        make_hybrid(qclient)
        with pytest.raises(UnexpectedResponse) as e:
            make_hybrid(qclient)
        assert e.value.status_code == 409
        assert b"Collection `code` already exists!" in e.value.content

    def test_missing_collection_is_not_found(self, qclient):
        for call in (lambda: qclient.get_collection("nope"),
                     lambda: qclient.count("nope"),
                     lambda: qclient.scroll("nope"),
                     lambda: qclient.query_points("nope", query=[1.0, 0, 0, 0]),
                     lambda: qclient.upsert("nope", [m.PointStruct(id=1, vector=[1.0])]),
                     lambda: qclient.create_payload_index("nope", "file",
                                                          m.PayloadSchemaType.KEYWORD)):
            with pytest.raises(UnexpectedResponse) as e:
                call()
            assert e.value.status_code == 404
            assert b"Not found: Collection `nope` doesn't exist!" in e.value.content

    def test_counts_in_collection_info(self, code):
        info = code.get_collection("code")
        assert info.points_count == 4
        assert info.indexed_vectors_count is not None
        assert {k: v.points for k, v in info.payload_schema.items()}["repo"] == 4


class TestUpsert:
    def test_points_come_back_as_written(self, code):
        recs = code.retrieve("code", [1, 4], with_payload=True, with_vectors=True)
        by_id = {r.id: r for r in recs}
        assert by_id[4].payload == {"file": "a.py", "repo": "r2", "language": "rust"}
        assert by_id[4].vector["dense"] == [0.0, 0.0, 1.0, 0.0]
        assert by_id[1].vector["sparse"] == m.SparseVector(indices=[1, 2], values=[1.0, 0.5])

    def test_wait_false_and_ordering(self, code):
        r = code.upsert("code", [hybrid_point(5, [0, 0, 0, 1], [9], [1.0], file="e.py")],
                        wait=False, ordering=m.WriteOrdering.STRONG)
        assert r.status == m.UpdateStatus.ACKNOWLEDGED
        r = code.upsert("code", [hybrid_point(6, [0, 0, 0, 1], [9], [1.0], file="f.py")],
                        wait=True, ordering=m.WriteOrdering.WEAK)
        assert r.status == m.UpdateStatus.COMPLETED
        assert code.count("code").count == 6

    def test_uuid_ids_come_back_canonical(self, code):
        u = uuid.UUID("7a3e0c9e-2b8f-4e3a-9c1d-0f1e2d3c4b5a")
        code.upsert("code", [hybrid_point(u.hex.upper(), [0, 0, 0, 1], [9], [1.0], file="u")])
        got = code.scroll("code", scroll_filter=m.Filter(must=[m.FieldCondition(
            key="file", match=m.MatchValue(value="u"))]))[0]
        assert ids(got) == [str(u)]

    def test_fenced_upsert_replaces_only_older_points(self, code):
        """The update filter applies to stored points only: a point whose lock_token is
        absent or lower than the writer's is replaced, others stay, new ids are inserted."""
        code.upsert("code", [hybrid_point(10, [1, 0, 0, 0], [1], [1.0], file="x", lock_token=3),
                             hybrid_point(11, [1, 0, 0, 0], [1], [1.0], file="x", lock_token=5),
                             hybrid_point(12, [1, 0, 0, 0], [1], [1.0], file="x", lock_token=9),
                             hybrid_point(13, [1, 0, 0, 0], [1], [1.0], file="x")])
        fence = m.Filter(should=[
            m.IsEmptyCondition(is_empty=m.PayloadField(key="lock_token")),
            m.IsNullCondition(is_null=m.PayloadField(key="lock_token")),
            m.FieldCondition(key="lock_token", range=m.Range(lt=5.0))])
        code.upsert("code", [hybrid_point(i, [0, 1, 0, 0], [2], [1.0], file="new", lock_token=5)
                             for i in (10, 11, 12, 13, 14)], wait=True, update_filter=fence)
        files = {r.id: r.payload["file"] for r in code.retrieve("code", [10, 11, 12, 13, 14])}
        assert files == {10: "new", 11: "x", 12: "x", 13: "new", 14: "new"}

    def test_dense_only_points_on_a_hybrid_collection(self, code):
        code.upsert("code", [m.PointStruct(id=20, vector={"dense": [0, 0, 0, 1]},
                                           payload={"file": "d"})])
        rec = code.retrieve("code", [20], with_vectors=True)[0]
        assert rec.vector == {"dense": [0.0, 0.0, 0.0, 1.0]}

    def test_unnamed_vectors(self, qclient):
        qclient.create_collection("plain", vectors_config=m.VectorParams(
            size=2, distance=m.Distance.DOT))
        qclient.upsert("plain", [m.PointStruct(id=1, vector=[0.5, 0.25], payload={"a": 1})])
        rec = qclient.retrieve("plain", [1], with_vectors=True)[0]
        assert rec.vector == [0.5, 0.25]

    @pytest.mark.parametrize("vector, text", [
        ({"dense": [1.0, 0.0, 0.0]}, b"Vector dimension error: expected dim: 4, got 3"),
        ({"nope": [1.0, 0.0, 0.0, 0.0]}, b"Not existing vector name error: nope"),
        ([1.0, 0.0, 0.0, 0.0], b"Not existing vector name error: "),
    ])
    def test_refused_vectors_write_nothing(self, code, vector, text):
        good = hybrid_point(30, [1, 0, 0, 0], [1], [1.0], file="g")
        with pytest.raises(UnexpectedResponse) as e:
            code.upsert("code", [good, m.PointStruct(id=31, vector=vector)])
        assert e.value.status_code == 400
        assert b"Wrong input: " + text in e.value.content
        assert code.count("code").count == 4

    def test_hybrid_points_on_a_dense_only_collection_are_refused(self, qclient):
        qclient.create_collection("plain", vectors_config=m.VectorParams(
            size=4, distance=m.Distance.COSINE))
        with pytest.raises(UnexpectedResponse) as e:
            qclient.upsert("plain", [hybrid_point(1, [1, 0, 0, 0], [1], [1.0], file="a")])
        assert e.value.status_code == 400
        assert qclient.count("plain").count == 0


class TestOtherWrites:
    def test_batch_upsert(self, qclient):
        qclient.create_collection("b", vectors_config={"dense": m.VectorParams(
            size=2, distance=m.Distance.DOT)})
        qclient.upsert("b", m.Batch(ids=[1, 2], vectors={"dense": [[1, 0], [0, 1]]},
                                    payloads=[{"a": 1}, {"a": 2}]))
        recs = qclient.retrieve("b", [1, 2], with_vectors=True)
        assert [(r.id, r.payload, r.vector) for r in recs] == [
            (1, {"a": 1}, {"dense": [1.0, 0.0]}), (2, {"a": 2}, {"dense": [0.0, 1.0]})]

    def test_payload_overwrite_delete_and_clear(self, code):
        code.overwrite_payload("code", {"file": "only"}, points=[1])
        code.delete_payload("code", ["language"], points=m.FilterSelector(filter=m.Filter(
            must=[m.FieldCondition(key="repo", match=m.MatchValue(value="r2"))])))
        code.clear_payload("code", m.PointIdsList(points=[2]))
        payloads = {r.id: r.payload for r in code.scroll("code")[0]}
        assert payloads == {1: {"file": "only"}, 2: {},
                            3: {"file": "c.py", "repo": "r2"}, 4: {"file": "a.py", "repo": "r2"}}

    def test_set_payload_by_filter(self, code):
        code.set_payload("code", {"seen": True}, points=m.Filter(must=[m.FieldCondition(
            key="repo", match=m.MatchValue(value="r1"))]))
        assert code.count("code", count_filter=m.Filter(must=[m.FieldCondition(
            key="seen", match=m.MatchValue(value=True))])).count == 2

    def test_delete_payload_index(self, code):
        code.delete_payload_index("code", "language")
        assert set(code.get_collection("code").payload_schema) == {"file", "repo",
                                                                   "entity_type"}


class TestQuery:
    def test_nearest_named_dense(self, code):
        res = code.query_points("code", query=[1.0, 0, 0, 0], using="dense", limit=2,
                                with_payload=False)
        assert ids(res.points) == [1, 2]
        assert res.points[0].payload is None and res.points[0].vector is None

    def test_nearest_unnamed(self, qclient):
        qclient.create_collection("plain", vectors_config=m.VectorParams(
            size=2, distance=m.Distance.COSINE))
        qclient.upsert("plain", [m.PointStruct(id=i, vector=v) for i, v in
                                 ((1, [1, 0]), (2, [0, 1]), (3, [1, 1]))])
        res = qclient.query_points("plain", query=[1.0, 0.1], limit=3)
        assert ids(res.points) == [1, 3, 2]

    def test_sparse_query(self, code):
        res = code.query_points("code", query=m.SparseVector(indices=[3], values=[1.0]),
                                using="sparse", with_payload=True)
        assert ids(res.points) == [3, 2]
        assert res.points[0].payload["file"] == "c.py"

    def test_fused_prefetch(self, code):
        f = m.Filter(must=[m.FieldCondition(key="repo", match=m.MatchValue(value="r1"))])
        res = code.query_points(
            "code",
            prefetch=[m.Prefetch(query=[1.0, 0, 0, 0], using="dense", limit=6, filter=f),
                      m.Prefetch(query=m.SparseVector(indices=[2, 3], values=[1.0, 1.0]),
                                 using="sparse", limit=6, filter=f)],
            query=m.FusionQuery(fusion=m.Fusion.RRF), limit=2, with_payload=True)
        assert set(ids(res.points)) == {1, 2}
        assert all(p.payload["repo"] == "r1" for p in res.points)

    def test_filter_limit_and_vectors(self, code):
        res = code.query_points(
            "code", query=[1.0, 0, 0, 0], using="dense", limit=1, with_vectors=True,
            with_payload=True, query_filter=m.Filter(must=[m.FieldCondition(
                key="language", match=m.MatchAny(any=["python", "rust"]))]))
        assert ids(res.points) == [1]
        assert res.points[0].vector["dense"] == [1.0, 0.0, 0.0, 0.0]

    def test_query_batch(self, code):
        res = code.query_batch_points("code", [
            m.QueryRequest(query=[1.0, 0, 0, 0], using="dense", limit=1),
            m.QueryRequest(query=m.SparseVector(indices=[4], values=[1.0]), using="sparse",
                           limit=5, with_payload=True)])
        assert [ids(r.points) for r in res] == [[1], [4]]
        assert res[1].points[0].payload["language"] == "rust"

    def test_score_threshold_and_offset(self, code):
        res = code.query_points("code", query=[1.0, 0, 0, 0], using="dense",
                                score_threshold=0.5)
        assert ids(res.points) == [1, 2]
        res = code.query_points("code", query=[1.0, 0, 0, 0], using="dense", offset=1, limit=1)
        assert ids(res.points) == [2]

    def test_hybrid_query_on_a_dense_only_collection_is_refused(self, qclient):
        qclient.create_collection("plain", vectors_config=m.VectorParams(
            size=4, distance=m.Distance.COSINE))
        with pytest.raises(UnexpectedResponse) as e:
            qclient.query_points("plain", prefetch=[
                m.Prefetch(query=[1.0, 0, 0, 0], using="dense", limit=3),
                m.Prefetch(query=m.SparseVector(indices=[1], values=[1.0]), using="sparse",
                           limit=3)], query=m.FusionQuery(fusion=m.Fusion.RRF), limit=3)
        assert e.value.status_code == 400
        assert b"Not existing vector name error" in e.value.content


class TestScrollCountDelete:
    def test_scroll_pages(self, code):
        seen, offset = [], None
        while True:
            page, offset = code.scroll("code", limit=3, offset=offset, with_payload=True,
                                       with_vectors=True)
            seen.extend(page)
            assert all(r.vector is not None and r.payload for r in page)
            if offset is None:
                break
        assert ids(seen) == [1, 2, 3, 4]

    def test_scroll_filter_and_payload_selection(self, code):
        f = m.Filter(must=[m.FieldCondition(key="file", match=m.MatchValue(value="a.py"))])
        page, nxt = code.scroll("code", scroll_filter=f, limit=10, with_payload=["repo"])
        assert [(r.id, r.payload) for r in page] == [(1, {"repo": "r1"}), (4, {"repo": "r2"})]
        assert nxt is None
        page, _ = code.scroll("code", scroll_filter=f, with_payload=False)
        assert [r.payload for r in page] == [None, None]

    def test_count(self, code):
        assert code.count("code").count == 4
        assert code.count("code", count_filter=m.Filter(must=[m.FieldCondition(
            key="repo", match=m.MatchValue(value="r2"))]), exact=True).count == 2

    def test_delete_by_filter_and_by_ids(self, code):
        code.delete("code", m.FilterSelector(filter=m.Filter(must=[
            m.FieldCondition(key="file", match=m.MatchValue(value="a.py")),
            m.FieldCondition(key="repo", match=m.MatchValue(value="r1"))])))
        assert ids(code.scroll("code")[0]) == [2, 3, 4]
        code.delete("code", m.PointIdsList(points=[2, 2, 99]))
        assert ids(code.scroll("code")[0]) == [3, 4]

    def test_set_payload_changes_only_the_given_field(self, code):
        code.set_payload("code", {"file": "moved.py"}, points=[1, 4])
        recs = code.retrieve("code", [1, 4], with_vectors=True)
        assert [r.payload for r in recs] == [
            {"file": "moved.py", "repo": "r1", "language": "python"},
            {"file": "moved.py", "repo": "r2", "language": "rust"}]
        assert recs[0].vector["dense"] == [1.0, 0.0, 0.0, 0.0]


def test_client_finds_the_server_compatible(qdrant):
    from importlib.metadata import version
    from qdrant_client.common.version_check import get_server_version, is_compatible

    server = get_server_version(qdrant.url, {}, None, 5)
    assert is_compatible(version("qdrant-client"), server)


async def test_async_client_round_trip(qdrant):
    client = AsyncQdrantClient(url=qdrant.url, check_compatibility=False)
    try:
        await client.create_collection("a", vectors_config={"dense": m.VectorParams(
            size=2, distance=m.Distance.COSINE)}, sparse_vectors_config={
            "sparse": m.SparseVectorParams(modifier=m.Modifier.IDF)})
        await client.upsert("a", [m.PointStruct(id=1, vector={"dense": [1, 0], "sparse":
                                  m.SparseVector(indices=[1], values=[1.0])})], wait=True)
        res = await client.query_points("a", query=m.SparseVector(indices=[1], values=[1.0]),
                                        using="sparse", with_payload=True)
        assert [(p.id, p.payload) for p in res.points] == [(1, {})]
        assert (await client.get_collection("a")).points_count == 1
    finally:
        await client.close()


async def test_concurrent_requests_on_one_async_client(qdrant):
    import asyncio

    client = AsyncQdrantClient(url=qdrant.url, check_compatibility=False)
    try:
        await client.create_collection("a", vectors_config=m.VectorParams(
            size=2, distance=m.Distance.DOT))
        await asyncio.gather(*(client.upsert("a", [m.PointStruct(id=i, vector=[i, 1.0])])
                               for i in range(20)))
        results = await asyncio.gather(*(client.query_points("a", query=[1.0, 0.0], limit=3)
                                         for _ in range(20)))
        assert all([p.id for p in r.points] == [19, 18, 17] for r in results)
    finally:
        await client.close()


def test_empty_upsert_is_accepted(qclient):
    qclient.create_collection("plain", vectors_config=m.VectorParams(
        size=2, distance=m.Distance.DOT))
    assert qclient.upsert("plain", [], wait=True).status == m.UpdateStatus.COMPLETED
    assert qclient.count("plain").count == 0


FILTER_PAYLOADS = {
    1: {"repo": "r1", "flag": True, "n": 1, "tags": ["a", "b"], "meta": {"ok": True}},
    2: {"repo": "r2", "flag": False, "n": 2, "tags": ["b"], "meta": {"ok": False}},
    3: {"repo": "", "flag": [False, True], "n": 3.5, "tags": [], "meta": [{"ok": True}]},
    4: {"repo": None, "flag": 1, "n": None},
    5: {},
}


@pytest.mark.parametrize("flt, expected", [
    ({"must": [{"key": "repo", "match": {"value": "r1"}}]}, {1}),
    ({"must": [{"key": "repo", "match": {"value": ""}}]}, {3}),
    ({"must": [{"key": "repo", "match": {"any": ["r1", "r2"]}}]}, {1, 2}),
    ({"must": [{"key": "repo", "match": {"any": []}}]}, set()),
    ({"must": [{"key": "repo", "match": {"except": ["r1"]}}]}, {2, 3}),
    ({"must": [{"key": "tags", "match": {"value": "b"}}]}, {1, 2}),
    ({"must": [{"key": "flag", "match": {"value": True}}]}, {1, 3}),
    ({"must": [{"key": "flag", "match": {"value": False}}]}, {2, 3}),
    ({"must": [{"key": "flag", "match": {"value": 1}}]}, {4}),
    ({"must_not": [{"key": "flag", "match": {"value": True}}]}, {2, 4, 5}),
    ({"should": [{"key": "flag", "match": {"value": True}},
                 {"key": "repo", "match": {"value": "r2"}}]}, {1, 2, 3}),
    ({"must": [{"key": "meta.ok", "match": {"value": True}}]}, {1}),
    ({"must": [{"key": "meta[].ok", "match": {"value": True}}]}, {3}),
    ({"must": [{"key": "meta[].ok", "match": {"any": ["x"]}}]}, set()),
    ({"must": [{"key": "n", "range": {"gt": 1, "lte": 3.5}}]}, {2, 3}),
    ({"must": [{"key": "n", "range": {"lt": 2.0}}]}, {1}),
    ({"must": [{"is_empty": {"key": "tags"}}]}, {3, 4, 5}),
    ({"must": [{"is_null": {"key": "repo"}}]}, {4}),
    ({"must": [{"key": "tags", "values_count": {"gte": 2}}]}, {1}),
    ({"must": [{"has_id": [2, 5, 99]}]}, {2, 5}),
    ({"must": [{"must_not": [{"key": "repo", "match": {"value": "r1"}}]}]}, {2, 3, 4, 5}),
    ({"min_should": {"conditions": [{"key": "n", "match": {"value": 1}},
                                    {"key": "repo", "match": {"value": "r1"}},
                                    {"key": "flag", "match": {"value": True}}],
                     "min_count": 2}}, {1}),
    ({"must": [{"nested": {"key": "meta", "filter": {"must": [
        {"key": "ok", "match": {"any": ["x"]}}]}}}]}, set()),
])
def test_filters(qclient, flt, expected):
    """Filters reach the engine unchanged in meaning: scroll, count, query and delete agree."""
    qclient.create_collection("f", vectors_config=m.VectorParams(size=2,
                                                                 distance=m.Distance.DOT))
    qclient.upsert("f", [m.PointStruct(id=i, vector=[1.0, float(i)], payload=p)
                         for i, p in FILTER_PAYLOADS.items()])
    f = m.Filter.model_validate(flt)
    assert set(ids(qclient.scroll("f", scroll_filter=f, limit=100)[0])) == expected
    assert qclient.count("f", count_filter=f).count == len(expected)
    assert set(ids(qclient.query_points("f", query=[0.0, 1.0], query_filter=f).points)) == \
        expected
    qclient.delete("f", m.FilterSelector(filter=f))
    assert set(ids(qclient.scroll("f", limit=100)[0])) == set(FILTER_PAYLOADS) - expected


def test_boolean_match_in_an_update_filter(qclient):
    qclient.create_collection("f", vectors_config=m.VectorParams(size=2,
                                                                 distance=m.Distance.DOT))
    qclient.upsert("f", [m.PointStruct(id=i, vector=[1.0, 0.0], payload={"locked": i == 1})
                         for i in (1, 2)])
    qclient.upsert("f", [m.PointStruct(id=i, vector=[0.0, 1.0], payload={"new": True})
                         for i in (1, 2, 3)],
                   update_filter=m.Filter(must=[m.FieldCondition(
                       key="locked", match=m.MatchValue(value=False))]))
    assert {r.id: r.payload for r in qclient.scroll("f")[0]} == {
        1: {"locked": True}, 2: {"new": True}, 3: {"new": True}}
