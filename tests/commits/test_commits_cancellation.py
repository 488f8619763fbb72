"""Each stage cancelled at every point where it waits, and a loop closed under a running stage:
the cancellation reaches the caller, nothing is swallowed, and the processor stays usable."""

from __future__ import annotations

import asyncio
import gc

import pytest

from fixtures.gc_pressure import collect
from quorvane.git import commits


class SteppingEmbedder:
    """Answers after two turns of the loop, so every embedding is two places to cancel at."""

    async def encode_single_async(self, text, task="retrieval.query"):
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        return [1.0, 2.0]


class SteppingLLM:
    async def summarize_commit(self, message, diff_stat):
        await asyncio.sleep(0)
        return "Summary of " + message.strip()[:10]


class NeverEmbedder:
    async def encode_single_async(self, text, task="retrieval.query"):
        await asyncio.get_running_loop().create_future()


STAGES = {
    "ingest": lambda p, repo: p.ingest_commits(embed_commits=True, batch_size=3),
    "process": lambda p, repo: p.process_commits(summarize=True, embed_commits=True, batch_size=3),
    "summarize": lambda p, repo: p.summarize_commits(embed_commits=True, batch_size=3),
    "embed_missing": lambda p, repo: p.embed_missing_commits(batch_size=3),
    "repository": lambda p, repo: commits.process_repository_commits(repo.path, summarize=True),
}


async def cancelled_after(coro, turns: int) -> str:
    task = asyncio.get_running_loop().create_task(coro)
    for _ in range(turns):
        await asyncio.sleep(0)
        if task.done():
            break
    if task.done():
        task.result()
        return "done"
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        return "cancelled"
    return "swallowed"


@pytest.mark.parametrize("stage", list(STAGES))
def test_cancellation_at_every_wait(stage, linear_repo, store, monkeypatch):
    monkeypatch.setattr(commits, "get_embedding_service", SteppingEmbedder)
    monkeypatch.setattr(commits, "get_llm_service", SteppingLLM)
    gc.set_threshold(1)
    processor = commits.CommitProcessor(linear_repo.path, "demo")
    if stage in ("summarize", "embed_missing"):
        asyncio.run(processor.ingest_commits())
    outcomes = []
    for turns in range(200):
        outcomes.append(asyncio.run(cancelled_after(STAGES[stage](processor, linear_repo), turns)))
        if outcomes[-1] == "done":
            break
    assert outcomes[-1] == "done" and set(outcomes[:-1]) == {"cancelled"}
    assert len(outcomes) > 3


@pytest.mark.parametrize("stage", ["ingest", "process"])
def test_loop_closed_while_a_stage_waits(stage, linear_repo, store, monkeypatch):
    monkeypatch.setattr(commits, "get_embedding_service", NeverEmbedder)
    gc.set_threshold(1)
    processor = commits.CommitProcessor(linear_repo.path, "demo")
    loop = asyncio.new_event_loop()
    task = loop.create_task(STAGES[stage](processor, linear_repo))
    loop.run_until_complete(asyncio.sleep(0.05))
    assert not task.done()
    loop.close()
    del task, loop
    collect()
    monkeypatch.setattr(commits, "get_embedding_service", SteppingEmbedder)
    stats = asyncio.run(commits.CommitProcessor(linear_repo.path, "demo").ingest_commits(embed_commits=True))
    assert (stats["commits_ingested"], stats["commits_embedded"], stats["errors"]) == (7, 7, 0)
