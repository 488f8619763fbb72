"""Operations reach the helper members they build on through the instance, so a host or a test that
replaces one (on the instance or in a subclass) changes every operation that uses it."""

from __future__ import annotations

import pytest


def _recording(store, name, replacement=None):
    """Replace `name` on the instance by a wrapper that records its calls (and may change the result)."""
    calls = []
    original = getattr(store, name)

    def wrapper(*args, **kwargs):
        calls.append((args, kwargs))
        return replacement(*args, **kwargs) if replacement else original(*args, **kwargs)

    setattr(store, name, wrapper)
    return calls


def _edges(db):
    return {d["_key"]: d for d in db.aql.execute("FOR r IN relationships RETURN r")}


def test_path_move_asks_for_both_file_keys_with_repo_by_keyword(store, db):
    calls = _recording(store, "_file_key")
    store.update_entity_path("src/a.py", "src/b.py", "svc")
    assert calls == [(("src/a.py",), {"repo": "svc"}), (("src/b.py",), {"repo": "svc"})]


def test_replaced_file_key_steers_vertices_removals_and_moves(store, db):
    _recording(store, "_file_key", lambda path, repo=None: "k-" + store._sanitize_key(path))
    assert store._ensure_file_node("src/a.py", repo="svc") == "files/k-src_a_py"
    assert store._file_vertex_id("src/a.py", "svc") == "files/k-src_a_py"
    store.update_entity_path("src/a.py", "src/b.py", repo="svc")
    files = db.collection("files")
    assert not files.has("k-src_a_py") and files.has("k-src_b_py")
    store.delete_entities_by_file("src/b.py", "svc")
    assert not files.has("k-src_b_py")


@pytest.mark.parametrize("writer", ["single", "batch"])
def test_edge_writers_use_the_instance_key_source_and_status(store, db, writer):
    _recording(store, "_relationship_edge_key", lambda **kw: "key-" + kw["to_entity"])
    _recording(store, "_canonical_relationship_from_entity", lambda **kw: "canon-" + kw["from_entity"])
    _recording(store, "_relationship_resolution_status", lambda f, t, rel: f"{rel}|{f}|{t}")
    if writer == "single":
        store.add_relationship("a", "b", "calls", {"repo": "svc", "file": "x.py"})
    else:
        assert store.add_relationships_batch(
            [{"from_entity": "a", "to_entity": "b", "type": "calls", "file": "x.py"}], "svc") == 1
    edge = _edges(db)["key-b"]
    assert edge["from_name"] == "canon-a"
    assert edge["resolution_status"] == "calls|symbol|symbol"


def test_base_names_and_symbol_vertices_use_the_instance_base_name(store, db):
    _recording(store, "_base_entity_name", lambda name: str(name).upper())
    db.collection("code_entities").insert({"_key": "e1", "name": "foo", "file": "a.py"})
    assert store.get_entity_base_names_by_file("a.py") == {"FOO"}
    assert store._ensure_symbol_node("bar") == "symbol_nodes/global__symbol__BAR"
    assert db.collection("symbol_nodes").get("global__symbol__BAR")["name"] == "BAR"


def test_fenced_write_keys_the_repository_through_the_instance_key_rule(store, db):
    calls = _recording(store, "_sanitize_key", lambda text: "repo-key")
    assert store.upsert_entities_with_fencing("my repo", [{"id": "e1"}], 1, None) == 1
    assert calls == [(("my repo",), {})]
    assert db.collection("repos").get("repo-key")["name"] == "my repo"
