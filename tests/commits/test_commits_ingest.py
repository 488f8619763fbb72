"""The ingest stage against the state store on the stand-in, with a real repository behind the
native core double: documents, edges, statistics, progress lines, per-commit failures, re-ingest
and cancellation."""

from __future__ import annotations

import asyncio
import gc
import logging
from datetime import datetime, timezone

import pytest

from commit_helpers import CountingGate, edges, lines, stored_commits
from fixtures.threads import run_in_threads
from quorvane.git import commits
from quorvane.storage import tarnelle

FIELDS = ["commit_sha", "repo", "message", "author", "author_email", "timestamp", "changed_files", "summary",
          "embedding"]


@pytest.fixture
def processor(linear_repo, embedder, store):
    return commits.CommitProcessor(str(linear_repo.path))


def add_entity(store, key, file, repo="demo"):
    store.db.collection("code_entities").insert({"_key": key, "name": key, "file": file, "repo": repo})


async def test_ingest_stores_documents_edges_and_statistics(processor, linear_repo, store, log):
    add_entity(store, "mod0_parse", "src/mod0.py")
    stats = await processor.ingest_commits()
    shas = linear_repo.shas_oldest_first[::-1]
    assert stats == {"commits_ingested": 7, "commits_embedded": 0, "errors": 0, "latest_commit_sha": shas[0],
                     "commit_shas": shas}
    assert list(stats) == ["commits_ingested", "commits_embedded", "errors", "latest_commit_sha", "commit_shas"]
    docs = stored_commits(store)
    newest = docs[shas[0]]
    assert sorted(newest) == sorted(["_key"] + FIELDS)
    assert newest["_key"] == f"demo__{shas[0]}"
    assert newest["message"] == "Change 6\n\nBody 6"
    assert newest["author"] == "Ada Lovelace" and newest["author_email"] == "ada@example.org"
    assert newest["timestamp"] == datetime.fromtimestamp(linear_repo.clock, timezone.utc).isoformat()
    assert newest["changed_files"] == ["src/mod0.py"]
    assert newest["summary"] is None and newest["embedding"] is None
    touches = {(e["_from"], e["_to"]) for e in edges(store, "commit_touches")}
    assert (f"commits/demo__{shas[0]}", "files/demo__src_mod0_py") in touches
    assert len(touches) == 7
    modified = {(e["_from"], e["_to"]) for e in edges(store, "modified_in")}
    # the entity's file was changed by commits 0, 3 and 6
    assert modified == {("code_entities/mod0_parse", f"commits/demo__{linear_repo.shas_oldest_first[i]}")
                        for i in (0, 3, 6)}
    assert lines(log, logging.INFO)[-1] == (
        "Commit ingestion complete: {'commits_ingested': 7, 'commits_embedded': 0, 'errors': 0, "
        f"'latest_commit_sha': '{shas[0]}', 'commit_shas_count': 7}}")


def test_timestamp_forms():
    proc = commits.CommitProcessor.__new__(commits.CommitProcessor)
    proc._repo_name = "demo"
    base = {"sha": "s", "message": "  m \n", "author_name": "A", "author_email": "a@x"}
    assert proc._build_ingest_payload({**base, "committed_date": 0})["timestamp"] == "1970-01-01T00:00:00+00:00"
    assert proc._build_ingest_payload({**base, "committed_date": 1.5})["timestamp"] == \
        "1970-01-01T00:00:01.500000+00:00"
    doc = proc._build_ingest_payload({**base, "committed_date": 1_700_000_000, "changed_files": ["a"]})
    assert list(doc) == FIELDS
    assert doc == {"commit_sha": "s", "repo": "demo", "message": "m", "author": "A", "author_email": "a@x",
                   "timestamp": "2023-11-14T22:13:20+00:00", "changed_files": ["a"], "summary": None,
                   "embedding": None}
    assert proc._build_ingest_payload({**base, "committed_date": 5})["changed_files"] == []
    with pytest.raises(KeyError):
        proc._build_ingest_payload({"sha": "s", "message": "m", "author_name": "A", "committed_date": 0})


