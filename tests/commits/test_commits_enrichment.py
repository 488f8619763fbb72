"""The summary and embedding stages, one commit's summary and diff statistics, and the
orchestrating process_commits, against the stand-in with a real repository behind the core double."""

from __future__ import annotations

import asyncio
import logging

import pytest

from commit_helpers import CountingGate, edges, lines, stored_commits
from quorvane import llm
from quorvane.git import commits


@pytest.fixture
def processor(linear_repo, embedder, store):
    return commits.CommitProcessor(linear_repo.path)


async def test_summary_stage_summarises_stored_commits(processor, linear_repo, store, log):
    await processor.ingest_commits()
    log.clear()
    stats = await processor.summarize_commits(batch_size=3)
    newest_first = linear_repo.shas_oldest_first[::-1]
    assert stats == {"commits_summarized": 7, "commits_embedded": 0, "errors": 0,
                     "latest_summarized_commit_sha": newest_first[0], "commit_shas": newest_first}
    newest = newest_first[0]
    message, diff = llm.control.calls[0]
    assert message == "Change 6\n\nBody 6\n"  # as scanned, not trimmed
    assert diff == " src/mod0.py | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)\n"
    doc = stored_commits(store)[newest]
    assert doc["summary"] == llm.summary_for(message, diff) and doc["embedding"] is None
    assert [m for m in lines(log, logging.INFO) if "progress" in m] == [
        "Summary progress: 3/7 commits", "Summary progress: 6/7 commits", "Summary progress: 7/7 commits"]
    assert lines(log, logging.INFO)[-1] == (
        "Commit summarization complete: {'commits_summarized': 7, 'commits_embedded': 0, 'errors': 0, "
        f"'latest_summarized_commit_sha': '{newest}', 'commit_shas_count': 7}}")


async def test_summary_stage_keeps_real_summaries_and_replaces_blank_or_non_text(processor, linear_repo, store):
    await processor.ingest_commits(limit=3)
    kept, blank, number = linear_repo.shas_oldest_first[:-4:-1]
    store.update_commit_summary(kept, summary="Already summarised", repo="demo")
    store.update_commit_summary(blank, summary="  \n ", repo="demo")
    store.update_commit_summary(number, summary=5, repo="demo")
    stats = await processor.summarize_commits(limit=3)
    assert stats["commits_summarized"] == 2
    docs = stored_commits(store)
    assert docs[kept]["summary"] == "Already summarised"
    assert docs[blank]["summary"].startswith("Summary: Change 5")
    assert docs[number]["summary"].startswith("Summary: Change 4")
    assert len(llm.control.calls) == 2


async def test_commit_not_stored_is_passed_over_uncounted(processor, store):
    stats = await processor.summarize_commits()
    assert stats["commits_summarized"] == 0 and stats["errors"] == 0
    assert stats["latest_summarized_commit_sha"] is not None
    assert llm.control.calls == []


@pytest.mark.parametrize("reply", ["   \n", "", 42, None])
async def test_blank_or_non_text_answer_writes_nothing(processor, store, log, reply):
    await processor.ingest_commits(limit=1)
    llm.control.replies["Change 6\n\nBody 6\n"] = reply
    stats = await processor.summarize_commits(limit=1)
    assert (stats["commits_summarized"], stats["errors"]) == (0, 0)
    assert all(d["summary"] is None for d in stored_commits(store).values())
    warned = lines(log, logging.WARNING)
    assert warned == ([] if isinstance(reply, str) else [warned[0]])


async def test_model_failure_for_one_commit_is_logged_and_the_stage_goes_on(processor, linear_repo, store, log):
    await processor.ingest_commits()
    llm.control.failures["Change 3\n\nBody 3\n"] = RuntimeError("model overloaded")
    stats = await processor.summarize_commits()
    assert (stats["commits_summarized"], stats["errors"]) == (6, 0)
    failed = linear_repo.shas_oldest_first[3]
    assert lines(log, logging.WARNING) == [f"Could not summarize commit {failed}: model overloaded"]
    assert stored_commits(store)[failed]["summary"] is None


async def test_store_lookup_failure_counts_an_error(processor, linear_repo, store, log, monkeypatch):
    await processor.ingest_commits()
    bad = linear_repo.shas_oldest_first[0]
    real = store.get_commit

    def get_commit(sha, repo=None):
        if sha == bad:
            raise RuntimeError("lookup refused")
        return real(sha, repo=repo)

    monkeypatch.setattr(store, "get_commit", get_commit)
    stats = await processor.summarize_commits()
    assert (stats["commits_summarized"], stats["errors"]) == (6, 1)
    assert lines(log, logging.WARNING) == [f"Error summarizing commit {bad}: lookup refused"]


