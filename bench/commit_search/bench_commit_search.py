"""Semantic commit search over 1,000 commits with 768-dimension embeddings.

Competitors, on the same ArangoDB server (the test suite's stand-in) and the same data:
  ours    ArangoClient.search_commits_semantic (query through the native client, ranking in C++)
  numpy   the same search written in Python over python-arango as its users would write it: the
          same AQL, the candidates' embeddings as one numpy matrix, cosine by a matrix-vector
          product and norms, a stable argsort and the cut to `limit`
  sum()   the same with float() conversion and a sum()-based cosine per candidate (kept: what
          the search costs in plain Python)

Two measurements per window size (`limit` 10 reads the 100 newest embedded commits, `limit` 100
reads all 1,000):
  end-to-end  the whole call against the server (server time included, the same for all)
  ranking     the client side only: all are handed the same candidate rows, already fetched

The three take turns round by round (medians and the spread of the rounds). numpy runs with
OPENBLAS_NUM_THREADS=1: idle BLAS threads spinning after a product would be counted as this
process's CPU time on every side.

Run from the repository root with the built modules installed:
    python bench/commit_search/bench_commit_search.py [--rounds N] [--smoke]
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import math  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

from arango import ArangoClient as PyArangoClient  # noqa: E402

import servers  # noqa: E402
from interleaved import interleave  # noqa: E402
from quorvane.storage import tarnelle  # noqa: E402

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


def numpy_rank(rows, query_embedding, limit):
    kept = [row for row in rows if isinstance(row.get("embedding"), list) and row["embedding"]]
    if not kept:
        return []
    matrix = np.array([row["embedding"] for row in kept], dtype=np.float64)
    query = np.asarray(query_embedding, dtype=np.float64)
    norms = np.linalg.norm(matrix, axis=1) * np.linalg.norm(query)
    scores = np.divide(matrix @ query, norms, out=np.zeros(len(kept)), where=norms > 0)
    order = np.argsort(-scores, kind="stable")[:limit]
    return [{
        "sha": kept[i].get("sha", ""),
        "message": kept[i].get("message", ""),
        "summary": kept[i].get("summary"),
        "author": kept[i].get("author", ""),
        "timestamp": kept[i].get("timestamp", ""),
        "matched_files": kept[i].get("matched_files", []),
        "semantic_score": float(scores[i]),
    } for i in order]


def python_search(db, query_embedding, limit, repo, rank=python_rank):
    if not query_embedding:
        return []
    bind = {"repo": repo, "file_path": None, "filename": "", "candidate_limit": max(limit * 10, 100)}
    rows = [r for r in db.aql.execute(CANDIDATES_AQL, bind_vars=bind) if isinstance(r, dict)]
    return rank(rows, query_embedding, limit)


def report(measure, limit, cands, t):
    cells = []
    for side in ("ours", "numpy", "sum"):
        cells += [t[side].wall.text(1e3, 2), t[side].cpu.text(1e3, 2)]
    ratios = [t.ratio(side, "ours", "cpu").text(1, 1, "x") for side in ("numpy", "sum")]
    print(f"| {measure} | {limit} | {cands} | " + " | ".join(cells + ratios) + " |", flush=True)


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
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (150 commits, one round)")
    args = parser.parse_args()
    global COMMITS
    if args.smoke:
        COMMITS, args.rounds = 150, 1
    rng = random.Random(7)
    with servers.arango_standin() as server:
        store = servers.graph_store(server, DB_NAME)
        load(store, rng)
        py_db = PyArangoClient(hosts=server.url).db(DB_NAME, username=server.username, password=server.password)
        query = [rng.uniform(-1, 1) for _ in range(DIM)]

        print(f"{COMMITS} commits x {DIM} dims, median (lowest-highest) of {args.rounds} interleaved rounds; "
              "ratios: CPU, median of per-round ratios")
        print("| measure | limit | candidates | ours wall ms | ours CPU ms | numpy wall ms | numpy CPU ms "
              "| sum() wall ms | sum() CPU ms | numpy / ours | sum() / ours |")
        print("|---|---:|---:|" + "---:|" * 8)
        for limit in (10, 100):
            ours_rows = store.search_commits_semantic(None, query, limit=limit, repo=REPO)
            for rank in (python_rank, numpy_rank):
                py_rows = python_search(py_db, query, limit, REPO, rank)
                assert [r["sha"] for r in ours_rows] == [r["sha"] for r in py_rows]
                assert all(math.isclose(a["semantic_score"], b["semantic_score"], rel_tol=1e-12)
                           for a, b in zip(ours_rows, py_rows))
            cands = max(limit * 10, 100)
            t = interleave({"ours": lambda: store.search_commits_semantic(None, query, limit=limit, repo=REPO),
                            "numpy": lambda: python_search(py_db, query, limit, REPO, numpy_rank),
                            "sum": lambda: python_search(py_db, query, limit, REPO, python_rank)}, args.rounds)
            report("end-to-end", limit, min(cands, COMMITS), t)

            # Client side only: the same rows, already fetched, handed to all three.
            bind = {"repo": REPO, "file_path": None, "filename": "", "candidate_limit": cands}
            fetched = list(py_db.aql.execute(CANDIDATES_AQL, bind_vars=bind))
            ranker = tarnelle.ArangoClient()
            ranker._aql_dicts = lambda aql, bind_vars=None: fetched
            t = interleave({"ours": lambda: ranker.search_commits_semantic(None, query, limit=limit, repo=REPO),
                            "numpy": lambda: numpy_rank(fetched, query, limit),
                            "sum": lambda: python_rank(fetched, query, limit)}, args.rounds)
            report("ranking", limit, min(cands, COMMITS), t)
        store.close()


if __name__ == "__main__":
    main()
