"""The client across event loops, processes and threads: a loop closed with a write still
scheduled, a fork in the middle of a loop turn, two threads each running a loop."""
import asyncio
import os
import threading

import pytest

from fixtures.threads import run_in_threads
from quorvane.storage import pelloran

Redis = pelloran.Redis


def queue_then_stop(loop, coro):
    """Runs `coro` on `loop` until its command is queued, then stops the loop before the
    write scheduled for the end of that turn has run."""
    task = loop.create_task(coro)
    loop.call_soon(loop.stop)
    loop.run_forever()
    assert not task.done()
    return task


def test_loop_closed_before_its_scheduled_write_ran(redis_server):
    client = Redis.from_url(redis_server.url)
    loop = asyncio.new_event_loop()
    assert loop.run_until_complete(client.ping()) is True
    task = queue_then_stop(loop, client.set("k", "never sent"))
    task.cancel()
    loop.close()

    async def later():
        await asyncio.wait_for(client.set("k", "v"), 5)
        return await asyncio.wait_for(client.get("k"), 5)

    assert asyncio.run(later()) == "v"  # writes go out on the next loop
    assert asyncio.run(later()) == "v"
    asyncio.run(client.aclose())


def test_fork_with_a_write_scheduled_in_the_same_turn(redis_server):
    client = Redis.from_url(redis_server.url)

    async def child_work(i):
        await asyncio.wait_for(client.set(f"child{i}", str(i)), 5)
        return await asyncio.wait_for(client.get(f"child{i}"), 5)

    async def parent():
        await client.ping()
        codes = []
        for i in range(8):
            queued = asyncio.ensure_future(client.set("parent", str(i)))
            await asyncio.sleep(0)  # the SET is queued; its write runs later in this turn
            pid = os.fork()
            if pid == 0:
                code = 3
                try:
                    code = 0 if asyncio.run(child_work(i)) == str(i) else 1
                except BaseException:
                    code = 2
                os._exit(code)
            _, status = os.waitpid(pid, 0)
            codes.append(os.waitstatus_to_exitcode(status))
            assert await asyncio.wait_for(queued, 5) is True
        assert codes == [0] * 8
        assert await client.get("parent") == "7"
        await client.aclose()

    asyncio.run(parent())
    raw = redis_server.client()
    assert [raw.get(f"child{i}") for i in range(8)] == [str(i) for i in range(8)]


def test_two_threads_with_two_loops_share_one_client(redis_server):
    client = Redis.from_url(redis_server.url)
    start = threading.Barrier(2)

    def worker(i):
        async def work():
            start.wait()
            for n in range(300):
                await asyncio.wait_for(client.set(f"t{i}", f"{i}:{n}"), 5)
                got = await asyncio.wait_for(
                    asyncio.gather(client.get(f"t{i}"), client.ping(), client.exists(f"t{i}")), 5)
                assert got == [f"{i}:{n}", True, 1]
            return "done"

        return asyncio.run(work())

    assert run_in_threads(2, worker) == {0: "done", 1: "done"}

    async def after():  # the main thread's own loop gets a working connection too
        assert await client.ping() is True
        await client.aclose()

    asyncio.run(after())


@pytest.mark.own_redis_server
def test_close_from_another_thread_fails_the_waiting_caller(redis_server):
    client = Redis.from_url(redis_server.url)
    connected = threading.Event()

    def waiter(_):
        async def work():
            await client.ping()
            redis_server.pause()
            call = asyncio.ensure_future(client.get("k"))
            await asyncio.sleep(0.05)
            connected.set()  # this loop now waits in its selector while the other thread closes
            with pytest.raises(Redis.ConnectionError):
                await asyncio.wait_for(call, 5)
            return "failed as expected"

        return asyncio.run(work())

    def closer():
        connected.wait(10)
        asyncio.run(client.aclose())

    t = threading.Thread(target=closer)
    t.start()
    try:
        assert run_in_threads(1, waiter) == {0: "failed as expected"}
    finally:
        t.join(30)
        redis_server.resume()


def test_a_loop_collected_after_another_took_the_connection_leaves_it_alone(redis_server):
    # A closed loop is often collected much later, while the connection it made already
    # serves another loop: that loop's socket and waiting callers must not be touched.
    import gc

    client = Redis.from_url(redis_server.url)
    old = asyncio.new_event_loop()
    assert old.run_until_complete(client.ping()) is True
    old.close()

    async def on_the_next_loop():
        nonlocal old
        assert await client.ping() is True  # the connection moves to this loop
        pending = asyncio.ensure_future(client.set("k", "v"))
        old = None
        gc.collect()  # the first loop goes away now
        assert await asyncio.wait_for(pending, 5) is True
        return await asyncio.wait_for(client.get("k"), 5)

    gc.disable()  # the first loop must go at the collect above, not earlier
    try:
        assert asyncio.run(on_the_next_loop()) == "v"
    finally:
        gc.enable()
    asyncio.run(client.aclose())