async def test_diff_is_cut_to_the_setting_and_a_failing_diff_is_empty(processor, store, settings, core):
    await processor.ingest_commits(limit=2)
    settings.commit_diff_max_chars = 12
    await processor.summarize_commits(limit=1)
    assert len(llm.control.calls[-1][1]) == 12
    core.control.failures["commit_diff_stat"] = RuntimeError("no diff")
    await processor.summarize_commits(limit=2)
    assert llm.control.calls[-1][1] == ""


async def test_missing_setting_is_a_summary_failure(processor, store, settings, log):
    await processor.ingest_commits(limit=1)
    del settings.commit_diff_max_chars
    stats = await processor.summarize_commits(limit=1)
    assert (stats["commits_summarized"], stats["errors"]) == (0, 0)
    assert "commit_diff_max_chars" in lines(log, logging.WARNING)[0]
    assert llm.control.calls == []


async def test_summary_with_embedding(processor, linear_repo, store, embedder):
    await processor.ingest_commits(limit=2)
    store.update_commit_summary(linear_repo.shas_oldest_first[-2], embedding=[7.0], repo="demo")
    stats = await processor.summarize_commits(limit=2, embed_commits=True)
    assert (stats["commits_summarized"], stats["commits_embedded"]) == (2, 2)
    doc = stored_commits(store)[linear_repo.shas_oldest_first[-1]]
    assert doc["embedding"] == embedder.vector_for("Change 6\n\nBody 6\n" + doc["summary"])
    # a stored embedding is replaced when a new summary is written with one
    assert stored_commits(store)[linear_repo.shas_oldest_first[-2]]["embedding"] != [7.0]


async def test_failing_embedding_writes_summary_and_keeps_stored_embedding(processor, linear_repo, store,
                                                                          embedder):
    await processor.ingest_commits(limit=1)
    newest = linear_repo.shas_oldest_first[-1]
    store.update_commit_summary(newest, embedding=[7.0], repo="demo")
    embedder.control.fail_all = RuntimeError("down")
    stats = await processor.summarize_commits(limit=1, embed_commits=True)
    assert (stats["commits_summarized"], stats["commits_embedded"]) == (1, 0)
    doc = stored_commits(store)[newest]
    assert doc["summary"] and doc["embedding"] == [7.0]


async def test_empty_embedding_is_written_by_both_stages_but_counted_by_one(processor, store, embedder):
    await processor.ingest_commits(limit=1)
    embedder.control.empty = True
    summary = await processor.summarize_commits(limit=1, embed_commits=True)
    assert (summary["commits_summarized"], summary["commits_embedded"]) == (1, 0)
    assert next(iter(stored_commits(store).values()))["embedding"] == []
    embedded = await processor.embed_missing_commits(limit=1)
    assert (embedded["commits_embedded"], embedded["commits_skipped"]) == (1, 0)


async def test_stored_message_is_preferred_over_the_loaded_one(processor, linear_repo, store, embedder):
    await processor.ingest_commits(limit=2)
    newest, older = linear_repo.shas_oldest_first[:-3:-1]
    store.db.collection("commits").update({"_key": f"demo__{newest}", "message": "Stored words"})
    store.db.collection("commits").update({"_key": f"demo__{older}", "message": ""})
    await processor.embed_missing_commits(limit=2)
    assert embedder.control.calls == ["Stored words\n", "Change 5\n\nBody 5\n"]