@pytest.mark.parametrize("batch_size, progress", [(3, ["3/7", "6/7", "7/7"]), (20, ["7/7"]), (7, ["7/7"]),
                                                  (1, [f"{i}/7" for i in range(1, 8)]), (-2, [])])
async def test_progress_lines_follow_batches(processor, log, store, batch_size, progress):
    stats = await processor.ingest_commits(batch_size=batch_size)
    assert [m for m in lines(log, logging.INFO) if m.startswith("Ingest progress: ")] == \
        [f"Ingest progress: {p} commits" for p in progress]
    assert stats["commits_ingested"] == (7 if batch_size > 0 else 0)


async def test_zero_batch_size_fails_after_loading_before_any_write(processor, store, core):
    with pytest.raises(ValueError):
        await processor.ingest_commits(batch_size=0)
    assert any(c[0] == "scan_commits" for c in core.control.calls)
    assert stored_commits(store) == {}


async def test_empty_history_reports_zero_and_still_gets_the_store(git_repo, embedder, store, log, monkeypatch):
    calls = []
    monkeypatch.setattr(commits, "get_arango", lambda: calls.append(1) or store)
    stats = await commits.CommitProcessor(git_repo("demo").path).ingest_commits()
    assert stats == {"commits_ingested": 0, "commits_embedded": 0, "errors": 0, "latest_commit_sha": None,
                     "commit_shas": []}
    assert calls == [1]
    assert lines(log, logging.INFO) == [
        "Found 0 commits to process",
        "Commit ingestion complete: {'commits_ingested': 0, 'commits_embedded': 0, 'errors': 0, "
        "'latest_commit_sha': None, 'commit_shas_count': 0}"]


async def test_failed_scan_runs_on_empty_list(processor, core, store):
    core.control.failures["scan_commits"] = RuntimeError("broken pack")
    stats = await processor.ingest_commits(since_sha="abc")
    assert stats["commit_shas"] == [] and stats["latest_commit_sha"] is None


async def test_commit_without_sha_fails_the_stage_before_writing(processor, monkeypatch, store):
    monkeypatch.setattr(processor, "_load_commits", lambda **kw: [{"sha": "a" * 40, "message": "m"}, {}])
    with pytest.raises(KeyError):
        await processor.ingest_commits()
    assert stored_commits(store) == {}


async def test_failing_upsert_counts_one_error_and_the_run_goes_on(processor, linear_repo, store, log,
                                                                   monkeypatch):
    bad = linear_repo.shas_oldest_first[-1]  # the newest
    real = store.upsert_commit

    def upsert(doc):
        if doc["commit_sha"] == bad:
            raise RuntimeError("write refused")
        return real(doc)

    monkeypatch.setattr(store, "upsert_commit", upsert)
    stats = await processor.ingest_commits()
    assert (stats["commits_ingested"], stats["errors"]) == (6, 1)
    assert stats["latest_commit_sha"] == bad
    assert bad not in stored_commits(store) and len(stored_commits(store)) == 6
    assert not [e for e in edges(store, "commit_touches") if bad in e["_from"]]
    assert lines(log, logging.WARNING) == [f"Error ingesting commit {bad}: write refused"]


async def test_store_refusal_from_the_server_is_a_per_commit_error(processor, arango, store):
    arango.fail_next(status=503, error_num=21, message="service unavailable", path_contains="/_api/document/commits")
    stats = await processor.ingest_commits()
    assert stats["errors"] == 1 and stats["commits_ingested"] == 6


async def test_unconnected_store_makes_every_commit_an_error(linear_repo, embedder, monkeypatch, log):
    monkeypatch.setattr(tarnelle, "_arango_client", tarnelle.ArangoClient())
    stats = await commits.CommitProcessor(linear_repo.path).ingest_commits()
    assert (stats["commits_ingested"], stats["errors"]) == (0, 7)
    assert lines(log, logging.WARNING)[0].endswith(": ArangoDB not connected. Call connect() first.")


async def test_failing_first_connect_raises_out_of_the_stage(linear_repo, embedder, monkeypatch, settings):
    monkeypatch.setattr(tarnelle, "_arango_client", None)
    settings.arango_url = "http://127.0.0.1:9"
    with pytest.raises(tarnelle.ArangoDBClient.ArangoTransportError, match=r"^Cannot reach ArangoDB at http://127.0.0.1:9: "):
        await commits.CommitProcessor(linear_repo.path).ingest_commits()


