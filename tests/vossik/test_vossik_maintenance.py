"""Deletes, path updates, paging, counts and statistics."""

from __future__ import annotations

import asyncio
import logging

import pytest

from quorvane.storage import vossik

from .conftest import DIM, Recorder, entity, pid, sparse, vec

models = vossik.models


async def put(store, ents):
    await store.upsert_hybrid(ents, [vec(1)] * len(ents), [sparse([1], [1.0])] * len(ents))


async def ids_of(store, **kw):
    records, _ = await store.client.scroll("code_entities", limit=1000, **kw)
    return sorted(r.id for r in records)


async def test_deletes(qdrant, store):
    await put(store, [entity(1, file="a.py"), entity(2, file="a.py", repo="r2"), entity(3, file="b.py"),
                      entity(4, file="c.py", repo=""), entity(5, file="c.py", repo="r3")])
    await store.delete_by_file("a.py", "r2")
    assert await ids_of(store) == [pid(1), pid(3), pid(4), pid(5)]
    await store.delete_by_file("a.py", "")
    assert await ids_of(store) == [pid(3), pid(4), pid(5)]
    await store.delete_by_repo("")
    assert await ids_of(store) == [pid(3), pid(5)]
    qdrant.clear_requests()
    assert await store.delete_by_ids([pid(3), pid(3)]) == 2
    (req,) = qdrant.requests
    assert req["path"] == "/collections/code_entities/points/delete" and req["body"] == {"points": [pid(3)] * 2}
    assert await ids_of(store) == [pid(5)]
    await store.delete_by_file("c.py")
    assert await ids_of(store) == []


async def test_delete_by_ids_text_ids_and_empty(recorder):
    s = vossik.QdrantStorage()
    assert await s.delete_by_ids([]) == 0 and await s.delete_by_ids(None) == 0  # never connected
    s._client = recorder
    assert await s.delete_by_ids(["a", "a", 7]) == 3
    name, call = recorder.calls[-1]
    assert name == "delete" and call["points_selector"] == models.PointIdsList(points=["a", "a", "7"])


async def test_update_file_path(qdrant, store):
    await put(store, [entity(1, file="old.py"), entity(2, file="old.py", repo="r2"), entity(3, file="x.py")])
    qdrant.clear_requests()
    assert await store.update_file_path("none.py", "n.py") == 0
    assert [r["path"] for r in qdrant.requests] == ["/collections/code_entities/points/scroll"]
    assert qdrant.requests[0]["body"]["limit"] == 10000 and not qdrant.requests[0]["body"].get("with_vector")
    assert await store.update_file_path("old.py", "new.py", "r2") == 1
    assert await store.update_file_path("old.py", "old.py") == 1
    records, _ = await store.client.scroll("code_entities", limit=10, with_vectors=True)
    files = {r.id: r.payload["file"] for r in records}
    assert files == {pid(1): "old.py", pid(2): "new.py", pid(3): "x.py"}
    assert all(r.vector for r in records)


async def test_update_file_path_reads_one_page_only(recorder):
    s = vossik.QdrantStorage()
    s._client = recorder
    page = [models.Record(id=n) for n in range(3)]
    recorder.replies["scroll"] = lambda: (page, "more")
    assert await s.update_file_path("a", "b", "r") == 3
    (_, scroll), (name, setp) = recorder.calls
    assert scroll["limit"] == 10000 and scroll["offset"] if "offset" in scroll else True
    assert [c.key for c in scroll["scroll_filter"].must] == ["file", "repo"]
    assert name == "set_payload" and setp["payload"] == {"file": "b"} and setp["points"] == [0, 1, 2]


async def test_scroll_all_points_pages(qdrant, store):
    assert [p async for p in store.scroll_all_points()] == []
    await put(store, [entity(n, repo="r1" if n % 2 else "r2") for n in range(1, 8)])
    qdrant.clear_requests()
    pages = [p async for p in store.scroll_all_points("r1", 2)]
    assert [len(p) for p in pages] == [2, 2]
    assert all(r.payload["repo"] == "r1" and r.vector for p in pages for r in p)
    assert len(qdrant.requests) == 2  # the last page came without a next offset
    assert qdrant.requests[0]["body"]["with_vector"] is True
    pages = store.scroll_all_points(batch_size=3)
    first = await pages.__anext__()
    assert len(first) == 3
    await pages.aclose()
    with pytest.raises(StopAsyncIteration):
        await pages.__anext__()


