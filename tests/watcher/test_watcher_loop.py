"""The watch loop on real directories with a real redis-server: batches under the index lock,
the lock held elsewhere, Redis down, a lock lost mid-batch, stale fencing tokens, stopping and
cancelling, and two watchers on one loop."""

from __future__ import annotations

import asyncio
import gc
import logging
import os
import socket
import time

import pytest
from watch_support import fd_open, messages

from quorvane import watcher
from quorvane.storage import pelloran
from quorvane.watcher import Change

from fixtures.polling import until
from fixtures.threads import run_in_threads

A, M, D = Change.added, Change.modified, Change.deleted


def change_calls(pipeline):
    return [c for c in pipeline.calls if c["call"] in ("index_file", "remove_file")]


@pytest.fixture
def fw(repo, graph):
    return watcher.FileWatcher(repo, "repo", debounce_ms=300)


async def start_watch(fw, watches, callback=None):
    task = asyncio.create_task(fw.watch(callback))
    await watches.wait(len(watches.made) + 1)
    return task


async def test_each_batch_is_applied_under_the_lock(fw, repo, redis_cache, raw, watches, watch_log):
    results: list = []
    task = await start_watch(fw, watches, results.append)
    assert fw.is_running
    assert watches.calls == [(fw._repo_path, {"debounce": 300, "recursive": True, "step": 100})]
    (repo / "src" / "new.py").write_text("x = 1\n")
    (repo / "README.md").write_text("changed\n")
    (repo / "src" / "main.py").unlink()
    pipeline = fw._pipeline
    await until(lambda: "_process_commits" in pipeline.names())
    calls = change_calls(pipeline)
    assert sorted((c["call"], str(c["arg"])) for c in calls) == [
        ("index_file", str(repo / "README.md")), ("index_file", str(repo / "src" / "new.py")),
        ("remove_file", "src/main.py")]
    assert {c["fencing_token"] for c in calls} == {1} and all(c["owner_id"] for c in calls)
    assert pipeline.names()[-2:] == ["_invalidate_cache", "_process_commits"]
    assert len(results) == 3
    await until(lambda: raw.exists("lock:index:repo") == 0)
    assert raw.get("lock_token:index:repo") == "1"
    # The next batch takes the lock anew, with the next token.
    (repo / "src" / "new.py").write_text("x = 2\n")
    await until(lambda: pipeline.names().count("_process_commits") == 2)
    assert change_calls(pipeline)[-1]["fencing_token"] == 2
    # A watch awaited by the host ends at the next batch after stop().
    await fw.stop()
    assert not task.done()
    (repo / "late.py").write_text("")
    await asyncio.wait_for(task, 5)
    assert task.result() is None and not fw.is_running
    assert change_calls(pipeline)[-1]["arg"] == repo / "src" / "new.py"
    assert not fd_open(watches.fds[0])
    info = messages(watch_log, logging.INFO)
    assert info[0] == f"Starting file watcher for {repo}"
    assert info[-2:] == ["File watcher stopped", "File watcher stopped"]


async def test_commit_options_reach_the_pipeline_when_watching_starts(fw, graph, watches):
    graph.repo_config = {"ingest_commits": False, "embed_commits": 1, "commit_limit": 0,
                         "summarize_commits": True}
    task = await start_watch(fw, watches)
    pipeline = fw._pipeline
    assert (pipeline._ingest_commits, pipeline._summarize_commits, pipeline._embed_commits,
            pipeline._commit_limit) == (False, False, True, 500)
    task.cancel()
    await task


