"""End-to-end hybrid search: quorvane.search.hybrid against the same composition written in Python
over qdrant-client (async, REST) and redis-py's asyncio client (with hiredis): the same Qdrant
stand-in, the same redis-server, the same native core double (local dense, sparse and rerank
models) and the same tracing double. The Python composition reads and writes its JSON with orjson,
as a host that cares for speed would; the same composition with the standard library's json is kept
as a second peer. The sides take turns round by round, in one event loop.

Run: .venv/bin/python bench/hybrid/bench_hybrid.py [--calls N] [--rounds R] [--smoke]
Starts the stand-in and a redis-server on free loopback ports; prints a table.

Measures per call, medians of R rounds:
- cache hit: wall time and the CPU time of this process (servers run in their own processes);
- cache miss (a new query text per call): wall, client CPU, the CPU spent inside the native core
  double (identical work on both sides, in Python), and "overhead": client CPU minus the core
  double's, against "server wait": wall minus client CPU.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import logging
import types
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import orjson  # noqa: E402

import servers  # noqa: E402

WORDS = ("parse config cache lookup token stream http request handler retry backoff mail send "
         "render page vector index graph commit diff file watch lock fence score rank query").split()
N_ENTITIES = 1000
TOP_K = 10

# ---- CPU spent in the native core double (both sides call it the same way) --------------------

core_cpu = [0.0]


def account_core_time():
    import quorvane_core_py as core

    for name in ("local_embed_single", "local_embed_batch", "sparse_embed_single", "rerank_scores"):
        real = getattr(core, name)

        def timed(*args, _real=real):
            t0 = time.thread_time()
            try:
                return _real(*args)
            finally:
                core_cpu[0] += time.thread_time() - t0

        setattr(core, name, timed)


# ---- the Python composition ------------------------------------------------------------------

class PythonHybridSearch:
    """The same flow over qdrant-client and redis-py: span, sparse-profile tag, cache lookup,
    embeddings (dense in the default executor, sparse inline), one fused query, reranking in the
    executor or the cut, cache store."""

    def __init__(self, qdrant_client, redis_client, collection, codec=json):
        self.codec = codec
        self.qdrant = qdrant_client
        self.redis = redis_client
        self.collection = collection
        self.log = logging.getLogger("bench.python_hybrid")
        from quorvane.config import settings

        self.settings = settings
        self.profile = codec.dumps({"version": settings.sparse_profile_version,
                                   "max_text_chars": settings.sparse_max_text_chars,
                                   "code_pretokenize": settings.code_pretokenize, "min_token_len": 2})

    @staticmethod
    def key(query, search_type, **kwargs):
        params = ":".join(f"{k}={v}" for k, v in sorted(kwargs.items()))
        return f"search:{search_type}:{query}:{params}"

    def dense(self, text):
        import quorvane_core_py as core

        request = self.codec.dumps({"texts": [text], "model": self.settings.local_embedding_model,
                                    "batch_size": self.settings.embedding_batch_size})
        return self.codec.loads(core.local_embed_batch(request))["vectors"][0]

    def rerank_job(self, query, texts):
        import quorvane_core_py as core

        request = self.codec.dumps({"query": query, "documents": texts, "model": self.settings.rerank_model})
        return self.codec.loads(core.rerank_scores(request))

    async def search(self, query, top_k=10, filters=None, use_cache=True, rerank=None, query_type="hybrid"):
        from quorvane.observability import (attach_retrieval_documents, record_span_error, serialize_for_span,
                                            set_span_attributes, start_span)

        do_rerank = rerank if rerank is not None else self.settings.rerank_enabled
        attributes = {"input.value": query, "input.mime_type": "text/plain", "metadata.search.type": query_type,
                      "metadata.search.top_k": top_k, "metadata.search.use_cache": use_cache,
                      "metadata.search.rerank": do_rerank,
                      "metadata.search.filters": serialize_for_span(filters or {})}
        with start_span("search.hybrid", kind="RETRIEVER", attributes=attributes,
                        tracer_name="quorvane.search") as span:
            try:
                if query_type in ("sparse", "hybrid"):
                    filters = dict(filters) if filters else {}
                    filters["sparse_profile"] = self.settings.sparse_profile_version
                cache_query = f"{query}_{query_type}{'_reranked' if do_rerank else ''}"
                if use_cache:
                    try:
                        raw = await self.redis.get(self.key(cache_query, query_type, top_k=top_k,
                                                            **(filters or {})))
                        cached = self.codec.loads(raw) if raw else None
                        if cached:
                            set_span_attributes(span, {"metadata.search.cache_hit": True, "output.value":
                                                       serialize_for_span({"results_count": len(cached)})})
                            attach_retrieval_documents(span, cached)
                            return cached
                    except Exception as e:
                        self.log.debug(f"Cache lookup failed: {e}")
                results = await self.fetch(query, top_k, filters, do_rerank)
                if use_cache and results:
                    await self.store(cache_query, query_type, top_k, filters, results)
                set_span_attributes(span, {"metadata.search.cache_hit": False,
                                           "output.value": serialize_for_span({"results_count": len(results)})})
                attach_retrieval_documents(span, results)
                return results
            except Exception as e:
                record_span_error(span, e)
                raise

    async def fetch(self, query, top_k, filters, do_rerank):
        """The fused dense and sparse query's hits, reranked in the executor or cut to top_k."""
        import quorvane_core_py as core
        from qdrant_client import models

        fetch_limit = self.settings.rerank_top_k if do_rerank else top_k
        loop = asyncio.get_running_loop()
        dense = await loop.run_in_executor(None, self.dense, query)
        sparse = self.codec.loads(core.sparse_embed_single(query, self.profile))
        sparse_query = models.SparseVector(indices=sparse["indices"], values=sparse["values"])
        qfilter = models.Filter(must=[
            models.FieldCondition(key=k, match=models.MatchAny(any=v) if isinstance(v, list)
                                  else models.MatchValue(value=v)) for k, v in filters.items()
        ]) if filters else None
        reply = await self.qdrant.query_points(
            collection_name=self.collection,
            prefetch=[models.Prefetch(query=dense, using="dense", limit=fetch_limit * 3, filter=qfilter),
                      models.Prefetch(query=sparse_query, using="sparse", limit=fetch_limit * 3,
                                      filter=qfilter)],
            query=models.FusionQuery(fusion=models.Fusion.RRF), limit=fetch_limit, with_payload=True)
        results = [{"id": str(p.id), "score": p.score, **(p.payload or {})} for p in reply.points]
        if do_rerank and results:
            texts = [r.get("text", "") for r in results]
            scores = await loop.run_in_executor(None, self.rerank_job, query, texts)
            results = [{**results[s["index"]], "rerank_score": s["score"]} for s in scores["scores"]]
        return results[:top_k]

    async def store(self, cache_query, query_type, top_k, filters, results):
        try:
            await self.redis.set(self.key(cache_query, query_type, top_k=top_k, **(filters or {})),
                                 self.codec.dumps(results), ex=self.settings.cache_ttl)
        except Exception as e:
            self.log.debug(f"Cache store failed: {e}")


