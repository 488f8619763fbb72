"""The reference host's pipeline keeps the event loop running while the stores work: its
blocking graph-store calls and its commit processing run on worker threads, so the index lock's
heartbeat renews the lock in the middle of a slow call; and each commit step ingests only the
commits made since the last one it processed."""

from __future__ import annotations

import asyncio
import gc
import subprocess
import threading
import types

import pytest
from pipeline_support import REPO, ref

from quorvane.storage import pelloran, tarnelle

from fixtures.polling import until


class SlowGraph:
    """The graph store's client with one method that, once called, holds its thread until the
    index lock's heartbeat has renewed the lock (or ten seconds have passed)."""

    def __init__(self, graph, method: str) -> None:
        self._graph, self._method = graph, method
        self.in_call = threading.Event()
        self.renewed_during_call = threading.Event()

    def __getattr__(self, name: str):
        attr = getattr(self._graph, name)
        if name != self._method:
            return attr

        def slow(*args, **kwargs):
            self.in_call.set()
            try:
                self.renewed_during_call.wait(timeout=10)
                return attr(*args, **kwargs)
            finally:
                self.in_call.clear()

        return slow


class WatchedCache:
    """The cache client, noting when a renewal made while the slow graph call runs has moved the
    lock key's expiry past the one it had when the lock was taken."""

    def __init__(self, cache, slow: SlowGraph) -> None:
        self._cache, self._slow = cache, slow
        self.expiry_at_acquisition: int | None = None

    def __getattr__(self, name: str):
        return getattr(self._cache, name)

    async def _expiry(self, lock_name: str) -> int:
        """The lock key's expiry, in milliseconds since the epoch."""
        return int(await self._cache.client.execute_command("PEXPIRETIME", f"lock:{lock_name}"))

    async def acquire_lock_with_token(self, lock_name, *args, **kwargs):
        grant = await self._cache.acquire_lock_with_token(lock_name, *args, **kwargs)
        if grant is not None:
            self.expiry_at_acquisition = await self._expiry(lock_name)
        return grant

    async def extend_lock(self, lock_name, *args, **kwargs):
        renewed = await self._cache.extend_lock(lock_name, *args, **kwargs)
        if renewed and self._slow.in_call.is_set():
            if await self._expiry(lock_name) > self.expiry_at_acquisition:
                self._slow.renewed_during_call.set()
        return renewed


def git(repo, *args: str) -> str:
    return subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid",
                           "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main", *args],
                          cwd=repo, check=True, capture_output=True, text=True).stdout.strip()


async def index_one_file(pipeline, repo_dir, lock):
    result = await pipeline.index_file(repo_dir / "shop" / "pricing.py", repo_root=repo_dir, lock=lock)
    assert result["status"] == "indexed" and result["relationships"] > 0


async def process_commits(pipeline, repo_dir, lock):
    git(repo_dir, "init", "-q")
    git(repo_dir, "add", ".")
    git(repo_dir, "commit", "-q", "-m", "Prices")
    await pipeline._process_commits(repo_dir)
    assert pipeline.last_commit_stats["commits_processed"] == 1


@pytest.mark.parametrize("method, action", [
    ("add_relationships_batch", index_one_file),
    ("_aql_list", index_one_file),
    ("upsert_commit", process_commits),
])
async def test_the_lock_heartbeat_runs_while_a_graph_call_is_slow(stores, repo_dir, settings, monkeypatch,
                                                                 method, action):
    settings.lock_heartbeat_interval = 0.05
    slow = SlowGraph(stores.graph, method)
    monkeypatch.setattr(tarnelle, "_arango_client", slow)
    pipeline = ref.IndexingPipeline(REPO)
    async with pelloran.IndexLock(WatchedCache(stores.cache, slow), REPO) as lock:
        await action(pipeline, repo_dir, lock)
        await lock.assert_held(force=True)
        assert not lock.lock_lost
    assert slow.renewed_during_call.is_set(), "the heartbeat did not renew the lock during the slow call"


@pytest.mark.parametrize("cancellations", [1, 2, 3])
async def test_a_cancelled_caller_waits_for_the_running_call_to_finish(cancellations):
    started = threading.Event()
    release = threading.Event()
    finished = threading.Event()

    def blocking():
        started.set()
        release.wait(timeout=10)
        finished.set()
        return "done"

    task = asyncio.create_task(ref.stores.off_loop(blocking))
    call_over_when_task_ended = []
    task.add_done_callback(lambda _: call_over_when_task_ended.append(finished.is_set()))
    await until(started.is_set)
    for _ in range(cancellations):
        task.cancel()
        for _ in range(5):  # loop turns for the task to take the cancellation in
            await asyncio.sleep(0)
    release.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    # the store call was still running: the caller stayed with it until it ended
    assert call_over_when_task_ended == [True]


def _collector_walk() -> int:
    """The references a full garbage collection follows, those of modules left out: CPython
    3.12 before 3.12.6 hands out the freed future iterators that `_asyncio` keeps for reuse as
    its module's referents, and freeing them again loops the next collection forever."""
    return sum(len(gc.get_referents(o)) for o in gc.get_objects() if not isinstance(o, types.ModuleType))


def test_what_the_core_double_remembers_adds_nothing_to_a_full_collection():
    # A full collection holds the GIL, so the loop waits it out whichever thread started it. The
    # native core double's models remember what they computed per identifier, which grows with
    # a repository's identifiers, and must not lengthen every full collection.
    import quorvane_core_local_models as models

    profile = {"min_token_len": 2, "code_pretokenize": True}
    gc.collect()
    before = _collector_walk()
    for i in range(5000):
        text = f"def parse_item_{i}(rawValue{i}):\n    return convertPart{i}(rawValue{i}, limit_{i})\n"
        models.dense(text, 64)
        models.sparse(text, profile)
    gc.collect()
    assert _collector_walk() - before < 2000


async def test_each_commit_step_ingests_only_the_commits_since_the_last_processed_one(stores, repo_dir, core):
    git(repo_dir, "init", "-q")
    git(repo_dir, "add", ".")
    git(repo_dir, "commit", "-q", "-m", "Prices")
    (repo_dir / "shop" / "tax.py").write_text("def vat(amount):\n    return amount\n")
    git(repo_dir, "add", ".")
    git(repo_dir, "commit", "-q", "-m", "Tax")
    head = git(repo_dir, "rev-parse", "HEAD")
    pipeline = ref.IndexingPipeline(REPO)

    def scans() -> list[str]:
        import json

        return [json.loads(c[1]).get("since_sha") for c in core.control.calls if c[0] == "scan_commits"]

    await pipeline._process_commits(repo_dir)
    assert pipeline.last_commit_stats["commits_processed"] == 2
    assert stores.graph.get_repo_config(REPO)["last_commit_sha"] == head
    assert scans() == [None]

    await pipeline._process_commits(repo_dir)
    assert pipeline.last_commit_stats["commits_processed"] == 0
    assert scans()[1:] == [head]

    (repo_dir / "shop" / "tax.py").write_text("def vat(amount):\n    return amount * 1.2\n")
    git(repo_dir, "commit", "-q", "-am", "VAT")
    newest = git(repo_dir, "rev-parse", "HEAD")
    await pipeline._process_commits(repo_dir)
    assert pipeline.last_commit_stats["commits_processed"] == 1
    assert pipeline.last_commit_stats["latest_commit_sha"] == newest
    assert stores.graph.get_repo_config(REPO)["last_commit_sha"] == newest
    assert pipeline.maintenance_runs == 3