@pytest.mark.parametrize("own, stored, expected", [
    (None, None, (True, False, False, 500)),
    (True, {"ingest_commits": False, "commit_limit": 25}, (True, False, False, 25)),
    (None, {"ingest_commits": None, "embed_commits": "yes", "commit_limit": None}, (None, False, True, 500)),
    (False, RuntimeError("ArangoDB not connected. Call connect() first."), (False, False, False, 500)),
])
def test_commit_settings_table(repo, graph, own, stored, expected):
    if isinstance(stored, Exception):
        graph.failure = stored
    else:
        graph.repo_config = stored
    fw = watcher.FileWatcher(repo, "repo", ingest_commits=own)
    fw._load_commit_settings()
    p = fw._pipeline
    assert (p._ingest_commits, p._summarize_commits, p._embed_commits, p._commit_limit) == expected


async def test_burst_arrives_as_one_batch_with_one_lock(fw, repo, redis_cache, raw, watches):
    task = await start_watch(fw, watches)
    (repo / "burst").mkdir()
    for i in range(300):
        (repo / "burst" / f"m{i}.py").write_text(f"v = {i}\n")
    pipeline = fw._pipeline
    await until(lambda: "_process_commits" in pipeline.names(), 10)
    files = [c["arg"] for c in change_calls(pipeline) if c["arg"].suffix == ".py"]
    assert sorted(files) == sorted(repo / "burst" / f"m{i}.py" for i in range(300))
    assert pipeline.names().count("_invalidate_cache") == 1
    assert raw.get("lock_token:index:repo") == "1"
    task.cancel()
    await task


async def test_ignore_file_change_reconciles_the_index(fw, repo, graph, redis_cache, watches, core):
    (repo / "gen").mkdir()
    (repo / "gen" / "out.py").write_text("")
    (repo / "later.py").write_text("")
    (repo / ".gitignore").write_text("later.py\n")
    graph.indexed = ["src/main.py", "gen/out.py"]
    task = await start_watch(fw, watches)
    (repo / ".gitignore").write_text("gen\n")
    await until(lambda: "_process_commits" in fw._pipeline.names())
    calls = change_calls(fw._pipeline)
    assert ("remove_file", "gen/out.py") in [(c["call"], c["arg"]) for c in calls]
    assert ("index_file", repo / "later.py") in [(c["call"], c["arg"]) for c in calls]
    assert ("invalidate_ignore_cache", str(repo)) in core.control.calls
    task.cancel()
    await task


async def test_new_directories_and_renames_through_the_loop(fw, repo, redis_cache, watches):
    task = await start_watch(fw, watches)
    (repo / "pkg" / "sub").mkdir(parents=True)
    (repo / "pkg" / "sub" / "mod.py").write_text("")
    (repo / "src" / "main.py").rename(repo / "src" / "app.py")
    await until(lambda: "_process_commits" in fw._pipeline.names())
    seen = {(c["call"], str(c["arg"])) for c in change_calls(fw._pipeline)}
    assert {("index_file", str(repo / "pkg" / "sub" / "mod.py")), ("index_file", str(repo / "src" / "app.py")),
            ("remove_file", "src/main.py")} <= seen
    task.cancel()
    await task


class FastClock:
    """pelloran's `time` module with a wall clock that jumps 11 s at every reading."""

    def __init__(self):
        self.now = time.time()
        self.monotonic = time.monotonic

    def time(self):
        self.now += 11
        return self.now