# orjson as the Python composition's codec; its text is the same as json.dumps's compact form,
# which reads back the same (cached values written by either side are read by both).
ORJSON = types.SimpleNamespace(loads=orjson.loads, dumps=lambda value: orjson.dumps(value).decode())


# ---- workloads --------------------------------------------------------------------------------

def corpus():
    import random

    rng = random.Random(7)
    out = []
    for n in range(N_ENTITIES):
        words = [rng.choice(WORDS) for _ in range(40)]
        name = f"{words[0]}_{words[1]}_{n}"
        out.append({"id": n + 1, "name": name, "type": "function", "file": f"src/mod{n % 50}.py", "repo": "bench",
                    "language": "python", "start_line": n, "end_line": n + 20, "sparse_profile": "v1",
                    "text": f"def {name}(self, arg):\n    " + " ".join(words)})
    return out


async def seed():
    from quorvane.embeddings import get_embedding_service
    from quorvane.sparse import get_sparse_service
    from quorvane.storage import vossik

    store = await vossik.get_qdrant()
    ents = corpus()
    texts = [e["text"] for e in ents]
    dense = get_embedding_service().encode(texts)
    sparse = [vossik.models.SparseVector(indices=s.indices, values=s.values)
              for s in get_sparse_service().embed_batch(texts)]
    for i in range(0, len(ents), 200):
        await store.upsert_hybrid(ents[i:i + 200], dense[i:i + 200], sparse[i:i + 200])