async def test_embedding_stage(processor, linear_repo, store, embedder, log):
    await processor.ingest_commits(limit=4)
    newest_first = linear_repo.shas_oldest_first[::-1]
    store.update_commit_summary(newest_first[0], summary="  Summary text ", repo="demo")
    store.update_commit_summary(newest_first[1], embedding=[1.0], repo="demo")
    store.update_commit_summary(newest_first[2], embedding=[], repo="demo")
    log.clear()
    stats = await processor.embed_missing_commits(batch_size=4)
    # four stored, one of them already embedded; three never stored
    assert stats == {"commits_embedded": 3, "commits_skipped": 4, "errors": 0,
                     "latest_embedded_commit_sha": newest_first[0], "commit_shas": newest_first}
    docs = stored_commits(store)
    assert docs[newest_first[0]]["embedding"] == embedder.vector_for("Change 6\n\nBody 6\nSummary text")
    assert docs[newest_first[0]]["summary"] == "  Summary text "
    assert docs[newest_first[1]]["embedding"] == [1.0]
    assert docs[newest_first[3]]["embedding"] == embedder.vector_for("Change 3\n\nBody 3\n")
    assert lines(log, logging.INFO)[-3:] == [
        "Embedding progress: 4/7 commits", "Embedding progress: 7/7 commits",
        "Commit embedding complete: 3 newly embedded, 4 already embedded (skipped), 0 errors"]


async def test_embedding_stage_failures(processor, linear_repo, store, embedder, log, monkeypatch):
    await processor.ingest_commits(limit=2)
    embedder.control.failures.add("Change 6\n\nBody 6\n")
    real = store.get_commit
    bad = linear_repo.shas_oldest_first[-2]
    monkeypatch.setattr(store, "get_commit",
                        lambda sha, repo=None: (_ for _ in ()).throw(OSError("gone")) if sha == bad
                        else real(sha, repo=repo))
    stats = await processor.embed_missing_commits(limit=2)
    assert (stats["commits_embedded"], stats["commits_skipped"], stats["errors"]) == (0, 0, 1)
    assert lines(log, logging.WARNING) == [f"Error embedding commit {bad}: gone"]


@pytest.mark.parametrize("stage", ["summarize_commits", "embed_missing_commits"])
async def test_stages_on_empty_history(git_repo, embedder, store, log, stage):
    stats = await getattr(commits.CommitProcessor(git_repo("demo").path), stage)()
    assert stats["commit_shas"] == [] and stats["errors"] == 0
    assert [v for k, v in stats.items() if k.startswith("latest_")] == [None]
    assert not [m for m in lines(log, logging.INFO) if "progress" in m]


@pytest.mark.parametrize("stage", ["summarize_commits", "embed_missing_commits"])
async def test_zero_batch_size_fails_the_stage(processor, store, stage):
    with pytest.raises(ValueError):
        await getattr(processor, stage)(batch_size=0)


async def test_process_commits_runs_the_three_stages(processor, linear_repo, store, embedder, log):
    result = await processor.process_commits(embed_commits=True)
    newest = linear_repo.shas_oldest_first[-1]
    assert result == {"commits_processed": 7, "commits_embedded": 7, "commits_summarized": 7, "errors": 0,
                      "latest_commit_sha": newest, "latest_embedded_commit_sha": newest,
                      "latest_summarized_commit_sha": newest}
    assert list(result) == ["commits_processed", "commits_embedded", "commits_summarized", "errors",
                            "latest_commit_sha", "latest_embedded_commit_sha", "latest_summarized_commit_sha"]
    info = lines(log, logging.INFO)
    assert info[0] == f"Processing commits for {linear_repo.path}"
    assert info[-1] == "Commit processing complete: " + str(result)
    docs = stored_commits(store)
    assert all(d["summary"] and d["embedding"] for d in docs.values())


async def test_process_commits_counts_stored_embeddings_once(processor, store, monkeypatch):
    asked = []
    real = store.count_commits_with_embeddings
    monkeypatch.setattr(store, "count_commits_with_embeddings",
                        lambda repo, commit_shas: asked.append((repo, commit_shas)) or real(repo, commit_shas))
    result = await processor.process_commits(limit=3, embed_commits=True)
    assert result["commits_embedded"] == 3
    assert asked[0][0] == "demo" and asked[0][1] == sorted(asked[0][1]) and len(asked[0][1]) == 3


async def test_process_commits_with_both_flags_off_runs_only_ingest(processor, store, core):
    result = await processor.process_commits(summarize=False)
    assert result == {"commits_processed": 7, "commits_embedded": 0, "commits_summarized": 0, "errors": 0,
                      "latest_commit_sha": result["latest_commit_sha"], "latest_embedded_commit_sha": None,
                      "latest_summarized_commit_sha": None}
    assert sum(1 for c in core.control.calls if c[0] == "scan_commits") == 1
    assert llm.control.calls == []


