"""Lock primitives with fencing tokens against a real server."""
import re

import pytest

from quorvane.storage import pelloran

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_the_published_scripts_behave_as_the_lock_protocol_on_the_server(raw):
    """Other processes may run the module's scripts themselves: each does what its name says."""
    def run(script, lock_key, *args):
        keys = (lock_key, "lock_token:" + lock_key.removeprefix("lock:"))
        n = 2 if script is pelloran.ACQUIRE_LOCK_SCRIPT else 1
        return raw.eval(script, n, *keys[:n], *args)

    assert run(pelloran.ACQUIRE_LOCK_SCRIPT, "lock:s", "a", 30) == [1, 1]
    assert run(pelloran.ACQUIRE_LOCK_SCRIPT, "lock:s", "b", 30) == [0, 0]
    assert raw.get("lock:s") == "a" and 0 < raw.ttl("lock:s") <= 30
    assert run(pelloran.EXTEND_LOCK_SCRIPT, "lock:s", "b", 100) == 0
    assert run(pelloran.EXTEND_LOCK_SCRIPT, "lock:s", "a", 100) == 1
    assert 30 < raw.ttl("lock:s") <= 100
    assert run(pelloran.RELEASE_LOCK_SCRIPT, "lock:s", "b") == 0
    assert run(pelloran.RELEASE_LOCK_SCRIPT, "lock:s", "a") == 1
    assert raw.exists("lock:s") == 0
    assert run(pelloran.ACQUIRE_LOCK_SCRIPT, "lock:s", "b", 30) == [1, 2]


async def test_tokens_rise_across_release_and_forced_release(cache, raw):
    owner, token = await cache.acquire_lock_with_token("index:api")
    assert token == 1 and UUID.match(owner)
    assert raw.get("lock:index:api") == owner
    assert await cache.release_lock("index:api", owner) is True
    _, token = await cache.acquire_lock_with_token("index:api")
    assert token == 2
    assert await cache.force_release_lock("index:api") is True
    assert await cache.force_release_lock("index:api") is False
    assert (await cache.acquire_lock_with_token("index:api"))[1] == 3
    assert raw.get("lock_token:index:api") == "3"


async def test_held_lock_refuses_everyone_and_keeps_the_counter(cache, raw):
    owner, _ = await cache.acquire_lock_with_token("n", owner_id="me")
    assert owner == "me"
    assert await cache.acquire_lock_with_token("n", owner_id="me") is None
    assert await cache.acquire_lock_with_token("n") is None
    assert await cache.acquire_lock("n") is None
    assert raw.get("lock_token:n") == "1"
    assert await cache.acquire_lock("plain") is not None
    assert raw.exists("lock_token:plain") == 0


@pytest.mark.parametrize("ttl, expected", [(None, 60), (0, 60), (30, 30)])
async def test_ttl_defaults(cache, raw, settings, ttl, expected):
    await cache.acquire_lock_with_token("a", ttl_seconds=ttl, owner_id="")
    assert expected - 2 <= raw.ttl("lock:a") <= expected
    assert UUID.match(raw.get("lock:a"))
    await cache.acquire_lock("b", ttl_seconds=ttl)
    assert expected - 2 <= raw.ttl("lock:b") <= expected


async def test_lock_name_enters_the_keys_whole(cache, raw):
    raw.set("lock:a", "someone")  # a name cut at its NUL would meet this key
    owner, token = await cache.acquire_lock_with_token("a\0b")
    assert raw.get("lock:a\0b") == owner and raw.get("lock_token:a\0b") == "1"
    assert await cache.is_lock_owner("a\0b", owner) is True
    assert await cache.release_lock("a\0b", owner) is True
    assert raw.get("lock:a") == "someone"


async def test_extend_only_for_the_owner(cache, raw):
    owner, _ = await cache.acquire_lock_with_token("x", ttl_seconds=20)
    assert await cache.extend_lock("x", "someone else", 100) is False
    assert raw.ttl("lock:x") <= 20
    assert await cache.extend_lock("missing", owner) is False
    assert await cache.extend_lock("x", owner, 100) is True
    assert 98 <= raw.ttl("lock:x") <= 100


