"""Ingest of a 2,000-commit history in which every commit changes 5 files, or of a real
repository's history.

The history is a real git repository (written with `git fast-import` into a temporary directory);
the native core double of the test suite reads it with one `git log`. The store is the test
suite's ArangoDB stand-in (its own process, loopback). Each of the 200 files has one code entity,
so each commit also writes modified-in edges.

With --repository PATH the history is that repository's (its newest --commits commits, as the demo
ingests its newest 200), and the store first gets the code entities the demo would have indexed
for its Python files at HEAD (the reference host's parser), so that each changed file gets as many
modified-in edges as in the demo.

Measured for one `CommitProcessor.ingest_commits` call (limit 2,000, no embedding):
  wall          the whole call
  client CPU    CPU time of this process (the stand-in and git run in their own processes)
  scan          the time spent loading the history (git log in a child, the double's parsing)
  store         the time inside the state store's calls, wall and this process's CPU; its wall
                share of the call is the share spent waiting on the store
  requests      HTTP requests the stand-in served, per commit, by kind

Run from the repository root with the built modules installed:
    python bench/commit_ingest/bench_commit_ingest.py [--commits N] [--files-per-commit K] [--rounds R] [--smoke]
    python bench/commit_ingest/bench_commit_ingest.py --repository PATH [--commits N] [--rounds R]
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import importlib.util
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import servers  # noqa: E402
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


def reference_parser():
    """The reference host's `parse_python`, loaded from its package folder: the host doubles on the
    path hold a pipeline module of the same name."""
    package = ROOT / "examples" / "host" / "quorvane" / "indexer" / "pipeline"
    found = importlib.util.spec_from_file_location("reference_pipeline", package / "__init__.py",
                                                   submodule_search_locations=[str(package)])
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # its modules import each other through the package's name
    found.loader.exec_module(module)
    return module.parse_python


def store_tree_entities(store, repo_path: Path) -> int:
    """Stores the code entities of the Python files at the repository's HEAD as the demo indexes
    them (functions, classes, methods; a file without any: its module); returns how many."""
    parse = reference_parser()
    listed = subprocess.run(["git", "-C", str(repo_path), "ls-files", "-z", "--", "*.py", "*.pyi"], check=True,
                            capture_output=True).stdout.decode().split("\0")
    entities = store.db.collection("code_entities")
    stored = 0
    for rel in filter(None, listed):
        try:
            found, _ = parse((repo_path / rel).read_text(encoding="utf-8"), rel, REPO)
        except (OSError, UnicodeDecodeError, SyntaxError, ValueError, RecursionError):
            continue  # the demo leaves such a file out too
        for entity in found:
            entities.insert({"_key": entity["id"], "name": entity["name"], "type": entity["type"],
                             "file": rel, "repo": REPO})
        stored += len(found)
    return stored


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
    assert stats["commits_ingested"] > 0 and stats["errors"] == 0, stats
    requests = server.requests()
    return {"wall": wall, "cpu": cpu, "scan": scan["wall"], "store_wall": timer.wall, "store_cpu": timer.cpu,
            "commits": stats["commits_ingested"], "requests": len(requests),
            "kinds": collections.Counter(request_kind(r) for r in requests)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--commits", type=int, default=2000)
    parser.add_argument("--files-per-commit", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repository", type=Path, help="ingest the history of this git repository instead "
                        "(--files-per-commit does not apply)")
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (20 commits, one round)")
    args = parser.parse_args()
    if args.smoke:
        args.commits, args.files_per_commit, args.rounds = 20, 2, 1

    with servers.arango_standin() as server, tempfile.TemporaryDirectory() as tmp:
        repo_path = args.repository.resolve() if args.repository else Path(tmp) / "history"
        if not args.repository:
            make_history(repo_path, args.commits, args.files_per_commit)
        store = servers.graph_store(server, DB_NAME)
        tarnelle._arango_client = store
        entities = store.db.collection("code_entities")
        entities.truncate()
        if args.repository:
            stored = store_tree_entities(store, repo_path)
        else:
            for n in range(FILE_POOL):
                entities.insert({"_key": f"e_{n}", "name": f"f{n}", "file": file_of(n), "repo": REPO})
        try:
            rounds = [asyncio.run(one_round(repo_path, store, server, args.commits)) for _ in range(args.rounds)]
        finally:
            store.close()

    med = {k: statistics.median(r[k] for r in rounds) for k in ("wall", "cpu", "scan", "store_wall", "store_cpu")}
    n = rounds[-1]["commits"]
    if args.repository:
        print(f"{n} commits of {repo_path} ({stored} code entities at HEAD), {args.rounds} rounds (medians)")
    else:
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
