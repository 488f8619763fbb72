"""Cancellation of the task holding an IndexLock at each await of entering, holding and
leaving."""
import asyncio

import pytest

from quorvane.storage import pelloran

from fixtures.polling import until
from fixtures.redis_server import cancel_while_stalled


@pytest.mark.own_redis_server
async def test_cancel_while_acquiring_leaves_the_lock_free(cache, raw, redis_server, settings):
    settings.lock_ttl = 60
    lock = pelloran.IndexLock(cache, "api")

    async def enter():
        async with lock:
            pytest.fail("entered")

    await cancel_while_stalled(redis_server, enter())
    assert lock.owner_id is None and lock._heartbeat_task is None
    # The script was already written, so the server takes the lock for an owner id the caller
    # never learned; the release by that id that follows it frees the lock at once.
    assert await cache.client.ping() is True
    await until(lambda: not pelloran._abandoned_lock_releases)
    assert raw.exists("lock:index:api") == 0
    assert raw.get("lock_token:index:api") == "1"
    async with pelloran.IndexLock(cache, "api") as again:
        assert again.fencing_token == 2


@pytest.mark.own_redis_server
@pytest.mark.parametrize("primitive", ["acquire_lock", "acquire_lock_with_token"])
async def test_a_cancelled_acquisition_is_undone_only_for_an_owner_id_it_made(cache, raw, redis_server, primitive):
    acquire = getattr(cache, primitive)

    async def cancelled(**owner):
        await cancel_while_stalled(redis_server, acquire("job", 60, **owner))
        assert await cache.client.ping() is True
        await until(lambda: not pelloran._abandoned_lock_releases)

    # an owner id made by the call: the lock it took is released
    await cancelled()
    assert raw.exists("lock:job") == 0
    # the lock held by another owner: the undo releases nothing of theirs
    raw.set("lock:job", "someone", ex=60)
    await cancelled()
    assert raw.get("lock:job") == "someone"
    # an owner id the caller gave may hold the lock already: never undone
    raw.set("lock:job", "me", ex=60)
    await cancelled(owner_id="me")
    assert raw.get("lock:job") == "me"
    raw.delete("lock:job")
    await cancelled(owner_id="me")
    assert raw.get("lock:job") == "me"


async def test_cancel_while_waiting_for_a_busy_lock(cache, raw, settings):
    settings.lock_wait_poll_interval = 0.01
    await cache.acquire_lock_with_token("index:api")
    lock = pelloran.IndexLock(cache, "api", wait=True, wait_timeout=10)
    task = asyncio.create_task(lock.__aenter__())
    # the test's acquisition, then at least one of the waiter's refused attempts
    await until(lambda: raw.info("commandstats").get("cmdstat_eval", {}).get("calls", 0) >= 2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert lock._heartbeat_task is None
    assert raw.get("lock_token:index:api") == "1"


async def test_cancel_while_holding_releases(cache, raw):
    entered = asyncio.Event()
    lock = pelloran.IndexLock(cache, "api")

    async def hold():
        async with lock:
            entered.set()
            await asyncio.sleep(10)

    task = asyncio.create_task(hold())
    await entered.wait()
    heartbeat = lock._heartbeat_task
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert heartbeat.cancelled()
    assert raw.exists("lock:index:api") == 0 and lock.owner_id is None


async def test_cancel_while_leaving_releases_then_stays_cancelled(cache, raw):
    lock = pelloran.IndexLock(cache, "api")
    await lock.__aenter__()
    lock._heartbeat_task.cancel()

    async def slow_to_stop():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            await asyncio.sleep(0.1)  # still winding down when the leaver is cancelled
            raise

    heartbeat = lock._heartbeat_task = asyncio.create_task(slow_to_stop())
    await asyncio.sleep(0)
    leaving = asyncio.create_task(lock.__aexit__(None, None, None))
    await until(lambda: heartbeat.cancelling() > 0)  # the leaver stopped the heartbeat and waits for it
    leaving.cancel()
    with pytest.raises(asyncio.CancelledError):
        await leaving  # the leaver's cancellation is not swallowed
    assert leaving.cancelled()
    assert raw.exists("lock:index:api") == 0  # and the lock was released first
    assert lock.owner_id is None


@pytest.mark.own_redis_server
async def test_cancel_while_releasing(cache, raw, redis_server):
    lock = pelloran.IndexLock(cache, "api")
    await lock.__aenter__()
    await cancel_while_stalled(redis_server, lock.__aexit__(None, None, None))
    # The release was written before the cancellation: the server still performs it, and the
    # connection stays in step for the next caller.
    assert await cache.is_locked("index:api") is False
    assert raw.exists("lock:index:api") == 0
