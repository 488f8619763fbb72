import asyncio, gc, pytest
from quorvane.git import commits
from quorvane import llm

class YieldingEmbedder:
    async def encode_single_async(self, text, task="retrieval.query"):
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        return [1.0, 2.0]

class YieldingLLM:
    async def summarize_commit(self, message, diff_stat):
        await asyncio.sleep(0)
        return "S " + message[:5]

def drive_cancel(make, k):
    c = make()
    steps = 0
    try:
        c.send(None)
        while steps < k:
            c.send(None); steps += 1
    except StopIteration:
        return "done"
    try:
        c.throw(asyncio.CancelledError())
    except asyncio.CancelledError:
        return "cancelled"
    except StopIteration:
        return "swallowed"
    return "still-running"

@pytest.mark.parametrize("stage", ["ingest", "process", "summarize", "embed_missing", "repo"])
def test_cancel_every_await(stage, linear_repo, store, monkeypatch, settings):
    monkeypatch.setattr(commits, "get_embedding_service", lambda: YieldingEmbedder())
    monkeypatch.setattr(commits, "get_llm_service", lambda: YieldingLLM())
    gc.set_threshold(1)
    p = commits.CommitProcessor(linear_repo.path, "demo")
    if stage in ("summarize", "embed_missing"):
        asyncio.run(p.ingest_commits(embed_commits=False))
    def make():
        if stage == "ingest": return p.ingest_commits(embed_commits=True, batch_size=3)
        if stage == "process": return p.process_commits(summarize=True, embed_commits=True, batch_size=3)
        if stage == "summarize": return p.summarize_commits(embed_commits=True, batch_size=3)
        if stage == "embed_missing": return p.embed_missing_commits(batch_size=3)
        return commits.process_repository_commits(linear_repo.path, summarize=True)
    results = []
    for k in range(200):
        r = drive_cancel(make, k)
        results.append(r)
        assert r in ("cancelled", "done"), (k, r)
        if r == "done": break
    print(stage, len(results))
    # closing unstarted and mid-way
    c = make(); c.close()
    c = make()
    try:
        c.send(None)
    except StopIteration:
        pass
    c.close()
    del c; gc.collect()

async def _cancel_after(make, k):
    t = asyncio.get_running_loop().create_task(make())
    for _ in range(k):
        await asyncio.sleep(0)
        if t.done(): break
    if t.done():
        t.result(); return "done"
    t.cancel()
    try:
        await t
    except asyncio.CancelledError:
        return "cancelled"
    return "swallowed"

@pytest.mark.parametrize("stage", ["ingest", "process", "summarize", "embed_missing", "repo"])
def test_cancel_in_loop(stage, linear_repo, store, monkeypatch, settings):
    monkeypatch.setattr(commits, "get_embedding_service", lambda: YieldingEmbedder())
    monkeypatch.setattr(commits, "get_llm_service", lambda: YieldingLLM())
    gc.set_threshold(1)
    p = commits.CommitProcessor(linear_repo.path, "demo")
    if stage in ("summarize", "embed_missing"):
        asyncio.run(p.ingest_commits(embed_commits=False))
    def make():
        if stage == "ingest": return p.ingest_commits(embed_commits=True, batch_size=3)
        if stage == "process": return p.process_commits(summarize=True, embed_commits=True, batch_size=3)
        if stage == "summarize": return p.summarize_commits(embed_commits=True, batch_size=3)
        if stage == "embed_missing": return p.embed_missing_commits(batch_size=3)
        return commits.process_repository_commits(linear_repo.path, summarize=True)
    n = 0
    for k in range(300):
        r = asyncio.run(_cancel_after(make, k))
        assert r in ("cancelled", "done"), (k, r)
        n += 1
        if r == "done": break
    print(stage, n)