@pytest.mark.parametrize("next_change, applied", [
    # the dropped batch's change comes first, then the next batch's own
    ("write next.py", [("index_file", "dropped.py"), ("index_file", "next.py")]),
    # a path changed again keeps only its latest change
    ("delete dropped.py", [("remove_file", "dropped.py")]),
])
async def test_a_batch_dropped_on_lock_contention_is_applied_with_the_next(
        fw, repo, redis_cache, raw, watches, watch_log, settings, monkeypatch, next_change, applied):
    settings.lock_wait_poll_interval = 0.01
    monkeypatch.setattr(pelloran, "time", FastClock())
    other = await redis_cache.acquire_lock_with_token("index:repo")
    task = await start_watch(fw, watches)
    (repo / "dropped.py").write_text("")
    await until(lambda: messages(watch_log, logging.WARNING))
    assert messages(watch_log, logging.WARNING) == [
        "Could not acquire lock for repo \u2014 another index operation may be running. Retrying on next change."]
    assert fw._pipeline.calls == []
    await redis_cache.release_lock("index:repo", other[0])
    if next_change == "write next.py":
        (repo / "next.py").write_text("")
    else:
        (repo / "dropped.py").unlink()
    await until(lambda: "_process_commits" in fw._pipeline.names())
    got = [(c["call"], os.path.relpath(c["arg"], repo) if c["call"] == "index_file" else c["arg"])
           for c in change_calls(fw._pipeline)]
    assert got == applied
    task.cancel()
    await task


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def test_redis_down_applies_the_batch_without_a_lock(fw, repo, settings, watches, watch_log):
    settings.redis_url = f"redis://127.0.0.1:{closed_port()}/0"
    pelloran._redis_cache = None
    results: list = []
    task = await start_watch(fw, watches, results.append)
    (repo / "a.py").write_text("")
    await until(lambda: "_process_commits" in fw._pipeline.names())
    assert [(c["call"], c.get("lock")) for c in fw._pipeline.calls] == [
        ("index_file", None), ("_invalidate_cache", None), ("_process_commits", None)]
    assert len(results) == 1
    unavailable = [m for m in messages(watch_log, logging.DEBUG) if m.startswith("Lock unavailable (")]
    assert unavailable and unavailable[0].endswith("), processing without lock")
    task.cancel()
    await task
    pelloran._redis_cache = None


async def test_lock_lost_on_the_third_change_abandons_the_batch(fw, repo, redis_cache, raw, watches, watch_log):
    results: list = []
    count = {"n": 0}

    def third_loses_the_lock(path):
        count["n"] += 1
        if count["n"] == 3:
            raw.delete("lock:index:repo")
            return watcher.LockLostError("Lock 'index:repo' is no longer owned by this process")
        return None

    fw._pipeline.failures["index_file"] = third_loses_the_lock
    task = await start_watch(fw, watches, results.append)
    for i in range(5):
        (repo / f"f{i}.py").write_text("")
    await until(lambda: messages(watch_log, logging.ERROR))
    assert messages(watch_log, logging.ERROR) == [
        "Lock lost while processing watcher batch for repo; abandoning batch to prevent concurrent writes: "
        "Lock 'index:repo' is no longer owned by this process"]
    assert len(results) == 2 and len(change_calls(fw._pipeline)) == 3
    assert "_invalidate_cache" not in fw._pipeline.names()
    # The next batch goes through normally under a new token.
    del fw._pipeline.failures["index_file"]
    (repo / "again.py").write_text("")
    await until(lambda: "_process_commits" in fw._pipeline.names())
    assert change_calls(fw._pipeline)[-1]["fencing_token"] == 2
    task.cancel()
    await task


async def test_lock_lost_behind_the_holder_is_found_before_maintenance(fw, repo, redis_cache, raw, watches,
                                                                       watch_log):
    fw._pipeline.failures["index_file"] = lambda path: raw.delete("lock:index:repo") and None
    task = await start_watch(fw, watches)
    (repo / "a.py").write_text("")
    await until(lambda: messages(watch_log, logging.ERROR))
    assert "abandoning batch" in messages(watch_log, logging.ERROR)[0]
    assert fw._pipeline.names() == ["index_file"]
    task.cancel()
    await task


