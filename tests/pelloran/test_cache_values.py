"""RedisCache: connection, JSON values, pattern deletion, search cache, runtime clearing."""
import asyncio
import json
import types

import pytest

from quorvane.storage import pelloran


async def test_unconnected_cache_raises_before_anything_else(redis_url):
    c = pelloran.RedisCache()
    msg = "Redis not connected. Call connect() first."
    with pytest.raises(RuntimeError, match=msg.replace(".", r"\.").replace("(", r"\(").replace(")", r"\)")):
        c.client
    for op in (c.get("k"), c.set("k", object()), c.delete("k"), c.delete_pattern("*"),
               c.count_pattern("*"), c.invalidate_file("a.py"), c.get_search_results("q", "dense"),
               c.cache_search_results("q", "dense", []), c.invalidate_search_cache(),
               c.invalidate_search_cache("api"), c.clear_all_runtime_state(),
               c.acquire_lock_with_token("x"), c.release_lock("x", "o"), c.list_locks()):
        with pytest.raises(RuntimeError, match="Redis not connected"):
            await op
    await c.close()  # nothing to close


async def test_connect_uses_setting_and_keeps_client_after_close(cache, redis_url):
    client = cache.client
    assert client is cache._client
    assert await client.ping() is True
    await cache.close()
    assert cache.client is client  # not emptied
    # later requests go to the closed client, which connects no more
    with pytest.raises(pelloran.Redis.ConnectionError, match="Redis client is closed"):
        await cache.get("k")
    await cache.connect()
    assert cache.client is not client
    assert await cache.get("k") is None


async def test_missing_settings_raise_attribute_error(settings, redis_url):
    del settings.cache_ttl
    with pytest.raises(AttributeError):
        pelloran.RedisCache()
    settings.cache_ttl = 10
    c = pelloran.RedisCache()
    del settings.redis_url
    with pytest.raises(AttributeError):
        await c.connect()
    assert c._client is None


@pytest.mark.parametrize(
    "value",
    [{"b": 1, "a": [1, 2, {"x": None}]}, [], 0, False, "ünïcode ✓", 1.5, None, [{"id": "1", "score": 0.5}]],
)
async def test_set_get_roundtrip(cache, raw, value):
    await cache.set("k", value)
    assert raw.get("k") == json.dumps(value)  # json.dumps default form, ASCII escapes
    expected = None if value in (None,) else value
    assert await cache.get("k") == expected


async def test_get_missing_and_empty_text_return_none(cache, raw):
    assert await cache.get("missing") is None
    raw.set("empty", "")
    assert await cache.get("empty") is None
    raw.set("bad", "{not json")
    with pytest.raises(ValueError):
        await cache.get("bad")


@pytest.mark.parametrize("ttl, expected", [(None, 3600), (0, 3600), (30, 30)])
async def test_set_expiry(cache, raw, ttl, expected):
    await cache.set("k", 1, ttl=ttl)
    assert expected - 2 <= raw.ttl("k") <= expected


async def test_set_refuses_unserialisable_value_before_sending(cache, raw):
    with pytest.raises(TypeError):
        await cache.set("k", object())
    assert raw.exists("k") == 0
    with pytest.raises(pelloran.Redis.ResponseError):
        await cache.set("k", 1, ttl=-5)  # the server's rejection propagates


async def test_delete_and_pattern_operations(cache, raw):
    for k in ("a:1", "a:2", "b:1"):
        raw.set(k, "1")
    assert await cache.count_pattern("a:*") == 2
    assert await cache.delete_pattern("zzz*") == 0
    assert await cache.delete_pattern("a:*") == 2
    assert raw.keys("*") == ["b:1"]
    assert await cache.delete("b:1") is None
    assert raw.keys("*") == []