async def test_process_commits_on_empty_history_sums_stage_counts(git_repo, embedder, store, monkeypatch):
    monkeypatch.setattr(store, "count_commits_with_embeddings", lambda **kw: pytest.fail("queried"))
    result = await commits.CommitProcessor(git_repo("demo").path).process_commits(embed_commits=True)
    assert result["commits_embedded"] == 0 and result["commits_processed"] == 0


async def test_second_run_keeps_summaries_and_asks_the_model_only_for_new_commits(processor, linear_repo,
                                                                                 store, embedder):
    await processor.process_commits(embed_commits=True)
    before = stored_commits(store)
    calls = len(llm.control.calls)
    new = linear_repo.commit("Change 7", {"src/new.py": "N = 1\n"})
    result = await processor.process_commits(embed_commits=True)
    assert len(llm.control.calls) == calls + 1 and llm.control.calls[-1][0] == "Change 7\n"
    assert result["commits_summarized"] == 1 and result["commits_embedded"] == 8
    after = stored_commits(store)
    assert all(after[sha]["summary"] == before[sha]["summary"] for sha in before)
    assert after[new]["summary"]


async def test_process_commits_errors_are_summed_and_failures_propagate(processor, store, monkeypatch):
    monkeypatch.setattr(processor, "ingest_commits", lambda **kw: _value({"commits_ingested": 1, "errors": 2}))
    monkeypatch.setattr(processor, "embed_missing_commits", lambda **kw: _value({"errors": 3, "commit_shas": "x"}))
    monkeypatch.setattr(processor, "summarize_commits", lambda **kw: _value({"commits_summarized": 4}))
    result = await processor.process_commits(embed_commits=True)
    assert result == {"commits_processed": 1, "commits_embedded": 0, "commits_summarized": 4, "errors": 5,
                      "latest_commit_sha": None, "latest_embedded_commit_sha": None,
                      "latest_summarized_commit_sha": None}
    monkeypatch.setattr(processor, "summarize_commits", lambda **kw: _fail(ValueError("stage broke")))
    with pytest.raises(ValueError, match="stage broke"):
        await processor.process_commits()


async def _value(v):
    return v


async def _fail(exc):
    raise exc


async def test_process_repository_commits_names_the_repository_after_its_directory(linear_repo, embedder,
                                                                                   store):
    result = await commits.process_repository_commits(str(linear_repo.path), limit=2)
    assert result["commits_processed"] == 2 and result["commits_summarized"] == 2
    assert result["latest_embedded_commit_sha"] is None
    assert set(stored_commits(store, "demo")) == set(linear_repo.shas_oldest_first[-2:])


@pytest.mark.parametrize("stop_at", [0, 2, 5])
async def test_cancellation_in_the_summary_stage_keeps_what_was_written(processor, linear_repo, store, stop_at):
    await processor.ingest_commits()
    llm.control.gate = CountingGate(stop_at)
    task = asyncio.ensure_future(processor.summarize_commits(batch_size=2))
    while len(llm.control.calls) <= stop_at:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    newest_first = linear_repo.shas_oldest_first[::-1]
    docs = stored_commits(store)
    assert {sha for sha, d in docs.items() if d["summary"]} == set(newest_first[:stop_at])
    llm.control.gate = None
    assert (await processor.summarize_commits())["commits_summarized"] == 7 - stop_at


@pytest.mark.parametrize(
    "stats, expected",
    [
        ({"a": 1, "commit_shas": ["x", "y", "z"], "b": 2}, {"a": 1, "b": 2, "commit_shas_count": 3}),
        ({"a": 1}, {"a": 1}),
        ({"commit_shas": "x,y"}, {"commit_shas": "x,y"}),
        ({"commit_shas": None, "z": 0}, {"commit_shas": None, "z": 0}),
    ],
)
def test_compact_commit_stats(stats, expected):
    before = dict(stats)
    out = commits._compact_commit_stats(stats)
    assert out == expected and list(out) == list(expected)
    assert stats == before and out is not stats


def test_commit_diff(processor, core):
    core.control.diff_stats["s" * 40] = "x" * 5000
    assert processor._get_commit_diff({"sha": "s" * 40}) == "x" * 2000
    assert processor._get_commit_diff({"sha": "s" * 40}, 10) == "x" * 10
    assert processor._get_commit_diff({"sha": "s" * 40}, max_chars=None) == "x" * 5000
    assert processor._get_commit_diff({}) == ""
    core.control.diff_stats["u" * 40] = "é" * 30
    assert processor._get_commit_diff({"sha": "u" * 40}, 5) == "é" * 5


