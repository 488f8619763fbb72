"""Vector store and Qdrant client against qdrant-client's AsyncQdrantClient on the Qdrant
stand-in: an upsert of 1,000 points (768-dimension dense and sparse vectors, 2 KB text
payloads), a fused hybrid query returning 10 hits with their payloads, and a count of
20,000 points by scrolling (pages of 1,000 with payloads and vectors).

Reports per call the wall time (server included) and the CPU time of this process: the
stand-in runs in its own process, so process CPU is what the client spends (building the
request, serialising, HTTP, parsing the reply into Python objects). The two clients take turns
round by round in one event loop (medians and the spread of the rounds).

    python bench/qdrant/bench_qdrant.py [--rounds N] [--queries N] [--smoke]
"""

from __future__ import annotations

import os

# qdrant-client loads numpy; idle OpenBLAS worker threads spinning would be counted as this
# process's CPU time for both clients.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import asyncio  # noqa: E402
import functools  # noqa: E402
import importlib.metadata  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
import uuid  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

from qdrant_client import AsyncQdrantClient as PeerClient  # noqa: E402
from qdrant_client import models as pm  # noqa: E402

import quorvane.embeddings as embeddings  # noqa: E402
import servers  # noqa: E402
from interleaved import interleave_async  # noqa: E402
from quorvane.config import settings  # noqa: E402
from quorvane.storage import vossik  # noqa: E402

DIM = 768
N_POINTS = 1000
N_COUNT = 20000
TEXT = ("def handler(request):\n    return process(request.payload)  # quorvane\n" * 40)[:2048]


class Dim768:
    dimension = DIM


def data(n: int, start: int, rng: random.Random):
    ents, dense, sparse = [], [], []
    for i in range(start, start + n):
        ents.append({"id": str(uuid.UUID(int=i + 1)), "name": f"handler_{i}", "type": "function",
                     "file": f"src/mod_{i % 50}.py", "repo": "bench", "start_line": i, "end_line": i + 40,
                     "language": "python", "text": TEXT, "indexed_at": "2026-01-01T00:00:00+00:00",
                     "lock_token": 3, "lock_owner_id": "bench", "sparse_profile": "v1"})
        dense.append([rng.uniform(-1, 1) for _ in range(DIM)])
        idx = sorted(rng.sample(range(30000), 40))
        sparse.append((idx, [rng.uniform(0.1, 3.0) for _ in idx]))
    return ents, dense, sparse


def peer_points(store, ents, dense, sparse):
    """What a host writes with qdrant-client: the same ids, vectors and payloads."""
    return [pm.PointStruct(id=e["id"], vector={"dense": d, "sparse": pm.SparseVector(indices=s[0], values=s[1])},
                           payload=store._build_payload(e))
            for e, d, s in zip(ents, dense, sparse)]


def row(name, t, per=1):
    """Table rows of one workload; per divides the times (calls per round)."""
    ours, peer = t["ours"], t["peer"]
    print(f"| {name} | vossik | {ours.wall.text(1e3 / per)} | {ours.cpu.text(1e3 / per, 2)} |")
    print(f"| | qdrant-client {importlib.metadata.version('qdrant-client')} | {peer.wall.text(1e3 / per)} "
          f"| {peer.cpu.text(1e3 / per, 2)} |")
    print(f"| | ratio (qdrant-client / vossik) | {t.ratio('peer', 'ours', 'wall').text(1, 2, 'x')} "
          f"| **{t.ratio('peer', 'ours', 'cpu').text(1, 1, 'x')}** |")
    sys.stdout.flush()


async def run(rounds: int, queries: int, server) -> None:
    store, peer = await connect(server)
    rng = random.Random(7)
    print(f"median (lowest-highest) of {rounds} interleaved rounds; ratio: median of per-round ratios")
    print("| workload | client | wall ms | client CPU ms |\n|---|---|---:|---:|")
    sparse = await bench_upsert(store, peer, rng, rounds)
    await bench_query(store, peer, rng, sparse, rounds, queries)
    await bench_count(store, peer, rng, rounds)
    await peer.close()
    await store.close()


