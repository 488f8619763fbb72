"""Scored queries on the Qdrant stand-in: order and scores follow from the engine's scoring
(cosine and dot for dense vectors, the IDF modifier for sparse ones, reciprocal rank fusion
with k = 2), checked against the formulas with a float tolerance. Points with equal scores
may come in any order, so ties are compared as sets."""

import math

import pytest
from qdrant_client import models as m

TOL = 1e-5


def cosine(a, b):
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(x * x for x in b))
    return sum(x * y for x, y in zip(a, b)) / (na * nb)


def idf_score(query, doc, corpus):
    """Sum over the query's indices of query weight x IDF x document weight, with
    IDF = ln((N - n + 0.5) / (n + 0.5) + 1) over the N points that have a sparse vector."""
    total = 0.0
    for i, qv in query.items():
        if i not in doc:
            continue
        n = sum(1 for d in corpus.values() if i in d)
        idf = math.log((len(corpus) - n + 0.5) / (n + 0.5) + 1.0)
        total += qv * idf * doc[i]
    return total


def rrf(*rankings, k=2):
    """Reciprocal rank fusion: each ranking adds 1 / (k + position), position from 0."""
    scores = {}
    for ranking in rankings:
        for pos, pid in enumerate(ranking):
            scores[pid] = scores.get(pid, 0.0) + 1.0 / (k + pos)
    return scores


def ranked(expected, limit):
    """The ids that may fill `limit` places: groups of equal expected scores, best first."""
    groups = []
    for pid, score in sorted(expected.items(), key=lambda kv: -kv[1]):
        if groups and abs(groups[-1][0] - score) <= TOL:
            groups[-1][1].add(pid)
        else:
            groups.append((score, {pid}))
    return groups


def assert_ranking(points, expected, limit):
    """`points` hold the best `limit` ids of `expected` with their scores; within a group of
    equal scores any order, and at the cut any members of the tied group."""
    assert len(points) == min(limit, len(expected))
    for p in points:
        assert p.score == pytest.approx(expected[p.id], abs=TOL), p.id
    got = [p.id for p in points]
    pos = 0
    for _, members in ranked(expected, limit):
        take = got[pos:pos + len(members)]
        if pos + len(members) >= len(got):
            assert set(take) <= members, (got, expected)
            break
        assert set(take) == members, (got, expected)
        pos += len(members)


DENSE = {1: [1.0, 0.0, 0.0], 2: [0.8, 0.6, 0.0], 3: [0.0, 1.0, 0.0], 4: [0.6, 0.0, 0.8],
         5: [-1.0, 0.2, 0.1], 6: [0.6, 0.8, 0.0], 7: [2.0, 1.5, 0.0]}
SPARSE = {1: {10: 1.0, 20: 0.5}, 2: {20: 1.0}, 3: {10: 0.2, 30: 2.0}, 4: {30: 1.0, 40: 1.0},
          5: {40: 3.0}, 6: {10: 0.7}, 7: {50: 1.0}}


@pytest.fixture
def hybrid(qclient):
    qclient.create_collection(
        "s", vectors_config={"dense": m.VectorParams(size=3, distance=m.Distance.COSINE)},
        sparse_vectors_config={"sparse": m.SparseVectorParams(modifier=m.Modifier.IDF)})
    qclient.upsert("s", [m.PointStruct(id=pid, vector={
        "dense": DENSE[pid], "sparse": m.SparseVector(indices=list(SPARSE[pid]),
                                                      values=list(SPARSE[pid].values()))},
        payload={"group": "even" if pid % 2 == 0 else "odd"}) for pid in DENSE], wait=True)
    return qclient


@pytest.mark.parametrize("query", [[1.0, 0.0, 0.0], [0.3, 0.9, 0.1], [0.0, 0.0, -1.0]])
def test_dense_cosine(hybrid, query):
    expected = {pid: cosine(query, v) for pid, v in DENSE.items()}
    res = hybrid.query_points("s", query=query, using="dense", limit=5)
    assert_ranking(res.points, expected, 5)


def test_dense_ties_are_equal_scores(hybrid):
    """2 and 7 point the same way: one score, any order between them."""
    res = hybrid.query_points("s", query=[0.8, 0.6, 0.0], using="dense", limit=2)
    assert {p.id for p in res.points} == {2, 7}
    assert all(p.score == pytest.approx(1.0, abs=TOL) for p in res.points)


def test_dense_dot_on_the_unnamed_vector(qclient):
    vectors = {1: [1.0, 2.0], 2: [-1.0, 0.5], 3: [3.0, -1.0], 4: [0.25, 0.25]}
    qclient.create_collection("d", vectors_config=m.VectorParams(size=2,
                                                                 distance=m.Distance.DOT))
    qclient.upsert("d", [m.PointStruct(id=i, vector=v) for i, v in vectors.items()])
    query = [0.5, 1.5]
    res = qclient.query_points("d", query=query, limit=4)
    assert_ranking(res.points, {i: query[0] * v[0] + query[1] * v[1]
                                for i, v in vectors.items()}, 4)


