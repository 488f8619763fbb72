"""Commit processing with the real embedding service (the native core's local model, run in the
loop's thread pool) and semantic commit search over what it stored."""

from __future__ import annotations

import asyncio

import pytest

from commit_helpers import stored_commits
from quorvane import embeddings
from quorvane.git import commits


@pytest.fixture
def local_service(monkeypatch, settings):
    settings.embedding_provider = "local"
    monkeypatch.setattr(embeddings, "_embedding_service", None)
    return embeddings


async def test_process_commits_embeds_with_the_local_model(git_repo, store, local_service, settings):
    repo = git_repo("shop")
    repo.commit("Add the shopping cart", {"cart.py": "class Cart:\n    pass\n"})
    repo.commit("Compute prices with tax", {"pricing.py": "def price(x):\n    return x * 1.2\n"})
    repo.commit("Print receipts for orders", {"receipt.py": "def receipt():\n    pass\n"})
    proc = commits.CommitProcessor(repo.path)
    assert proc._embedder is embeddings.get_embedding_service()
    result = await proc.process_commits(embed_commits=True)
    assert result["commits_processed"] == 3 and result["commits_embedded"] == 3
    docs = stored_commits(store, "shop")
    assert all(len(d["embedding"]) == settings.embedding_dimension for d in docs.values())
    query = await embeddings.get_embedding_service().encode_single_async("tax prices")
    hits = store.search_commits_semantic(None, query, limit=1, repo="shop")
    assert hits[0]["message"] == "Compute prices with tax"


async def test_cancelled_while_the_local_model_runs(linear_repo, store, local_service):
    proc = commits.CommitProcessor(linear_repo.path)
    task = asyncio.ensure_future(proc.ingest_commits(embed_commits=True))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert len(stored_commits(store)) <= 1
    stats = await proc.ingest_commits(embed_commits=True)
    assert stats["commits_embedded"] == 7
