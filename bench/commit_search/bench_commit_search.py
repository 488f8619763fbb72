"""Semantic commit search over 1,000 commits with 768-dimension embeddings.

Competitors, on the same ArangoDB server (the test suite's stand-in) and the same data:
  ours    ArangoClient.search_commits_semantic (query through the native client, ranking in C++)
  python  the same search written in Python over python-arango: the same AQL, float() conversion,
          a sum()-based cosine, a stable sort and the cut to `limit`

Two measurements per window size (`limit` 10 reads the 100 newest embedded commits, `limit` 100
reads all 1,000):
  end-to-end  the whole call against the server (server time included, the same for both)
  ranking     the client side only: both are handed the same candidate rows, already fetched

Run from the repository root with the built modules installed:
    python bench/commit_search/bench_commit_search.py [--rounds N]
"""

from __future__ import annotations

import argparse
import math
import random
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "host")]

from arango import ArangoClient as PyArangoClient  # noqa: E402

from quorvane.config import settings  # noqa: E402
from quorvane.storage import tarnelle  # noqa: E402
from standins.arango.fixture import start_standin  # noqa: E402

COMMITS = 1000
DIM = 768
REPO = "bench"
DB_NAME = "bench_commits"

CANDIDATES_AQL = """FOR commit IN commits
    FILTER @repo == null OR commit.repo == @repo
    FILTER commit.embedding != null
    LET matched = (
        FOR f IN commit.changed_files
            FILTER @file_path == null
                OR f == @file_path
                OR f == @filename
                OR RIGHT(f, LENGTH(@filename) + 1) == CONCAT('/', @filename)
            RETURN f
    )
    FILTER @file_path == null OR LENGTH(matched) > 0
    SORT commit.timestamp DESC
    LIMIT @candidate_limit
    RETURN {
        sha: commit.commit_sha,
        message: commit.message,
        summary: commit.summary,
        author: commit.author,
        timestamp: commit.timestamp,
        matched_files: matched,
        embedding: commit.embedding
    }"""


def python_cosine(a, b):
    if not a or not b:
        return 0.0
    n = min(len(a), len(b))
    dot = sum(float(a[i]) * float(b[i]) for i in range(n))
    na = sum(float(a[i]) * float(a[i]) for i in range(n))
    nb = sum(float(b[i]) * float(b[i]) for i in range(n))
    if na <= 0 or nb <= 0:
        return 0.0
    return dot / (math.sqrt(na) * math.sqrt(nb))


def python_rank(rows, query_embedding, limit):
    results = []
    for row in rows:
        emb = row.get("embedding")
        if not isinstance(emb, list):
            continue
        try:
            vec = [float(x) for x in emb]
        except (TypeError, ValueError):
            continue
        if not vec:
            continue
        results.append({
            "sha": row.get("sha", ""),
            "message": row.get("message", ""),
            "summary": row.get("summary"),
            "author": row.get("author", ""),
            "timestamp": row.get("timestamp", ""),
            "matched_files": row.get("matched_files", []),
            "semantic_score": python_cosine(query_embedding, vec),
        })
    results.sort(key=lambda r: float(r.get("semantic_score", 0.0)), reverse=True)
    return results[:limit]


def python_search(db, query_embedding, limit, repo):
    if not query_embedding:
        return []
    bind = {"repo": repo, "file_path": None, "filename": "", "candidate_limit": max(limit * 10, 100)}
    rows = [r for r in db.aql.execute(CANDIDATES_AQL, bind_vars=bind) if isinstance(r, dict)]
    return python_rank(rows, query_embedding, limit)


def timed(fn, rounds):
    """Median wall time and median CPU time of this process (the stand-in runs in its own)."""
    fn()  # warm-up
    wall, cpu = [], []
    for _ in range(rounds):
        start, start_cpu = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    return statistics.median(wall), statistics.median(cpu)


def report(measure, limit, cands, ours, python):
    (w_o, c_o), (w_p, c_p) = ours, python
    print(f"{measure:<12}{limit:>6}{cands:>7}{w_o * 1e3:>10.2f}{w_p * 1e3:>11.2f}{w_p / w_o:>8.1f}"
          f"{c_o * 1e3:>10.2f}{c_p * 1e3:>12.2f}{c_p / c_o:>8.1f}")


def load(store, rng):
    docs = []
    for i in range(COMMITS):
        docs.append({
            "_key": f"{REPO}__c{i:04d}", "commit_sha": f"c{i:04d}", "repo": REPO, "message": f"change {i}",
            "author": "bench", "author_email": "bench@example.org",
            "timestamp": f"2026-01-{1 + i // 100:02d}T00:{(i // 60) % 60:02d}:{i % 60:02d}+00:00",
            "changed_files": [f"src/m{i % 50}.py"], "summary": None,
            "embedding": [rng.uniform(-1, 1) for _ in range(DIM)],
        })
    for start in range(0, COMMITS, 100):
        store._aql_list("FOR d IN @docs INSERT d INTO commits", bind_vars={"docs": docs[start:start + 100]})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    rng = random.Random(7)
    server = start_standin()
    try:
        settings.arango_url = server.url
        settings.arango_user = server.username
        settings.arango_password = server.password
        settings.arango_db = DB_NAME
        store = tarnelle.ArangoClient()
        store.connect()
        load(store, rng)
        py_db = PyArangoClient(hosts=server.url).db(DB_NAME, username=server.username, password=server.password)
        query = [rng.uniform(-1, 1) for _ in range(DIM)]

        print(f"{COMMITS} commits x {DIM} dims, median of {args.rounds} rounds")
        print(f"{'measure':<12}{'limit':>6}{'cands':>7}{'ours ms':>10}{'python ms':>11}{'ratio':>8}"
              f"{'ours cpu':>10}{'python cpu':>12}{'ratio':>8}")
        for limit in (10, 100):
            ours_rows = store.search_commits_semantic(None, query, limit=limit, repo=REPO)
            py_rows = python_search(py_db, query, limit, REPO)
            assert [r["sha"] for r in ours_rows] == [r["sha"] for r in py_rows]
            assert all(math.isclose(a["semantic_score"], b["semantic_score"], rel_tol=1e-12)
                       for a, b in zip(ours_rows, py_rows))
            t_ours = timed(lambda: store.search_commits_semantic(None, query, limit=limit, repo=REPO), args.rounds)
            t_py = timed(lambda: python_search(py_db, query, limit, REPO), args.rounds)
            cands = max(limit * 10, 100)
            report("end-to-end", limit, cands, t_ours, t_py)

            # Client side only: the same rows, already fetched, handed to both.
            bind = {"repo": REPO, "file_path": None, "filename": "", "candidate_limit": cands}
            fetched = list(py_db.aql.execute(CANDIDATES_AQL, bind_vars=bind))
            ranker = tarnelle.ArangoClient()
            ranker._aql_dicts = lambda aql, bind_vars=None: fetched
            t_ours = timed(lambda: ranker.search_commits_semantic(None, query, limit=limit, repo=REPO), args.rounds)
            t_py = timed(lambda: python_rank(fetched, query, limit), args.rounds)
            report("ranking", limit, cands, t_ours, t_py)
        store.close()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
