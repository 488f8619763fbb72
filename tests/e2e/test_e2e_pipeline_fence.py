"""The reference host's pipeline against stale writers, mostly under a lock whose policy lets its
holder carry on after a loss (best_effort): a run records the owner id and fencing token it saw
its lock hold as the repository's stored fence before its first store step (so a newer holder
whose work is only a removal refuses every older writer), writes only under that pair, its steps
that carry no fence (deletes, an empty write) first confirm that the stored fence is not newer,
and once refused the rest of the run is refused; a run that never saw its lock held writes
nothing. Whatever a stale run does, the newer holder's entities, points and scan state stay."""

from __future__ import annotations

import asyncio
import gc
from typing import NamedTuple

import pytest
from pipeline_support import REPO, LockThatLooksHeld, Pause, PausedGraph, graph_entities, points, ref, watch_one_batch

from quorvane.storage import pelloran, tarnelle

from fixtures.polling import until

XY = "def x():\n    return 1\n\n\ndef y():\n    return 2\n"
A1 = "def first():\n    return 1\n"
A2 = "def second():\n    return 2\n"
A3 = "def third():\n    return 3\n"


@pytest.fixture
def best_effort(settings):
    settings.lock_enforcement = "best_effort"


@pytest.fixture
def root(tmp_path):
    root = tmp_path / REPO
    root.mkdir()
    return root


async def lose(stores, lock) -> None:
    """The lock expires under its holder, which finds out and carries on (best_effort)."""
    await stores.cache.force_release_lock(f"index:{REPO}")
    await lock.assert_held(force=True)
    assert lock.lock_lost and lock.fencing_token is None


async def newer_holder_indexes(stores, root, *rels: str) -> int:
    """Another indexer takes the repository's lock and indexes the files; returns its token."""
    async with pelloran.IndexLock(stores.cache, REPO) as lock:
        pipeline = ref.IndexingPipeline(REPO)
        for rel in rels:
            await pipeline.index_file(root / rel, repo_root=root, lock=lock)
        return lock.fencing_token


async def of_file(stores, rel: str) -> tuple[dict[str, dict], dict[str, dict]]:
    """The stored entities and point payloads of one file, by entity name."""
    graph = {name: e for name, e in graph_entities(stores.graph).items() if e["file"] == rel}
    payloads = {name: p for name, p in (await points(stores.vectors)).items() if p["file"] == rel}
    return graph, payloads


async def assert_holds(stores, rel: str, names: set[str], pair: tuple[int, str | None]) -> None:
    """Both stores hold exactly `names` of the file, each written under the fencing pair `pair`."""
    graph, payloads = await of_file(stores, rel)
    assert set(graph) == set(payloads) == names
    assert {(e["lock_token"], e["lock_owner_id"]) for e in graph.values()} == {pair}
    assert {(p["lock_token"], p["lock_owner_id"]) for p in payloads.values()} == {pair}


def stored_pair(stores, rel: str) -> tuple[int, str]:
    entity = next(e for e in graph_entities(stores.graph).values() if e["file"] == rel)
    return entity["lock_token"], entity["lock_owner_id"]


@pytest.mark.parametrize("step", ["a full run removes the file it found deleted", "a file is read while empty"])
async def test_a_stale_step_without_a_fence_leaves_the_newer_holders_entities(stores, root, best_effort, core,
                                                                             monkeypatch, step):
    path = root / "b.py"
    path.write_text(XY)
    pipeline = ref.IndexingPipeline(REPO)
    async with pelloran.IndexLock(stores.cache, REPO) as first:
        await pipeline.index_repository(root, lock=first)
    pause = Pause()
    if step == "a full run removes the file it found deleted":
        path.unlink()
        monkeypatch.setattr(core, "detect_changes_from_repo", pause.after(core.detect_changes_from_repo))

        def run(lock):
            return pipeline.index_repository(root, lock=lock)
    else:  # an editor has truncated the file and not yet written its new text
        path.write_text("")
        real_prepare = ref.IndexingPipeline._prepare
        monkeypatch.setattr(ref.IndexingPipeline, "_prepare",
                            lambda self, *args: pause.after(real_prepare)(self, *args))

        def run(lock):
            return pipeline.index_file(path, repo_root=root, lock=lock)

    async with pelloran.IndexLock(stores.cache, REPO) as stale:
        writer = asyncio.create_task(run(stale))
        await until(pause.paused.is_set)
        await lose(stores, stale)
        path.write_text(XY)
        await newer_holder_indexes(stores, root, "b.py")
        newer = stored_pair(stores, "b.py")
        pause.resume.set()
        with pytest.raises(tarnelle.StaleFenceTokenError):
            await writer
    await assert_holds(stores, "b.py", {"x", "y"}, newer)


