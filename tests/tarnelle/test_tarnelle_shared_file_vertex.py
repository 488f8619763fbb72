"""Two paths the key rule maps to one key share one file vertex, which records the first writer's
path. Removing or moving one of them leaves the other its vertex, its file-contains edges and
its import edges, and it stays among the indexed file paths, whichever was written first."""

from __future__ import annotations

import pytest

# (the path removed or moved, the path that stays), one key for both
PAIRS = [("a_b.py", "a/b.py"), ("a/b.py", "a_b.py"), ("pkg/数据.py", "pkg/文件.py")]
ENTITY = {0: "e-gone", 1: "e-kept"}


def index_file(store, db, path: str, entity: str, repo: str | None) -> None:
    """What indexing a file stores: an entity, its file-contains edge and an import edge whose
    source is the file's vertex."""
    doc = {"_key": entity, "name": entity, "file": path, "type": "function"}
    if repo:
        doc["repo"] = repo
    db.collection("code_entities").insert(doc)
    assert store.add_file_contains_edges_batch([(path, entity, repo)]) == 1
    assert store.add_relationships_batch(
        [{"type": "imports", "from_entity": path, "to_entity": f"mod_{entity}", "file": path, "line": 1}], repo) == 1


def index_pair(store, db, gone: str, kept: str, gone_first: bool, repo: str | None) -> str:
    writes = [(gone, ENTITY[0]), (kept, ENTITY[1])]
    for path, entity in writes if gone_first else reversed(writes):
        index_file(store, db, path, entity, repo)
    key = store._file_key(kept, repo=repo)
    assert store._file_key(gone, repo=repo) == key
    assert db.collection("files").get(key)["path"] == (gone if gone_first else kept)
    return key


def edges_of(db, collection: str) -> set[tuple[str, str]]:
    return {(e["_from"], e["_to"]) for e in db.aql.execute(f"FOR e IN {collection} RETURN e")}


def import_edges(db) -> dict[str, str]:
    """The import edges by the module they import: their `_from`."""
    return {e["to_name"]: e["_from"] for e in db.aql.execute("FOR e IN relationships RETURN e")}


@pytest.mark.parametrize("repo", ["demo", None])
@pytest.mark.parametrize("gone_first", [True, False], ids=["gone-written-first", "kept-written-first"])
@pytest.mark.parametrize("gone, kept", PAIRS)
def test_removing_one_path_keeps_the_other_ones_vertex(store, db, gone, kept, gone_first, repo):
    key = index_pair(store, db, gone, kept, gone_first, repo)
    vertex_id = f"files/{key}"
    assert store.delete_entities_by_file(gone, repo=repo) == 1
    assert db.collection("files").get(key)["path"] == kept
    assert store.get_indexed_file_paths(repo) == [kept]
    assert edges_of(db, "file_contains") == {(vertex_id, "code_entities/e-kept")}
    assert import_edges(db) == {"mod_e-kept": vertex_id}
    # The last path of the key goes with its vertex, as a file of its own does.
    assert store.delete_entities_by_file(kept, repo=repo) == 1
    assert not db.collection("files").has(key)
    assert store.get_indexed_file_paths(repo) == []
    assert edges_of(db, "file_contains") == set() and import_edges(db) == {}


@pytest.mark.parametrize("gone_first", [True, False], ids=["moved-written-first", "kept-written-first"])
@pytest.mark.parametrize("gone, kept", PAIRS)
def test_moving_one_path_away_keeps_the_other_ones_vertex(store, db, gone, kept, gone_first):
    key = index_pair(store, db, gone, kept, gone_first, "demo")
    assert store.update_entity_path(gone, "moved/c.py", repo="demo") == 1
    assert db.collection("files").get(key)["path"] == kept
    assert sorted(store.get_indexed_file_paths("demo")) == sorted([kept, "moved/c.py"])
    assert (f"files/{key}", "code_entities/e-kept") in edges_of(db, "file_contains")
    # The moved file's import edge follows it; the other's stays at the shared vertex.
    assert import_edges(db) == {"mod_e-kept": f"files/{key}", "mod_e-gone": "files/demo__moved_c_py"}
    assert db.collection("code_entities").get("e-kept")["file"] == kept


def test_vertex_whose_recorded_path_has_another_key_counts_as_the_callers(store, db):
    """A recorded path that gives another key names no file that could address the vertex."""
    db.collection("files").insert({"_key": "demo__a_b_py", "path": "elsewhere/x.py", "repo": "demo"})
    assert store.delete_entities_by_file("a_b.py", repo="demo") == 0
    assert not db.collection("files").has("demo__a_b_py")


def test_edges_left_behind_by_a_move_name_no_sharer(store, db):
    """A move leaves the moved file's contains edges at the old vertex id; a file written later
    under that key does not hand its vertex to the moved file on its removal."""
    index_file(store, db, "a_b.py", "e-moved", "demo")
    assert store.update_entity_path("a_b.py", "c.py", repo="demo") == 1
    assert ("files/demo__a_b_py", "code_entities/e-moved") in edges_of(db, "file_contains")
    index_file(store, db, "a_b.py", "e-new", "demo")
    assert store.delete_entities_by_file("a_b.py", repo="demo") == 1
    assert not db.collection("files").has("demo__a_b_py")
    assert sorted(store.get_indexed_file_paths("demo")) == ["c.py"]
    assert not any(frm == "files/demo__a_b_py" for frm, _ in edges_of(db, "file_contains"))
