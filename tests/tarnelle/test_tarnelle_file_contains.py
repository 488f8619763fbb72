"""File-contains edges from file vertices to code entities."""

from __future__ import annotations

import base64

import pytest

from quorvane.storage import tarnelle


def test_single_edge_ensures_the_vertex_and_upserts(store, db):
    store.add_file_contains_edge("src/a.py", "42", repo="svc")
    store.add_file_contains_edge("src/a.py", "42", repo="svc")
    edges = db.collection("file_contains")
    assert edges.count() == 1
    edge = edges.get("svc__src_a_py_contains_42")
    assert (edge["_from"], edge["_to"], edge["type"], edge["repo"]) == (
        "files/svc__src_a_py", "code_entities/42", "contains", "svc")
    assert db.collection("files").has("svc__src_a_py")
    store.add_file_contains_edge("src/a.py", "a.b")
    store.add_file_contains_edge("src/a.py", "a_b")
    edge = edges.get("src_a_py_contains_a_b")
    assert edge["_to"] == "code_entities/a_b" and "repo" not in edge and edge["_from"] == "files/src_a_py"


def test_batch_counts_rows_and_keeps_repeats(store, db):
    triples = [("src/a.py", "1", "svc"), ("src/a.py", "2", "svc"), ("src/b.py", "3", "svc"), ("src/a.py", "1", "svc")]
    assert store.add_file_contains_edges_batch(triples) == 4
    assert db.collection("file_contains").count() == 3
    assert sorted(store.get_indexed_file_paths("svc")) == ["src/a.py", "src/b.py"]


def test_batch_ensures_the_vertex_of_every_path_and_repository_pair(store, db):
    """One path under two repositories: every edge's _from names a vertex the batch made."""
    triples = [("src/a.py", "1", "svc"), ("src/a.py", "2", "other"), ("src/a.py", "3", None)]
    assert store.add_file_contains_edges_batch(triples) == 3
    files = db.collection("files")
    for edge in db.aql.execute("FOR e IN file_contains RETURN e"):
        assert files.has(edge["_from"].split("/", 1)[1]), edge["_from"]
    assert files.get("other__src_a_py")["repo"] == "other"


def test_batch_empty_and_unconnected():
    client = tarnelle.ArangoClient()
    assert client.add_file_contains_edges_batch([]) == 0 and client.add_file_contains_edges_batch(None) == 0
    with pytest.raises(RuntimeError, match="not connected"):
        client.add_file_contains_edges_batch([("a.py", "1", None)])


def test_batch_item_that_is_not_a_triple_fails_before_any_write(store, db):
    with pytest.raises(ValueError, match="not enough values to unpack"):
        store.add_file_contains_edges_batch([("a.py", "1", None), ("b.py", "2")])
    assert db.collection("files").count() == 0


def test_failed_batch_query_returns_zero_and_keeps_vertices(store, db, arango, debug_log):
    arango.fail_next(status=500, error_num=4, message="boom", path_contains="/_api/cursor")
    assert store.add_file_contains_edges_batch([("a.py", "1", "svc"), ("b.py", "2", "svc")]) == 0
    assert db.collection("files").count() == 2 and db.collection("file_contains").count() == 0
    assert debug_log.records[-1].getMessage() == "Failed to batch upsert file_contains edges: [HTTP 500][ERR 4] boom"


def test_credentials_quoted_by_a_refusal_stay_out_of_the_debug_log(store, arango, debug_log):
    pair = base64.b64encode(f"{arango.username}:{arango.password}".encode()).decode()
    arango.fail_next(status=500, error_num=11, path_contains="/_api/cursor",
                     message=f"not authorized: Authorization: Basic {pair} ({arango.username}:{arango.password})")
    assert store.add_file_contains_edges_batch([("a.py", "1", "svc")]) == 0
    record = debug_log.records[-1]
    assert record.getMessage() == ("Failed to batch upsert file_contains edges: "
                                   "[HTTP 500][ERR 11] not authorized: Authorization: Basic *** (***)")
    for text in (record.getMessage(), repr(record.args), debug_log.text):
        assert pair not in text and arango.password not in text


def test_missing_collection_makes_both_forms_no_ops(store, arango):
    real = store._db

    class Db:
        def has_collection(self, name):
            return name != "file_contains"

        def __getattr__(self, name):
            return getattr(real, name)

    store._db = Db()
    arango.clear_requests()
    assert store.add_file_contains_edge("a.py", "1") is None
    assert store.add_file_contains_edges_batch([("a.py", "1", None)]) == 0
    assert arango.requests() == []


def test_batch_items_unpack_as_python_unpacks_them(store, db):
    with pytest.raises(TypeError, match=r"^cannot unpack non-iterable int object$"):
        store.add_file_contains_edges_batch([("a.py", "1", None), 5])
    item = iter(["a.py", "1", None, "extra", "left alone"])
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        store.add_file_contains_edges_batch([item])
    assert list(item) == ["left alone"]  # Python takes one item past the three, no more
    assert db.collection("files").count() == 0
    assert store.add_file_contains_edges_batch([iter(["a.py", "1", None])]) == 1