@pytest.mark.parametrize("missing", ["message", "author_name", "author_email", "committed_date"])
async def test_commit_missing_a_required_field_is_an_error(processor, monkeypatch, store, missing):
    good = {"sha": "a" * 40, "message": "ok", "author_name": "A", "author_email": "a@x", "committed_date": 1}
    bad = {k: v for k, v in {**good, "sha": "b" * 40}.items() if k != missing}
    monkeypatch.setattr(processor, "_load_commits", lambda **kw: [bad, good])
    stats = await processor.ingest_commits()
    assert (stats["commits_ingested"], stats["errors"]) == (1, 1)
    assert stats["latest_commit_sha"] == "b" * 40


async def test_unconvertible_date_is_an_error(processor, monkeypatch, store, log):
    commit = {"sha": "c" * 40, "message": "m", "author_name": "A", "author_email": "a@x", "committed_date": "soon"}
    monkeypatch.setattr(processor, "_load_commits", lambda **kw: [commit])
    stats = await processor.ingest_commits()
    assert stats["errors"] == 1
    assert lines(log, logging.WARNING)[0].startswith(f"Error ingesting commit {'c' * 40}: ")


async def test_first_edge_failing_skips_its_modified_in_and_goes_on(git_repo, embedder, store, log,
                                                                    monkeypatch):
    repo = git_repo("demo")
    sha = repo.commit("Two files", {"a.py": "A = 1\n", "b.py": "B = 1\n"})
    calls = []
    real_file_edge, real_modified = store.add_commit_file_edge, store.add_modified_in_edges

    def file_edge(commit_sha, path, repo=None):
        calls.append(("touch", path))
        if path == "a.py":
            raise RuntimeError("edge refused")
        return real_file_edge(commit_sha, path, repo=repo)

    def modified(path, commit_sha, repo=None):
        calls.append(("modified", path))
        return real_modified(path, commit_sha, repo=repo)

    monkeypatch.setattr(store, "add_commit_file_edge", file_edge)
    monkeypatch.setattr(store, "add_modified_in_edges", modified)
    stats = await commits.CommitProcessor(repo.path).ingest_commits()
    assert (stats["commits_ingested"], stats["errors"]) == (1, 0)
    assert calls == [("touch", "a.py"), ("touch", "b.py"), ("modified", "b.py")]
    assert lines(log, logging.DEBUG) == [f"Could not create edge for {sha} -> a.py: edge refused"]


async def test_commit_without_changed_files_is_stored_without_edges(git_repo, embedder, store, monkeypatch):
    repo = git_repo("demo")
    sha = repo.commit("Nothing changed")
    calls = []
    monkeypatch.setattr(store, "add_commit_file_edge", lambda *a, **k: calls.append(a))
    await commits.CommitProcessor(repo.path).ingest_commits()
    assert stored_commits(store)[sha]["changed_files"] == []
    assert calls == []


async def test_repo_name_defaults_to_last_path_component(linear_repo, embedder, store):
    proc = commits.CommitProcessor(str(linear_repo.path) + "/")
    assert proc._repo_name == "demo"
    assert str(proc._repo_path) == str(linear_repo.path)
    named = commits.CommitProcessor(linear_repo.path, "web.app")
    await named.ingest_commits(limit=1)
    assert set(stored_commits(store, "web.app")) == {linear_repo.shas_oldest_first[-1]}
    assert stored_commits(store, "web.app")[linear_repo.shas_oldest_first[-1]]["_key"].startswith("web_app__")


def test_filesystem_root_gives_an_empty_name(embedder):
    assert commits.CommitProcessor("/")._repo_name == ""


async def test_embedding_on_ingest_uses_trimmed_message_and_a_newline(git_repo, embedder, store):
    repo = git_repo("demo")
    sha = repo.commit("   Leading spaces and trailing \n")
    stats = await commits.CommitProcessor(repo.path).ingest_commits(embed_commits=True)
    assert embedder.control.calls == ["Leading spaces and trailing\n"]
    assert stored_commits(store)[sha]["embedding"] == embedder.vector_for("Leading spaces and trailing\n")
    assert stats["commits_embedded"] == 1