async def test_a_watcher_batch_refused_once_is_refused_to_its_end(stores, root, best_effort, monkeypatch):
    from quorvane.watcher import Change

    (root / "a.py").write_text(A1)
    (root / "b.py").write_text(XY)
    await newer_holder_indexes(stores, root, "a.py", "b.py")
    (root / "b.py").unlink()
    newer: list[tuple[int, str]] = []

    class LosingPipeline(ref.IndexingPipeline):
        async def index_file(self, file_path, *, repo_root, lock=None):
            if not newer:  # the batch's lock expires; b.py comes back, and another indexer indexes both
                await stores.cache.force_release_lock(f"index:{REPO}")
                (root / "a.py").write_text(A2)
                (root / "b.py").write_text(XY)
                await newer_holder_indexes(stores, root, "a.py", "b.py")
                newer.append(stored_pair(stores, "b.py"))
            return await super().index_file(file_path, repo_root=repo_root, lock=lock)

    results = await watch_one_batch(monkeypatch, root, [(Change.modified, str(root / "a.py")),
                                                        (Change.deleted, str(root / "b.py"))], LosingPipeline)
    # each refusal is that change's error result, as for any failure of one change
    assert [(r["file"], r["status"]) for r in results] == [("a.py", "error"), ("b.py", "error")]
    assert all(r["error"].startswith("Stale fencing token rejected") for r in results)
    await assert_holds(stores, "a.py", {"second"}, newer[0])
    await assert_holds(stores, "b.py", {"x", "y"}, newer[0])


async def test_once_refused_a_run_stays_refused_though_its_lock_still_looks_held(stores, root):
    (root / "a.py").write_text(A1)
    (root / "b.py").write_text(XY)
    async with pelloran.IndexLock(stores.cache, REPO) as first:
        grant = LockThatLooksHeld(first.owner_id, first.fencing_token)
    (root / "a.py").write_text(A2)
    await newer_holder_indexes(stores, root, "a.py", "b.py")
    newer = stored_pair(stores, "b.py")
    pipeline = ref.IndexingPipeline(REPO)
    (root / "a.py").write_text(A3)
    with pytest.raises(tarnelle.StaleFenceTokenError):
        await pipeline.index_file(root / "a.py", repo_root=root, lock=grant)
    with pytest.raises(tarnelle.StaleFenceTokenError) as refused:
        await pipeline.remove_file("b.py", lock=grant)
    assert (refused.value.incoming_token, refused.value.current_token) == (grant.fencing_token, newer[0])
    await assert_holds(stores, "a.py", {"second"}, newer)
    await assert_holds(stores, "b.py", {"x", "y"}, newer)


@pytest.mark.parametrize("call", ["index_repository", "index_file", "remove_file"])
async def test_a_run_that_never_saw_its_lock_held_writes_nothing(stores, root, best_effort, call):
    (root / "a.py").write_text(A1)
    (root / "b.py").write_text(XY)
    pipeline = ref.IndexingPipeline(REPO)
    async with pelloran.IndexLock(stores.cache, REPO) as lock:
        await lose(stores, lock)  # while the host did other work before the run
        (root / "a.py").write_text(A2)
        await newer_holder_indexes(stores, root, "a.py", "b.py")
        newer = stored_pair(stores, "a.py")
        (root / "a.py").write_text(A3)
        with pytest.raises(pelloran.LockLostError):
            if call == "index_repository":
                await pipeline.index_repository(root, lock=lock)
            elif call == "index_file":
                await pipeline.index_file(root / "a.py", repo_root=root, lock=lock)
            else:
                await pipeline.remove_file("b.py", lock=lock)
    await assert_holds(stores, "a.py", {"second"}, newer)
    await assert_holds(stores, "b.py", {"x", "y"}, newer)
    assert stores.graph.load_change_detection_state(REPO) is None


