"""Entity lookups and listings over code_entities."""

from __future__ import annotations

import pytest


def _put(db, key, name, file="src/a.py", repo="svc", start_line=1, type="function", **extra):
    db.collection("code_entities").insert(
        {"_key": key, "id": key, "name": name, "file": file, "repo": repo, "start_line": start_line,
         "end_line": start_line + 1, "type": type, "language": "python", **extra})


@pytest.fixture
def chunks(db):
    _put(db, "k0", "Exec", start_line=1)
    _put(db, "k1", "Exec[1]", start_line=30)
    _put(db, "k2", "Exec[0]", start_line=20)
    _put(db, "k3", "Exec[x]", start_line=40)
    _put(db, "k4", "Exec[2", start_line=50)
    _put(db, "k5", "Executor", start_line=60)
    _put(db, "k6", "Exec", file="src/b.py", repo="other", start_line=5)


def test_get_entity(store, db):
    _put(db, "k1", "Foo")
    assert store.get_entity("k1")["name"] == "Foo"
    assert store.get_entity("missing") is None


def test_get_entity_by_name_is_chunk_aware_and_sorted(store, chunks):
    names = [d["name"] for d in store.get_entity_by_name("Exec", repo="svc")]
    assert names == ["Exec", "Exec[0]", "Exec[1]", "Exec[x]"]
    assert [d["name"] for d in store.get_entity_by_name("Exec[0]")] == ["Exec[0]"]
    assert [d["_key"] for d in store.get_entity_by_name("Exec", file="src/b.py")] == ["k6"]
    assert len(store.get_entity_by_name("Exec", file="")) == 5


def test_entity_exists_is_loose(store, db):
    _put(db, "k4", "Exec[2")
    assert store.entity_exists("Exec") is True
    assert store.get_entity_by_name("Exec") == []
    assert store.entity_exists("Exe") is False
    assert store.entity_exists("Exec", repo="other") is False
    assert store.entity_exists("Exec", repo="") is True


def test_file_listing_matches_path_name_and_suffix(store, db):
    _put(db, "a", "A", file="src/a/util.js", start_line=3)
    _put(db, "b", "B", file="util.js", start_line=2)
    _put(db, "c", "C", file="lib/util.js", start_line=1)
    _put(db, "d", "D", file="lib/xutil.js", start_line=4)
    rows = store.get_entities_by_file("src/a/util.js")
    assert [r["name"] for r in rows] == ["C", "B", "A"]
    assert list(rows[0]) == ["name", "type", "start_line", "end_line", "file", "repo", "language"]
    assert [r["name"] for r in store.get_entities_by_file("util.js")] == ["C", "B", "A"]
    assert store.file_exists_in_entities("other/util.js") is True
    assert store.file_exists_in_entities("nothing.js") is False


def test_path_ending_in_slash_has_an_empty_file_name(store, db):
    _put(db, "a", "A", file="")
    _put(db, "b", "B", file="dir/")
    _put(db, "c", "C", file="dir/x")
    assert sorted(r["name"] for r in store.get_entities_by_file("some/")) == ["A", "B"]


def test_listing_filters_repo_and_kinds(store, db):
    _put(db, "a", "A", repo="svc")
    _put(db, "b", "B", repo="other")
    _put(db, "f", "F", type="file")
    _put(db, "r", "R", type="run_instruction")
    assert [r["name"] for r in store.get_entities_by_file("src/a.py", repo="svc")] == ["A"]
    assert sorted(r["name"] for r in store.get_entities_by_file("src/a.py", repo="")) == ["A", "B"]
    assert [r["name"] for r in store.get_entities_by_file("src/a.py", entity_types=["file"])] == ["F"]
    assert sorted(r["name"] for r in store.get_entities_by_file("src/a.py", entity_types=[])) == ["A", "B"]
    assert store.file_exists_in_entities("src/a.py", repo="nope") is False


def test_listing_text_cut_and_paging(store, db):
    _put(db, "long", "L", text="12345678", start_line=1)
    _put(db, "short", "S", text="abc", start_line=2)
    rows = store.get_entities_by_file("src/a.py", include_text=True, max_text_length=5)
    assert [r["text"] for r in rows] == ["12345", "abc"]
    assert all("text" not in r for r in store.get_entities_by_file("src/a.py"))
    for i in range(250):
        _put(db, f"p{i}", f"P{i}", file="big.py", start_line=i)
    page = store.get_entities_by_file("big.py", offset=100)
    assert [r["start_line"] for r in page] == list(range(100, 200))


def test_base_names_by_file(store, db):
    _put(db, "a", "Foo[0]")
    _put(db, "b", "Foo[1]")
    _put(db, "c", "Bar")
    _put(db, "d", None)
    _put(db, "e", "Baz", repo="")
    assert store.get_entity_base_names_by_file("src/a.py") == {"Foo", "Bar", "Baz"}
    assert store.get_entity_base_names_by_file("src/a.py", repo="svc") == {"Foo", "Bar"}
    assert store.get_entity_base_names_by_file("src/a.py", repo="") == {"Baz"}


def test_entity_records_by_file(store, db):
    _put(db, "k1", "Foo", start_line=2)
    _put(db, "kf", "F", type="file", start_line=1)
    rows = store.get_entity_records_by_file("src/a.py")
    assert rows == [{"id": "code_entities/k1", "key": "k1", "name": "Foo", "type": "function", "start_line": 2,
                     "end_line": 3, "file": "src/a.py", "repo": "svc", "language": "python"}]


def test_file_path_none_fails_before_any_query(store, arango):
    arango.clear_requests()
    with pytest.raises(AttributeError):
        store.get_entities_by_file(None)
    assert arango.requests() == []


def test_lookups_before_connect_raise_not_connected():
    from quorvane.storage import tarnelle

    client = tarnelle.ArangoClient()
    for call in (lambda: client.get_entity("k"), lambda: client.entity_exists("x"),
                 lambda: client.get_entities_by_file("a.py"), lambda: client.get_entity_base_names_by_file("a")):
        with pytest.raises(RuntimeError, match="not connected"):
            call()
