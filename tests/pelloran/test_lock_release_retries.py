"""The release that follows a cancelled acquisition when its connection fails: sent again after
a growing wait while the lock may still be held, never after refused credentials, and let go of
without a trace when its loop closes."""
import asyncio
import logging
import weakref

import pytest

from quorvane.storage import pelloran

from fixtures.gc_pressure import collect
from fixtures.polling import until
from fixtures.redis_server import cancel_while_stalled


class SimulatedClock:
    """Stands in for the module's `time` and `asyncio`: sleep(d) records d, moves the clock by d
    and yields one loop turn, so the waits are read without waiting them out."""

    def __init__(self):
        self.now = 0.0
        self.delays = []

    def monotonic(self):
        return self.now

    async def sleep(self, delay, result=None):
        self.delays.append(delay)
        self.now += delay
        await asyncio.sleep(0)
        return result

    def __getattr__(self, name):  # the rest of `time` and `asyncio`
        return getattr(asyncio, name)


@pytest.fixture
def clock(monkeypatch):
    clock = SimulatedClock()
    monkeypatch.setattr(pelloran, "time", clock)
    monkeypatch.setattr(pelloran, "asyncio", clock)
    return clock


def count_releases(cache, before_first):
    """Wraps cache.release_lock: records each release sent; the first one waits for the event
    returned, then runs `before_first` (a coroutine function) and goes out."""
    real_release = cache.release_lock
    sent = []
    go = asyncio.Event()

    async def release(name, owner):
        sent.append(owner)
        if len(sent) == 1:
            await go.wait()
            await before_first()
        return await real_release(name, owner)

    cache.release_lock = release
    return sent, go


@pytest.mark.own_redis_server
async def test_a_release_that_cannot_reach_the_server_backs_off(cache, redis_server, clock, pelloran_logs):
    # The server is gone before the first release: each failed try is followed by one wait,
    # doubling from 0.05 s up to 1 s, until the lock's TTL (5 s) has run out.
    async def stop_server():
        redis_server.stop()

    sent, go = count_releases(cache, stop_server)
    await cancel_while_stalled(redis_server, cache.acquire_lock_with_token("job", 5))
    go.set()
    await until(lambda: not pelloran._pending_lock_releases())
    assert clock.delays[:6] == [0.05, 0.1, 0.2, 0.4, 0.8, 1.0]
    assert max(clock.delays) == 1.0 and sum(clock.delays) == pytest.approx(5.0)
    assert len(sent) == len(clock.delays) + 1  # one try per wait, and the one that found the TTL out
    assert "Could not release lock 'job' after a cancelled acquisition" in pelloran_logs.text


@pytest.mark.own_redis_server
async def test_a_release_refused_for_its_credentials_is_not_retried(redis_server_auth, settings, clock,
                                                                    pelloran_logs):
    # The connection drops before the release goes out, and the new connection's AUTH is
    # refused (the password was changed meanwhile): no try follows, though the TTL has long to run.
    settings.redis_url = redis_server_auth.url
    cache = pelloran.RedisCache()
    await cache.connect()
    raw = redis_server_auth.client()
    connection = await cache.client.execute_command("CLIENT", "ID")

    async def drop_and_change_password():
        raw.config_set("requirepass", "another-pass")
        raw.client_kill_filter(_id=connection)

    sent, go = count_releases(cache, drop_and_change_password)
    try:
        await cancel_while_stalled(redis_server_auth, cache.acquire_lock_with_token("job", 60))
        go.set()
        await until(lambda: not pelloran._pending_lock_releases())
        assert len(sent) == 2 and clock.delays == [0.05]
        assert "Could not release lock 'job' after a cancelled acquisition" in pelloran_logs.text
        assert redis_server_auth.password not in pelloran_logs.text
    finally:
        raw.config_set("requirepass", redis_server_auth.password)
        await cache.close()


@pytest.mark.own_redis_server
@pytest.mark.parametrize("waiting", ["for its reply", "in its back-off"])
def test_a_release_let_go_with_its_closed_loop_is_collected_and_logs_nothing(redis_server, redis_url, waiting,
                                                                             caplog, capfd):
    # loop.close() (not asyncio.run) while the release waits for the paused server's reply, or
    # waits to try again after the stopped server refused it: the loop, the release's task and
    # its coroutine are collected, and nothing is reported (no "Task was destroyed but it is
    # pending!").
    caplog.set_level(logging.DEBUG, logger="asyncio")
    backing_off = []

    class LongBackOff:  # the module's asyncio, with a back-off that outlasts the test
        def sleep(self, delay):
            backing_off.append(delay)
            return asyncio.sleep(3600)

        def __getattr__(self, name):
            return getattr(asyncio, name)

    async def cancelled(cache):
        if waiting == "for its reply":
            redis_server.pause()  # resumed after the loop is closed
            task = asyncio.ensure_future(cache.acquire_lock_with_token("job", 60))
            await asyncio.sleep(0.05)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            await until(lambda: pelloran._pending_lock_releases())
        else:
            async def stop_server():
                redis_server.stop()

            _, go = count_releases(cache, stop_server)
            await cancel_while_stalled(redis_server, cache.acquire_lock_with_token("job", 60))
            go.set()
            await until(lambda: backing_off)
        for _ in range(3):
            await asyncio.sleep(0)  # the release is written and waits for its reply, or sleeps
        (release,) = pelloran._pending_lock_releases()
        return weakref.ref(release), weakref.ref(release.get_coro())

    refs = []
    for _ in range(3):
        if not redis_server.proc:
            redis_server.start()
        loop = asyncio.new_event_loop()
        cache = pelloran.RedisCache()
        loop.run_until_complete(cache.connect())
        with pytest.MonkeyPatch.context() as patch:
            if waiting == "in its back-off":
                patch.setattr(pelloran, "asyncio", LongBackOff())
            try:
                task, coro = loop.run_until_complete(cancelled(cache))
            finally:
                if redis_server.paused:
                    redis_server.resume()
        loop.close()
        refs.append((weakref.ref(loop), task, coro))
        del loop, cache
    collect()
    assert [[ref() for ref in kind] for kind in zip(*refs)] == [[None] * 3] * 3
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio" and r.levelno >= logging.INFO] == []
    assert capfd.readouterr().err == ""
