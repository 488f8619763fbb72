"""IndexLock as a lease: a holder whose renewal has not succeeded within lock_ttl of the
acquisition or the last renewal takes the lock as lost, whatever Redis does meanwhile (a frozen
server that never answers, one that answers late); leaving a lost lock sends no release and does
not hang; renewals in time keep the lock."""
import asyncio
import logging
import time

import pytest

from quorvane.storage import pelloran

from fixtures.polling import until
from fixtures.redis_server import cancel_while_stalled

KEY = "lock:index:api"
LEASE_RAN_OUT = "the lease ran out, no renewal succeeded within 1 s"


def error_messages(logs):
    return [r.getMessage() for r in logs.records if r.levelno >= logging.ERROR]


def record_calls(cache, name):
    """Records each call of the cache's primitive `name` (its arguments) and lets it go out."""
    real = getattr(cache, name)
    calls = []

    def recording(*args):
        calls.append(args)
        return real(*args)

    setattr(cache, name, recording)
    return calls


async def leave(lock):
    """Leaves the lock; a leave that hangs fails the test instead of stalling it."""
    await asyncio.wait_for(lock.__aexit__(None, None, None), 10)


async def in_step(cache, raw):
    """The client reads its own replies again: a late reply of a given-up command was dropped."""
    raw.set("probe", "value")
    assert await cache.client.ping() is True
    assert await cache.client.get("probe") == "value"


@pytest.fixture
def lease(settings):
    """A lease of 1 s with renewals every 0.2 s."""
    settings.lock_ttl = 1
    settings.lock_heartbeat_interval = 0.2


@pytest.mark.own_redis_server
async def test_a_server_frozen_during_the_heartbeat_loses_the_lock_once_the_lease_runs_out(
        cache, raw, redis_server, lease, pelloran_logs):
    releases = record_calls(cache, "release_lock")
    lock = pelloran.IndexLock(cache, "api")
    await lock.__aenter__()
    owner = lock.owner_id
    redis_server.pause()
    try:
        await until(lambda: lock._heartbeat_task.done())
        assert lock.lock_lost and lock.owner_id is None and lock.fencing_token is None
        assert error_messages(pelloran_logs) == [
            f"Lock 'index:api' heartbeat failed: {LEASE_RAN_OUT}",
            f"Lock 'index:api' lost \u2014 extend failed for owner {owner}"]
        with pytest.raises(pelloran.LockLostError, match="^Lock 'index:api' was lost$"):
            await asyncio.wait_for(lock.assert_held(force=True), 10)  # Redis is not asked
        await leave(lock)
    finally:
        redis_server.resume()
    assert releases == []
    await in_step(cache, raw)
    # the renewal that was given up reached the server, the release never did
    assert raw.info("commandstats")["cmdstat_eval"]["calls"] == 2


@pytest.mark.own_redis_server
@pytest.mark.parametrize("policy", ["strict", "best_effort"])
async def test_a_server_frozen_during_a_forced_check_ends_the_check_once_the_lease_runs_out(
        cache, raw, redis_server, settings, pelloran_logs, policy):
    settings.lock_ttl = 1  # the heartbeat (every 15 s) never renews within it
    settings.lock_enforcement = policy
    releases = record_calls(cache, "release_lock")
    lock = pelloran.IndexLock(cache, "api")
    await lock.__aenter__()
    owner = lock.owner_id
    redis_server.pause()
    try:
        check = asyncio.wait_for(lock.assert_held(force=True), 10)
        message = f"Lock 'index:api' is no longer owned by this process (owner token {owner})"
        if policy == "strict":
            with pytest.raises(pelloran.LockLostError) as info:
                await check
            assert str(info.value) == message
        else:
            await check
        assert lock.lock_lost and lock.owner_id is None and lock.fencing_token is None
        expected = [f"Lock 'index:api' ownership check failed: {LEASE_RAN_OUT}"]
        assert error_messages(pelloran_logs) == expected
        if policy == "best_effort":
            assert pelloran_logs.records[-1].getMessage() == f"{message}; continuing due to best_effort enforcement"
        await leave(lock)
    finally:
        redis_server.resume()
    assert releases == []
    await in_step(cache, raw)