async def test_failing_embedding_stores_commit_without_embedding(processor, embedder, store, log):
    embedder.control.fail_all = RuntimeError("quota")
    stats = await processor.ingest_commits(embed_commits=True)
    assert (stats["commits_ingested"], stats["commits_embedded"], stats["errors"]) == (7, 0, 0)
    assert all(d["embedding"] is None for d in stored_commits(store).values())
    assert lines(log, logging.DEBUG).count("Could not embed summarized commit text: quota") == 7


async def test_empty_embedding_is_stored_but_not_counted(processor, embedder, store):
    embedder.control.empty = True
    stats = await processor.ingest_commits(embed_commits=True)
    assert stats["commits_embedded"] == 0
    assert all(d["embedding"] == [] for d in stored_commits(store).values())


async def test_reingest_keeps_stored_summary_and_embedding(processor, linear_repo, store, embedder):
    await processor.ingest_commits()
    newest, older = linear_repo.shas_oldest_first[-1], linear_repo.shas_oldest_first[-2]
    store.update_commit_summary(newest, summary="Reworks the parser", embedding=[0.5, 0.25], repo="demo")
    store.update_commit_summary(older, summary="Only a summary", repo="demo")
    stats = await processor.ingest_commits()
    assert stats["commits_ingested"] == 7
    docs = stored_commits(store)
    assert (docs[newest]["summary"], docs[newest]["embedding"]) == ("Reworks the parser", [0.5, 0.25])
    assert (docs[older]["summary"], docs[older]["embedding"]) == ("Only a summary", None)
    assert docs[newest]["message"] == "Change 6\n\nBody 6" and len(docs) == 7


async def test_reingest_with_embedding_replaces_embedding_and_keeps_summary(processor, linear_repo, store,
                                                                            embedder):
    await processor.ingest_commits()
    newest = linear_repo.shas_oldest_first[-1]
    store.update_commit_summary(newest, summary="S", embedding=[9.0], repo="demo")
    await processor.ingest_commits(embed_commits=True)
    doc = stored_commits(store)[newest]
    assert doc["summary"] == "S"
    # the kept summary is embedded with the message, as the summary stage embeds it
    assert doc["embedding"] == embedder.vector_for("Change 6\n\nBody 6\nS")


async def test_reingest_with_failing_embedding_keeps_the_stored_one(processor, linear_repo, store, embedder):
    await processor.ingest_commits(embed_commits=True)
    newest = linear_repo.shas_oldest_first[-1]
    before = stored_commits(store)[newest]["embedding"]
    embedder.control.fail_all = RuntimeError("down")
    await processor.ingest_commits(embed_commits=True)
    assert stored_commits(store)[newest]["embedding"] == before


async def test_incremental_ingest_from_latest_sha(linear_repo, embedder, store):
    proc = commits.CommitProcessor(linear_repo.path)
    first = await proc.ingest_commits()
    new = linear_repo.commit("Change 7", {"src/new.py": "N = 1\n"})
    second = await proc.ingest_commits(since_sha=first["latest_commit_sha"])
    assert second["commit_shas"] == [new] and second["commits_ingested"] == 1
    assert len(stored_commits(store)) == 8


@pytest.mark.parametrize("stop_at", [0, 1, 3, 6])
async def test_cancellation_mid_ingest_leaves_whole_commits(processor, linear_repo, embedder, store, stop_at):
    add_entity(store, "e0", "src/mod0.py")
    embedder.control.gate = CountingGate(stop_at)
    task = asyncio.ensure_future(processor.ingest_commits(embed_commits=True, batch_size=2))
    while len(embedder.control.calls) <= stop_at:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    docs = stored_commits(store)
    newest_first = linear_repo.shas_oldest_first[::-1]
    assert set(docs) == set(newest_first[:stop_at])
    touched = {e["_from"] for e in edges(store, "commit_touches")}
    assert touched == {f"commits/demo__{sha}" for sha in newest_first[:stop_at]}
    assert all(d["embedding"] == embedder.vector_for(d["message"] + "\n") for d in docs.values())
    # a new run completes what the cancelled one left
    embedder.control.gate = None
    stats = await processor.ingest_commits(embed_commits=True)
    assert stats["commits_ingested"] == 7 and len(stored_commits(store)) == 7
    assert len(edges(store, "commit_touches")) == 7


