"""Entity removal by file and by ids, and path moves."""

from __future__ import annotations

import pytest


def _put(db, key, file="src/a.py", repo="svc"):
    db.collection("code_entities").insert({"_key": key, "name": key, "file": file, "repo": repo, "type": "function"})


def _edge(db, coll, key, frm, to, **fields):
    db.collection(coll).insert({"_key": key, "_from": frm, "_to": to, **fields})


def test_delete_by_file_removes_entities_and_their_edges(store, db):
    _put(db, "e1")
    _put(db, "e2")
    _put(db, "other", file="src/b.py")
    db.collection("files").insert({"_key": "svc__src_a_py", "path": "src/a.py", "repo": "svc"})
    _edge(db, "relationships", "owned", "code_entities/e1", "code_entities/other", file="src/a.py", repo="svc")
    _edge(db, "relationships", "incoming", "code_entities/other", "code_entities/e1", file="src/b.py", repo="svc")
    _edge(db, "file_contains", "c1", "files/svc__src_a_py", "code_entities/e1")
    _edge(db, "file_contains", "c2", "files/x", "code_entities/e2")
    _edge(db, "modified_in", "m1", "code_entities/e1", "commits/c")
    assert store.delete_entities_by_file("src/a.py", repo="svc") == 2
    assert db.collection("code_entities").count() == 1
    assert not db.collection("relationships").has("owned")
    assert db.collection("relationships").has("incoming")  # owned by another file: left dangling
    assert db.collection("file_contains").count() == 0
    assert db.collection("modified_in").count() == 0
    assert not db.collection("files").has("svc__src_a_py")


def test_delete_by_file_without_entities_still_clears_owned_edges_and_vertex(store, db):
    db.collection("files").insert({"_key": "src_a_py", "path": "src/a.py"})
    _edge(db, "relationships", "owned", "files/src_a_py", "symbol_nodes/x", file="src/a.py")
    _edge(db, "file_contains", "c1", "files/src_a_py", "code_entities/gone")
    assert store.delete_entities_by_file("src/a.py") == 0
    assert db.collection("relationships").count() == 0 and db.collection("file_contains").count() == 0
    assert not db.collection("files").has("src_a_py")


def test_delete_by_file_repo_none_and_empty(store, db):
    _put(db, "a", repo="svc")
    _put(db, "b", repo="")
    _put(db, "c", repo="x")
    db.collection("files").insert({"_key": "svc__src_a_py", "path": "src/a.py"})
    db.collection("files").insert({"_key": "src_a_py", "path": "src/a.py"})
    assert store.delete_entities_by_file("src/a.py", repo="") == 1
    assert not db.collection("files").has("src_a_py") and db.collection("files").has("svc__src_a_py")
    assert store.delete_entities_by_file("src/a.py") == 2


def test_delete_by_ids_normalises_and_removes_edges_both_ways(store, db):
    _put(db, "k1")
    _put(db, "k2", file="src/b.py")
    _edge(db, "relationships", "r1", "code_entities/k2", "code_entities/k1", file="src/b.py")
    _edge(db, "relationships", "r2", "code_entities/k1", "symbol_nodes/s", file="src/a.py")
    _edge(db, "file_contains", "c1", "files/f", "code_entities/k1")
    _edge(db, "modified_in", "m1", "code_entities/k1", "commits/c")
    assert store.delete_entities_by_ids(["code_entities/k1", "  k1 ", "k1", "", "   "]) == 1
    assert db.collection("relationships").count() == 0
    assert db.collection("file_contains").count() == 0 and db.collection("modified_in").count() == 0
    assert db.collection("code_entities").has("k2")


def test_delete_by_ids_without_usable_ids_sends_nothing(store, arango):
    arango.clear_requests()
    assert store.delete_entities_by_ids([]) == 0
    assert store.delete_entities_by_ids(None) == 0
    assert store.delete_entities_by_ids(["", "  ", "code_entities/"]) == 0
    assert arango.requests() == []


def test_delete_by_ids_of_unknown_key_runs_the_edge_removals(store, arango):
    arango.clear_requests()
    assert store.delete_entities_by_ids(["nothing"]) == 0
    queries = [r for r in arango.requests() if r["path"].endswith("/_api/cursor")]
    assert len(queries) == 4


def test_update_entity_path_moves_entities_edges_and_vertex(store, db):
    _put(db, "e1")
    _put(db, "e2", repo="other")
    db.collection("files").insert({"_key": "svc__src_a_py", "path": "src/a.py", "repo": "svc"})
    _edge(db, "relationships", "r1", "files/svc__src_a_py", "symbol_nodes/m", file="src/a.py", repo="svc")
    _edge(db, "relationships", "r2", "code_entities/x", "files/svc__src_a_py", file="src/c.py", repo="svc")
    assert store.update_entity_path("src/a.py", "src/z.py", repo="svc") == 1
    assert db.collection("code_entities").get("e1")["file"] == "src/z.py"
    assert db.collection("code_entities").get("e2")["file"] == "src/a.py"
    assert not db.collection("files").has("svc__src_a_py")
    assert db.collection("files").get("svc__src_z_py")["path"] == "src/z.py"
    r1, r2 = db.collection("relationships").get("r1"), db.collection("relationships").get("r2")
    assert r1["file"] == "src/z.py" and r1["_from"] == "files/svc__src_z_py"
    assert r2["_to"] == "files/svc__src_z_py" and r2["file"] == "src/c.py"


def test_update_entity_path_without_entities_and_existing_new_vertex(store, db):
    db.collection("files").insert({"_key": "src_a_py", "path": "src/a.py"})
    db.collection("files").insert({"_key": "src_z_py", "path": "kept", "repo": "keep"})
    assert store.update_entity_path("src/a.py", "src/z.py") == 0
    assert db.collection("files").get("src_z_py")["path"] == "kept"
    assert not db.collection("files").has("src_a_py")


def test_update_entity_path_same_path_recreates_the_vertex(store, db):
    _put(db, "e1")
    db.collection("files").insert({"_key": "svc__src_a_py", "path": "src/a.py", "repo": "svc", "extra": 1})
    assert store.update_entity_path("src/a.py", "src/a.py", repo="svc") == 1
    node = db.collection("files").get("svc__src_a_py")
    assert {k: v for k, v in node.items() if not k.startswith("_")} == {"path": "src/a.py", "repo": "svc"}


def test_update_entity_path_returns_zero_on_any_failure(store, arango):
    from quorvane.storage import tarnelle

    assert tarnelle.ArangoClient().update_entity_path("a", "b") == 0
    arango.fail_next(status=500, error_num=4, message="boom")
    assert store.update_entity_path("a", "b") == 0
