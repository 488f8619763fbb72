"""IndexLock: entering, waiting, heartbeat, ownership checks, enforcement and leaving."""
import asyncio
import logging

import pytest

from quorvane.storage import pelloran

from fixtures.polling import until

BUSY = ("Repository 'api' is already being indexed. Use --wait to wait for lock, "
        "or 'quorvane locks clear' to force.")


def errors(logs):
    return [r for r in logs.records if r.levelno >= logging.ERROR]


def warnings_(logs):
    return [r for r in logs.records if r.levelno == logging.WARNING]


async def test_enter_hold_leave(cache, raw):
    lock = pelloran.IndexLock(cache, "api")
    assert (lock.owner_id, lock.fencing_token, lock.lock_lost) == (None, None, False)
    async with lock as held:
        assert held is lock
        assert raw.get("lock:index:api") == lock.owner_id
        assert lock.fencing_token == 1
        assert not lock._heartbeat_task.done()
        await lock.assert_held()
    assert lock.owner_id is None and lock.fencing_token is None
    assert raw.exists("lock:index:api") == 0
    assert lock._heartbeat_task.done()
    async with lock:
        assert lock.fencing_token == 2


async def test_busy_lock_refuses_entry_without_starting_anything(cache):
    await cache.acquire_lock_with_token("index:api")
    lock = pelloran.IndexLock(cache, "api")
    with pytest.raises(pelloran.IndexingLockError) as info:
        async with lock:
            pass
    assert str(info.value) == BUSY and type(info.value) is pelloran.IndexingLockError
    assert lock.owner_id is None and lock._heartbeat_task is None


async def test_wait_gets_the_lock_once_freed(cache, settings):
    settings.lock_wait_poll_interval = 0.02
    owner, token = await cache.acquire_lock_with_token("index:api")

    async def free_later():
        await asyncio.sleep(0.1)
        await cache.release_lock("index:api", owner)

    releaser = asyncio.create_task(free_later())
    async with pelloran.IndexLock(cache, "api", wait=True, wait_timeout=5) as lock:
        assert lock.fencing_token == token + 1 and lock.owner_id != owner
    await releaser


async def test_wait_times_out_with_the_same_text(cache, settings):
    settings.lock_wait_poll_interval = 0.02
    await cache.acquire_lock_with_token("index:api")
    with pytest.raises(pelloran.IndexingLockError, match="already being indexed"):
        async with pelloran.IndexLock(cache, "api", wait=True, wait_timeout=0.1):
            pass


@pytest.mark.parametrize("wait_timeout, setting", [(None, 0), (0, -1), (-1, 30)])
async def test_non_positive_wait_fails_without_an_attempt(cache, raw, settings, wait_timeout, setting):
    settings.lock_wait_timeout = setting
    with pytest.raises(pelloran.IndexingLockError):
        async with pelloran.IndexLock(cache, "api", wait=True, wait_timeout=wait_timeout):
            pass
    assert raw.exists("lock_token:index:api") == 0  # no attempt was made


@pytest.mark.parametrize(
    "value, expected, warned",
    [(" Best_Effort ", "best_effort", None), ("lenient", "strict", "lenient"), (None, "strict", "none"),
     ("STRICT", "strict", None)],
)
def test_enforcement_setting(cache, settings, pelloran_logs, value, expected, warned):
    settings.lock_enforcement = value
    lock = pelloran.IndexLock(cache, "api")
    assert lock._enforcement == expected
    msgs = [r.getMessage() for r in warnings_(pelloran_logs)]
    assert msgs == ([f"Unknown lock enforcement policy '{warned}'; defaulting to strict"] if warned else [])


def test_settings_fallbacks_without_keys(cache, settings, pelloran_logs):
    del settings.lock_enforcement
    del settings.lock_verify_interval_seconds
    lock = pelloran.IndexLock(cache, "api")
    assert (lock._enforcement, lock._verify_interval_seconds) == ("strict", 10)
    assert not warnings_(pelloran_logs)


@pytest.mark.parametrize("value, expected", [(0, 1), (-5, 1), (2.7, 2), ("15", 15)])
def test_verify_interval(cache, settings, value, expected):
    settings.lock_verify_interval_seconds = value
    assert pelloran.IndexLock(cache, "api")._verify_interval_seconds == expected


def test_bad_verify_interval_and_missing_wait_timeout_fail_construction(cache, settings):
    settings.lock_verify_interval_seconds = "soon"
    with pytest.raises(ValueError):
        pelloran.IndexLock(cache, "api")
    settings.lock_verify_interval_seconds = 10
    del settings.lock_wait_timeout
    with pytest.raises(AttributeError):
        pelloran.IndexLock(cache, "api")
    assert pelloran.IndexLock(cache, "api", wait_timeout=3)._wait_timeout == 3


@pytest.mark.parametrize("policy", ["strict", "best_effort"])
async def test_assert_held_before_entering(cache, settings, pelloran_logs, policy):
    settings.lock_enforcement = policy
    lock = pelloran.IndexLock(cache, "api")
    if policy == "strict":
        with pytest.raises(pelloran.LockLostError, match="^Lock 'index:api' is not held$"):
            await lock.assert_held()
    else:
        await lock.assert_held()
        assert [r.getMessage() for r in warnings_(pelloran_logs)] == [
            "Lock 'index:api' is not held; continuing due to best_effort enforcement"]