async def test_cancellation_is_not_counted_or_logged_as_error(processor, embedder, store, log):
    embedder.control.fail_all = asyncio.CancelledError()
    with pytest.raises(asyncio.CancelledError):
        await processor.ingest_commits(embed_commits=True)
    assert lines(log, logging.WARNING) == [] and lines(log, logging.DEBUG) == []
    assert stored_commits(store) == {}


async def test_ingest_under_constant_garbage_collection(processor, store, embedder):
    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        stats = await processor.ingest_commits(embed_commits=True, batch_size=2)
    finally:
        gc.set_threshold(*old)
    assert stats["commits_ingested"] == 7 and stats["commits_embedded"] == 7


def test_loop_closed_with_ingest_pending(processor, embedder, store):
    embedder.control.gate = asyncio.Event()
    loop = asyncio.new_event_loop()
    task = loop.create_task(processor.ingest_commits(embed_commits=True))
    loop.run_until_complete(asyncio.sleep(0.01))
    assert not task.done()
    loop.close()
    del task
    gc.collect()
    assert stored_commits(store) == {}


def test_two_threads_with_two_loops_ingest_two_repositories(git_repo, embedder, store):
    repos = [git_repo(name) for name in ("left", "right")]
    for repo in repos:
        for i in range(6):
            repo.commit(f"{repo.path.name} change {i}", {f"f{i % 2}.py": f"X = {i}\n"})

    def run(i):
        proc = commits.CommitProcessor(repos[i].path)
        return asyncio.run(proc.process_commits(embed_commits=True, batch_size=2))

    results = run_in_threads(2, run)
    for i, name in enumerate(("left", "right")):
        assert results[i]["commits_processed"] == 6 and results[i]["commits_summarized"] == 6
        assert len(stored_commits(store, name)) == 6


def test_ingest_in_a_forked_child(linear_repo, embedder, store):
    import os

    proc = commits.CommitProcessor(linear_repo.path)
    asyncio.run(proc.ingest_commits(limit=2))
    pid = os.fork()
    if pid == 0:  # the child runs a stage on its own loop, through the inherited objects
        code = 1
        try:
            stats = asyncio.run(proc.ingest_commits())
            code = 0 if stats["commits_ingested"] == 7 else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert len(stored_commits(store)) == 7


async def test_empty_repository_name_keys_commits_by_sha_and_keeps_enrichment(linear_repo, embedder, store):
    proc = commits.CommitProcessor(linear_repo.path)
    proc._repo_name = ""
    await proc.ingest_commits(limit=2)
    newest = linear_repo.shas_oldest_first[-1]
    assert store.db.collection("commits").get(newest)["repo"] == ""
    store.update_commit_summary(newest, summary="Kept", embedding=[1.0], repo="")
    stats = await proc.ingest_commits(limit=2)
    assert stats["commits_ingested"] == 2
    doc = store.db.collection("commits").get(newest)
    assert (doc["summary"], doc["embedding"]) == ("Kept", [1.0])
    assert store.db.collection("commits").count() == 2


async def test_failing_lookup_of_the_stored_commit_is_a_per_commit_error(processor, linear_repo, store, log,
                                                                         monkeypatch):
    bad = linear_repo.shas_oldest_first[2]
    real = store.get_commit
    monkeypatch.setattr(store, "get_commit", lambda sha, repo=None: (_ for _ in ()).throw(
        RuntimeError("lookup refused")) if sha == bad else real(sha, repo=repo))
    stats = await processor.ingest_commits()
    assert (stats["commits_ingested"], stats["errors"]) == (6, 1)
    assert bad not in stored_commits(store)
    assert lines(log, logging.WARNING) == [f"Error ingesting commit {bad}: lookup refused"]