def test_commit_diff_without_core_is_empty(processor, no_core):
    assert processor._get_commit_diff({"sha": "abc"}) == ""


def test_file_history_follows_renames(git_repo, embedder):
    repo = git_repo("hist")
    first = repo.commit("  Add parser  \n", {"parser.py": "def parse():\n    return 1\n" * 5})
    repo.git("mv", "parser.py", "reader.py")
    second = repo.commit("Rename parser")
    repo.commit("Unrelated", {"other.py": "O = 1\n"})
    third = repo.commit("Tweak reader", {"reader.py": "def parse():\n    return 2\n" * 5},
                        author=("Grace Hopper", "grace@example.org"))
    proc = commits.CommitProcessor(repo.path)
    history = proc.get_file_history("reader.py")
    assert [h["sha"] for h in history] == [third, second, first]
    assert history[0] == {"sha": third, "message": "Tweak reader", "author": "Grace Hopper",
                          "timestamp": history[0]["timestamp"]}
    assert list(history[0]) == ["sha", "message", "author", "timestamp"]
    assert history[0]["timestamp"].endswith("+00:00")
    assert history[2]["message"] == "Add parser"
    assert [h["sha"] for h in proc.get_file_history("reader.py", limit=1)] == [third]


def test_file_history_errors(processor, core, log, monkeypatch, tmp_path, embedder):
    core.control.failures["file_history"] = RuntimeError("corrupt object")
    assert processor.get_file_history("a.py") == []
    assert lines(log, logging.ERROR) == ["Git error getting history for a.py: corrupt object"]
    core.control.failures.clear()
    missing = commits.CommitProcessor(tmp_path / "nowhere")
    assert missing.get_file_history("a.py") == []
    monkeypatch.setattr(core, "file_history", lambda request: "not json")
    with pytest.raises(ValueError):
        processor.get_file_history("a.py")
    monkeypatch.setattr(core, "file_history", lambda request: '[{"sha": "a", "message": "m"}]')
    with pytest.raises(KeyError):
        processor.get_file_history("a.py")
    monkeypatch.delattr(core, "file_history")
    with pytest.raises(AttributeError):
        processor.get_file_history("a.py")


def test_file_history_without_core_raises_import_error(processor, no_core):
    with pytest.raises(ImportError):
        processor.get_file_history("a.py")


@pytest.mark.parametrize("allowed", range(10))
async def test_cancellation_at_every_await_of_process_commits(processor, linear_repo, store, embedder, allowed):
    gate = CountingGate(allowed)
    embedder.control.gate = gate
    llm.control.gate = gate
    task = asyncio.ensure_future(processor.process_commits(limit=3, embed_commits=True))
    while gate.reached <= allowed and not task.done():
        await asyncio.sleep(0)
    if task.done():  # fewer awaits than allowed: the run finished
        assert task.result()["commits_processed"] == 3
    else:
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    docs = stored_commits(store)
    touched = {e["_from"] for e in edges(store, "commit_touches")}
    assert touched == {f"commits/demo__{sha}" for sha in docs}
    for doc in docs.values():
        summary = doc["summary"]
        assert summary is None or summary.startswith("Summary: ")
        assert doc["embedding"] in (None, embedder.vector_for(doc["message"] + "\n"),
                                    embedder.vector_for(f"{doc['message']}\n{summary}"))
    embedder.control.gate = llm.control.gate = None
    result = await processor.process_commits(limit=3, embed_commits=True)
    assert result["commits_processed"] == 3 and result["commits_embedded"] == 3
    assert all(d["summary"] and d["embedding"] for d in stored_commits(store).values())


async def test_failing_summary_write_counts_an_error(processor, linear_repo, store, log, monkeypatch):
    await processor.ingest_commits(limit=3)
    bad = linear_repo.shas_oldest_first[-2]
    real = store.update_commit_summary

    def update(**kw):
        if kw["commit_sha"] == bad:
            raise RuntimeError("write refused")
        return real(**kw)

    monkeypatch.setattr(store, "update_commit_summary", update)
    stats = await processor.summarize_commits(limit=3)
    assert (stats["commits_summarized"], stats["errors"]) == (2, 1)
    assert lines(log, logging.WARNING) == [f"Error summarizing commit {bad}: write refused"]
    embedded = await processor.embed_missing_commits(limit=3)
    assert (embedded["commits_embedded"], embedded["errors"]) == (2, 1)
