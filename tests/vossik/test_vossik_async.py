"""The store as a host process drives it: cancellation with requests in flight, collection
at every allocation, loops replaced or closed, fork, two threads with two loops."""

from __future__ import annotations

import asyncio
import gc
import os
import threading

import pytest

from quorvane.storage import vossik

from .conftest import entity, sparse, vec

N = 12


async def seeded():
    store = await vossik.get_qdrant()
    ents = [entity(n, file=f"f{n}.py") for n in range(1, N + 1)]
    await store.upsert_hybrid(ents, [vec(1, n) for n in range(1, N + 1)], [sparse([n], [1.0]) for n in range(1, N + 1)])
    return store


async def one_file(store, n):
    hits = await store.search(vec(1, n), 5, {"file": f"f{n}.py"})
    assert [h["file"] for h in hits] == [f"f{n}.py"]
    return n


async def test_cancel_some_requests_while_others_are_in_flight(qdrant, qurl):
    store = await seeded()
    qdrant.set_delay(0.2, path_contains="/points/query")
    tasks = [asyncio.create_task(one_file(store, n)) for n in range(1, N + 1)]
    await asyncio.sleep(0.05)
    for t in tasks[::3]:
        t.cancel()
    results = await asyncio.gather(*tasks, return_exceptions=True)
    for n, r in enumerate(results, 1):
        if (n - 1) % 3 == 0:
            assert isinstance(r, asyncio.CancelledError)
        else:
            assert r == n
    qdrant.set_delay(0)
    # the client goes on with every caller getting its own reply
    assert await asyncio.gather(*(one_file(store, n) for n in range(1, N + 1))) == list(range(1, N + 1))
    with pytest.raises(asyncio.TimeoutError):
        qdrant.delay_next(1, path_contains="/points/scroll")
        await asyncio.wait_for(store.count_points(), 0.1)
    assert await store.count_points() == N


async def test_cancel_at_every_await_of_an_upsert(qdrant, qurl):
    store = await seeded()
    for delay in (0, 0.0005, 0.002, 0.01):
        t = asyncio.create_task(store.upsert_hybrid([entity(99)], [vec(1)], [sparse([1], [1.0])]))
        await asyncio.sleep(delay)
        t.cancel()
        try:
            await t
        except asyncio.CancelledError:
            pass
    assert await store.count_points() in (N, N + 1)
    assert await one_file(store, 3) == 3


async def test_gc_threshold_one(qdrant, qurl):
    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        store = await seeded()
        for _ in range(2):
            assert sorted(await asyncio.gather(*(one_file(store, n) for n in range(1, 6)))) == [1, 2, 3, 4, 5]
            pages = [p async for p in store.scroll_all_points(None, 5)]
            assert sum(len(p) for p in pages) == N
            assert (await store.get_stats())["points_count"] == N
    finally:
        gc.set_threshold(*old)


def test_process_wide_store_across_loops_and_a_closed_loop(qdrant, qurl):
    asyncio.run(seeded())
    store = vossik._qdrant_storage
    assert asyncio.run(one_file(store, 2)) == 2
    qdrant.set_delay(1, path_contains="/points/query")
    loop = asyncio.new_event_loop()
    loop.create_task(store.search(vec(1), 3))
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.close()  # closed with the query in flight
    qdrant.set_delay(0)
    assert asyncio.run(one_file(store, 4)) == 4
    assert asyncio.run(vossik.get_qdrant()) is store
    asyncio.run(vossik.reset_qdrant())


def test_two_threads_two_loops_share_the_store(qdrant, qurl):
    store = asyncio.run(seeded())
    errors = []

    def worker(offset):
        async def go():
            for _ in range(3):
                got = await asyncio.gather(*(one_file(store, n) for n in range(1 + offset, N + 1, 2)))
                assert got == list(range(1 + offset, N + 1, 2))

        try:
            asyncio.run(go())
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_uses_the_store(qdrant, qurl):
    store = asyncio.run(seeded())
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if asyncio.run(one_file(store, 5)) == 5 else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert asyncio.run(one_file(store, 6)) == 6