async def test_stale_fencing_token_becomes_an_error_result(arango, settings, repo, redis_cache, watches, monkeypatch):
    from quorvane.storage import tarnelle

    settings.arango_url, settings.arango_user = arango.url, arango.username
    settings.arango_password, settings.arango_db = arango.password, "quorvane_watch"
    monkeypatch.setattr(tarnelle, "_arango_client", None)
    store = tarnelle.get_arango()
    entity = {"_key": "other_1", "name": "x", "file": "x.py", "repo": "repo", "type": "module"}
    store.upsert_entities_with_fencing("repo", [entity], 100, "another-indexer")
    fw = watcher.FileWatcher(repo, "repo", debounce_ms=300)
    fw._pipeline.fenced_writes = True
    results: list = []
    task = await start_watch(fw, watches, results.append)
    (repo / "a.py").write_text("")
    (repo / "b.py").write_text("")
    await until(lambda: "_process_commits" in fw._pipeline.names())
    assert [r["status"] for r in results] == ["error", "error"]
    assert all(r["error"] and r["file"] in ("a.py", "b.py") for r in results)
    assert [c["fencing_token"] for c in change_calls(fw._pipeline)] == [1, 1]
    task.cancel()
    await task
    store.close()


async def test_callback_error_in_a_locked_batch_skips_the_rest(fw, repo, redis_cache, watches, watch_log):
    def callback(result):
        raise RuntimeError("callback broke")

    task = await start_watch(fw, watches, callback)
    (repo / "a.py").write_text("")
    (repo / "b.py").write_text("")
    await until(lambda: messages(watch_log, logging.ERROR))
    assert messages(watch_log, logging.ERROR) == ["Error processing batch: callback broke"]
    assert fw._pipeline.names() == ["index_file"]
    assert not task.done()
    task.cancel()
    await task


async def test_callback_error_without_a_lock_ends_the_watch(fw, repo, settings, watches, watch_log):
    settings.redis_url = f"redis://127.0.0.1:{closed_port()}/0"
    pelloran._redis_cache = None

    def callback(result):
        raise RuntimeError("callback broke")

    task = await start_watch(fw, watches, callback)
    (repo / "a.py").write_text("")
    with pytest.raises(RuntimeError, match="callback broke"):
        await asyncio.wait_for(task, 5)
    assert "File watcher error: callback broke" in messages(watch_log, logging.ERROR)
    assert not fw.is_running and not fd_open(watches.fds[0])
    pelloran._redis_cache = None


async def test_failed_filtering_ends_the_watch(fw, repo, core, watches, watch_log):
    core.control.failures["should_index_path"] = RuntimeError("filter broke")
    task = await start_watch(fw, watches)
    (repo / "a.py").write_text("")
    with pytest.raises(RuntimeError, match="filter broke"):
        await asyncio.wait_for(task, 5)
    assert messages(watch_log, logging.ERROR) == ["File watcher error: filter broke"]
    assert messages(watch_log, logging.INFO)[-1] == "File watcher stopped"


def filtered(core) -> list[str]:
    """The requests of the native core's path filter, in order."""
    return [c[1] for c in core.control.calls if c[0] == "should_index_path"]


async def test_filtered_out_batch_touches_nothing(fw, repo, watches, core, monkeypatch):
    asked: list = []

    async def spy_get_redis():
        asked.append(True)
        raise AssertionError("Redis asked for a batch with nothing to apply")

    monkeypatch.setattr(watcher, "get_redis", spy_get_redis)
    task = await start_watch(fw, watches)
    (repo / "node_modules").mkdir()
    (repo / "notes.unknownext").write_text("")
    await until(lambda: len(filtered(core)) >= 2)
    # Batches are handled one after another: the next batch's filtering shows that the first
    # one is done with.
    (repo / "later.unknownext").write_text("")
    await until(lambda: any("later.unknownext" in request for request in filtered(core)))
    assert fw._pipeline.calls == [] and asked == []
    task.cancel()
    await task


async def test_missing_repository_raises_without_logging(tmp_path, graph, watch_log):
    fw = watcher.FileWatcher(tmp_path / "nowhere", "repo")
    with pytest.raises(ValueError, match="^Repository path does not exist: .*nowhere$"):
        await fw.watch()
    assert messages(watch_log) == [] and fw.is_running is False


async def test_language_mappings_are_pushed_when_watching_starts(fw, settings, core, watches):
    settings.extra_language_mappings = {".qv": "quorvane"}
    task = await start_watch(fw, watches)
    assert ("set_custom_lang_mappings", '{".qv": "quorvane"}') in core.control.calls
    task.cancel()
    await task