async def test_scroll_stops_on_an_empty_page_and_sends_the_limit_unchanged(recorder):
    s = vossik.QdrantStorage()
    pages = s.scroll_all_points(None, 0)  # nothing is asked before the first page
    with pytest.raises(RuntimeError, match="not connected"):
        await pages.__anext__()
    s._client = recorder
    recorder.replies["scroll"] = [lambda: ([models.Record(id=1)], 5), lambda: ([], 9)]
    assert [p async for p in s.scroll_all_points(None, 0)] == [[models.Record(id=1)]]
    assert [c["limit"] for _, c in recorder.calls] == [0, 0]
    assert [c["offset"] for _, c in recorder.calls] == [None, 5]
    recorder.replies["scroll"] = lambda: ["not", "a", "pair"]
    with pytest.raises(ValueError):
        await s.scroll_all_points().__anext__()


async def test_scroll_ends_after_a_failed_step(recorder):
    s = vossik.QdrantStorage()
    s._client = recorder

    def refused():
        raise ConnectionError("refused")

    recorder.replies["scroll"] = [lambda: ([models.Record(id=1)], 5), refused, lambda: ([models.Record(id=2)], None)]
    pages = s.scroll_all_points()
    assert await pages.__anext__() == [models.Record(id=1)]
    with pytest.raises(ConnectionError, match="refused"):
        await pages.__anext__()
    for step in (pages.__anext__, lambda: pages.asend(None)):
        with pytest.raises(StopAsyncIteration):
            await step()
    assert [p async for p in pages] == []
    assert len(recorder.calls) == 2


def _paged(recorder, pages):
    """A store whose client answers scroll requests with `pages` (offsets 1, 2, ..., then None)."""
    s = vossik.QdrantStorage()
    s._client = recorder
    recorder.replies["scroll"] = [
        (lambda p=p, n=n: (p, n + 1 if n + 1 < len(pages) else None)) for n, p in enumerate(pages)]
    return s


async def test_scroll_all_points_is_an_asynchronous_generator(recorder):
    import collections.abc

    s = _paged(recorder, [[models.Record(id=1)], [models.Record(id=2)], [models.Record(id=3)]])
    pages = s.scroll_all_points()
    assert isinstance(pages, collections.abc.AsyncGenerator)
    assert pages.__aiter__() is pages and pages.ag_running is False
    with pytest.raises(TypeError, match="can't send non-None value to a just-started async generator"):
        await pages.asend("value")
    assert recorder.calls == []
    assert await pages.asend(None) == [models.Record(id=1)]
    assert await pages.asend("ignored") == [models.Record(id=2)]
    with pytest.raises(LookupError, match="stop here"):
        await pages.athrow(LookupError("stop here"))
    with pytest.raises(StopAsyncIteration):
        await pages.__anext__()
    assert await pages.athrow(ValueError) is None  # an ended generator takes nothing more
    assert await pages.aclose() is None
    assert len(recorder.calls) == 2


@pytest.mark.parametrize("args, kind, text", [
    ((KeyError,), KeyError, None),
    ((KeyError, "k"), KeyError, "'k'"),
    ((KeyError("i"),), KeyError, "'i'"),
    ((KeyError("i"), "v"), TypeError, "instance exception may not have a separate value"),
    (("text",), TypeError, "exceptions must be classes or instances deriving from BaseException, not str"),
])
async def test_scroll_athrow_takes_what_generators_take(recorder, args, kind, text):
    s = _paged(recorder, [[models.Record(id=1)]])
    pages = s.scroll_all_points()
    with pytest.raises(kind) as raised:
        await pages.athrow(*args)
    if text is not None:
        assert str(raised.value) == text
    if kind is KeyError:  # thrown before the first page: the generator ended without a request
        with pytest.raises(StopAsyncIteration):
            await pages.__anext__()
        assert recorder.calls == []


async def test_scroll_refuses_a_step_while_one_runs():
    release = asyncio.Event()

    class SlowClient:
        async def scroll(self, **kwargs):
            await release.wait()
            return [models.Record(id=1)], None

    s = vossik.QdrantStorage()
    s._client = SlowClient()
    pages = s.scroll_all_points()
    first = asyncio.ensure_future(pages.__anext__())
    await asyncio.sleep(0)
    assert pages.ag_running is True
    for call, op in [(pages.__anext__, "anext"), (lambda: pages.asend(None), "anext"),
                     (lambda: pages.athrow(ValueError), "athrow"), (pages.aclose, "aclose")]:
        with pytest.raises(RuntimeError, match=rf"^{op}\(\): asynchronous generator is already running$"):
            await call()
    release.set()
    assert await first == [models.Record(id=1)]
    assert pages.ag_running is False
    with pytest.raises(StopAsyncIteration):  # the page came without a next offset
        await pages.__anext__()