def test_a_cycle_through_the_page_iterator_is_collected():
    import weakref

    store = vossik.QdrantStorage()
    store.pages = store.scroll_all_points("r1", 10)
    ref = weakref.ref(store)
    del store
    gc.collect()
    assert ref() is None


def _every_coroutine(store):
    """One call of each of the store's coroutines (and the module's), on seeded data."""
    dense, sp = vec(1, 2), sparse([2], [1.0])
    ents = [entity(n, file=f"f{n}.py") for n in range(1, 4)]

    def fresh_detection():
        store._schema_type = None
        return store.detect_schema()

    def fresh_slot():
        vossik._qdrant_storage = None
        return vossik.get_qdrant()

    return {
        "connect": lambda: store.connect(),
        "detect_schema": fresh_detection,
        "upsert_hybrid": lambda: store.upsert_hybrid(ents, [vec(1, n) for n in range(1, 4)],
                                                     [sparse([n], [1.0]) for n in range(1, 4)]),
        "upsert_entities": lambda: store.upsert_entities(ents, [vec(1, n) for n in range(1, 4)]),
        "hybrid_search": lambda: store.hybrid_search(dense, sp, 5, {"repo": "r1"}),
        "search": lambda: store.search(dense, 5),
        "sparse_search": lambda: store.sparse_search(sp, 5),
        "delete_by_file": lambda: store.delete_by_file("none.py"),
        "delete_by_ids": lambda: store.delete_by_ids([pid_text(10_000)]),
        "delete_by_repo": lambda: store.delete_by_repo("none"),
        "update_file_path": lambda: store.update_file_path("f1.py", "f1.py"),
        "count_points": lambda: store.count_points(batch_size=3),
        "count_points_by_repo": lambda: store.count_points_by_repo(batch_size=3),
        "get_stats": lambda: store.get_stats(),
        "page": lambda: store.scroll_all_points(batch_size=3).__anext__(),
        "recreate_collection_hybrid": lambda: store.recreate_collection_hybrid(),
        "get_qdrant": fresh_slot,
        "reset_qdrant": lambda: vossik.reset_qdrant(),
    }


def pid_text(n):
    from .conftest import pid

    return pid(n)


async def test_cancelled_at_every_await_of_every_coroutine(qdrant, qurl):
    """Each coroutine, cancelled at each of its awaits (before and after the awaited reply
    came): the cancellation passes through, and the store goes on answering correctly."""
    from fixtures.stepping import cancel_at_every_suspension

    store = await seeded()
    for name, make in _every_coroutine(store).items():
        await cancel_at_every_suspension(make)
        store = await seeded()  # the slot may have been emptied or refilled
        assert await store.count_points() == N, name
        assert await one_file(store, 7) == 7, name


def test_store_closed_on_one_thread_while_another_loop_queries(qdrant, qurl):
    """The process-wide store closed by one thread while a query of another thread's loop is
    in flight: that query fails at once on its own thread; nothing waits for ever."""
    import concurrent.futures

    store = asyncio.run(seeded())
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        qdrant.set_delay(30, path_contains="/points/query")
        query = asyncio.run_coroutine_threadsafe(store.search(vec(1), 3), loop)
        with pytest.raises(concurrent.futures.TimeoutError):
            query.result(0.3)  # in flight
        asyncio.run(vossik.reset_qdrant())
        with pytest.raises(vossik.HttpConnectError, match="closed"):
            query.result(5)  # at once: not at the loop's next timer (libcurl's, 10 s away)
    finally:
        qdrant.set_delay(0)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()


async def test_page_iterator_abandoned_mid_request_and_collected(qdrant, qurl):
    """An iterator dropped while its page request is in flight: the request is withdrawn when
    the iterator and its step are collected, and the store goes on."""
    store = await seeded()
    for _ in range(3):
        pages = store.scroll_all_points(batch_size=5)
        assert len(await pages.__anext__()) == 5
        step = pages.__anext__()
        waiting = step.send(None)  # the next page's request is in flight
        assert not waiting.done()
        del pages, step
        gc.collect()
        await asyncio.sleep(0)
        assert waiting.cancelled()
    assert await store.count_points() == N
    assert await one_file(store, 9) == 9
