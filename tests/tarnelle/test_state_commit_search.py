"""Commit search by file, text and embedding similarity; coverage statistics; cosine similarity."""

from __future__ import annotations

import math

import pytest

from state_fixtures import aql_requests, store, unconnected  # noqa: F401


def add(store, sha, *, repo="demo", files=("src/app.py",), message="m", summary=None, embedding=None,
        ts="2026-01-01T00:00:00+00:00", author="Ada"):
    store.upsert_commit({
        "commit_sha": sha, "repo": repo, "message": message, "author": author, "author_email": "a@x",
        "timestamp": ts, "changed_files": list(files), "summary": summary, "embedding": embedding,
    })


def ts(n):
    return f"2026-01-01T00:00:{n:02d}+00:00"


# ---- cosine similarity ----

@pytest.mark.parametrize(
    ("a", "b", "expected"),
    [
        ([1, 0], [1, 0, 5], 1.0),
        ([0, 0], [1, 1], 0.0),
        ([], [1], 0.0),
        ([1], [], 0.0),
        ([1, 2, 3], [-1, -2, -3], -1.0),
        ([1.0, 0.0], [0.0, 1.0], 0.0),
        ([True, 2], ["1", 2.0], 1.0),
    ],
)
def test_cosine_similarity_values(unconnected, a, b, expected):
    assert unconnected._cosine_similarity(a, b) == pytest.approx(expected)
    assert type(unconnected._cosine_similarity(a, b)) is float


def plain_cosine(a, b):
    """The formula with each sum taken plainly, left to right, in double precision."""
    dot = na = nb = 0.0
    for x, y in zip(a, b):
        x, y = float(x), float(y)
        dot += x * y
        na += x * x
        nb += y * y
    return dot / (math.sqrt(na) * math.sqrt(nb))


@pytest.mark.parametrize(
    ("a", "b"),
    [
        # 1e16 + 1 rounds back to 1e16: a plain sum loses that 1, a compensated one keeps it
        ([1e16, 1.0, -1e16, 1.0] + [0.1] * 50, [1.0] * 54),
        ([0.1, 0.2, 0.3] * 20, [0.3, 0.2, 0.1] * 20),
        ([1e-8, 1e8, -1e8, 3.0], [1e8, 1.0, 1.0, 1e-8]),
    ],
)
def test_cosine_similarity_sums_plainly_left_to_right(unconnected, a, b):
    expected = plain_cosine(a, b)
    assert unconnected._cosine_similarity(a, b) == expected
    # the first case tells the two apart
    if a[0] == 1e16:
        assert expected != sum(x * y for x, y in zip(a, b)) / (
            math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b)))


def test_semantic_score_is_the_plain_cosine(store):
    stored = [1e16, 1.0, -1e16, 1.0] + [0.1] * 50
    add(store, "c1", embedding=stored)
    query = [1.0] * 54
    assert store.search_commits_semantic(None, query)[0]["semantic_score"] == plain_cosine(query, stored)


def test_cosine_similarity_rejects_non_numbers_it_reaches(unconnected):
    with pytest.raises(TypeError):
        unconnected._cosine_similarity([1.0, None], [1.0, 2.0])
    with pytest.raises(ValueError):
        unconnected._cosine_similarity(["x"], [1.0])
    # elements beyond the shorter list take no part
    assert unconnected._cosine_similarity([1.0, None], [1.0]) == 1.0


# ---- commits for a file ----