async def test_mappings_without_the_capability_end_the_watch(fw, settings, core, watches, watch_log):
    settings.extra_language_mappings = {".qv": "quorvane"}
    core.control.capabilities = ["commit_history"]
    with pytest.raises(RuntimeError, match="custom_language_mappings"):
        await fw.watch()
    assert messages(watch_log, logging.ERROR)[0].startswith(
        "File watcher error: Rust core capability 'custom_language_mappings' required for "
        "extra_language_mappings config")
    assert watches.made == [] and not fw.is_running


async def test_empty_mappings_skip_the_core(fw, settings, core, watches):
    settings.extra_language_mappings = None
    task = await start_watch(fw, watches)
    assert core.control.calls == []
    task.cancel()
    await task


async def test_start_stop_lifecycle(fw, repo, redis_cache, raw, watches, watch_log):
    await fw.start()
    assert fw._task is not None and not fw._task.done()
    await fw.start()
    assert "Watcher already running" in messages(watch_log, logging.WARNING)
    await watches.wait()
    (repo / "a.py").write_text("")
    await until(lambda: "_process_commits" in fw._pipeline.names())
    watch_log.clear()
    await fw.stop()
    assert fw._task is None and not fw.is_running and not fd_open(watches.fds[0])
    assert messages(watch_log, logging.INFO) == ["File watcher cancelled", "File watcher stopped",
                                                 "File watcher stopped"]
    watch_log.clear()
    await fw.stop()
    assert messages(watch_log) == ["File watcher stopped"]


async def test_start_after_the_task_failed_starts_anew(repo, graph, tmp_path, watch_log, watches):
    fw = watcher.FileWatcher(tmp_path / "later", "repo")
    await fw.start()
    first = fw._task
    await asyncio.wait([first])
    await asyncio.sleep(0)
    assert fw._task is None
    failed = [r for r in watch_log.records if r.getMessage() == "Watcher task finished with error"]
    assert failed and failed[0].levelno == logging.DEBUG and isinstance(failed[0].exc_info[1], ValueError)
    (tmp_path / "later").mkdir()
    await fw.start()
    await watches.wait()
    assert fw._task is not first and fw.is_running
    await fw.stop()


async def test_done_callback_of_another_task_leaves_the_current_one(fw):
    async def nothing():
        return None

    old = asyncio.create_task(nothing())
    await old
    current = asyncio.create_task(asyncio.sleep(10))
    fw._task = current
    fw._on_watch_done(old)
    assert fw._task is current
    current.cancel()


async def test_stop_during_a_batch_releases_the_lock(fw, repo, redis_cache, raw, watches, watch_log):
    fw._pipeline.delays["index_file"] = asyncio.Event()  # never set
    await fw.start()
    await watches.wait()
    (repo / "a.py").write_text("")
    await until(lambda: fw._pipeline.names() == ["index_file"])
    assert raw.exists("lock:index:repo") == 1
    await fw.stop()
    assert raw.exists("lock:index:repo") == 0
    assert not fw.is_running and not fd_open(watches.fds[0])
    assert "File watcher cancelled" in messages(watch_log, logging.INFO)


async def test_stop_keeps_the_callers_own_cancellation(fw, repo, redis_cache, watches):
    fw._pipeline.delays["index_file"] = asyncio.Event()
    await fw.start()
    await watches.wait()
    (repo / "a.py").write_text("")
    await until(lambda: fw._pipeline.names() == ["index_file"])
    stopper = asyncio.create_task(fw.stop())
    await asyncio.sleep(0)
    stopper.cancel()
    with pytest.raises(asyncio.CancelledError):
        await stopper
    await until(lambda: fw._task is None)


@pytest.mark.parametrize("where", ["batch", "redis", "lock_wait", "index_file", "remove_file", "confirm",
                                   "_invalidate_cache", "_process_commits"])
