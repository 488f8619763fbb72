"""The reference host's pipeline under the index lock: a writer whose lock passed to another
indexer in the middle of a file never removes or replaces what the new holder wrote, and the
next index converges."""

from __future__ import annotations

import asyncio
import threading

import pytest
from pipeline_support import REPO, LockThatLooksHeld, graph_entities, points, ref

from quorvane.storage import pelloran, tarnelle

from fixtures.polling import until

OLD = "def x():\n    return 1\n\n\ndef y():\n    return 2\n"
NEW = "def x():\n    return 10\n\n\ndef z():\n    return 3\n"


class PausedGraph:
    """The graph store's client; the first fenced upsert, once written, holds its worker thread
    until `resume` is set, as a writer stalls when its lock expires in the middle of a file."""

    def __init__(self, graph) -> None:
        self._graph = graph
        self.paused = threading.Event()
        self.resume = threading.Event()

    def __getattr__(self, name: str):
        return getattr(self._graph, name)

    def upsert_entities_with_fencing(self, *args, **kwargs):
        written = self._graph.upsert_entities_with_fencing(*args, **kwargs)
        if not self.paused.is_set():
            self.paused.set()
            self.resume.wait(timeout=10)
        return written


async def stored(stores) -> tuple[set[str], set[str]]:
    return set(graph_entities(stores.graph)), set(await points(stores.vectors))


async def new_holder_indexes(stores, path, root) -> None:
    """Another indexer takes the repository's lock (the first writer's has expired) and indexes
    the file's new version."""
    await stores.cache.force_release_lock(f"index:{REPO}")
    path.write_text(NEW)
    async with pelloran.IndexLock(stores.cache, REPO) as lock:
        await ref.IndexingPipeline(REPO).index_file(path, repo_root=root, lock=lock)
    assert await stored(stores) == ({"x", "z"}, {"x", "z"})


async def test_a_writer_that_lost_its_lock_mid_file_stops_before_its_next_store_step(stores, tmp_path,
                                                                                    monkeypatch):
    path = tmp_path / "mod.py"
    path.write_text(OLD)
    paused = PausedGraph(stores.graph)
    monkeypatch.setattr(tarnelle, "_arango_client", paused)
    async with pelloran.IndexLock(stores.cache, REPO) as old_lock:
        writer = asyncio.create_task(ref.IndexingPipeline(REPO).index_file(path, repo_root=tmp_path,
                                                                            lock=old_lock))
        await until(paused.paused.is_set)
        await new_holder_indexes(stores, path, tmp_path)
        paused.resume.set()
        with pytest.raises(pelloran.LockLostError):
            await writer
    assert await stored(stores) == ({"x", "z"}, {"x", "z"})


async def test_a_stale_writer_past_its_last_check_deletes_no_point_of_a_newer_token(stores, tmp_path,
                                                                                   monkeypatch):
    path = tmp_path / "mod.py"
    path.write_text(OLD)
    async with pelloran.IndexLock(stores.cache, REPO) as grant:
        stale = LockThatLooksHeld(grant.owner_id, grant.fencing_token)
    paused = PausedGraph(stores.graph)
    monkeypatch.setattr(tarnelle, "_arango_client", paused)
    writer = asyncio.create_task(ref.IndexingPipeline(REPO).index_file(path, repo_root=tmp_path, lock=stale))
    await until(paused.paused.is_set)
    await new_holder_indexes(stores, path, tmp_path)
    paused.resume.set()
    await writer

    graph_names, point_names = await stored(stores)
    assert graph_names == {"x", "z"}
    # nothing the new holder wrote is gone or replaced; the stale writer's new point is left over
    assert point_names == {"x", "y", "z"}
    assert (await points(stores.vectors))["x"]["text"].endswith("return 10")

    async with pelloran.IndexLock(stores.cache, REPO) as lock:
        await ref.IndexingPipeline(REPO).index_file(path, repo_root=tmp_path, lock=lock)
    assert await stored(stores) == ({"x", "z"}, {"x", "z"})
