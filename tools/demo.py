"""Demo: index a small repository and search it, on local stand-ins.

Starts the suite's ArangoDB stand-in and a real redis-server on free loopback ports, points the
host's settings double at them, and then does what the host's indexing pipeline does with the
native modules: checks the native core's capabilities, builds the scan configuration, finds the
repository's files, takes the repository's fenced index lock, writes code entities, file and
relationship edges to the graph store, and answers a few questions (with the search cache).
Last, the main loop: a FileWatcher on a copy of the repository re-indexes a file edited there,
under the index lock. The native core and the host's pipeline are the test doubles in tests/host,
so entities come from Python's own parser.
"""

from __future__ import annotations

import argparse
import ast
import asyncio
import datetime
import json
import os
import shutil
import sys

REPO_NAME = "sample-repo"


def parse_entities(repo_root: str, rel_path: str, repo: str, key_of) -> tuple[list[dict], list[dict]]:
    """Code entities (functions, classes, methods) and their relationships for one Python file."""
    with open(os.path.join(repo_root, rel_path), encoding="utf-8") as fh:
        source = fh.read()
    tree = ast.parse(source)
    lines = source.splitlines()
    now = datetime.datetime.now(datetime.timezone.utc).isoformat()
    entities: list[dict] = []
    relationships: list[dict] = []

    def add(node, name, kind):
        entities.append({
            "id": key_of(f"{repo}__{rel_path}__{name}"), "name": name, "type": kind, "file": rel_path,
            "repo": repo, "start_line": node.lineno, "end_line": node.end_lineno, "language": "python",
            "text": "\n".join(lines[node.lineno - 1: node.end_lineno]), "indexed_at": now,
        })
        for sub in ast.walk(node) if kind != "class" else ():
            if isinstance(sub, ast.Call):
                callee = sub.func.id if isinstance(sub.func, ast.Name) else getattr(sub.func, "attr", None)
                if callee:
                    relationships.append({"from_entity": name, "to_entity": callee, "type": "calls",
                                          "file": rel_path, "line": sub.lineno})

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            add(node, node.name, "function")
        elif isinstance(node, ast.ClassDef):
            add(node, node.name, "class")
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    add(item, f"{node.name}.{item.name}", "method")
        elif isinstance(node, ast.ImportFrom) and node.module:
            for alias in node.names:
                relationships.append({"from_entity": rel_path, "to_entity": alias.name, "type": "imports",
                                      "file": rel_path, "line": node.lineno})
    return entities, relationships


def show(title: str, rows) -> None:
    print(f"\n== {title}")
    if isinstance(rows, (list, tuple)) and not rows:
        print("   (nothing)")
    for row in rows if isinstance(rows, (list, tuple)) else [rows]:
        print("  ", json.dumps(row, default=sorted) if not isinstance(row, str) else row)


async def index_and_search(repo_root: str, files: list[str], use_redis: bool) -> None:
    from quorvane.storage import pelloran, tarnelle

    graph = tarnelle.get_arango()
    cache = await pelloran.get_redis() if use_redis else None

    entities: list[dict] = []
    relationships: list[dict] = []
    for rel_path in files:
        if rel_path.endswith(".py"):
            ents, rels = parse_entities(repo_root, rel_path, REPO_NAME, graph._sanitize_key)
            entities += ents
            relationships += rels

    async def write(lock_token: int, owner_id: str | None) -> None:
        written = graph.upsert_entities_with_fencing(REPO_NAME, entities, lock_token, owner_id)
        edges = graph.add_file_contains_edges_batch([(e["file"], e["id"], REPO_NAME) for e in entities])
        rels = graph.add_relationships_batch(relationships, repo=REPO_NAME)
        print(f"indexed {written} entities, {edges} file-contains edges, {rels} relationships "
              f"(fencing token {lock_token})")

    if cache is not None:
        async with pelloran.IndexLock(cache, REPO_NAME) as lock:
            await lock.assert_held()
            token = lock.fencing_token
            await write(token, lock.owner_id)
        try:  # a writer holding an older token is refused by the graph store
            graph.upsert_entities_with_fencing(REPO_NAME, entities[:1], token - 1, "stale-writer")
        except tarnelle.StaleFenceTokenError as exc:
            print(f"stale writer refused: {exc}")
    else:
        await write(1, "demo")

    show("files in the graph", graph.get_indexed_file_paths(REPO_NAME))
    show("entities in shop/cart.py", [
        {k: e.get(k) for k in ("name", "type", "start_line", "end_line")}
        for e in graph.get_entities_by_file("shop/cart.py", repo=REPO_NAME)])

    query = "with_tax"
    hits = None
    if cache is not None:
        hits = await cache.get_search_results(query, "graph", repo=REPO_NAME)
    if hits is None:
        hits = [{k: e.get(k) for k in ("name", "file", "start_line")}
                for e in graph.get_entity_by_name(query, repo=REPO_NAME)]
        if cache is not None:
            await cache.cache_search_results(query, "graph", hits, repo=REPO_NAME)
    show(f"search {query!r}", hits)
    if cache is not None:
        again = await cache.get_search_results(query, "graph", repo=REPO_NAME)
        print(f"   (second lookup served from the cache: {again == hits})")

    show(f"what {query!r} is related to", graph.find_dependencies(query, repo=REPO_NAME)
         if hasattr(graph, "find_dependencies") else [])
    show("who calls apply_discount", [
        r for r in graph._aql_dicts(
            "FOR r IN relationships FILTER r.to_name == @name AND r.repo == @repo "
            "RETURN {from: r.from_name, type: r.type, file: r.file, line: r.line}",
            bind_vars={"name": "apply_discount", "repo": REPO_NAME})])
    if hasattr(graph, "get_stats"):
        show("graph statistics", graph.get_stats())
    if cache is not None:
        await watch_an_edit(repo_root, files, graph)
        await cache.close()
    graph.close()