@pytest.mark.own_redis_server
async def test_cancellation_at_each_await(where, fw, repo, redis_cache, redis_server, raw, watches, watch_log,
                                          settings, monkeypatch):
    reached = asyncio.Event()
    if where == "redis":
        real_get_redis = watcher.get_redis

        async def slow_get_redis():
            reached.set()
            await asyncio.sleep(10)
            return await real_get_redis()

        monkeypatch.setattr(watcher, "get_redis", slow_get_redis)
    elif where == "lock_wait":
        settings.lock_wait_poll_interval = 0.05
        await redis_cache.acquire_lock_with_token("index:repo")
    elif where == "confirm":
        def pause_redis(path):
            redis_server.pause()
            reached.set()

        fw._pipeline.failures["index_file"] = pause_redis
    elif where != "batch":
        fw._pipeline.delays[where] = asyncio.Event()
    task = await start_watch(fw, watches)
    if where != "batch":
        if where == "remove_file":
            (repo / "README.md").unlink()
        else:
            (repo / "a.py").write_text("")
        if where == "lock_wait":  # the test's own acquisition, then the watcher's attempts
            await until(lambda: raw.info("commandstats").get("cmdstat_eval", {}).get("calls", 0) >= 3)
        elif where in ("redis", "confirm"):
            await asyncio.wait_for(reached.wait(), 5)
        else:
            await until(lambda: where in fw._pipeline.names())
    await asyncio.sleep(0.05)
    task.cancel()
    if where == "confirm":
        await asyncio.sleep(0.05)
        redis_server.resume()
    assert await asyncio.wait_for(task, 5) is None
    assert not task.cancelled() and not fw.is_running
    assert messages(watch_log, logging.INFO)[-2:] == ["File watcher cancelled", "File watcher stopped"]
    assert not fd_open(watches.fds[0])
    if where not in ("lock_wait",):
        assert raw.exists("lock:index:repo") == 0


async def test_two_watchers_on_one_loop(tmp_path, graph, redis_cache, raw, watches):
    roots = [tmp_path / "one", tmp_path / "two"]
    for r in roots:
        r.mkdir()
    fws = [watcher.FileWatcher(r, r.name, debounce_ms=200) for r in roots]
    for f in fws:
        await f.start()
    await watches.wait(2)
    for r in roots:
        (r / f"{r.name}.py").write_text("")
    for f in fws:
        await until(lambda f=f: "_process_commits" in f._pipeline.names())
    for f, r in zip(fws, roots):
        assert [c["arg"] for c in change_calls(f._pipeline)] == [r / f"{r.name}.py"]
        assert change_calls(f._pipeline)[0]["fencing_token"] == 1
    assert raw.get("lock_token:index:one") == "1" and raw.get("lock_token:index:two") == "1"
    for f in fws:
        await f.stop()
    assert not any(fd_open(fd) for fd in watches.fds)


async def test_watch_repository_watches_until_cancelled(repo, graph, watches):
    task = asyncio.create_task(watcher.watch_repository(repo, "repo", ingest_commits=False))
    await watches.wait()
    from quorvane.indexer.pipeline import IndexingPipeline

    pipeline = IndexingPipeline.instances[-1]
    assert pipeline.repo_name == "repo" and pipeline._ingest_commits is False
    assert watches.calls[0][1]["debounce"] == 500
    task.cancel()
    assert await task is None


async def test_main_loop_with_the_collector_at_every_allocation(fw, repo, redis_cache, raw, watches):
    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        results: list = []
        task = await start_watch(fw, watches, results.append)
        for i in range(3):
            (repo / f"g{i}.py").write_text("")
            await until(lambda i=i: fw._pipeline.names().count("_process_commits") == i + 1)
        task.cancel()
        await task
        assert len(results) == 3
    finally:
        gc.set_threshold(*old)