async def test_unforced_check_within_interval_asks_nothing(cache, monkeypatch):
    calls = []
    real = pelloran.RedisCache.is_lock_owner

    def counting(self, *a):
        calls.append(a)
        return real(self, *a)

    monkeypatch.setattr(pelloran.RedisCache, "is_lock_owner", counting)
    async with pelloran.IndexLock(cache, "api") as lock:
        await lock.assert_held()
        assert calls == []
        await lock.assert_held(force=True)
        assert calls == [("index:api", lock.owner_id)]


async def test_key_deleted_behind_the_holder(cache, raw, pelloran_logs):
    async with pelloran.IndexLock(cache, "api") as lock:
        owner = lock.owner_id
        raw.delete("lock:index:api")
        with pytest.raises(pelloran.LockLostError) as info:
            await lock.assert_held(force=True)
        assert str(info.value) == f"Lock 'index:api' is no longer owned by this process (owner token {owner})"
        assert lock.lock_lost and lock.owner_id is None and lock.fencing_token is None
        with pytest.raises(pelloran.LockLostError, match="^Lock 'index:api' was lost$"):
            await lock.assert_held()
        raw.set("lock:index:api", "thief")
    assert raw.get("lock:index:api") == "thief"  # leaving released nothing
    raw.delete("lock:index:api")
    async with lock:  # entering again after a loss
        assert lock.owner_id and lock.lock_lost is True


async def test_lock_stolen_behind_the_holder_best_effort(cache, raw, settings, pelloran_logs):
    settings.lock_enforcement = "best_effort"
    async with pelloran.IndexLock(cache, "api") as lock:
        raw.set("lock:index:api", "other-owner")
        await lock.assert_held(force=True)
        assert lock.lock_lost and lock.fencing_token is None
    assert raw.get("lock:index:api") == "other-owner"
    assert "continuing due to best_effort enforcement" in warnings_(pelloran_logs)[-1].getMessage()


async def test_heartbeat_renews_then_reports_loss(cache, raw, settings, pelloran_logs):
    settings.lock_heartbeat_interval = 0.05
    settings.lock_ttl = 3
    async with pelloran.IndexLock(cache, "api") as lock:
        raw.expire("lock:index:api", 1000)
        await until(lambda: raw.ttl("lock:index:api") <= 3)  # renewed to the full lock_ttl again
        owner = lock.owner_id
        raw.set("lock:index:api", "thief")
        await until(lambda: lock._heartbeat_task.done())
        assert lock.lock_lost and lock.owner_id is None
        recs = errors(pelloran_logs)
        assert len(recs) == 1 and recs[0].args == ("index:api", owner)
        assert recs[0].getMessage() == f"Lock 'index:api' lost \u2014 extend failed for owner {owner}"
        with pytest.raises(pelloran.LockLostError, match="was lost"):
            await lock.assert_held(force=True)
    assert raw.get("lock:index:api") == "thief"


@pytest.mark.own_redis_server
async def test_redis_stopped_while_held(cache, redis_server, settings, pelloran_logs):
    settings.lock_heartbeat_interval = 0.05
    async with pelloran.IndexLock(cache, "api") as lock:
        redis_server.stop()
        await until(lambda: lock._heartbeat_task.done())
        assert lock.lock_lost and lock.owner_id is None
        msgs = [r.getMessage() for r in errors(pelloran_logs)]
        assert msgs[0].startswith("Lock 'index:api' heartbeat failed (Redis error): ")
        assert msgs[1].startswith("Lock 'index:api' lost")
        with pytest.raises(pelloran.LockLostError):
            await lock.assert_held(force=True)
    # leaving released nothing and raised nothing; the server comes back empty
    redis_server.start()
    async with pelloran.IndexLock(cache, "api") as again:
        assert again.fencing_token == 1


@pytest.mark.own_redis_server
async def test_ownership_query_failure_counts_as_loss(cache, redis_server, pelloran_logs):
    async with pelloran.IndexLock(cache, "api") as lock:
        redis_server.stop()
        with pytest.raises(pelloran.LockLostError, match="no longer owned"):
            await lock.assert_held(force=True)
        recs = errors(pelloran_logs)
        assert len(recs) == 1
        assert recs[0].getMessage().startswith("Lock 'index:api' ownership check failed (Redis error): ")
    redis_server.start()


async def test_error_in_block_releases_and_propagates(cache, raw):
    err = KeyError("boom")
    with pytest.raises(KeyError) as info:
        async with pelloran.IndexLock(cache, "api") as lock:
            task = lock._heartbeat_task
            raise err
    assert info.value is err
    assert task.cancelled() and raw.exists("lock:index:api") == 0


async def test_heartbeat_failure_outside_the_guard_surfaces_when_leaving(cache, raw, settings):
    lock = pelloran.IndexLock(cache, "api")
    await lock.__aenter__()
    del settings.lock_heartbeat_interval
    # the task reads the setting at its first sleep and dies with AttributeError
    await until(lambda: lock._heartbeat_task.done())
    with pytest.raises(AttributeError):
        await lock.__aexit__(None, None, None)
    assert lock.owner_id is not None  # the remaining steps were skipped
    assert raw.exists("lock:index:api") == 1


async def test_acquisition_errors_are_not_turned_into_indexing_lock_error(redis_url, settings):
    with pytest.raises(RuntimeError, match="Redis not connected"):
        async with pelloran.IndexLock(pelloran.RedisCache(), "api"):
            pass


async def test_a_lock_is_referred_to_weakly_and_goes_once_dropped(cache):
    import weakref

    lock = pelloran.IndexLock(cache, "api")
    async with lock:
        seen = weakref.ref(lock)
        assert seen() is lock
    del lock  # no cycle through its finished heartbeat keeps it
    assert seen() is None