async def measure(search, queries):
    """Wall, process CPU and core-double CPU per call (seconds) over the queries, in order."""
    from quorvane import observability

    observability.reset()
    core_before = core_cpu[0]
    c0, t0 = time.process_time(), time.perf_counter()
    for q in queries:
        hits = await search(q)
        assert hits, q
        observability.spans.clear()
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    n = len(queries)
    return wall / n, cpu / n, (core_cpu[0] - core_before) / n


async def make_side(side, redis_url, qdrant_url):
    """The side's search, the same with one object kept, and its cleanup."""
    import redis.asyncio
    from qdrant_client import AsyncQdrantClient

    from quorvane.search import hybrid
    from quorvane.storage import pelloran, vossik

    if side == "ours":
        searcher = hybrid.HybridSearch()

        async def search(q):
            return await hybrid.hybrid_search(q, TOP_K)

        async def search_kept(q):
            return await searcher.search(q, TOP_K)

        async def cleanup():
            await pelloran._redis_cache.close()
            await vossik._qdrant_storage.close()

        return search, search_kept, cleanup
    qclient = AsyncQdrantClient(url=qdrant_url)
    rclient = redis.asyncio.Redis.from_url(redis_url, decode_responses=True)
    peer = PythonHybridSearch(qclient, rclient, "code_entities", ORJSON if side == "orjson" else json)

    async def search(q):
        return await peer.search(q, TOP_K)

    async def cleanup():
        await qclient.close()
        await rclient.aclose()

    return search, search, cleanup


SIDES = ("ours", "orjson", "json")