async def connect(server):
    """The vector store and qdrant-client's async client, both on the stand-in."""
    settings.qdrant_url = server.url
    settings.qdrant_collection = "bench"
    embeddings.get_embedding_service = lambda: Dim768()
    # The same request time-out on both sides (the stand-in takes seconds for a 15 MB upsert
    # on a loaded machine; both clients' default is 5 s).
    vossik.AsyncQdrantClient = functools.partial(vossik.AsyncQdrantClient, timeout=300)
    store = vossik.QdrantStorage()
    await store.connect()
    # Both clients get the same generous time limit: the stand-in can take seconds for a page.
    store._client = vossik.AsyncQdrantClient(url=server.url, timeout=300)
    peer = PeerClient(url=server.url, check_compatibility=False, timeout=300)
    return store, peer


async def bench_upsert(store, peer, rng: random.Random, rounds: int):
    """An upsert of N_POINTS points; returns their sparse vectors, which the queries draw on."""
    ents, dense, sparse = data(N_POINTS, 0, rng)
    our_sparse = [vossik.models.SparseVector(indices=i, values=v) for i, v in sparse]

    async def ours_upsert():
        await store.upsert_hybrid(ents, dense, our_sparse)

    async def peer_upsert():
        await peer.upsert("bench", peer_points(store, ents, dense, sparse), wait=True)

    row(f"upsert, {N_POINTS:,} points", await interleave_async({"ours": ours_upsert, "peer": peer_upsert}, rounds))
    return sparse


async def bench_query(store, peer, rng: random.Random, sparse, rounds: int, queries: int) -> None:
    """A fused hybrid query, 10 hits with text payloads."""
    qd = [rng.uniform(-1, 1) for _ in range(DIM)]
    qi = sorted(set(sparse[0][0][:5] + sparse[1][0][:5]))
    qs_ours = vossik.models.SparseVector(indices=qi, values=[1.0] * len(qi))
    qs_peer = pm.SparseVector(indices=qi, values=[1.0] * len(qi))
    flt = {"repo": "bench", "sparse_profile": "v1"}

    async def ours_query():
        for _ in range(queries):
            hits = await store.hybrid_search(qd, qs_ours, 10, flt)
            assert len(hits) == 10

    peer_filter = pm.Filter(must=[pm.FieldCondition(key=k, match=pm.MatchValue(value=v)) for k, v in flt.items()])

    async def peer_query():
        for _ in range(queries):
            resp = await peer.query_points(
                "bench", prefetch=[pm.Prefetch(query=qd, using="dense", limit=30, filter=peer_filter),
                                   pm.Prefetch(query=qs_peer, using="sparse", limit=30, filter=peer_filter)],
                query=pm.FusionQuery(fusion=pm.Fusion.RRF), limit=10, with_payload=True)
            hits = [{"id": str(p.id), "score": p.score, **(p.payload or {})} for p in resp.points]
            assert len(hits) == 10

    row("hybrid query, 10 hits (per query)",
        await interleave_async({"ours": ours_query, "peer": peer_query}, rounds), queries)


async def bench_count(store, peer, rng: random.Random, rounds: int) -> None:
    """A count of N_COUNT points by scrolling, after the store has been filled up to that many."""
    for start in range(N_POINTS, N_COUNT, N_POINTS):
        e, d, s = data(N_POINTS, start, rng)
        await store.upsert_hybrid(e, d, [vossik.models.SparseVector(indices=i, values=v) for i, v in s])

    async def ours_count():
        assert await store.count_points() == N_COUNT

    async def peer_count():
        total, offset = 0, None
        while True:
            points, offset = await peer.scroll("bench", limit=1000, offset=offset, with_payload=True,
                                               with_vectors=True)
            total += len(points)
            if offset is None or not points:
                break
        assert total == N_COUNT

    count_rounds = max(2, rounds // 4)
    row(f"count_points, {N_COUNT:,} points by scrolling",
        await interleave_async({"ours": ours_count, "peer": peer_count}, count_rounds, warmup=0))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (50 points, a count of 150, one round)")
    args = parser.parse_args()
    global N_POINTS, N_COUNT
    if args.smoke:
        N_POINTS, N_COUNT, args.rounds, args.queries = 50, 150, 1, 2
    with servers.qdrant_standin() as server:
        asyncio.run(run(args.rounds, args.queries, server))


if __name__ == "__main__":
    main()