class LosingCache:
    """The cache client; once it has granted the lock, the lock expires and `meanwhile` runs
    (another indexer's work) before the grant reaches its holder."""

    def __init__(self, cache, meanwhile) -> None:
        self._cache, self._meanwhile = cache, meanwhile

    def __getattr__(self, name: str):
        return getattr(self._cache, name)

    async def acquire_lock_with_token(self, lock_name, *args, **kwargs):
        grant = await self._cache.acquire_lock_with_token(lock_name, *args, **kwargs)
        await self._cache.force_release_lock(lock_name)
        await self._meanwhile()
        return grant


async def test_a_watcher_batch_whose_lock_is_gone_at_its_first_check_writes_nothing(stores, root, best_effort,
                                                                                   monkeypatch, caplog):
    from quorvane.watcher import Change

    (root / "a.py").write_text(A1)
    newer: list[tuple[int, str]] = []

    async def another_indexer() -> None:
        (root / "a.py").write_text(A2)
        await newer_holder_indexes(stores, root, "a.py")
        newer.append(stored_pair(stores, "a.py"))
        (root / "a.py").write_text(A3)

    results = await watch_one_batch(monkeypatch, root, [(Change.modified, str(root / "a.py"))],
                                    cache=LosingCache(stores.cache, another_indexer))
    assert results == []  # the batch was abandoned
    assert any(r.getMessage().startswith("Lock lost while processing watcher batch") for r in caplog.records)
    await assert_holds(stores, "a.py", {"second"}, newer[0])


async def test_a_run_that_carries_on_after_its_loss_writes_under_its_own_pair(stores, root, best_effort,
                                                                            monkeypatch):
    # nobody else took the lock: the run's writes are accepted, fenced under its owner id and token,
    # though the pipeline refused five writers of older grants while the run was stalled
    (root / "a.py").write_text(A1)
    (root / "b.py").write_text(XY)  # indexed last
    # the run stalls on the last graph step of a.py, the lock expires meanwhile
    pause = PausedGraph(stores.graph, "add_file_contains_edges_batch")
    monkeypatch.setattr(tarnelle, "_arango_client", pause)
    pipeline = ref.IndexingPipeline(REPO)
    async with pelloran.IndexLock(stores.cache, REPO) as lock:
        grant = (lock.fencing_token, lock.owner_id)
        run = asyncio.create_task(pipeline.index_repository(root, lock=lock))
        await until(pause.paused.is_set)
        await lose(stores, lock)
        others = [LockThatLooksHeld(f"other-{i}", 0) for i in range(5)]
        for i, other in enumerate(others):
            with pytest.raises(tarnelle.StaleFenceTokenError):
                await pipeline.remove_file(f"gone-{i}.py", lock=other)
        pause.resume.set()
        totals = await run
    assert (totals["files"], totals["failed"]) == (2, [])
    await assert_holds(stores, "a.py", {"first"}, grant)
    await assert_holds(stores, "b.py", {"x", "y"}, grant)
    fence = stores.graph.get_repo_config(REPO)
    assert (fence["last_lock_token"], fence["last_lock_owner_id"]) == grant


@pytest.mark.parametrize("call", ["index_file", "remove_file"])
async def test_a_stored_fence_of_the_same_token_and_another_owner_refuses_the_run(stores, root, best_effort,
                                                                                call):
    (root / "a.py").write_text(A1)
    pipeline = ref.IndexingPipeline(REPO)
    await newer_holder_indexes(stores, root, "a.py")
    async with pelloran.IndexLock(stores.cache, REPO) as lock:
        token = lock.fencing_token
        # an indexer whose lock counter was started anew got the same token and wrote a.py first
        (root / "a.py").write_text(A2)
        await ref.IndexingPipeline(REPO).index_file(root / "a.py", repo_root=root,
                                                    lock=LockThatLooksHeld("other-owner", token))
        (root / "a.py").write_text(A3)
        with pytest.raises(tarnelle.StaleFenceTokenError) as refused:
            if call == "index_file":
                await pipeline.index_file(root / "a.py", repo_root=root, lock=lock)
            else:
                await pipeline.remove_file("a.py", lock=lock)
    assert refused.value.current_owner_id == "other-owner"
    await assert_holds(stores, "a.py", {"second"}, (token, "other-owner"))