def test_get_commits_for_file_matches_path_name_and_suffix_newest_first(store):
    add(store, "c1", files=["src/app.py"], ts=ts(1))
    add(store, "c2", files=["app.py", "README"], ts=ts(2))
    add(store, "c3", files=["lib/app.py"], ts=ts(3))
    add(store, "c4", files=["src/myapp.py"], ts=ts(4))
    add(store, "c5", files=["src/app.py"], ts=ts(5), repo="other")
    rows = store.get_commits_for_file("src/app.py", repo="demo")
    assert [r["sha"] for r in rows] == ["c3", "c2", "c1"]
    assert rows[1] == {"sha": "c2", "message": "m", "summary": None, "author": "Ada", "timestamp": ts(2),
                       "matched_files": ["app.py"]}
    assert list(rows[1]) == ["sha", "message", "summary", "author", "timestamp", "matched_files"]
    assert [r["sha"] for r in store.get_commits_for_file("src/app.py")] == ["c5", "c3", "c2", "c1"]
    assert [r["sha"] for r in store.get_commits_for_file("src/app.py", 2, "demo")] == ["c3", "c2"]


def test_get_commits_for_file_needs_text_path(store):
    with pytest.raises(TypeError):
        store.get_commits_for_file(None)
    with pytest.raises(TypeError):
        store.search_commits_text(None, "fix")


# ---- semantic search ----

def test_semantic_search_ranks_by_similarity(store):
    add(store, "far", embedding=[0.0, 1.0], ts=ts(1))
    add(store, "near", embedding=[1.0, 0.1], ts=ts(2))
    add(store, "exact", embedding=[2.0, 0.0], ts=ts(3))
    add(store, "none", embedding=None, ts=ts(4))
    rows = store.search_commits_semantic("src/app.py", [1.0, 0.0], repo="demo")
    assert [r["sha"] for r in rows] == ["exact", "near", "far"]
    assert rows[0]["semantic_score"] == 1.0
    assert rows[1]["semantic_score"] == pytest.approx(1 / math.sqrt(1.01))
    assert list(rows[0]) == ["sha", "message", "summary", "author", "timestamp", "matched_files", "semantic_score"]
    assert "embedding" not in rows[0]
    assert [r["sha"] for r in store.search_commits_semantic("src/app.py", [1.0, 0.0], limit=2)] == ["exact", "near"]


def test_semantic_search_ties_keep_newest_first_and_zero_vectors_score_zero(store):
    add(store, "old", embedding=[1.0, 1.0], ts=ts(1))
    add(store, "new", embedding=[2.0, 2.0], ts=ts(2))
    add(store, "zero", embedding=[0.0, 0.0], ts=ts(3))
    rows = store.search_commits_semantic(None, [1.0, 1.0])
    assert [r["sha"] for r in rows] == ["new", "old", "zero"]
    assert rows[2]["semantic_score"] == 0.0


def test_semantic_search_skips_unusable_embeddings(store):
    add(store, "empty", embedding=[], ts=ts(1))
    add(store, "text", embedding="not a list", ts=ts(2))
    add(store, "bad", embedding=[1.0, "x"], ts=ts(3))
    add(store, "short", embedding=[1.0, 0.0, 0.0], ts=ts(4))
    add(store, "strnum", embedding=["1.0", "0"], ts=ts(5))
    rows = store.search_commits_semantic(None, [1.0, 0.0, 0.0, 0.0, 0.0])
    # a 3-element embedding against a 5-element query compares the first 3; "1.0" converts like float()
    assert [(r["sha"], r["semantic_score"]) for r in rows] == [("strnum", 1.0), ("short", 1.0)]


def test_semantic_search_without_file_lists_every_changed_file(store):
    add(store, "c1", files=["a.py", "b/c.py"], embedding=[1.0])
    rows = store.search_commits_semantic(None, [1.0])
    assert rows[0]["matched_files"] == ["a.py", "b/c.py"]
    # an empty path is not an absent one: only empty changed files or ones ending in "/" match it
    assert store.search_commits_semantic("", [1.0]) == []


def test_semantic_search_empty_query_sends_no_query(store, arango):
    add(store, "c1", embedding=[1.0])
    arango.clear_requests()
    assert store.search_commits_semantic("src/app.py", []) == []
    assert aql_requests(arango) == []


def test_semantic_search_bad_query_element_raises(store):
    add(store, "c1", embedding=[1.0, 2.0])
    with pytest.raises(TypeError):
        store.search_commits_semantic(None, [1.0, None])