async def test_watch_source_that_ends_returns(fw, repo, graph, settings, monkeypatch, watch_log):
    async def two_batches(path, **kwargs):
        yield {(A, str(path / "README.md"))}
        yield {(D, str(path / "gone.py"))}

    monkeypatch.setattr(watcher, "awatch", two_batches)
    settings.redis_url = f"redis://127.0.0.1:{closed_port()}/0"
    pelloran._redis_cache = None
    assert await fw.watch() is None
    assert [c["call"] for c in change_calls(fw._pipeline)] == ["index_file", "remove_file"]
    assert messages(watch_log, logging.INFO)[-1] == "File watcher stopped"


def test_loop_closed_with_the_watch_pending(repo, graph, watches):
    fw = watcher.FileWatcher(repo, "repo")
    loop = asyncio.new_event_loop()
    task = loop.create_task(fw.watch())
    loop.run_until_complete(watches.wait())
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.close()  # the watch task never finishes
    fd = watches.fds[0]
    del task, loop
    watches.made.clear()
    gc.collect()
    assert not fd_open(fd)
    # The watcher itself is still usable on a new loop.

    async def again():
        t = asyncio.create_task(fw.watch())
        await watches.wait()
        t.cancel()
        return await t

    assert asyncio.run(again()) is None


def test_two_watchers_in_two_threads_with_their_own_loops(tmp_path, graph, redis_url, raw, watch_log,
                                                           monkeypatch):
    import threading

    # One cache per loop: the process-wide cache's connection belongs to the loop that made it.
    caches: dict = {}

    async def cache_of_this_loop():
        loop = asyncio.get_running_loop()
        if loop not in caches:
            caches[loop] = pelloran.RedisCache()
            await caches[loop].connect()
        return caches[loop]

    monkeypatch.setattr(watcher, "get_redis", cache_of_this_loop)
    roots = [tmp_path / "t0", tmp_path / "t1"]
    barrier = threading.Barrier(2)

    async def main(i):
        fw = watcher.FileWatcher(roots[i], roots[i].name, debounce_ms=200)
        await fw.start()
        await until(lambda: fw.is_running)
        await asyncio.sleep(0.05)
        (roots[i] / f"{i}.py").write_text("")
        await until(lambda: "_process_commits" in fw._pipeline.names())
        tokens = [c["fencing_token"] for c in change_calls(fw._pipeline)]
        await asyncio.get_running_loop().run_in_executor(None, barrier.wait, 10)
        await fw.stop()
        await caches[asyncio.get_running_loop()].close()
        return tokens

    for r in roots:
        r.mkdir()
    done = run_in_threads(2, lambda i: asyncio.run(main(i)), timeout=30)
    assert done == {0: [1], 1: [1]}, messages(watch_log)
    assert raw.exists("lock:index:t0") == 0 and raw.exists("lock:index:t1") == 0


async def test_the_lock_is_entered_and_left_as_async_with_does(fw, repo, redis_cache, raw, watches, monkeypatch):
    """The special methods come from the lock's type; attributes of the same name on the
    instance are not consulted."""
    used = []

    class TracedLock:
        def __init__(self, *args, **kwargs):
            self._lock = pelloran.IndexLock(*args, **kwargs)
            self.__aenter__ = self.__aexit__ = lambda *a: used.append("instance attribute")

        async def __aenter__(self):
            used.append("enter")
            return await type(self._lock).__aenter__(self._lock)

        async def __aexit__(self, *exc):
            used.append("exit")
            return await type(self._lock).__aexit__(self._lock, *exc)

    monkeypatch.setattr(watcher, "IndexLock", TracedLock)
    task = await start_watch(fw, watches)
    (repo / "src" / "new.py").write_text("x = 1\n")
    await until(lambda: "_process_commits" in fw._pipeline.names())
    await until(lambda: raw.exists("lock:index:repo") == 0)
    assert used == ["enter", "exit"]
    task.cancel()
    await task
