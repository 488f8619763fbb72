"""File and symbol vertices, entity candidates and the resolution of relationship ends."""

from __future__ import annotations

import pytest

from quorvane.storage import tarnelle


def _put(db, key, name, file="src/a.py", repo="svc", start_line=1):
    db.collection("code_entities").insert(
        {"_key": key, "name": name, "file": file, "repo": repo, "start_line": start_line})


@pytest.mark.parametrize(
    "name, base",
    [("parse[12]", "parse"), ("  parse[12]  ", "parse"), ("parse[]", "parse[]"), ("parse[a1]", "parse[a1]"),
     ("parse[1][2]", "parse[1]"), ("[3]", ""), (None, ""), ("", ""), ("Foo [2]", "Foo "), ("x[٣]", "x")],
)
def test_base_entity_name(name, base):
    assert tarnelle.ArangoClient()._base_entity_name(name) == base


def test_keys_and_ids_need_no_database():
    c = tarnelle.ArangoClient()
    assert c._file_key("src/a.py", repo="svc") == "svc__src_a_py"
    assert c._file_vertex_id("src/a.py", "svc") == "files/svc__src_a_py"
    assert c._file_key("src/a.py") == c._file_key("src/a.py", repo="") == "src_a_py"
    assert c._file_key("/abs/x.py") == "e_abs_x_py"
    assert c._symbol_key("Foo[2]") == c._symbol_key("Foo") == "global__symbol__Foo"
    assert c._symbol_key("Foo", kind="module") == "global__module__Foo"
    assert c._symbol_key("os.path", repo="svc", kind="module") == "svc__module__os_path"


def test_ensure_file_node_writes_once_and_keeps_the_first_path(store, db, arango):
    assert store._ensure_file_node("src/a.py", repo="svc") == "files/svc__src_a_py"
    assert store._ensure_file_node("src/a_py", "svc") == "files/svc__src_a_py"
    node = db.collection("files").get("svc__src_a_py")
    assert node["path"] == "src/a.py" and node["repo"] == "svc"
    assert store._ensure_file_node("src/a.py") == "files/src_a_py"
    assert "repo" not in db.collection("files").get("src_a_py")
    arango.clear_requests()
    store._ensure_file_node("src/a.py", "svc")
    assert [r["method"] for r in arango.requests()] == ["GET"]


def test_failed_file_node_insert_is_logged_and_the_id_returned(store, debug_log, monkeypatch):
    class Files:
        def has(self, key):
            return False

        def insert(self, doc):
            raise RuntimeError("write refused")

    real = store._db

    class Db:
        def collection(self, name):
            return Files() if name == "files" else real.collection(name)

    store._db = Db()
    assert store._ensure_file_node("a.py") == "files/a_py"
    assert [r.getMessage() for r in debug_log.records] == ["Failed to upsert file node a_py: write refused"]


@pytest.mark.parametrize("failing, exists", [("has", False), ("insert", False), ("update", True)])
def test_failed_symbol_node_write_is_logged_and_the_id_returned(store, debug_log, failing, exists):
    class Symbols:
        def has(self, key):
            if failing == "has":
                raise RuntimeError("has refused")
            return exists

        def insert(self, doc):
            raise RuntimeError("insert refused")

        def update(self, doc):
            raise RuntimeError("update refused")

    real = store._db

    class Db:
        def collection(self, name):
            return Symbols() if name == "symbol_nodes" else real.collection(name)

    store._db = Db()
    assert store._ensure_symbol_node("os.path", "svc", "module") == "symbol_nodes/svc__module__os_path"
    assert [r.getMessage() for r in debug_log.records] == [
        f"Failed to upsert symbol node svc__module__os_path: {failing} refused"]


def test_an_interrupt_in_a_vertex_write_is_not_swallowed(store):
    class Files:
        def has(self, key):
            return False

        def insert(self, doc):
            raise KeyboardInterrupt

    real = store._db

    class Db:
        def collection(self, name):
            return Files() if name == "files" else real.collection(name)

    store._db = Db()
    with pytest.raises(KeyboardInterrupt):
        store._ensure_file_node("a.py")


def test_indexed_file_paths(store):
    store._ensure_file_node("a.py", "svc")
    store._ensure_file_node("b.py", "svc")
    store._ensure_file_node("c.py")
    assert sorted(store.get_indexed_file_paths("svc")) == ["a.py", "b.py"]
    assert store.get_indexed_file_paths(None) == ["c.py"]
    assert store.get_indexed_file_paths("") == []


def test_ensure_symbol_node_creates_then_updates(store, db):
    assert store._ensure_symbol_node("Foo[2]", repo="svc") == "symbol_nodes/svc__symbol__Foo"
    assert store._ensure_symbol_node("Foo", repo="svc") == "symbol_nodes/svc__symbol__Foo"
    assert store._ensure_symbol_node("Foo", repo="other") == "symbol_nodes/other__symbol__Foo"
    node = db.collection("symbol_nodes").get("svc__symbol__Foo")
    assert (node["name"], node["kind"], node["repo"]) == ("Foo", "symbol", "svc")
    assert store._ensure_symbol_node("a[1][2]") == "symbol_nodes/global__symbol__a"
    assert db.collection("symbol_nodes").get("global__symbol__a")["name"] == "a[1]"
    assert "repo" not in db.collection("symbol_nodes").get("global__symbol__a")