@pytest.mark.own_redis_server
@pytest.mark.parametrize("answer", ["after the renewal was given up", "before the loop looks again"])
async def test_a_renewal_answered_after_the_lease_ran_out_still_counts_as_lost(
        cache, raw, redis_server, lease, pelloran_logs, answer):
    renewals = asyncio.Event()
    real_extend = cache.extend_lock

    def extend(*args):
        renewals.set()
        return real_extend(*args)

    cache.extend_lock = extend
    releases = record_calls(cache, "release_lock")
    lock = pelloran.IndexLock(cache, "api")
    await lock.__aenter__()
    raw.expire(KEY, 100)  # the key outlives the lease: the server's late answer is "renewed"
    redis_server.pause()
    try:
        await renewals.wait()
        await asyncio.sleep(0.05)  # the renewal is written and waits for the frozen server
        if answer == "after the renewal was given up":
            await until(lambda: lock._heartbeat_task.done())
            redis_server.resume()
        else:
            # The loop is held past the lease while the server answers: the answer is there
            # when the loop next looks at its socket and its timers.
            time.sleep(1.2)
            redis_server.resume()
            time.sleep(0.2)
            await until(lambda: lock._heartbeat_task.done())
    finally:
        redis_server.resume()
    assert lock.lock_lost and lock.owner_id is None
    assert error_messages(pelloran_logs)[0] == f"Lock 'index:api' heartbeat failed: {LEASE_RAN_OUT}"
    await until(lambda: raw.ttl(KEY) <= 1)  # the server did renew it (to lock_ttl), too late
    await leave(lock)
    assert releases == []  # the key runs down on its own
    await in_step(cache, raw)


@pytest.mark.own_redis_server
async def test_a_check_and_a_renewal_waiting_when_the_lease_runs_out_both_end_and_name_the_owner(
        cache, raw, redis_server, lease, pelloran_logs):
    renewals = record_calls(cache, "extend_lock")
    lock = pelloran.IndexLock(cache, "api")
    await lock.__aenter__()
    owner = lock.owner_id
    redis_server.pause()
    try:
        check = asyncio.ensure_future(lock.assert_held(force=True))
        await until(lambda: renewals)
        with pytest.raises(pelloran.LockLostError, match="is no longer owned by this process"):
            await asyncio.wait_for(check, 10)
        await until(lambda: lock._heartbeat_task.done())
        assert sorted(error_messages(pelloran_logs)) == [
            f"Lock 'index:api' heartbeat failed: {LEASE_RAN_OUT}",
            f"Lock 'index:api' lost \u2014 extend failed for owner {owner}",
            f"Lock 'index:api' ownership check failed: {LEASE_RAN_OUT}"]
        await leave(lock)
    finally:
        redis_server.resume()
    await in_step(cache, raw)


class LeaseClock:
    """pelloran's `time` module with a monotonic clock the test moves ahead (the loop's own clock,
    and with it its timers, stays put)."""

    def __init__(self):
        self.ahead = 0.0

    def monotonic(self):
        return time.monotonic() + self.ahead

    def time(self):
        return time.time()


