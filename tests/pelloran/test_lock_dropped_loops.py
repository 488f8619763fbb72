"""A lock's release on loops dropped without close(): the release that follows a cancelled
acquisition, held by its loop until it ends, keeps neither the loop nor its descriptors."""

from __future__ import annotations

import asyncio

import pytest

from fixtures.dropped_loops import left_by_dropped_loops
from quorvane.storage import pelloran


@pytest.mark.own_redis_server
def test_a_loop_dropped_while_a_release_waits_for_its_reply_is_collected(redis_server, redis_url):
    """The server is paused: an acquisition is cancelled and its release waits for the reply. Each
    loop dropped meanwhile is collected with the release's task, and its socket is closed (the
    loops dropped before never run again, though the server answers them once resumed)."""

    async def release_left_waiting():
        if redis_server.paused:
            redis_server.resume()
        cache = pelloran.RedisCache()
        await cache.connect()
        redis_server.pause()
        acquiring = asyncio.ensure_future(cache.acquire_lock_with_token("job", 60))
        await asyncio.sleep(0.05)  # the acquisition is written, and waits for the paused server
        acquiring.cancel()
        with pytest.raises(asyncio.CancelledError):
            await acquiring
        await asyncio.get_running_loop().create_future()  # stays, as the release does

    try:
        left = left_by_dropped_loops(release_left_waiting, lambda i: bool(pelloran._pending_lock_releases()))
    finally:
        if redis_server.paused:
            redis_server.resume()
    assert left == (0, 0)