async def watch_an_edit(repo_root: str, files: list[str], graph) -> None:
    """The main loop: a FileWatcher on a copy of the repository re-indexes a file edited there."""
    import tempfile

    from quorvane import watcher

    py_files = [f for f in files if f.endswith(".py")]
    if not py_files:
        return
    copy = tempfile.mkdtemp(prefix="demo-watch-")
    try:
        shutil.copytree(repo_root, copy, dirs_exist_ok=True)
        fw = watcher.FileWatcher(copy, REPO_NAME, debounce_ms=200)

        async def index_file(file_path, *, repo_root, lock=None):  # what the host's pipeline does
            rel = os.path.relpath(file_path, repo_root)
            entities, _ = parse_entities(str(repo_root), rel, REPO_NAME, graph._sanitize_key)
            written = graph.upsert_entities_with_fencing(REPO_NAME, entities, lock.fencing_token, lock.owner_id)
            return {"file": rel, "status": "indexed", "chunks": written, "fencing_token": lock.fencing_token}

        fw._pipeline.index_file = index_file
        results: list[dict] = []
        task = asyncio.create_task(fw.watch(results.append))
        while not fw.is_running:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.1)
        with open(os.path.join(copy, py_files[0]), "a", encoding="utf-8") as fh:
            fh.write("\n\ndef added_by_an_edit():\n    return 1\n")
        for _ in range(500):
            if results:
                break
            await asyncio.sleep(0.02)
        task.cancel()
        await task
        show(f"watcher: {py_files[0]} edited, re-indexed under the index lock", results)
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    default_repo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "sample-repo")
    parser.add_argument("directory", nargs="?", default=default_repo, help="repository root (default: the sample)")
    args = parser.parse_args()
    repo_root = os.path.abspath(args.directory)

    import quorvane_core_py
    from quorvane.config import settings
    from fixtures.redis_server import RedisServer
    from standins.arango.fixture import start_standin

    import quorvane.dastrow as dastrow
    import quorvane.fenwary as fenwary

    arango = start_standin()
    redis = None
    try:
        settings.arango_url, settings.arango_user, settings.arango_password = arango.url, arango.username, arango.password
        if shutil.which("redis-server") or os.path.exists("/usr/bin/redis-server"):
            redis = RedisServer()
            redis.start()
            settings.redis_url = redis.url
        else:
            print("redis-server not found: indexing without the lock and the cache")

        caps = dastrow._load_capabilities()
        print("native core capabilities:", ", ".join(sorted(caps)) or "(none)")
        config = fenwary.build_scan_config(repo_root)
        print("scan configuration:", json.dumps(config))
        changes = json.loads(quorvane_core_py.detect_changes_from_repo(json.dumps({
            "repo": REPO_NAME, "repo_path": repo_root, "scan_config": config, "previous_root_hash": None,
            "previous_stat_cache": None, "previous_trie": None})))
        files = sorted(changes["diff"]["added"])
        print(f"{len(files)} files to index:", ", ".join(files))
        asyncio.run(index_and_search(repo_root, files, redis is not None))
    finally:
        if redis is not None:
            redis.close()
        arango.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