async def run(rounds, calls, redis_url, qdrant_url):
    """Per side and workload, the medians over the rounds; the sides take turns each round."""
    made = {side: await make_side(side, redis_url, qdrant_url) for side in SIDES}
    results = {side: {"hit": [], "hit_kept": [], "miss": []} for side in SIDES}
    hot = "parse config file"
    for search, search_kept, _ in made.values():
        await search(hot)  # warm up: connections, cache entry
        await search_kept(hot)
    for r in range(rounds):
        for side in SIDES if r % 2 == 0 else SIDES[::-1]:
            search, search_kept, _ = made[side]
            results[side]["hit"].append(await measure(search, [hot] * calls))
            results[side]["hit_kept"].append(await measure(search_kept, [hot] * calls))
            misses = [f"{WORDS[i % len(WORDS)]} {WORDS[(i * 7) % len(WORDS)]} {side} {r} {i}"
                      for i in range(calls // 10)]
            results[side]["miss"].append(await measure(search, misses))
    for _, _, cleanup in made.values():
        await cleanup()
    return {side: {k: [tuple(statistics.median(x[i] for x in v) for i in range(3)),
                       [x[1] for x in v]] for k, v in res.items()} for side, res in results.items()}


async def floors(redis_port, calls, miss_wait):
    """What the waits alone cost this process, with no client work: a bare GET of the cached value
    over a non-blocking socket on the loop (the cache hit's one round trip), and a miss's waits: one
    default-executor job that does nothing, a sleep as long as the miss's server wait split in the
    four round trips (Redis GET, vector store, Redis SET) and the executor's hand-off."""
    import socket

    loop = asyncio.get_running_loop()
    sock = socket.create_connection(("127.0.0.1", redis_port))
    sock.setblocking(False)
    key = b"search:hybrid:parse config file_hybrid:sparse_profile=v1:top_k=10"
    request = b"*2\r\n$3\r\nGET\r\n$%d\r\n%s\r\n" % (len(key), key)

    async def bare_get():
        await loop.sock_sendall(sock, request)
        data = await loop.sock_recv(sock, 65536)
        while not data.endswith(b"\r\n") or len(data) < 100:
            data += await loop.sock_recv(sock, 65536)

    for _ in range(20):
        await bare_get()
    c0 = time.process_time()
    for _ in range(calls):
        await bare_get()
    get_cpu = (time.process_time() - c0) / calls
    sock.close()
    n = max(calls // 10, 1)
    c0 = time.process_time()
    for _ in range(n):
        await loop.run_in_executor(None, int)
        for _ in range(3):
            await asyncio.sleep(miss_wait / 3)
    wait_cpu = (time.process_time() - c0) / n
    return get_cpu, wait_cpu


US = 1e6  # the table's unit: microseconds
NAMES = {"ours": "quorvane.search.hybrid", "orjson": "Python + orjson", "json": "Python + json"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=1000, help="cache-hit calls per round (misses: a tenth)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                    "benchmark still works (100 entities, 20 calls, one round)")
    args = ap.parse_args()
    global N_ENTITIES
    if args.smoke:
        N_ENTITIES, args.calls, args.rounds = 100, 20, 1
    out, get_floor, wait_floor = measure_on_servers(args.rounds, args.calls)
    print_table(out, args.rounds)
    print_floors(out, get_floor, wait_floor)


def measure_on_servers(rounds, calls):
    """On a redis-server and the stand-in of its own: the sides' medians (see `run`) and the two floors."""
    from quorvane.config import settings

    with servers.redis_server() as redis_server, servers.qdrant_standin() as qdrant:
        settings.redis_url = redis_server.url
        settings.qdrant_url = qdrant.url
        account_core_time()
        asyncio.run(seed())
        forget_clients()
        redis_server.client().flushall()
        out = asyncio.run(run(rounds, calls, redis_server.url, qdrant.url))
        wall, cpu, _ = out["ours"]["miss"][0]
        redis_server.client().flushall()
        forget_clients()
        get_floor, wait_floor = asyncio.run(floors_with_cached_value(redis_server.port, calls, wall - cpu))
    return out, get_floor, wait_floor


def forget_clients():
    """Drops the module-level store clients: they belong to the event loop that made them, and each
    asyncio.run has a new one."""
    from quorvane.storage import pelloran, vossik

    pelloran._redis_cache = None
    vossik._qdrant_storage = None


async def floors_with_cached_value(redis_port, calls, miss_wait):
    """`floors`, once a search has cached the value that the bare GET reads, and with the store
    clients closed (the floors are measured with no client work)."""
    from quorvane.search import hybrid

    await hybrid.hybrid_search("parse config file", TOP_K)  # the cached value of the bare GET
    from quorvane.storage import pelloran, vossik

    await pelloran._redis_cache.close()
    await vossik._qdrant_storage.close()
    return await floors(redis_port, calls, miss_wait)


def print_table(out, rounds):
    import importlib.metadata

    import redis

    print(f"qdrant-client {importlib.metadata.version('qdrant-client')}, "
          f"redis-py {redis.__version__}, orjson {orjson.__version__}; {N_ENTITIES} entities, top_k {TOP_K}, "
          f"median of {rounds} interleaved rounds; CPU ratio: median (lowest-highest) of per-round ratios")
    print("| workload | client | wall us | client CPU us | core double CPU us | overhead us | server wait us |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for kind in ("hit", "hit_kept", "miss"):
        print_workload(out, kind)


def print_workload(out, kind):
    """The sides' rows of one workload, then the peers' ratios to ours."""
    for side in SIDES:
        wall, cpu, core = out[side][kind][0]
        print(f"| {kind} | {NAMES[side]} | {wall * US:.0f} | {cpu * US:.0f} | {core * US:.0f} | "
              f"{(cpu - core) * US:.0f} | {(wall - cpu) * US:.0f} |")
    (ow, oc, ok) = out["ours"][kind][0]
    for side in ("orjson", "json"):
        (pw, pc, pk) = out[side][kind][0]
        per_round = [p / o for p, o in zip(out[side][kind][1], out["ours"][kind][1])]
        print(f"| | ratio ({NAMES[side]} / ours) | {pw / ow:.2f}x | **{statistics.median(per_round):.2f}x** "
              f"({min(per_round):.2f}-{max(per_round):.2f}) | | {(pc - pk) / (oc - ok):.2f}x | |")


def print_floors(out, get_floor, wait_floor):
    wall, cpu, core = out["ours"]["miss"][0]
    print(f"miss: our overhead / server wait = {(cpu - core) / (wall - cpu) * 100:.1f}%")
    print(f"floor: bare GET round trip on the loop {get_floor * US:.0f} us CPU; "
          f"a miss's waits alone {wait_floor * US:.0f} us CPU")
    for side in SIDES:
        hw, hc, _ = out[side]["hit"][0]
        mw, mc, mk = out[side]["miss"][0]
        print(f"{side}: hit CPU above the floor {(hc - get_floor) * US:.0f} us; miss overhead above the floor "
              f"{(mc - mk - wait_floor) * US:.0f} us = {(mc - mk - wait_floor) / (mw - mc) * 100:.1f}% of server wait")


if __name__ == "__main__":
    main()
