"""Cancellation at every await of a search, collection at every allocation, loops that close or
run in other threads: no half-written cache entry, no error recorded, and the connections of the
process-wide clients still serve the next search correctly."""

from __future__ import annotations

import asyncio
import gc
import json

import pytest

from hybrid_search_support import debug_lines, search_keys

from quorvane.search import hybrid
from quorvane.storage import pelloran, vossik
from fixtures.redis_server import cancel_while_stalled
from fixtures.threads import run_in_threads

QUERY = ("retry with exponential backoff", 3)


@pytest.fixture
def rerank_on(settings):
    settings.rerank_enabled = True
    settings.rerank_top_k = 5
    return settings


async def reference(searcher):
    hits = await searcher.search(*QUERY, use_cache=False)
    assert len(hits) == 3
    return hits


def assert_cache_consistent(redis_server, expected):
    """Every stored entry is the whole JSON of the full result list."""
    client = redis_server.client()
    for key in search_keys(redis_server):
        assert client.get(key) == json.dumps(expected), key


def assert_cancelled_span(spans):
    span = spans.spans[-1]
    assert span.ended and span.exit_exception is asyncio.CancelledError and span.errors == []


class Tripwire:
    """Wraps the awaited dependencies of a search; the n-th wrapped call starts the real operation
    and cancels the running task, so the cancellation arrives while that operation is in flight."""

    def __init__(self, target):
        self.target = target
        self.count = 0
        self.names = []

    def wrap(self, name, real):
        async def wrapped(*args, **kwargs):
            awaitable = real(*args, **kwargs)
            self.names.append(name)
            self.count += 1
            if self.count == self.target:
                asyncio.current_task().cancel()
            return await awaitable

        return wrapped


async def instrumented_search(searcher, monkeypatch, wire):
    store = await vossik.get_qdrant()
    cache = await pelloran.get_redis()
    monkeypatch.setattr(hybrid, "get_redis", wire.wrap("get_redis", pelloran.get_redis))
    monkeypatch.setattr(hybrid, "get_qdrant", wire.wrap("get_qdrant", vossik.get_qdrant))
    store.hybrid_search = wire.wrap("hybrid_search", vossik.QdrantStorage.hybrid_search.__get__(store))
    cache.get_search_results = wire.wrap("get_search_results", pelloran.RedisCache.get_search_results.__get__(cache))
    cache.cache_search_results = wire.wrap("cache_search_results",
                                           pelloran.RedisCache.cache_search_results.__get__(cache))
    embedder = searcher._embedder
    searcher._embedder = type("Embedder", (), {})()
    searcher._embedder.encode_single_async = wire.wrap("encode_single_async", embedder.encode_single_async)
    searcher._rerank = wire.wrap("_rerank", hybrid.HybridSearch._rerank.__get__(searcher))
    try:
        return await searcher.search(*QUERY)
    finally:
        monkeypatch.undo()
        del store.hybrid_search, cache.get_search_results, cache.cache_search_results
        searcher._embedder = embedder
        del searcher._rerank


@pytest.mark.parametrize("connecting", [False, True], ids=["connected", "connecting"])
async def test_cancel_during_each_await(corpus, redis_server, searcher, spans, rerank_on, monkeypatch, hybrid_logs,
                                        connecting):
    expected = await searcher.search(*QUERY, use_cache=False)
    full = Tripwire(target=0)
    assert await instrumented_search(searcher, monkeypatch, full) == expected
    assert full.names == ["get_redis", "get_search_results", "get_qdrant", "encode_single_async",
                          "hybrid_search", "_rerank", "get_redis", "cache_search_results"]
    for target in range(1, full.count + 1):
        redis_server.client().flushall()
        if connecting:
            # empty slots: get_redis and get_qdrant connect again, so they are cancelled mid-connect
            pelloran._redis_cache = None
            vossik._qdrant_storage = None
        wire = Tripwire(target)
        with pytest.raises(asyncio.CancelledError):
            await instrumented_search(searcher, monkeypatch, wire)
        assert wire.names[target - 1] == full.names[target - 1]
        assert_cancelled_span(spans)
        assert_cache_consistent(redis_server, expected)
        # the same clients answer the next searches correctly
        assert await searcher.search(*QUERY) == expected
        assert await searcher.search(*QUERY) == expected
        assert_cache_consistent(redis_server, expected)
    assert debug_lines(hybrid_logs, "Cache") == []  # cancellation is never logged as a cache failure


async def test_cancel_after_each_loop_step(corpus, redis_server, searcher, spans, rerank_on):
    expected = await reference(searcher)
    for steps in range(0, 60, 3):
        redis_server.client().flushall()
        before = len(spans.spans)
        task = asyncio.ensure_future(searcher.search(*QUERY))
        for _ in range(steps):
            await asyncio.sleep(0)
        task.cancel()
        try:
            assert await task == expected
        except asyncio.CancelledError:
            if len(spans.spans) > before:  # cancelled before its first step, the search opened no span
                assert_cancelled_span(spans)
        assert_cache_consistent(redis_server, expected)
        assert await searcher.search(*QUERY) == expected