async def test_a_pipeline_keeps_the_pair_of_a_lock_while_the_host_holds_it(stores, root, best_effort):
    (root / "a.py").write_text(A1)
    pipeline = ref.IndexingPipeline(REPO)
    async with pelloran.IndexLock(stores.cache, REPO) as kept:  # a batch the host keeps a hold of
        await pipeline.index_file(root / "a.py", repo_root=root, lock=kept)
        grant = (kept.fencing_token, kept.owner_id)
        await lose(stores, kept)
    for _ in range(10):  # a watcher's batches, each under a lock of its own
        async with pelloran.IndexLock(stores.cache, REPO) as lock:
            await pipeline.index_file(root / "a.py", repo_root=root, lock=lock)
            last = (lock.fencing_token, lock.owner_id)
    async with pelloran.IndexLock(stores.cache, REPO) as lock:
        await pipeline.remove_file("missing.py", lock=lock)
        assert set(pipeline._fences) == {kept, lock}  # the pairs of the dropped locks are gone
        # the kept lock, which forgot its pair when it was lost, still writes under it and is refused
        with pytest.raises(tarnelle.StaleFenceTokenError) as refused:
            await pipeline.remove_file("a.py", lock=kept)
        assert (refused.value.incoming_token, refused.value.incoming_owner_id) == grant
        del kept, refused  # the refusal's traceback refers to the lock as well
        gc.collect()
        assert list(pipeline._fences) == [lock]
    await assert_holds(stores, "a.py", {"first"}, last)


def pause_after_the_first_point_delete(monkeypatch) -> tuple[asyncio.Event, asyncio.Event]:
    """The first vector-store delete of a file that the pipeline makes from now on holds its run,
    once done, until the second event is set; the first is set while it waits."""
    paused, resume = asyncio.Event(), asyncio.Event()
    real_delete = ref.IndexingPipeline._delete_points

    async def delete_points(self, *args, **kwargs):
        await real_delete(self, *args, **kwargs)
        if not paused.is_set():
            paused.set()
            await resume.wait()

    monkeypatch.setattr(ref.IndexingPipeline, "_delete_points", delete_points)
    return paused, resume


@pytest.mark.parametrize("newer_removes", ["a watcher's batch", "a full run", "an index of the emptied file"])
async def test_a_stale_writer_is_refused_after_a_newer_holder_only_removed(stores, root, best_effort, monkeypatch,
                                                                          newer_removes):
    from quorvane.watcher import Change

    path = root / "b.py"
    (root / "a.py").write_text(A1)
    path.write_text(XY)
    async with pelloran.IndexLock(stores.cache, REPO) as first:
        await ref.IndexingPipeline(REPO).index_repository(root, lock=first)
    path.write_text(XY + "\n\ndef w():\n    return 4\n")
    # a full run stalls once it has read and parsed b.py, and its lock expires meanwhile
    pause = Pause()
    real_prepare = ref.IndexingPipeline._prepare
    monkeypatch.setattr(ref.IndexingPipeline, "_prepare", lambda self, *args: pause.after(real_prepare)(self, *args))
    async with pelloran.IndexLock(stores.cache, REPO) as stale:
        writer = asyncio.create_task(ref.IndexingPipeline(REPO).index_repository(root, lock=stale))
        await until(pause.paused.is_set)
        await lose(stores, stale)
        # the newer holder's whole work is b.py's removal: nothing of it is an accepted upsert
        if newer_removes == "an index of the emptied file":
            path.write_text("")
            await newer_holder_indexes(stores, root, "b.py")
        else:
            path.unlink()
            if newer_removes == "a watcher's batch":
                results = await watch_one_batch(monkeypatch, root, [(Change.deleted, str(path))])
                assert [(r["file"], r["status"]) for r in results] == [("b.py", "removed")]
            else:
                async with pelloran.IndexLock(stores.cache, REPO) as newer:
                    totals = await ref.IndexingPipeline(REPO).index_repository(root, lock=newer)
                assert (totals["files"], totals["removed"]) == (0, 1)
        assert await of_file(stores, "b.py") == ({}, {})
        pause.resume.set()
        with pytest.raises(tarnelle.StaleFenceTokenError):
            await writer
    assert await of_file(stores, "b.py") == ({}, {})
    assert set(graph_entities(stores.graph)) == set(await points(stores.vectors)) == {"first"}