def test_semantic_search_candidate_window_and_limit(store, monkeypatch):
    seen = []
    real = store._aql_dicts

    def spy(aql, bind_vars=None):
        seen.append(bind_vars["candidate_limit"])
        return real(aql, bind_vars=bind_vars)

    monkeypatch.setattr(store, "_aql_dicts", spy, raising=False)
    for i in range(3):
        add(store, f"c{i}", embedding=[1.0, float(i)], ts=ts(i))
    store.search_commits_semantic(None, [1.0, 0.0], limit=5)
    store.search_commits_semantic(None, [1.0, 0.0], limit=25)
    assert store.search_commits_semantic(None, [1.0, 0.0], limit=0) == []
    assert seen == [100, 250, 100]
    # rows[:limit] with a negative limit drops from the end, as a slice does
    assert [r["sha"] for r in store.search_commits_semantic(None, [1.0, 0.0], limit=-1)] == ["c0", "c1"]


def test_semantic_search_reads_only_the_newest_candidates(store):
    # 101 commits: the oldest one is the best match but falls outside the window of 100.
    add(store, "best-but-old", embedding=[1.0, 0.0], ts="2025-01-01T00:00:00+00:00")
    for i in range(100):
        add(store, f"n{i:03d}", embedding=[0.0, 1.0], ts=f"2026-01-01T00:{i // 60:02d}:{i % 60:02d}+00:00")
    rows = store.search_commits_semantic(None, [1.0, 0.0], limit=1)
    assert rows[0]["sha"] != "best-but-old"


# ---- text search ----

def test_text_search_blank_query_is_commits_for_file(store):
    add(store, "c1", ts=ts(1))
    add(store, "c2", ts=ts(2))
    assert store.search_commits_text("src/app.py", "   ", 5, "demo") == store.get_commits_for_file("src/app.py", 5, "demo")


def test_text_search_single_word_needs_the_whole_query(store):
    add(store, "fix-only", message="Fix the bug", ts=ts(1))
    add(store, "whole", message="a FIX here", ts=ts(2))
    add(store, "in-summary", message="nothing", summary="Did A Fix", ts=ts(3))
    # "a" is too short to be a word: one word, so the whole text "a fix" must occur
    assert [r["sha"] for r in store.search_commits_text("src/app.py", "  A fix ")] == ["in-summary", "whole"]
    # a single one-letter token has no words and matches commits containing that letter
    assert [r["sha"] for r in store.search_commits_text("src/app.py", "B")] == ["fix-only"]
    assert [r["sha"] for r in store.search_commits_text("src/app.py", "x")] == ["in-summary", "whole", "fix-only"]


def test_text_search_words_count_hits(store):
    add(store, "both-old", message="parser cache", ts=ts(1))
    add(store, "one-new", message="parser only", ts=ts(2))
    add(store, "none", message="unrelated", ts=ts(3))
    assert [r["sha"] for r in store.search_commits_text("src/app.py", "Parser CACHE")] == ["both-old", "one-new"]
    # four words need two hits
    assert [r["sha"] for r in store.search_commits_text("src/app.py", "parser cache foo bar")] == ["both-old"]
    # a repeated word counts twice
    assert [r["sha"] for r in store.search_commits_text("src/app.py", "parser parser xx yy")] == ["one-new", "both-old"]


# ---- statistics ----

def test_embedding_stats(store):
    add(store, "e1", embedding=[1.0], files=["a.py"])
    add(store, "e2", embedding=[], files=["b.py"])
    add(store, "n1", embedding=None, files=["a.py"])
    add(store, "other", embedding=[1.0], repo="other")
    stats = store.get_commit_embedding_stats("demo")
    assert stats == {"total_commits": 3, "embedded_commits": 2, "coverage_ratio": 2 / 3}
    assert list(stats) == ["total_commits", "embedded_commits", "coverage_ratio"]
    assert store.get_commit_embedding_stats("demo", file_path="a.py") == {
        "total_commits": 2, "embedded_commits": 1, "coverage_ratio": 0.5}
    assert store.get_commit_embedding_stats("nobody") == {"total_commits": 0, "embedded_commits": 0,
                                                           "coverage_ratio": 0.0}