async def test_invalidate_file_escapes_the_path_and_spares_lock_keys(cache, raw):
    keys = {
        "entity:src/a.py:1": True,      # holds :path:
        "file:src/a.py": True,
        "entity:src/b.py:1": False,
        "entity:src/[ab].py:1": False,  # would match an unescaped [ab]
        "file:src/[ab].py": False,
    }
    for k in keys:
        raw.set(k, "1")
    await cache.invalidate_file("src/a.py")
    assert sorted(raw.keys("*")) == sorted(k for k, gone in keys.items() if not gone)

    raw.flushdb()
    for k in ("entity:src/[ab].py:1", "file:src/[ab].py", "entity:src/a.py:1", "file:src/*"):
        raw.set(k, "1")
    await cache.invalidate_file("src/[ab].py")
    assert sorted(raw.keys("*")) == ["entity:src/a.py:1", "file:src/*"]


async def test_invalidate_file_keeps_the_whole_path_in_both_patterns(cache, raw):
    # A NUL inside the path must not cut the pattern short ("*:x" would select other keys).
    for k in ("entity:x:1", "other:x", "file:x", "entity:x\0y:1", "file:x\0y"):
        raw.set(k, "1")
    await cache.invalidate_file("x\0y")
    assert sorted(raw.keys("*")) == ["entity:x:1", "file:x", "other:x"]


async def test_invalidate_file_named_index_keeps_locks_and_counters(cache, raw):
    grant = await cache.acquire_lock_with_token("index:api")
    raw.set("entity:index:1", "1")
    await cache.invalidate_file("index")
    assert raw.get("lock:index:api") == grant[0]
    assert raw.get("lock_token:index:api") == "1"
    assert raw.exists("entity:index:1") == 0


def test_make_search_key_forms():
    c = pelloran.RedisCache()
    assert c._make_search_key("find parser", "dense", top_k=5, repo="api") == \
        "search:dense:find parser:repo=api:top_k=5"
    assert c._make_search_key("q", "hybrid") == "search:hybrid:q:"
    assert c._make_search_key("q", "d", b=1, a="x") == "search:d:q:a=x:b=1"
    assert c._make_search_key("q", "d", n=None, t=True, f=False, l=["x", "y"], i=[1, 2], neg=-3) == \
        "search:d:q:f=False:i=[1, 2]:l=['x', 'y']:n=None:neg=-3:t=True"
    assert c._make_search_key("a:b=c", "d", repo="r:1") == "search:d:a:b=c:repo=r:1"


async def test_search_results_roundtrip(cache, raw):
    hits = [{"id": "1", "score": 0.9, "file": "a.py"}]
    assert await cache.get_search_results("q", "dense", top_k=5, repo="api") is None
    await cache.cache_search_results("q", "dense", hits, top_k=5, repo="api")
    assert await cache.get_search_results("q", "dense", repo="api", top_k=5) == hits
    assert 3598 <= raw.ttl("search:dense:q:repo=api:top_k=5") <= 3600
    await cache.cache_search_results("empty", "dense", [])
    assert await cache.get_search_results("empty", "dense") == []


async def test_invalidate_search_cache_for_a_repository(cache, raw):
    selected = ["search:dense:q:repo=api", "search:dense:q:repo=api:top_k=5", "search:d:q:subrepo=api"]
    kept = ["search:dense:q:repo=apix:top_k=5", "search:dense:q:repo=['api']:top_k=5",
            "search:dense:repo=api2:repo=api", "other:repo=api"]
    for k in selected + kept:
        raw.set(k, "[]")
    assert await cache.invalidate_search_cache("nothing") == 0
    assert await cache.invalidate_search_cache("api") == len(selected)
    assert sorted(raw.keys("*")) == sorted(kept)
    assert await cache.invalidate_search_cache() == 4 - 1  # every search:* key
    assert raw.keys("*") == ["other:repo=api"]


RUNTIME = ["search:*", "quorvane:search:*", "lock:*", "quorvane:lock:*", "index_lock:*",
           "quorvane:index_lock:*", "lock_token:*", "quorvane:lock_token:*"]