@pytest.mark.parametrize("primitive", ["extend_lock", "is_lock_owner"])
async def test_an_answer_read_once_the_lease_ran_out_counts_as_none(cache, raw, lease, settings, monkeypatch,
                                                                    pelloran_logs, primitive):
    # The answer is "still yours", but the holder reads it only after the lease ran out (its
    # loop was held up): by then the key may have expired and been taken.
    clock = LeaseClock()
    monkeypatch.setattr(pelloran, "time", clock)
    real = getattr(cache, primitive)

    async def read_late(*args):
        reply = await real(*args)
        assert reply is True
        clock.ahead += 5
        settings.lock_heartbeat_interval = 60  # the loss is told by this answer, not a later round
        return reply

    setattr(cache, primitive, read_late)
    releases = record_calls(cache, "release_lock")
    async with pelloran.IndexLock(cache, "api") as lock:
        if primitive == "extend_lock":
            await until(lambda: lock._heartbeat_task.done())
            check = "heartbeat"
        else:
            with pytest.raises(pelloran.LockLostError, match="is no longer owned by this process"):
                await lock.assert_held(force=True)
            check = "ownership check"
        assert lock.lock_lost and lock.owner_id is None
        assert error_messages(pelloran_logs)[0] == f"Lock 'index:api' {check} failed: {LEASE_RAN_OUT}"
    assert releases == []


async def test_a_lease_that_ran_out_between_renewals_is_lost_at_the_next_check_without_asking(
        cache, raw, settings, pelloran_logs):
    # A heartbeat slower than lock_ttl lets the key expire: the holder knows it once the lease
    # has run out, also at an unforced check within the verify interval.
    settings.lock_ttl = 1
    checks = record_calls(cache, "is_lock_owner")
    releases = record_calls(cache, "release_lock")
    async with pelloran.IndexLock(cache, "api") as lock:
        await until(lambda: raw.exists(KEY) == 0)
        await asyncio.sleep(0.05)
        with pytest.raises(pelloran.LockLostError, match="is no longer owned by this process"):
            await lock.assert_held()
        assert checks == [] and lock.lock_lost
        assert error_messages(pelloran_logs) == [f"Lock 'index:api' ownership check failed: {LEASE_RAN_OUT}"]
    assert releases == []


@pytest.mark.own_redis_server
async def test_a_release_waiting_when_the_lease_runs_out_is_given_up(cache, raw, redis_server, settings,
                                                                    pelloran_logs):
    settings.lock_ttl = 1
    lock = pelloran.IndexLock(cache, "api")
    await lock.__aenter__()
    owner = lock.owner_id
    redis_server.pause()
    try:
        await leave(lock)
    finally:
        redis_server.resume()
    assert lock.lock_lost and lock.owner_id is None and lock._heartbeat_task.cancelled()
    assert error_messages(pelloran_logs) == [
        f"Lock 'index:api' lost \u2014 not released: {LEASE_RAN_OUT} (owner {owner})"]
    await in_step(cache, raw)
    await until(lambda: raw.exists(KEY) == 0)
    async with pelloran.IndexLock(cache, "api") as again:  # the next holder is not refused
        assert again.fencing_token == 2


@pytest.mark.own_redis_server
async def test_renewals_in_time_keep_the_lock_through_many_leases_and_a_short_freeze(
        cache, raw, redis_server, settings, pelloran_logs):
    settings.lock_ttl = 2
    settings.lock_heartbeat_interval = 0.1
    renewals = record_calls(cache, "extend_lock")
    async with pelloran.IndexLock(cache, "api") as lock:
        owner = lock.owner_id
        await until(lambda: len(renewals) >= 10)
        redis_server.pause()  # shorter than the lease: the renewal waiting meanwhile succeeds
        await asyncio.sleep(0.3)
        redis_server.resume()
        await until(lambda: len(renewals) >= 30)  # three leases' worth of renewals
        await lock.assert_held(force=True)
        await lock.assert_held()
        assert not lock.lock_lost and lock.owner_id == owner
        assert raw.get(KEY) == owner
    assert raw.exists(KEY) == 0  # released on leaving
    assert error_messages(pelloran_logs) == []


@pytest.mark.own_redis_server
async def test_a_check_cancelled_while_it_waits_keeps_the_lock_and_leaving_releases_it(cache, raw, redis_server):
    lock = pelloran.IndexLock(cache, "api")
    await lock.__aenter__()
    await cancel_while_stalled(redis_server, lock.assert_held(force=True))
    assert not lock.lock_lost and lock.owner_id is not None
    await lock.__aexit__(None, None, None)
    assert raw.exists(KEY) == 0
