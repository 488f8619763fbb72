"""Relationship batches at scale: an endpoint named again within one batch costs no further request,
and what a batch stores is exactly what the same items store one call at a time."""

from __future__ import annotations

import importlib.util
import logging
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
REPO = "svc"


def _reference_parser():
    spec = importlib.util.spec_from_file_location(
        "reference_pipeline_for_batches", ROOT / "examples" / "host" / "quorvane" / "indexer" / "pipeline.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.parse_python


@pytest.fixture(scope="module")
def real_tree():
    """Entities and relationships of real Python sources: this repository's host, doubles and stand-ins."""
    parse = _reference_parser()
    files = {}
    for folder in ("examples/host", "tests/host", "tools"):
        for path in sorted((ROOT / folder).rglob("*.py")):
            rel = path.relative_to(ROOT).as_posix()
            files[rel] = parse(path.read_text(encoding="utf-8"), rel, REPO)
    return files


def _snapshot(db):
    out = {}
    for name in ("relationships", "symbol_nodes", "files"):
        rows = db.aql.execute(f"FOR d IN {name} SORT d._key RETURN UNSET(d, '_rev')")
        out[name] = list(rows)
    return out


def _clear(db):
    for name in ("relationships", "symbol_nodes", "files"):
        db.collection(name).truncate()


def test_batch_stores_what_single_item_calls_store(store, db, real_tree, debug_log):
    for entities, _ in real_tree.values():
        for entity in entities:
            store.upsert_entity(dict(entity))
    total = sum(len(rels) for _, rels in real_tree.values())
    assert total > 500  # a tree with many repeated names, not a toy

    counts = [store.add_relationships_batch(rels, repo=REPO) for _, rels in real_tree.values()]
    batched = _snapshot(db)
    _clear(db)
    singles = [sum(store.add_relationships_batch([item], repo=REPO) for item in rels)
               for _, rels in real_tree.values()]
    one_by_one = _snapshot(db)

    assert counts == singles and sum(counts) == total
    assert batched == one_by_one
    kinds = {(e["from_kind"], e["to_kind"]) for e in batched["relationships"]}
    assert {("code_entity", "code_entity"), ("code_entity", "symbol"), ("file", "symbol")} <= kinds
    assert not [r for r in debug_log.records if r.levelno >= logging.DEBUG and "Failed" in r.getMessage()]


def _queries(arango):
    return [r for r in arango.requests() if r["path"].endswith("/_api/cursor")]


def test_repeated_endpoint_is_resolved_once_per_batch(store, db, arango):
    db.collection("code_entities").insert({"_key": "e1", "name": "helper", "file": "a.py", "repo": REPO,
                                           "start_line": 1})
    items = [{"from_entity": "helper", "to_entity": "len", "type": "calls", "file": "a.py", "line": n}
             for n in range(1, 21)]
    arango.clear_requests()
    assert store.add_relationships_batch(items, repo=REPO) == 20
    requests = arango.requests()
    # helper: one query in its file; len: one in the file and one repository-wide; then the write
    assert len(_queries(arango)) == 4
    symbol_writes = [r for r in requests if "symbol_nodes" in r["path"]]
    assert len(symbol_writes) <= 3  # one existence test (and its re-ask) and one insert for "len"

    # the next batch asks again: nothing is remembered across calls
    arango.clear_requests()
    assert store.add_relationships_batch(items[:1], repo=REPO) == 1
    assert len(_queries(arango)) == 4


def test_batch_sees_the_vertices_it_creates(store, db, arango):
    items = [{"from_entity": "m.py", "to_entity": name, "type": "imports", "file": "pkg/m.py", "line": n}
             for n, name in enumerate(["os", "sys", "os"], start=1)]
    arango.clear_requests()
    assert store.add_relationships_batch(items, repo=REPO) == 3
    inserts = [r for r in arango.requests() if r["method"] == "POST" and "/_api/document/" in r["path"]]
    # one file vertex for the importing file, one module vertex each for os and sys
    assert sorted(r["path"].split("/_api/document/")[1].split("?")[0] for r in inserts) == [
        "files", "symbol_nodes", "symbol_nodes"]
    assert db.collection("files").get("svc__pkg_m_py")["path"] == "pkg/m.py"
    edges = list(db.aql.execute("FOR r IN relationships SORT r.line RETURN [r._from, r._to]"))
    assert edges == [["files/svc__pkg_m_py", "symbol_nodes/svc__module__os"],
                     ["files/svc__pkg_m_py", "symbol_nodes/svc__module__sys"],
                     ["files/svc__pkg_m_py", "symbol_nodes/svc__module__os"]]


def test_failed_vertex_write_is_tried_again_by_the_next_item(store, db, arango, debug_log):
    db.collection("code_entities").insert({"_key": "c1", "name": "caller", "file": "pkg/m.py", "repo": REPO,
                                           "start_line": 1})
    items = [{"from_entity": "caller", "to_entity": "missing", "type": "calls", "file": "pkg/m.py", "line": n}
             for n in (1, 2)]
    arango.fail_next(status=503, error_num=503, message="unavailable", count=1,
                     path_contains="/_api/document/symbol_nodes")
    assert store.add_relationships_batch(items, repo=REPO) == 2
    failures = [r.getMessage() for r in debug_log.records
                if r.getMessage().startswith("Failed to upsert symbol node svc__symbol__missing")]
    assert len(failures) == 1
    # the second item wrote the vertex the first could not
    assert db.collection("symbol_nodes").get("svc__symbol__missing")["name"] == "missing"