@pytest.mark.own_redis_server
async def test_cancel_while_redis_stalls(corpus, redis_server, searcher, spans):
    expected = await searcher.search(*QUERY)  # connected and cached
    await cancel_while_stalled(redis_server, searcher.search(*QUERY))
    assert_cancelled_span(spans)
    other = await searcher.search("smtp email", 2)  # the late GET reply is dropped, not handed on
    assert other[0]["name"] == "SendMail"
    assert await searcher.search(*QUERY) == expected


def queries_served(qdrant) -> int:
    """How many point queries the Qdrant stand-in has received."""
    return sum("/points/query" in r["path"] for r in qdrant.requests())


async def test_cancel_while_the_vector_store_stalls(corpus, qdrant, redis_server, searcher, spans):
    expected = await reference(searcher)
    queries = await asyncio.to_thread(queries_served, qdrant)
    qdrant.delay_next(0.5, path_contains="/points/query")
    task = asyncio.ensure_future(searcher.search(*QUERY))

    async def query_held():  # the stand-in logs the query as it arrives, then holds its answer
        while await asyncio.to_thread(queries_served, qdrant) == queries:
            await asyncio.sleep(0.01)

    await asyncio.wait_for(query_held(), 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert_cancelled_span(spans)
    assert search_keys(redis_server) == []
    assert await searcher.search(*QUERY) == expected


async def test_concurrent_searches_on_one_object(corpus, searcher, rerank_on):
    expected = await reference(searcher)
    queries = [QUERY[0], "lru cache", "smtp email", "render page"] * 5
    results = await asyncio.gather(*(searcher.search(q, 3) for q in queries))
    assert results[0] == expected
    for q, hits in zip(queries, results):
        assert hits == results[queries.index(q)]


@pytest.fixture
def eager_gc():
    old = gc.get_threshold()
    gc.set_threshold(1)
    yield
    gc.set_threshold(*old)


async def test_under_eager_collection(corpus, redis_server, searcher, rerank_on, eager_gc, core):
    expected = await reference(searcher)
    for _ in range(2):
        assert await searcher.search(*QUERY) == expected
        assert await hybrid.hybrid_search(*QUERY) == expected
        assert await searcher.sparse_only_search("lru cache", 2)
        assert await searcher.semantic_only_search("lru cache", 2)
    core.control.failures["rerank_scores"] = RuntimeError("boom")
    with pytest.raises(RuntimeError, match="boom"):
        await searcher.search("other", 3)
    assert_cache_consistent(redis_server, expected)


def _run(coro_fn):
    return asyncio.run(coro_fn())


@pytest.fixture
def sync_stack(qdrant, redis_url, settings):
    settings.qdrant_url = qdrant.url
    return settings


def test_process_wide_clients_serve_new_loops(sync_stack, qdrant, redis_server):
    from hybrid_search_support import entities, index

    async def seed():
        await index(await vossik.get_qdrant(), entities())

    _run(seed)

    async def search():
        return await hybrid.hybrid_search(*QUERY)

    first = _run(search)
    assert _run(search) == first and len(first) == 3

    # A loop closed while a search waits on the vector store.
    qdrant.delay_next(2.0, path_contains="/points/query")
    loop = asyncio.new_event_loop()
    task = loop.create_task(hybrid.HybridSearch().search(*QUERY, use_cache=False))
    loop.run_until_complete(asyncio.sleep(0.2))
    assert not task.done()
    loop.close()
    del task
    gc.collect()
    assert _run(search) == first

    async def close():
        await pelloran._redis_cache.close()
        await vossik._qdrant_storage.close()

    _run(close)


def test_two_threads_with_two_loops(sync_stack, redis_server):
    from hybrid_search_support import entities, index

    async def seed():
        await index(await vossik.get_qdrant(), entities())

    _run(seed)

    async def search():
        # bounded, so a request that never completes fails the test instead of hanging it
        return await asyncio.wait_for(hybrid.hybrid_search(*QUERY), 20)

    first = _run(search)
    results = run_in_threads(2, lambda i: [_run(search) for _ in range(3)], timeout=90)
    assert results == {0: [first] * 3, 1: [first] * 3}


def test_forked_child_searches_with_the_inherited_clients(sync_stack, redis_server):
    import os

    from hybrid_search_support import entities, index

    async def seed():
        await index(await vossik.get_qdrant(), entities())

    _run(seed)

    async def search():
        return await hybrid.hybrid_search(*QUERY)

    first = _run(search)
    redis_server.client().flushall()
    pid = os.fork()
    if pid == 0:  # the child: its own connections, the same answers
        code = 1
        try:
            code = 0 if _run(search) == first and _run(search) == first else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert _run(search) == first  # the parent's connections were left alone
    assert json.loads(redis_server.client().get(search_keys(redis_server)[0])) == first

    async def close():
        await pelloran._redis_cache.close()
        await vossik._qdrant_storage.close()

    _run(close)