async def test_a_stale_write_between_a_newer_holders_read_and_its_write_is_refused(stores, root, monkeypatch):
    path = root / "b.py"
    path.write_text(XY)
    async with pelloran.IndexLock(stores.cache, REPO) as grant:
        stale = LockThatLooksHeld(grant.owner_id, grant.fencing_token)
    # the stale writer has read b.py and stalls; b.py loses y
    read = Pause()
    real_prepare = ref.IndexingPipeline._prepare
    monkeypatch.setattr(ref.IndexingPipeline, "_prepare", lambda self, *args: read.after(real_prepare)(self, *args))
    writer = asyncio.create_task(ref.IndexingPipeline(REPO).index_file(path, repo_root=root, lock=stale))
    await until(read.paused.is_set)
    path.write_text("def x():\n    return 10\n")
    # the newer holder stalls once it has read which entities of b.py the graph store holds
    looked_up = Pause()
    monkeypatch.setattr(ref.stores, "stored_entity_keys", looked_up.after(ref.stores.stored_entity_keys))
    async with pelloran.IndexLock(stores.cache, REPO) as lock:
        newer = asyncio.create_task(ref.IndexingPipeline(REPO).index_file(path, repo_root=root, lock=lock))
        await until(looked_up.paused.is_set)
        read.resume.set()
        with pytest.raises(tarnelle.StaleFenceTokenError):
            await writer
        looked_up.resume.set()
        await newer
        pair = (lock.fencing_token, lock.owner_id)
    await assert_holds(stores, "b.py", {"x"}, pair)


@pytest.mark.parametrize("stale_step", ["a removal of the file", "an index that drops a function"])
async def test_a_stale_delete_after_its_point_delete_leaves_what_the_newer_holder_wrote_again(
        stores, root, best_effort, monkeypatch, stale_step):
    path = root / "b.py"
    path.write_text(XY)
    await newer_holder_indexes(stores, root, "b.py")
    paused, resume = pause_after_the_first_point_delete(monkeypatch)
    pipeline = ref.IndexingPipeline(REPO)
    async with pelloran.IndexLock(stores.cache, REPO) as stale:
        if stale_step == "a removal of the file":
            path.unlink()
            writer = asyncio.create_task(pipeline.remove_file("b.py", lock=stale))
        else:
            path.write_text("def x():\n    return 10\n")
            writer = asyncio.create_task(pipeline.index_file(path, repo_root=root, lock=stale))
        await until(paused.is_set)  # its points are deleted, its graph delete comes next
        await lose(stores, stale)
        path.write_text(XY)
        await newer_holder_indexes(stores, root, "b.py")
        newer = stored_pair(stores, "b.py")
        resume.set()
        with pytest.raises(tarnelle.StaleFenceTokenError):
            await writer
    await assert_holds(stores, "b.py", {"x", "y"}, newer)


async def test_a_stale_writer_past_its_graph_steps_leaves_no_point_of_a_dropped_function(stores, root, best_effort,
                                                                                       monkeypatch):
    path = root / "b.py"
    path.write_text(XY)
    pause = PausedGraph(stores.graph, "add_file_contains_edges_batch")  # its last graph step
    monkeypatch.setattr(tarnelle, "_arango_client", pause)
    async with pelloran.IndexLock(stores.cache, REPO) as stale:
        writer = asyncio.create_task(ref.IndexingPipeline(REPO).index_file(path, repo_root=root, lock=stale))
        await until(pause.paused.is_set)
        await lose(stores, stale)
        path.write_text("def x():\n    return 10\n")  # y is dropped
        await newer_holder_indexes(stores, root, "b.py")
        newer = stored_pair(stores, "b.py")
        pause.resume.set()
        with pytest.raises(tarnelle.StaleFenceTokenError):  # not "indexed"
            await writer
    await assert_holds(stores, "b.py", {"x"}, newer)


async def test_a_stale_full_run_past_its_last_file_keeps_the_newer_holders_scan_state(stores, root, best_effort,
                                                                                    monkeypatch):
    (root / "a.py").write_text(A1)
    # the run has written a.py and looks for files the stores hold and the tree no longer has
    pause = PausedGraph(stores.graph, "get_indexed_file_paths")
    monkeypatch.setattr(tarnelle, "_arango_client", pause)
    async with pelloran.IndexLock(stores.cache, REPO) as stale:
        run = asyncio.create_task(ref.IndexingPipeline(REPO).index_repository(root, lock=stale))
        await until(pause.paused.is_set)
        await lose(stores, stale)
        (root / "a.py").write_text(A2 + "\n")
        async with pelloran.IndexLock(stores.cache, REPO) as lock:
            await ref.IndexingPipeline(REPO).index_repository(root, lock=lock)
            newer = (lock.fencing_token, lock.owner_id)
        saved = stores.graph.load_change_detection_state(REPO)
        pause.resume.set()
        with pytest.raises(tarnelle.StaleFenceTokenError):
            await run
    assert stores.graph.load_change_detection_state(REPO) == saved
    await assert_holds(stores, "a.py", {"second"}, newer)
    async with pelloran.IndexLock(stores.cache, REPO) as lock:  # the tree is what the newer holder saw
        totals = await ref.IndexingPipeline(REPO).index_repository(root, lock=lock)
    assert (totals["files"], totals["unchanged"]) == (0, 1)


