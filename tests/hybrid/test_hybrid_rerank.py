"""Reranking by the native core: request form, reply order, copies with rerank_score, the cut,
the capability marker and its log line, and the worker thread."""

from __future__ import annotations

import json
import logging
import threading

import pytest

from quorvane.search import hybrid


def candidates():
    return [
        {"id": "a", "score": 0.9, "text": "alpha", "rerank_score": "stale"},
        {"id": "b", "score": 0.8},
        {"id": "c", "score": 0.7, "text": "gamma ünïcode"},
    ]


@pytest.fixture
def reply(core, monkeypatch):
    """Sets the native core's rerank reply; records each request and the thread it ran on."""
    seen = []

    def install(scores):
        def rerank_scores(request):
            seen.append((request, threading.current_thread()))
            return json.dumps({"scores": scores, "ignored": True})

        monkeypatch.setattr(core, "rerank_scores", rerank_scores)
        return seen

    return install


async def test_reply_order_copies_and_cut(stack, searcher, reply):
    seen = reply([{"index": 2, "score": 0.1}, {"index": 0, "score": 0.9}, {"index": 2, "score": 0.5}])
    given = candidates()
    out = await searcher._rerank("find alpha", given, 10)
    assert [h["id"] for h in out] == ["c", "a", "c"]  # the reply's order, unsorted, repeats kept
    assert [h["rerank_score"] for h in out] == [0.1, 0.9, 0.5]
    assert list(out[1]) == ["id", "score", "text", "rerank_score"] and out[1]["score"] == 0.9
    assert given == candidates() and out[0] is not given[2]  # candidates untouched
    assert await searcher._rerank("find alpha", given, 2) == out[:2]
    request, thread = seen[0]
    assert thread is not threading.main_thread()
    # json.dumps default form: ", " and ": " separators, non-ASCII escaped
    assert request == json.dumps({"query": "find alpha", "documents": ["alpha", "", "gamma ünïcode"],
                                  "model": "local-rerank"})


async def test_fewer_scores_than_candidates(stack, searcher, reply):
    reply([{"index": 1, "score": 3}])
    assert await searcher._rerank("q", candidates(), 5) == [{"id": "b", "score": 0.8, "rerank_score": 3}]


async def test_model_setting_is_read_by_the_job(stack, searcher, reply, settings):
    seen = reply([])
    settings.rerank_model = "other-model"
    assert await searcher._rerank("q", candidates(), 5) == []
    assert json.loads(seen[0][0])["model"] == "other-model"


async def test_candidate_that_is_not_a_map_fails_before_the_core(stack, searcher, reply):
    seen = reply([])
    with pytest.raises(AttributeError):
        await searcher._rerank("q", [{"text": "x"}, "not a map"], 5)
    assert seen == []


async def test_mapping_candidates_are_read_with_get(stack, searcher, reply):
    from collections import UserDict

    reply([{"index": 0, "score": 1.0}])
    out = await searcher._rerank("q", [UserDict(id="m", text="t")], 1)
    assert out == [{"id": "m", "text": "t", "rerank_score": 1.0}] and type(out[0]) is dict


async def test_reranker_marker_and_its_log_line_once_per_object(stack, reply, caplog, core):
    caplog.set_level(logging.INFO, logger="quorvane.search.hybrid")
    reply([{"index": 0, "score": 1.0}])
    first = hybrid.HybridSearch()
    assert first._reranker is None
    await first._rerank("q", candidates(), 1)
    await first._rerank("q", candidates(), 1)
    assert first._reranker == "rust" and first.reranker == "rust"
    await hybrid.HybridSearch()._rerank("q", candidates(), 1)
    lines = [r.getMessage() for r in caplog.records if r.name == "quorvane.search.hybrid"]
    assert lines == ["Reranker loaded via Rust fastembed: local-rerank"] * 2


async def test_missing_capability_leaves_the_marker_unset(stack, searcher):
    from quorvane import dastrow

    dastrow._cached_capabilities = {"local_dense"}
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Rust core capability 'local_rerank' required for reranking but "
                                               r"not found\. Available: \['local_dense'\]\. Rebuild"):
            searcher.reranker
    assert searcher._reranker is None
    dastrow._cached_capabilities = {"local_dense", "local_rerank"}
    assert searcher.reranker == "rust"


async def test_top_k_slices_as_python_does(stack, searcher, reply):
    reply([{"index": i, "score": float(i)} for i in range(3)])
    assert [h["id"] for h in await searcher._rerank("q", candidates(), -1)] == ["a", "b"]
    assert await searcher._rerank("q", candidates(), 0) == []