def test_summary_stats(store):
    add(store, "s1", summary="yes")
    add(store, "s2", summary="")
    add(store, "s3", summary=None)
    stats = store.get_commit_summary_stats("demo")
    assert stats == {"total_commits": 3, "summarized_commits": 1, "coverage_ratio": 1 / 3}
    assert list(stats) == ["total_commits", "summarized_commits", "coverage_ratio"]
    assert store.get_commit_summary_stats("nobody")["coverage_ratio"] == 0.0


def test_stats_with_none_repo_select_commits_without_repo(store):
    store.upsert_commit({"commit_sha": "bare", "message": "m", "changed_files": [], "summary": "s"})
    add(store, "scoped", summary="s")
    assert store.get_commit_summary_stats(None)["total_commits"] == 1


def test_count_commits_with_embeddings(store, arango, monkeypatch):
    add(store, "aaa", embedding=[1.0])
    add(store, "bbb", embedding=[])
    add(store, "ccc", embedding=None)
    add(store, "aaa", embedding=[1.0], repo="other")
    seen = []
    real = store._aql_list

    def spy(aql, bind_vars=None):
        seen.append(bind_vars)
        return real(aql, bind_vars=bind_vars)

    monkeypatch.setattr(store, "_aql_list", spy, raising=False)
    assert store.count_commits_with_embeddings(repo="demo", commit_shas=[" aaa ", "aaa", "", "bbb", "ccc"]) == 1
    assert seen == [{"repo": "demo", "commit_shas": ["aaa", "bbb", "ccc"]}]
    assert store.count_commits_with_embeddings("demo", []) == 0
    assert store.count_commits_with_embeddings("demo", ["  ", ""]) == 0
    assert len(seen) == 1


def test_search_and_stats_before_connect_raise(unconnected):
    with pytest.raises(RuntimeError, match="ArangoDB not connected"):
        unconnected.search_commits_semantic(None, [1.0])
    with pytest.raises(RuntimeError, match="ArangoDB not connected"):
        unconnected.get_commit_summary_stats("demo")


def test_semantic_search_reads_query_elements_only_when_compared(store):
    # nothing to compare with: the bad element is never converted
    assert store.search_commits_semantic(None, [None]) == []
    add(store, "c1", embedding=[1.0])
    # only the first element takes part against a one-element embedding
    assert [r["sha"] for r in store.search_commits_semantic(None, [1.0, None])] == ["c1"]


def test_semantic_search_keeps_candidate_rows_alive(unconnected):
    # A replaced query function may yield fresh rows that nothing else holds.
    def rows(aql, bind_vars=None):
        for i in range(5):
            yield {"sha": f"s{i}", "message": "m" * (i + 1), "summary": None, "author": "a", "timestamp": str(i),
                   "matched_files": [f"f{i}"], "embedding": [1.0, float(i)]}

    unconnected._aql_dicts = rows
    found = unconnected.search_commits_semantic(None, [1.0, 0.0], limit=5)
    assert [(r["sha"], r["message"], r["matched_files"]) for r in found] == [
        (f"s{i}", "m" * (i + 1), [f"f{i}"]) for i in range(5)]


def test_cosine_similarity_survives_an_element_that_empties_its_list(unconnected):
    class Shrinking:
        def __init__(self, owner):
            self.owner = owner

        def __float__(self):
            self.owner.clear()
            return 1.0

    a = []
    a.extend([Shrinking(a), 2.0, 3.0])
    # the list is emptied while its first element converts: the next read finds no element
    with pytest.raises(IndexError):
        unconnected._cosine_similarity(a, [1.0, 1.0, 1.0])