@pytest.mark.parametrize("query", [{10: 1.0}, {30: 1.0, 40: 0.5}, {10: 0.5, 20: 1.0, 50: 2.0}])
def test_sparse_with_idf(hybrid, query):
    expected = {pid: idf_score(query, doc, SPARSE) for pid, doc in SPARSE.items()}
    expected = {pid: s for pid, s in expected.items() if s > 0}
    res = hybrid.query_points("s", query=m.SparseVector(indices=list(query),
                                                        values=list(query.values())),
                              using="sparse", limit=10)
    assert_ranking(res.points, expected, 10)


def test_idf_follows_the_collection(hybrid):
    """Adding points that carry an index lowers that index's weight."""
    q = m.SparseVector(indices=[50], values=[1.0])
    before = hybrid.query_points("s", query=q, using="sparse").points[0].score
    hybrid.upsert("s", [m.PointStruct(id=pid, vector={"dense": [0, 0, 1], "sparse":
                                                      m.SparseVector(indices=[50], values=[1.0])})
                        for pid in (100, 101, 102)])
    corpus = {**SPARSE, **{pid: {50: 1.0} for pid in (100, 101, 102)}}
    after = hybrid.query_points("s", query=q, using="sparse").points[0].score
    assert after < before
    assert after == pytest.approx(idf_score({50: 1.0}, {50: 1.0}, corpus), abs=TOL)


def _fused(client, dense_q, sparse_q, limit, prefetch_limit, flt=None):
    return client.query_points(
        "s", prefetch=[
            m.Prefetch(query=dense_q, using="dense", limit=prefetch_limit, filter=flt),
            m.Prefetch(query=m.SparseVector(indices=list(sparse_q),
                                            values=list(sparse_q.values())),
                       using="sparse", limit=prefetch_limit, filter=flt)],
        query=m.FusionQuery(fusion=m.Fusion.RRF), limit=limit, with_payload=True).points


def _order(expected, limit, allowed=None, matched_only=False):
    """The ids a prefetch returns, best first: a dense one ranks every point, a sparse one
    only the points that share an index with the query."""
    ids = [pid for pid, s in sorted(expected.items(), key=lambda kv: (-kv[1], kv[0]))
           if (s > 0 or not matched_only) and (allowed is None or pid in allowed)]
    return ids[:limit]


def test_fused_reciprocal_rank(hybrid):
    dense_q, sparse_q = [0.0, -0.2, 1.0], {30: 1.0, 40: 0.3}
    dense_rank = _order({pid: cosine(dense_q, v) for pid, v in DENSE.items()}, 3)
    sparse_rank = _order({pid: idf_score(sparse_q, d, SPARSE) for pid, d in SPARSE.items()},
                         3, matched_only=True)
    # chosen without ties inside either prefetch, so every position is certain
    assert (dense_rank, sparse_rank) == ([4, 5, 1], [3, 4, 5])
    points = _fused(hybrid, dense_q, sparse_q, limit=4, prefetch_limit=3)
    assert_ranking(points, rrf(dense_rank, sparse_rank), 4)


def test_fused_ties(qclient):
    """A point first in one prefetch and second in the other ties with its mirror image."""
    qclient.create_collection(
        "t", vectors_config={"dense": m.VectorParams(size=2, distance=m.Distance.COSINE)},
        sparse_vectors_config={"sparse": m.SparseVectorParams(modifier=m.Modifier.IDF)})
    qclient.upsert("t", [
        m.PointStruct(id=1, vector={"dense": [1.0, 0.1], "sparse": m.SparseVector(
            indices=[1], values=[0.5])}),
        m.PointStruct(id=2, vector={"dense": [1.0, 0.5], "sparse": m.SparseVector(
            indices=[1], values=[2.0])}),
        m.PointStruct(id=3, vector={"dense": [0.0, 1.0], "sparse": m.SparseVector(
            indices=[2], values=[1.0])})])
    points = qclient.query_points("t", prefetch=[
        m.Prefetch(query=[1.0, 0.0], using="dense", limit=2),
        m.Prefetch(query=m.SparseVector(indices=[1], values=[1.0]), using="sparse", limit=2)],
        query=m.FusionQuery(fusion=m.Fusion.RRF), limit=3).points
    assert {p.id for p in points} == {1, 2}
    assert [p.score for p in points] == pytest.approx([1 / 2 + 1 / 3] * 2, abs=TOL)


def test_fused_with_filter_in_both_prefetches(hybrid):
    flt = m.Filter(must=[m.FieldCondition(key="group", match=m.MatchValue(value="even"))])
    dense_q, sparse_q = [1.0, 0.1, 0.0], {10: 1.0, 40: 1.0}
    even = {2, 4, 6}
    dense_rank = _order({pid: cosine(dense_q, v) for pid, v in DENSE.items()}, 2, even)
    sparse_rank = _order({pid: idf_score(sparse_q, d, SPARSE) for pid, d in SPARSE.items()},
                         2, even, matched_only=True)
    assert (dense_rank, sparse_rank) == ([2, 6], [4, 6])
    points = _fused(hybrid, dense_q, sparse_q, limit=3, prefetch_limit=2, flt=flt)
    assert all(p.payload["group"] == "even" for p in points)
    assert_ranking(points, rrf(dense_rank, sparse_rank), 3)