async def test_clear_all_runtime_state_counts_each_family(cache, raw):
    assert await cache.clear_all_runtime_state() == {**{p: 0 for p in RUNTIME}, "total_deleted": 0}
    await cache.acquire_lock_with_token("index:a")
    await cache.acquire_lock_with_token("index:b")
    raw.set("search:x", "1")
    raw.set("quorvane:lock:z", "1")
    raw.set("keep", "1")
    result = await cache.clear_all_runtime_state()
    assert list(result) == RUNTIME + ["total_deleted"]
    assert result["lock:*"] == 2 and result["lock_token:*"] == 2 and result["search:*"] == 1
    assert result["quorvane:lock:*"] == 1 and result["total_deleted"] == 6
    assert raw.keys("*") == ["keep"]
    # counters are gone, so tokens start again at 1
    assert (await cache.acquire_lock_with_token("index:a"))[1] == 1


async def test_resolve_redis_result_accepts_plain_and_awaitable_values():
    assert await pelloran._resolve_redis_result(5) == 5

    async def later():
        return "v"

    assert await pelloran._resolve_redis_result(later()) == "v"
    assert await pelloran._resolve_redis_result(asyncio.sleep(0, "s")) == "s"

    @types.coroutine
    def generator_based():
        yield from asyncio.sleep(0).__await__()
        return "g"

    assert await pelloran._resolve_redis_result(generator_based()) == "g"
    plain = iter([1])  # iterable, not awaitable: returned as it is
    assert await pelloran._resolve_redis_result(plain) is plain


async def test_get_redis_connects_once_and_keeps_instance(redis_url):
    first = await pelloran.get_redis()
    assert pelloran._redis_cache is first
    assert await pelloran.get_redis() is first
    await first.close()
    assert await pelloran.get_redis() is first


@pytest.mark.own_redis_server
async def test_get_redis_failure_logs_closes_and_retries(settings, redis_server, pelloran_logs, monkeypatch):
    settings.redis_url = f"redis://127.0.0.1:{redis_server.port}/0"
    redis_server.stop()
    closed = []
    real_close = pelloran.RedisCache.close

    def tracking_close(self):
        closed.append(self)
        return real_close(self)

    monkeypatch.setattr(pelloran.RedisCache, "close", tracking_close)
    for attempt in (1, 2):
        with pytest.raises(pelloran.Redis.ConnectionError):
            await pelloran.get_redis()
        assert pelloran._redis_cache is None
        warnings = [r for r in pelloran_logs.records if r.levelname == "WARNING"]
        assert [r.getMessage() for r in warnings] == ["Failed to connect to Redis, will retry on next call"] * attempt
        assert len(closed) == attempt  # the failed instance was closed before raising
    redis_server.start()
    cache = await pelloran.get_redis()
    assert await cache.client.ping() is True
    assert closed[0] is not closed[1] is not cache


@pytest.mark.own_redis_server
async def test_get_redis_cancellation_passes_without_log(redis_url, redis_server, pelloran_logs):
    redis_server.pause()
    try:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(pelloran.get_redis(), 0.1)
    finally:
        redis_server.resume()
    assert pelloran._redis_cache is None
    assert not [r for r in pelloran_logs.records if r.levelname == "WARNING"]


async def test_works_with_redis_py_client_swapped_in(redis_url, monkeypatch):
    """Late binding: the module's Redis can be replaced by redis-py's asyncio client."""
    import redis.asyncio

    monkeypatch.setattr(pelloran, "Redis", redis.asyncio.Redis)
    c = pelloran.RedisCache()
    await c.connect()
    assert isinstance(c.client, redis.asyncio.Redis)
    await c.set("k", {"a": 1})
    assert await c.get("k") == {"a": 1}
    grant = await c.acquire_lock_with_token("index:x")
    assert grant[1] == 1
    assert await c.release_lock("index:x", grant[0]) is True
    assert await c.delete_pattern("*") == 2  # k and the counter
    await c.close()