@pytest.mark.parametrize("second_run", ["an index", "a removal"])
async def test_a_re_entered_lock_writes_under_its_second_grant(stores, root, second_run):
    (root / "a.py").write_text(A1)
    (root / "b.py").write_text(XY)
    pipeline = ref.IndexingPipeline(REPO)
    lock = pelloran.IndexLock(stores.cache, REPO)
    async with lock:
        first = (lock.fencing_token, lock.owner_id)
        await pipeline.index_repository(root, lock=lock)
    async with lock:
        second = (lock.fencing_token, lock.owner_id)
        if second_run == "an index":
            (root / "a.py").write_text(A2)
            await pipeline.index_file(root / "a.py", repo_root=root, lock=lock)
        else:
            await pipeline.remove_file("b.py", lock=lock)
    assert second[0] > first[0]
    fence = stores.graph.get_repo_config(REPO)
    assert (fence["last_lock_token"], fence["last_lock_owner_id"]) == second
    if second_run == "an index":
        await assert_holds(stores, "a.py", {"second"}, second)
    # a writer still under the first grant is refused
    (root / "b.py").write_text(XY)
    with pytest.raises(tarnelle.StaleFenceTokenError):
        await ref.IndexingPipeline(REPO).index_file(root / "b.py", repo_root=root,
                                                    lock=LockThatLooksHeld(first[1], first[0]))


async def test_a_run_leaves_the_fence_of_another_repository_under_the_same_key_alone(stores):
    entity = {"id": "e-other", "name": "f", "file": "a.py", "repo": "team.api"}
    assert stores.graph.upsert_entities_with_fencing("team.api", [entity], 50, "other-owner") == 1
    async with pelloran.IndexLock(stores.cache, "team_api") as lock:
        removed = await ref.IndexingPipeline("team_api").remove_file("a.py", lock=lock)
    assert removed["status"] == "removed"
    fence = stores.graph.get_repo_config("team.api")
    assert (fence["last_lock_token"], fence["last_lock_owner_id"]) == (50, "other-owner")


async def test_pipelines_under_one_grant_are_accepted_by_the_fence_it_recorded(stores, root):
    (root / "a.py").write_text(A1)
    (root / "b.py").write_text(XY)
    async with pelloran.IndexLock(stores.cache, REPO) as lock:
        pair = (lock.fencing_token, lock.owner_id)
        await ref.IndexingPipeline(REPO).index_file(root / "a.py", repo_root=root, lock=lock)
        # other pipelines of the host under the same grant: the stored fence holds their own pair
        await ref.IndexingPipeline(REPO).index_file(root / "b.py", repo_root=root, lock=lock)
        assert (await ref.IndexingPipeline(REPO).remove_file("a.py", lock=lock))["status"] == "removed"
    await assert_holds(stores, "b.py", {"x", "y"}, pair)
    assert (await of_file(stores, "a.py")) == ({}, {})
    fence = stores.graph.get_repo_config(REPO)
    assert (fence["last_lock_token"], fence["last_lock_owner_id"]) == pair


class Grant(NamedTuple):
    """A host's lock as a named tuple, which cannot be weakly referred to."""

    owner_id: str
    fencing_token: int
    lock_lost: bool = False

    async def assert_held(self, force: bool = False) -> None:
        return None


async def test_a_lock_that_cannot_be_weakly_referred_to_writes_under_its_pair(stores, root):
    (root / "a.py").write_text(A1)
    (root / "b.py").write_text(XY)
    async with pelloran.IndexLock(stores.cache, REPO) as held:
        lock = Grant(held.owner_id, held.fencing_token)
    pipeline = ref.IndexingPipeline(REPO)
    totals = await pipeline.index_repository(root, lock=lock)
    assert (totals["files"], totals["failed"]) == (2, [])
    assert (await pipeline.remove_file("a.py", lock=lock))["status"] == "removed"
    await assert_holds(stores, "b.py", {"x", "y"}, (lock.fencing_token, lock.owner_id))
    assert list(pipeline._fences) == [lock]
