"""Ingest of a 2,000-commit history in which every commit changes 5 files.

The history is a real git repository (written with `git fast-import` into a temporary directory);
the native core double of the test suite reads it with one `git log`. The store is the test
suite's ArangoDB stand-in (its own process, loopback). Each of the 200 files has one code entity,
so each commit also writes modified-in edges.

Measured for one `CommitProcessor.ingest_commits` call (limit 2,000, no embedding):
  wall          the whole call
  client CPU    CPU time of this process (the stand-in and git run in their own processes)
  scan          the time spent loading the history (git log in a child, the double's parsing)
  store         the time inside the state store's calls, wall and this process's CPU; its wall
                share of the call is the share spent waiting on the store
  requests      HTTP requests the stand-in served, per commit, by kind

Run from the repository root with the built modules installed:
    python bench/commit_ingest/bench_commit_ingest.py [--commits N] [--files-per-commit K] [--rounds R] [--smoke]
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import servers  # noqa: E402
from quorvane.config import settings  # noqa: E402
from quorvane.git import commits  # noqa: E402
from quorvane.storage import tarnelle  # noqa: E402

REPO = "bench"
DB_NAME = "bench_commit_ingest"
FILE_POOL = 200
STORE_CALLS = ("get_commit", "upsert_commit", "add_commit_file_edge", "add_modified_in_edges")


def file_of(n: int) -> str:
    return f"src/pkg{n % 20}/mod{n}.py"


def make_history(path: Path, count: int, per_commit: int) -> None:
    """A repository of `count` commits, commit i changing `per_commit` files of a pool of 200."""
    subprocess.run(["git", "init", "-q", "-b", "main", str(path)], check=True)
    stream = []
    for i in range(count):
        stamp = 1_700_000_000 + 60 * i
        message = f"Change {i}: adjust module group {i % 40}\n".encode()
        stream.append(b"commit refs/heads/main\n")
        stream.append(f"committer Bench <bench@example.org> {stamp} +0000\n".encode())
        stream.append(b"data %d\n%s" % (len(message), message))
        for j in range(per_commit):
            rel = file_of((i * per_commit + j) % FILE_POOL)
            body = f"VALUE = {i}\n".encode()
            stream.append(f"M 100644 inline {rel}\n".encode())
            stream.append(b"data %d\n%s\n" % (len(body), body))
        stream.append(b"\n")
    subprocess.run(["git", "-C", str(path), "fast-import", "--quiet"], input=b"".join(stream), check=True)
    subprocess.run(["git", "-C", str(path), "checkout", "-q", "main"], check=True)


class StoreTimer:
    """Wraps the store calls the ingest makes, summing their wall and CPU time."""

    def __init__(self, store):
        self.wall = 0.0
        self.cpu = 0.0
        for name in STORE_CALLS:
            setattr(store, name, self._timed(getattr(store, name)))

    def _timed(self, fn):
        def call(*args, **kwargs):
            w, c = time.perf_counter(), time.process_time()
            try:
                return fn(*args, **kwargs)
            finally:
                self.wall += time.perf_counter() - w
                self.cpu += time.process_time() - c
        return call


def request_kind(request: dict) -> str:
    path = request["path"].split("?")[0]
    parts = path.split("/_api/", 1)[-1].split("/")
    if parts[0] == "document" and len(parts) > 1:
        return f"{request['method']} document/{parts[1]}"
    return f"{request['method']} {parts[0]}"


async def one_round(repo_path: Path, store, server, count: int) -> dict:
    store.db.collection("commits").truncate()
    store.db.collection("commit_touches").truncate()
    store.db.collection("modified_in").truncate()
    server.clear_requests()
    timer = StoreTimer(store)
    proc = commits.CommitProcessor(repo_path, REPO)
    load = proc._load_commits
    scan = {"wall": 0.0}

    def timed_load(**kw):
        w = time.perf_counter()
        try:
            return load(**kw)
        finally:
            scan["wall"] += time.perf_counter() - w

    proc._load_commits = timed_load
    wall, cpu = time.perf_counter(), time.process_time()
    stats = await proc.ingest_commits(limit=count)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    for name in STORE_CALLS:
        delattr(store, name)
    assert stats["commits_ingested"] == count and stats["errors"] == 0, stats
    requests = server.requests()
    return {"wall": wall, "cpu": cpu, "scan": scan["wall"], "store_wall": timer.wall, "store_cpu": timer.cpu,
            "requests": len(requests), "kinds": collections.Counter(request_kind(r) for r in requests)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--commits", type=int, default=2000)
    parser.add_argument("--files-per-commit", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (20 commits, one round)")
    args = parser.parse_args()
    if args.smoke:
        args.commits, args.files_per_commit, args.rounds = 20, 2, 1

    with servers.arango_standin() as server, tempfile.TemporaryDirectory() as tmp:
        repo_path = Path(tmp) / "history"
        make_history(repo_path, args.commits, args.files_per_commit)
        settings.arango_url = server.url
        settings.arango_user = server.username
        settings.arango_password = server.password
        settings.arango_db = DB_NAME
        store = tarnelle.ArangoClient()
        store.connect()
        tarnelle._arango_client = store
        entities = store.db.collection("code_entities")
        for n in range(FILE_POOL):
            entities.insert({"_key": f"e_{n}", "name": f"f{n}", "file": file_of(n), "repo": REPO})
        try:
            rounds = [asyncio.run(one_round(repo_path, store, server, args.commits)) for _ in range(args.rounds)]
        finally:
            store.close()

    med = {k: statistics.median(r[k] for r in rounds) for k in ("wall", "cpu", "scan", "store_wall", "store_cpu")}
    n = args.commits
    print(f"{n} commits x {args.files_per_commit} files, {args.rounds} rounds (medians)")
    print(f"wall            {med['wall']:8.2f} s   ({1e3 * med['wall'] / n:.2f} ms per commit)")
    print(f"client CPU      {med['cpu']:8.2f} s   ({1e3 * med['cpu'] / n:.2f} ms per commit)")
    print(f"scan (git log)  {med['scan']:8.2f} s")
    print(f"in store calls  {med['store_wall']:8.2f} s wall ({100 * med['store_wall'] / med['wall']:.0f}% of the call),"
          f" {med['store_cpu']:.2f} s client CPU")
    print(f"outside store   {med['wall'] - med['store_wall']:8.2f} s wall")
    last = rounds[-1]
    print(f"requests        {last['requests'] / n:8.2f} per commit")
    for kind, c in sorted(last["kinds"].items(), key=lambda kv: -kv[1]):
        print(f"  {kind:36s} {c / n:6.2f} per commit")


if __name__ == "__main__":
    main()
