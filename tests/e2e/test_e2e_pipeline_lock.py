"""The reference host's pipeline under the index lock: a writer whose lock passed to another
indexer in the middle of a file never removes or replaces what the new holder wrote, whatever
the lock's enforcement policy; a full run that lost its lock saves no scan state; and the next
index converges."""

from __future__ import annotations

import asyncio
import logging

import pytest
from pipeline_support import REPO, LockThatLooksHeld, Pause, PausedGraph, graph_entities, points, ref

from quorvane.storage import pelloran, tarnelle

from fixtures.polling import until

OLD = "def x():\n    return int(1)\n\n\ndef y():\n    return int(2)\n"
NEW = "def x():\n    return 10\n\n\ndef z():\n    return 3\n"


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


def dangling_contains_edges(graph) -> list[str]:
    """File-contains edges to an entity the graph store does not hold."""
    return graph._aql_list("FOR c IN file_contains FILTER DOCUMENT(c._to) == null RETURN c._to")


@pytest.mark.parametrize("step", ["upsert_entities_with_fencing", "add_relationships_batch"])
async def test_a_writer_that_lost_its_lock_mid_file_stops_before_its_next_store_step(stores, tmp_path,
                                                                                    monkeypatch, step):
    path = tmp_path / "mod.py"
    path.write_text(OLD)
    paused = PausedGraph(stores.graph, step)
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
    assert dangling_contains_edges(stores.graph) == []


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


@pytest.mark.parametrize("noticed", ["while the file is read", "between two files of a watcher's batch",
                                     "during a full run's scan"])
async def test_a_writer_carrying_on_after_a_lost_lock_is_refused_by_its_runs_token(stores, tmp_path, settings,
                                                                                  monkeypatch, noticed):
    # best_effort lets a writer carry on after a loss, and the lock forgets its token then
    settings.lock_enforcement = "best_effort"
    path = tmp_path / "mod.py"
    path.write_text(OLD)
    (tmp_path / "a.py").write_text("def a():\n    return 0\n")
    pipeline = ref.IndexingPipeline(REPO)
    if noticed == "during a full run's scan":
        pause = PausedGraph(stores.graph, "load_change_detection_state")
        monkeypatch.setattr(tarnelle, "_arango_client", pause)
    else:  # the writer pauses once it has read the old source of mod.py
        pause = Pause()
        real_prepare = ref.IndexingPipeline._prepare

        def prepare(self, root, file_path, rel, sparse_service):
            call = pause.after(real_prepare) if rel == "mod.py" else real_prepare
            return call(self, root, file_path, rel, sparse_service)

        monkeypatch.setattr(ref.IndexingPipeline, "_prepare", prepare)

    async def lose(lock) -> None:
        await stores.cache.force_release_lock(f"index:{REPO}")
        await lock.assert_held(force=True)  # warns and carries on
        assert lock.lock_lost and lock.fencing_token is None

    async with pelloran.IndexLock(stores.cache, REPO) as old_lock:
        if noticed == "during a full run's scan":
            writer = asyncio.create_task(pipeline.index_repository(tmp_path, lock=old_lock))
        elif noticed == "while the file is read":
            writer = asyncio.create_task(pipeline.index_file(path, repo_root=tmp_path, lock=old_lock))
        else:
            await pipeline.index_file(tmp_path / "a.py", repo_root=tmp_path, lock=old_lock)
            await lose(old_lock)
            writer = asyncio.create_task(pipeline.index_file(path, repo_root=tmp_path, lock=old_lock))
        await until(pause.paused.is_set)
        if not old_lock.lock_lost:
            await lose(old_lock)
        path.write_text(NEW)
        async with pelloran.IndexLock(stores.cache, REPO) as new_lock:
            await ref.IndexingPipeline(REPO).index_file(path, repo_root=tmp_path, lock=new_lock)
        pause.resume.set()
        with pytest.raises(tarnelle.StaleFenceTokenError):
            await writer

    graph_names, point_names = await stored(stores)
    assert graph_names - {"a"} == point_names - {"a"} == {"x", "z"}
    assert {e["lock_token"] for name, e in graph_entities(stores.graph).items() if name != "a"} == {2}
    assert stores.graph.load_change_detection_state(REPO) is None  # the refused run saved nothing


def lose_the_lock_after(monkeypatch, stores, step: str, rel: str) -> None:
    """The repository's lock is taken from its holder right after the store step `step` of the
    file `rel`, as when it expires while that step runs."""
    async def lose() -> None:
        await stores.cache.force_release_lock(f"index:{REPO}")

    if step == "upsert_points":
        real_upsert = ref.stores.upsert_points

        async def upsert(qdrant, entities, *args):
            await real_upsert(qdrant, entities, *args)
            if entities[0]["file"] == rel:
                await lose()

        monkeypatch.setattr(ref.stores, "upsert_points", upsert)
        return
    real_off_loop = ref.stores.off_loop

    async def off_loop(call, /, *args, **kwargs):
        result = await real_off_loop(call, *args, **kwargs)
        if getattr(call, "__name__", None) == step and rel in repr(args):
            await lose()
        return result

    monkeypatch.setattr(ref.stores, "off_loop", off_loop)


@pytest.mark.parametrize("step", ["upsert_entities_with_fencing", "add_file_contains_edges_batch", "upsert_points"])
async def test_a_lock_lost_on_the_last_files_store_steps_ends_the_full_run_and_saves_nothing(stores, tmp_path,
                                                                                             monkeypatch, caplog, step):
    (tmp_path / "a.py").write_text("def a():\n    return 0\n")
    (tmp_path / "b.py").write_text(OLD)  # indexed last
    lose_the_lock_after(monkeypatch, stores, step, "b.py")
    caplog.set_level(logging.WARNING)
    with pytest.raises(pelloran.LockLostError):
        async with pelloran.IndexLock(stores.cache, REPO) as lock:
            await ref.IndexingPipeline(REPO).index_repository(tmp_path, lock=lock)
    assert stores.graph.load_change_detection_state(REPO) is None
    # the lost lock ends the run; it is no failure of the file, which the next run would retry
    assert not [r for r in caplog.records if r.getMessage().startswith("Failed to index")]