async def test_counts(qdrant, store):
    assert await store.count_points("r1") == 0
    assert await store.count_points_by_repo("r1") == {"r1": 0}
    await put(store, [entity(n) for n in range(1, 6)] + [entity(9, repo="r2")])
    assert await store.count_points() == 6
    qdrant.clear_requests()
    assert await store.count_points("r1", 0) == 5
    assert [r["body"]["limit"] for r in qdrant.requests] == [1] * 5
    assert await store.count_points(batch_size=-3) == 6
    qdrant.clear_requests()
    assert await store.count_points_by_repo(batch_size=4) == {"r1": 5, "r2": 1}
    assert qdrant.requests[0]["body"]["with_payload"] == ["repo"] and not qdrant.requests[0]["body"].get("with_vector")


async def test_count_points_by_repo_buckets(store):
    c = store.client
    payloads = [{"repo": "r1"}, {"repo": ""}, {"repo": None}, {"file": "x"}, {"repo": 5}]
    await c.upsert("code_entities", [
        models.PointStruct(id=n, vector={"dense": vec(1)}, payload=p) for n, p in enumerate(payloads, 1)])
    counts = await store.count_points_by_repo()
    assert counts == {"r1": 1, "__missing__": 3, "5": 1}
    assert list(counts) == ["r1", "__missing__", "5"]


async def test_stats(qdrant, store, caplog):
    await put(store, [entity(1), entity(2)])
    stats = await store.get_stats()
    assert list(stats) == ["vectors_count", "indexed_vectors_count", "points_count", "status", "schema_type"]
    assert stats["vectors_count"] == stats["points_count"] == 2
    assert stats["status"] == "green" and type(stats["status"]) is str and stats["schema_type"] == "hybrid"
    store._schema_type = "missing"
    assert (await store.get_stats())["schema_type"] == "missing"
    caplog.set_level(logging.WARNING, "quorvane.storage.vossik")
    qdrant.fail_next(500)
    assert await store.get_stats() == {"vectors_count": 0, "indexed_vectors_count": 0, "points_count": 0,
                                       "status": "unknown", "schema_type": "missing"}
    assert "Failed to get stats: Unexpected Response: 500" in caplog.text


async def test_stats_before_connect(caplog):
    caplog.set_level(logging.WARNING, "quorvane.storage.vossik")
    stats = await vossik.QdrantStorage().get_stats()
    assert stats["status"] == "unknown"
    assert "Failed to get stats: Qdrant client not connected. Call connect() first." in caplog.text


async def test_server_errors_propagate_unchanged(qdrant, store):
    qdrant.fail_next(500, path_contains="/points/delete")
    with pytest.raises(vossik.UnexpectedResponse) as info:
        await store.delete_by_repo("r1")
    assert info.value.status_code == 500 and b"error" in info.value.content
    # a reused connection found closed is tried once more on a fresh one: drop both
    qdrant.drop_next(count=2, path_contains="/points/scroll")
    with pytest.raises(vossik.HttpConnectError):
        await store.count_points()
    assert await store.count_points() == 0
    await put(store, [entity(1, file="a")])
    qdrant.fail_next(500, path_contains="/points/payload")
    with pytest.raises(vossik.UnexpectedResponse):
        await store.update_file_path("a", "b")
    assert (await store.client.scroll("code_entities"))[0][0].payload["file"] == "a"


@pytest.mark.parametrize("reply, error, message", [
    (5, TypeError, r"^cannot unpack non-iterable int object$"),
    (([],), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
    (["not", "a", "pair"], ValueError, r"^too many values to unpack \(expected 2\)$"),
])
async def test_a_scroll_reply_that_is_not_a_pair_raises_as_unpacking_does(recorder, reply, error, message):
    s = vossik.QdrantStorage()
    s._client = recorder
    recorder.replies["scroll"] = lambda: reply
    with pytest.raises(error, match=message):
        await s.scroll_all_points().__anext__()
    recorder.replies["scroll"] = lambda: reply
    with pytest.raises(error, match=message):
        await s.count_points_by_repo("r")