@pytest.mark.parametrize("ttl_arg, setting", [(0.5, 60), (None, 0), (0, -1), (-3, 60)])
async def test_extend_with_ttl_below_one_is_refused_before_sending(cache, raw, settings, ttl_arg, setting):
    owner, _ = await cache.acquire_lock_with_token("x", ttl_seconds=50)
    settings.lock_ttl = setting
    with pytest.raises(ValueError, match="at least 1 second"):
        await cache.extend_lock("x", owner, ttl_arg)
    assert raw.get("lock:x") == owner and raw.ttl("lock:x") > 40  # untouched


@pytest.mark.parametrize("ttl", ["30", b"30"])
async def test_text_ttl_is_taken_by_extend_as_by_acquire(cache, raw, ttl):
    owner, _ = await cache.acquire_lock_with_token("x", ttl_seconds=ttl)
    assert 28 <= raw.ttl("lock:x") <= 30
    assert await cache.acquire_lock("y", ttl_seconds=ttl) is not None
    raw.expire("lock:x", 5)
    assert await cache.extend_lock("x", owner, ttl) is True
    assert 28 <= raw.ttl("lock:x") <= 30


@pytest.mark.parametrize("ttl", ["0", "0.5", "-3"])
async def test_text_ttl_below_one_is_refused_by_extend(cache, raw, ttl):
    owner, _ = await cache.acquire_lock_with_token("x", ttl_seconds=50)
    with pytest.raises(ValueError, match="at least 1 second"):
        await cache.extend_lock("x", owner, ttl)
    assert raw.get("lock:x") == owner and raw.ttl("lock:x") > 40


async def test_text_ttl_that_is_no_number_fails_on_the_server_for_both(cache, raw):
    with pytest.raises(pelloran.Redis.ResponseError):
        await cache.acquire_lock_with_token("x", ttl_seconds="soon")
    owner, _ = await cache.acquire_lock_with_token("x", ttl_seconds=50)
    with pytest.raises(pelloran.Redis.ResponseError):
        await cache.extend_lock("x", owner, "soon")
    assert raw.get("lock:x") == owner


async def test_acquire_with_ttl_setting_below_one_fails_on_the_server(cache, settings):
    settings.lock_ttl = 0
    with pytest.raises(pelloran.Redis.ResponseError):
        await cache.acquire_lock_with_token("x")


async def test_release_and_ownership(cache, raw):
    owner, _ = await cache.acquire_lock_with_token("x")
    assert await cache.is_lock_owner("x", owner) is True
    assert await cache.is_lock_owner("x", "other") is False
    assert await cache.is_lock_owner("missing", owner) is False
    assert await cache.release_lock("x", "other") is False
    assert await cache.is_locked("x") is True
    assert await cache.release_lock("x", owner) is True
    assert await cache.is_locked("x") is False


async def test_lock_info_and_listing(cache, raw):
    assert await cache.get_lock_info("missing") is None
    raw.set("lock:forever", "o")
    assert await cache.get_lock_info("forever") is None
    owner, _ = await cache.acquire_lock_with_token("index:api", ttl_seconds=40)
    await cache.acquire_lock_with_token("index:web", ttl_seconds=40)
    await cache.acquire_lock_with_token("other", ttl_seconds=40)
    info = await cache.get_lock_info("index:api")
    assert list(info) == ["name", "ttl_remaining", "owner"]
    assert info["name"] == "index:api" and 38 <= info["ttl_remaining"] <= 40 and info["owner"] == owner
    names = sorted(i["name"] for i in await cache.list_locks())
    assert names == ["index:api", "index:web"]
    assert sorted(i["name"] for i in await cache.list_locks("lock:*")) == ["index:api", "index:web", "other"]
    assert await cache.list_locks("lock_token:*") == []


async def test_lock_scripts_work_for_a_user_refused_evalsha(redis_server, settings):
    raw = redis_server.client()
    raw.acl_setuser("locker", enabled=True, passwords=["+l0cker-pw"], keys=["*"],
                    commands=["+@all", "-evalsha"])
    try:
        settings.redis_url = f"redis://locker:l0cker-pw@127.0.0.1:{redis_server.port}/0"
        cache = pelloran.RedisCache()
        await cache.connect()
        try:
            owner, token = await cache.acquire_lock_with_token("index:acl", ttl_seconds=30)
            assert await cache.extend_lock("index:acl", owner, 40) is True
            assert await cache.release_lock("index:acl", owner) is True
            assert (await cache.acquire_lock_with_token("index:acl"))[1] == token + 1
        finally:
            await cache.close()
        assert "cmdstat_evalsha" not in raw.info("commandstats")
    finally:
        raw.acl_deluser("locker")
