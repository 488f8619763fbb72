"""The reference host's pipeline under an index lock whose Redis freezes in the middle of a run:
the run ends with the lock-lost error once the lock's lease runs out, leaving the lock sends no
release and does not hang, and the next run, once the server is back, indexes the repository."""

from __future__ import annotations

import asyncio

import pytest
from pipeline_support import REPO, PausedGraph, graph_entities, ref

from quorvane.storage import pelloran, tarnelle

from fixtures.polling import until


@pytest.mark.own_redis_server
async def test_a_redis_frozen_mid_run_ends_the_run_with_the_lock_lost(stores, repo_dir, redis_server, settings,
                                                                      monkeypatch):
    settings.lock_ttl = 1
    settings.lock_heartbeat_interval = 0.2
    (repo_dir / "shop" / "more.py").write_text("def more():\n    return 1\n")
    paused = PausedGraph(stores.graph)  # the first file's fenced upsert
    monkeypatch.setattr(tarnelle, "_arango_client", paused)
    releases = []
    real_release = stores.cache.release_lock

    def release(*args):
        releases.append(args)
        return real_release(*args)

    stores.cache.release_lock = release
    lock = pelloran.IndexLock(stores.cache, REPO)
    await lock.__aenter__()
    run = asyncio.create_task(ref.IndexingPipeline(REPO).index_repository(str(repo_dir), lock=lock))
    await until(paused.paused.is_set)
    redis_server.pause()
    try:
        paused.resume.set()
        with pytest.raises(pelloran.LockLostError):
            await asyncio.wait_for(run, 30)
        assert lock.lock_lost
        await asyncio.wait_for(lock.__aexit__(None, None, None), 10)
    finally:
        redis_server.resume()
    assert releases == []
    monkeypatch.setattr(tarnelle, "_arango_client", stores.graph)
    async with pelloran.IndexLock(stores.cache, REPO, wait=True, wait_timeout=10) as lock:
        totals = await ref.IndexingPipeline(REPO).index_repository(str(repo_dir), lock=lock)
    assert totals["failed"] == []
    assert {"more", "with_tax"} <= set(graph_entities(stores.graph))
