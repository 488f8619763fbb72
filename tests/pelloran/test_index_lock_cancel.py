"""Cancellation of the task holding an IndexLock at each await of entering, holding and
leaving."""
import asyncio

import pytest

from quorvane.storage import pelloran

from fixtures.gc_pressure import collect
from fixtures.polling import until
from fixtures.redis_server import cancel_while_stalled, connections_besides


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
    await until(lambda: not pelloran._pending_lock_releases())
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
        await until(lambda: not pelloran._pending_lock_releases())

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


@pytest.mark.own_redis_server
@pytest.mark.parametrize("primitive", ["acquire_lock", "acquire_lock_with_token"])
async def test_a_release_whose_connection_drops_is_sent_again_on_a_new_one(cache, raw, redis_server, primitive):
    real_release = cache.release_lock
    connection = await cache.client.execute_command("CLIENT", "ID")
    go = asyncio.Event()
    owners = []

    async def release_after_a_drop(name, owner):
        owners.append(owner)
        if len(owners) == 1:
            await go.wait()
            raw.client_kill_filter(_id=connection)  # dropped just before the release goes out on it
        return await real_release(name, owner)

    cache.release_lock = release_after_a_drop
    await cancel_while_stalled(redis_server, getattr(cache, primitive)("index:api", 60))
    await until(lambda: raw.exists("lock:index:api") == 1)  # the acquisition ran; its reply was dropped
    go.set()
    await until(lambda: not pelloran._pending_lock_releases())
    assert len(owners) == 2 and owners[0] == owners[1]
    assert raw.exists("lock:index:api") == 0
    async with pelloran.IndexLock(cache, "api") as again:  # the next indexer is not refused
        assert again.owner_id != owners[0]


@pytest.mark.own_redis_server
@pytest.mark.parametrize("ending", ["the lock has run out", "the cache is closed"])
async def test_a_release_that_cannot_reach_the_server_ends(cache, raw, redis_server, pelloran_logs, ending):
    # The server goes away just before the first release is sent; the retries end once the lock
    # may have expired (a TTL of 1 second), or at close() with a TTL that has long to run (the
    # wait for the end is shorter than that TTL).
    real_release = cache.release_lock
    go = asyncio.Event()
    attempts = []

    async def release_to_a_stopped_server(name, owner):
        attempts.append(owner)
        if len(attempts) == 1:
            await go.wait()
            redis_server.stop()
        return await real_release(name, owner)

    cache.release_lock = release_to_a_stopped_server
    ttl = 1 if ending == "the lock has run out" else 60
    await cancel_while_stalled(redis_server, cache.acquire_lock_with_token("job", ttl))
    go.set()
    await until(lambda: len(attempts) >= 2)  # sent again on a new connection
    if ending == "the cache is closed":
        await cache.close()
    await until(lambda: not pelloran._pending_lock_releases())
    assert "Could not release lock 'job' after a cancelled acquisition" in pelloran_logs.text


@pytest.mark.own_redis_server
@pytest.mark.parametrize("turns", [0, 1, 2])
async def test_a_release_after_close_opens_no_connection(cache, raw, redis_server, turns):
    # The acquiring task is cancelled and the cache closed in the same turn or a little later:
    # whether the release has started or not, it opens no connection after close().
    redis_server.pause()
    try:
        task = asyncio.ensure_future(cache.acquire_lock_with_token("job", 60))
        await asyncio.sleep(0.05)
        task.cancel()
        for _ in range(turns):
            await asyncio.sleep(0)
        await cache.close()
        with pytest.raises(asyncio.CancelledError):
            await task
    finally:
        redis_server.resume()
    await until(lambda: not pelloran._pending_lock_releases())
    await until(lambda: connections_besides(raw) == [])


@pytest.mark.own_redis_server
def test_a_release_left_waiting_on_a_closed_loop_is_let_go(redis_server, redis_url):
    # loop.close() (not asyncio.run) while the release waits for the paused server: the set lets
    # go of the task then, and with it of its coroutine and the loop.
    import weakref

    async def cancelled(cache):
        task = asyncio.ensure_future(cache.acquire_lock_with_token("job", 60))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await until(lambda: pelloran._pending_lock_releases())
        for _ in range(3):
            await asyncio.sleep(0)  # the release is written and waits for its reply

    loops = []
    for _ in range(5):
        loop = asyncio.new_event_loop()
        cache = pelloran.RedisCache()
        loop.run_until_complete(cache.connect())
        redis_server.pause()
        try:
            loop.run_until_complete(cancelled(cache))
            loop.close()
        finally:
            redis_server.resume()
        loops.append(weakref.ref(loop))
        del loop, cache
    collect()
    assert [ref() for ref in loops] == [None] * 5


def test_a_release_that_ends_as_its_loop_closes_is_let_go(redis_url):
    # The release ends in the loop's last turn: the callback that would take it out of its loop's
    # holder is still queued when loop.close() drops the queue.
    import weakref

    def one_turn(loop):
        loop.call_soon(loop.stop)
        loop.run_forever()

    loops = []
    for _ in range(5):
        loop = asyncio.new_event_loop()
        cache = pelloran.RedisCache()
        loop.run_until_complete(cache.connect())
        acquisition = loop.create_task(cache.acquire_lock_with_token("job", 60))
        one_turn(loop)  # the acquisition is written
        acquisition.cancel()
        while not (started := asyncio.all_tasks(loop) - {acquisition}):
            one_turn(loop)
        (release,) = started
        while not release.done():
            one_turn(loop)
        loop.close()  # drops the queued done callback
        loops.append((weakref.ref(loop), weakref.ref(release)))
        del loop, cache, acquisition, release, started
    collect()
    assert [(loop(), release()) for loop, release in loops] == [(None, None)] * 5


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