def test_entity_candidates(store, db, arango):
    for key, name in [("a", "Foo"), ("b", "Foo[0]"), ("c", "Foo[x]"), ("d", "Foobar"), ("e", "Foo[1]x")]:
        _put(db, key, name)
    assert sorted(c["name"] for c in store._entity_candidates("Foo")) == ["Foo", "Foo[0]", "Foo[x]"]
    assert set(store._entity_candidates("Foo", limit=0)[0]) == {"id", "name", "file"}
    assert len(store._entity_candidates("Foo", limit=-3)) == 1
    arango.clear_requests()
    assert store._entity_candidates("   ") == [] and store._entity_candidates("[3]") == []
    assert arango.requests() == []


def test_resolution_prefers_the_hinted_file_then_a_unique_match(store, db):
    _put(db, "a", "Foo", file="src/a.py", start_line=5)
    _put(db, "b", "Foo", file="src/b.py", start_line=1)
    assert store._resolve_entity_vertex("Foo", file_hint="src/a.py") == "code_entities/a"
    assert store._resolve_entity_vertex("Foo", file_hint="src/none.py") is None  # ambiguous across files
    assert store._resolve_entity_vertex("Foo", repo="svc") is None
    _put(db, "c", "Bar", file="src/c.py")
    assert store._resolve_entity_vertex("Bar", file_hint="src/zzz.py") == "code_entities/c"
    assert store._resolve_entity_vertex("") is None and store._resolve_entity_vertex(None) is None


def test_resolution_of_chunks_in_one_file_takes_the_lowest_line(store, db):
    _put(db, "c2", "Foo[2]", start_line=30)
    _put(db, "c0", "Foo[0]", start_line=10)
    _put(db, "c1", "Foo[1]", start_line=20)
    assert store._resolve_entity_vertex("Foo") == "code_entities/c0"


def test_only_six_candidates_are_looked_at(store, db):
    for i in range(6):
        _put(db, f"c{i}", f"Foo[{i}]", start_line=i)
    _put(db, "far", "Foo", file="src/other.py", start_line=100)
    assert store._resolve_entity_vertex("Foo") == "code_entities/c0"


def test_candidates_without_file_count_as_one_file(store, db):
    db.collection("code_entities").insert({"_key": "x1", "name": "Foo", "start_line": 1})
    db.collection("code_entities").insert({"_key": "x2", "name": "Foo[1]", "start_line": 2})
    assert store._resolve_entity_vertex("Foo") == "code_entities/x1"


@pytest.mark.parametrize(
    "explicit, kind",
    [("files/abc", "file"), ("code_entities/k", "code_entity"), ("symbol_nodes/s", "symbol"),
     ("repo_metadata/r", "custom"), ("noslash", "custom")],
)
def test_explicit_vertex_ids_need_no_database(explicit, kind):
    client = tarnelle.ArangoClient()
    assert client._resolve_relationship_endpoint(endpoint="to", entity_name="x", rel_type="calls", repo=None,
                                                 file_path=None, explicit_vertex_id=explicit) == (explicit, kind)


def test_import_source_is_the_file_vertex(store, db):
    _put(db, "a", "main")
    got = store._resolve_relationship_endpoint(endpoint="from", entity_name="main", rel_type="imports", repo="svc",
                                               file_path="src/a.py")
    assert got == ("files/svc__src_a_py", "file")
    got = store._resolve_relationship_endpoint(endpoint="from", entity_name="pkg/mod.py", rel_type="imports",
                                               repo=None, file_path=None)
    assert got == ("files/pkg_mod_py", "file")
    assert db.collection("files").has("pkg_mod_py")


def test_unresolved_ends_become_symbol_vertices(store, db):
    got = store._resolve_relationship_endpoint(endpoint="to", entity_name="os.path", rel_type="imports", repo="svc",
                                               file_path="src/a.py")
    assert got == ("symbol_nodes/svc__module__os_path", "symbol")
    got = store._resolve_relationship_endpoint(endpoint="to", entity_name="helper", rel_type="calls", repo=None,
                                               file_path=None)
    assert got == ("symbol_nodes/global__symbol__helper", "symbol")
    _put(db, "h", "helper")
    got = store._resolve_relationship_endpoint(endpoint="to", entity_name="helper", rel_type="calls", repo=None,
                                               file_path=None)
    assert got == ("code_entities/h", "code_entity")


def test_resolution_is_keyword_only():
    with pytest.raises(TypeError):
        tarnelle.ArangoClient()._resolve_relationship_endpoint("to", "x", "calls", None, None)
