"""Relationship batches at scale: an endpoint named again within one batch costs no further request,
and what a batch stores is exactly what the same items store one call at a time."""

from __future__ import annotations

import importlib.util
import logging
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
REPO = "svc"


def _reference_parser():
    package = ROOT / "examples" / "host" / "quorvane" / "indexer" / "pipeline"
    found = importlib.util.spec_from_file_location("reference_pipeline_for_batches", package / "__init__.py",
                                                   submodule_search_locations=[str(package)])
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # its modules import each other through the package's name
    found.loader.exec_module(module)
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


def _write_one_by_one(store, items, repo):
    """The batch writer's steps with every end resolved on its own (outside any batch, so nothing is
    remembered or read ahead), then the same one write statement: what a batch stored before."""
    docs = []
    for item in items:
        rel_type, file = str(item.get("type") or ""), str(item.get("file") or "")
        line = int(item.get("line") or 0)
        source, target = str(item.get("from_entity") or ""), str(item.get("to_entity") or "")
        source = store._canonical_relationship_from_entity(from_entity=source, rel_type=rel_type, file_path=file)
        ends = [store._resolve_relationship_endpoint(endpoint=end, entity_name=name, rel_type=rel_type,
                                                     repo=repo or None, file_path=file or None,
                                                     explicit_vertex_id=item.get(f"{end}_vertex_id"))
                for end, name in (("from", source), ("to", target))]
        key = store._relationship_edge_key(repo=repo or "", file_path=file, line=line, from_entity=source,
                                           rel_type=rel_type, to_entity=target)
        doc = {"_key": key, "_from": ends[0][0], "_to": ends[1][0], "from_name": source, "to_name": target,
               "type": rel_type, "from_kind": ends[0][1], "to_kind": ends[1][1],
               "resolution_status": store._relationship_resolution_status(ends[0][1], ends[1][1], rel_type)}
        doc.update({k: v for k, v in (("repo", repo), ("file", file), ("line", line)) if v})
        docs.append(doc)
    return len(store._aql_list("FOR doc IN @edges UPSERT { _key: doc._key } INSERT doc UPDATE doc "
                               "IN relationships RETURN 1", bind_vars={"edges": docs}))


def _snapshot(db):
    out = {}
    for name in ("relationships", "symbol_nodes", "files"):
        rows = db.aql.execute(f"FOR d IN {name} SORT d._key RETURN UNSET(d, '_rev')")
        out[name] = list(rows)
    return out


def _clear(db):
    for name in ("relationships", "symbol_nodes", "files"):
        db.collection(name).truncate()


def test_batch_stores_what_ends_resolved_one_by_one_store(store, db, real_tree, debug_log):
    for entities, _ in real_tree.values():
        for entity in entities:
            store.upsert_entity(dict(entity))
    total = sum(len(rels) for _, rels in real_tree.values())
    assert total > 500  # a tree with many repeated names, not a toy

    counts = [store.add_relationships_batch(rels, repo=REPO) for _, rels in real_tree.values() if rels]
    batched = _snapshot(db)
    _clear(db)
    singles = [_write_one_by_one(store, rels, REPO) for _, rels in real_tree.values() if rels]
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
    # one query reads the candidates of every name, one the symbol vertices they may fall back to,
    # one writes the edges; "len" has no entity and gets its symbol vertex by one insert
    assert len(_queries(arango)) == 3
    symbol_requests = [(r["method"], r["path"]) for r in arango.requests() if "/_api/document/" in r["path"]]
    assert symbol_requests == [("POST", "/_db/quorvane_test/_api/document/symbol_nodes")]

    # the next batch asks again (nothing is remembered across calls) and finds the vertex as it
    # would write it: nothing to write
    arango.clear_requests()
    assert store.add_relationships_batch(items[:1], repo=REPO) == 1
    assert len(_queries(arango)) == 3
    assert not [r for r in arango.requests() if "/_api/document/" in r["path"]]


def test_candidate_lookups_match_their_own_queries(store, db, arango):
    """The batch's one candidate read gives each name what its own query gives: chunks, namesakes
    in two files, a file hint, other repositories, ties on start_line, and its fault falls back."""
    put = db.collection("code_entities").insert
    for key, name, file, repo, line in [
            ("a1", "Foo[0]", "a.py", REPO, 5), ("a2", "Foo[1]", "a.py", REPO, 1), ("a3", "Foo[x]", "a.py", REPO, 9),
            ("a4", "Foobar", "a.py", REPO, 2), ("b1", "dup", "a.py", REPO, 3), ("b2", "dup", "b.py", REPO, 3),
            ("c1", "tie", "a.py", REPO, 4), ("c2", "tie", "a.py", REPO, 4), ("d1", "Foo", "z.py", "other", 1),
            ("e1", "num", 7, REPO, None), ("e2", "num", "c.py", REPO, "2")]:
        put({"_key": key, "name": name, "file": file, "repo": repo, "start_line": line})
    names = ["Foo", "Foo[3]", "dup", "tie", "num", "nothing", "Foobar"]
    items = [{"from_entity": a, "to_entity": b, "type": "calls", "file": f, "line": n}
             for n, (a, b, f) in enumerate(
                 [(a, b, f) for a in names for b in names for f in ("a.py", "b.py", "c.py", "")], start=1)]
    batched = store.add_relationships_batch(items, repo=REPO)
    together = _snapshot(db)["relationships"]
    _clear(db)
    arango.fail_next(status=503, error_num=503, message="unavailable", count=1, path_contains="/_api/cursor")
    # the candidate read fails: each item asks on its own and nothing is lost
    assert store.add_relationships_batch(items, repo=REPO) == batched == len(items)
    assert _snapshot(db)["relationships"] == together
    _clear(db)
    assert _write_one_by_one(store, items, REPO) == batched
    assert _snapshot(db)["relationships"] == together
    ends = {(e["from_name"], e["_from"]) for e in together if e.get("file") == "a.py"}
    assert ("Foo", "code_entities/a2") in ends and ("tie", "code_entities/c1") in ends
    assert ("dup", "code_entities/b1") in ends and ("nothing", "symbol_nodes/svc__symbol__nothing") in ends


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


def test_symbol_vertex_read_ahead_with_other_fields_is_updated(store, db, arango):
    db.collection("symbol_nodes").insert({"_key": "svc__symbol__len", "name": "LEN", "kind": "symbol",
                                          "repo": REPO, "seen": 1})
    items = [{"from_entity": "a", "to_entity": "len", "type": "calls", "file": "a.py", "line": 1}]
    arango.clear_requests()
    assert store.add_relationships_batch(items, repo=REPO) == 1
    writes = [r["method"] for r in arango.requests() if "/_api/document/symbol_nodes" in r["path"]]
    assert writes == ["POST", "PATCH"]  # "a" is new; "len" holds another name
    stored = db.collection("symbol_nodes").get("svc__symbol__len")
    assert (stored["name"], stored["seen"]) == ("len", 1)
