"""Cancellation of the task holding an IndexLock at each await of entering, holding and
leaving."""
import asyncio

import pytest

from quorvane.storage import pelloran

from fixtures.polling import until


@pytest.mark.own_redis_server
async def test_cancel_while_acquiring(cache, raw, redis_server, settings):
    settings.lock_ttl = 2
    lock = pelloran.IndexLock(cache, "api")

    async def enter():
        async with lock:
            pytest.fail("entered")

    redis_server.pause()
    try:
        task = asyncio.create_task(enter())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    finally:
        redis_server.resume()
    assert lock.owner_id is None and lock._heartbeat_task is None
    # The script was already written, so the server still takes the lock for an owner the
    # process never learned; it lasts at most lock_ttl seconds.
    assert await cache.client.ping() is True
    assert raw.exists("lock:index:api") == 1
    assert raw.ttl("lock:index:api") <= 2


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
    redis_server.pause()
    try:
        leaving = asyncio.create_task(lock.__aexit__(None, None, None))
        await asyncio.sleep(0.05)
        leaving.cancel()
        with pytest.raises(asyncio.CancelledError):
            await leaving
    finally:
        redis_server.resume()
    # The release was written before the cancellation: the server still performs it, and the
    # connection stays in step for the next caller.
    assert await cache.is_locked("index:api") is False
    assert raw.exists("lock:index:api") == 0
