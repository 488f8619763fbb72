"""Relationship edges: keys, canonical sources, statuses, the single and the batched writer."""

from __future__ import annotations

import pytest

from quorvane.storage import tarnelle


@pytest.mark.parametrize(
    "repo, file, line, source, rel_type, target, key",
    [
        ("r", "src/a.py", 10, "foo", "calls", "bar", "r__src_a_py__10__foo__calls__bar"),
        (None, None, 0, "foo", "calls", "bar", "global__unknown__0__foo__calls__bar"),
        ("_x", "a.py", 3, "run", "calls", "parse[2]", "e_x__a_py__3__run__calls__parse_2_"),
    ],
)
def test_edge_key(repo, file, line, source, rel_type, target, key):
    c = tarnelle.ArangoClient()
    assert c._relationship_edge_key(repo=repo, file_path=file, line=line, from_entity=source, rel_type=rel_type,
                                    to_entity=target) == key


def test_canonical_source_and_status():
    c = tarnelle.ArangoClient()
    assert c._canonical_relationship_from_entity(from_entity="x", rel_type="imports", file_path="a.py") == "a.py"
    for rel_type, file in [("Imports", "a.py"), ("calls", "a.py"), ("imports", ""), ("imports", None)]:
        assert c._canonical_relationship_from_entity(from_entity="x", rel_type=rel_type, file_path=file) == "x"
    assert c._relationship_resolution_status("code_entity", "symbol", "calls") == "calls:code_entity_to_symbol"
    assert c._relationship_resolution_status("file", "code_entity", "imports") == "imports:file_to_code_entity"
    with pytest.raises(TypeError):
        c._canonical_relationship_from_entity("x", "imports", "a.py")


def _put(db, key, name, file="src/a.py", repo="svc"):
    db.collection("code_entities").insert({"_key": key, "name": name, "file": file, "repo": repo, "start_line": 1})


def test_single_edge_with_metadata(store, db):
    _put(db, "f", "foo")
    store.add_relationship("foo", "bar", "calls", {"repo": "svc", "file": "src/a.py", "line": "10", "weight": 2,
                                                   "from_vertex_id": "files/zzz"})
    edge = db.collection("relationships").get("svc__src_a_py__10__foo__calls__bar")
    assert edge["_from"] == "code_entities/f" and edge["_to"] == "symbol_nodes/svc__symbol__bar"
    assert (edge["from_kind"], edge["to_kind"]) == ("code_entity", "symbol")
    assert edge["resolution_status"] == "calls:code_entity_to_symbol"
    assert edge["line"] == "10" and edge["weight"] == 2 and "from_vertex_id" not in edge


def test_single_edge_without_repo_and_update_keeps_old_fields(store, db):
    store.add_relationship("a", "b", "calls", {"file": "x.py", "extra": 1})
    store.add_relationship("a", "b", "calls", {"file": "x.py", "type": "renamed"})
    edge = db.collection("relationships").get("global__x_py__0__a__calls__b")
    assert "repo" not in edge and "line" not in edge
    assert edge["extra"] == 1 and edge["type"] == "renamed" and edge["resolution_status"] == "calls:symbol_to_symbol"


def test_single_edge_explicit_ids_and_import_source(store, db):
    store.add_relationship("ignored", "x", "imports", {"file": "src/m.py", "repo": "svc"},
                           to_vertex_id="repo_metadata/other")
    edge = db.collection("relationships").get("svc__src_m_py__0__src_m_py__imports__x")
    assert edge["from_name"] == "src/m.py" and edge["_from"] == "files/svc__src_m_py"
    assert edge["_to"] == "repo_metadata/other" and edge["to_kind"] == "custom"


def test_single_edge_errors(store, debug_log):
    with pytest.raises(ValueError):
        store.add_relationship("a", "b", "calls", {"line": "ten"})
    with pytest.raises(RuntimeError, match="not connected"):
        tarnelle.ArangoClient().add_relationship("a", "b", "calls")

    real = store._db

    class Refusing:
        def has(self, key):
            return False

        def insert(self, doc):
            raise RuntimeError("edge refused")

    class Db:
        def collection(self, name):
            return Refusing() if name == "relationships" else real.collection(name)

        def __getattr__(self, name):
            return getattr(real, name)

    store._db = Db()
    assert store.add_relationship("a", "b", "calls") is None
    assert debug_log.records[-1].getMessage() == (
        "Failed to upsert relationship edge global__unknown__0__a__calls__b: edge refused")


def test_batch_writes_every_prepared_edge_in_one_statement(store, db, arango):
    _put(db, "f", "foo")
    items = [
        {"type": "calls", "file": "src/a.py", "line": 3, "from_entity": "foo", "to_entity": "bar", "repo": "ignored"},
        {"type": "calls", "file": "src/a.py", "line": 3, "from_entity": "foo", "to_entity": "bar"},
        {"type": "imports", "file": "src/a.py", "from_entity": "foo", "to_entity": "os"},
        {"type": "calls", "from_entity": "foo", "to_entity": "parse[1]", "line": 0},
        {"type": "calls", "from_entity": "foo", "to_entity": "parse[2]", "line": 2.9},
    ]
    arango.clear_requests()
    assert store.add_relationships_batch(items, repo="svc") == 5
    rel = db.collection("relationships")
    assert rel.count() == 4
    first = rel.get("svc__src_a_py__3__foo__calls__bar")
    assert first["repo"] == "svc" and first["file"] == "src/a.py" and first["line"] == 3
    imp = rel.get("svc__src_a_py__0__src_a_py__imports__os")
    assert imp["from_kind"] == "file" and imp["_to"] == "symbol_nodes/svc__module__os" and "line" not in imp
    assert rel.has("svc__unknown__0__foo__calls__parse_1_") and rel.has("svc__unknown__2__foo__calls__parse_2_")
    assert "file" not in rel.get("svc__unknown__0__foo__calls__parse_1_")


def test_batch_without_repo_and_failing_items(store, db, debug_log):
    items = [{"type": "calls", "from_entity": "a", "to_entity": "b", "repo": "svc"}, "not a map",
             {"type": "calls", "line": "x", "from_entity": "a", "to_entity": "c"}]
    assert store.add_relationships_batch(items) == 1
    edge = db.collection("relationships").get("global__unknown__0__a__calls__b")
    assert "repo" not in edge
    failed = [r.getMessage() for r in debug_log.records if r.getMessage().startswith("Failed to prepare")]
    assert len(failed) == 2 and debug_log.records[0].args


def test_batch_returns_zero_without_raising(store, arango, debug_log):
    arango.clear_requests()
    assert store.add_relationships_batch([]) == 0 and store.add_relationships_batch(None) == 0
    assert store.add_relationships_batch(["bad", 3]) == 0
    assert not [r for r in arango.requests() if r["path"].endswith("/_api/cursor") and r["method"] == "POST"]
    assert tarnelle.ArangoClient().add_relationships_batch([{"type": "calls", "from_entity": "a"}]) == 0
    arango.fail_next(status=500, error_num=4, message="boom", path_contains="/_api/cursor")
    items = [{"type": "calls", "from_entity": "a", "to_entity": "b",
              "from_vertex_id": "files/a", "to_vertex_id": "files/b"}]
    assert store.add_relationships_batch(items) == 0
    assert debug_log.records[-1].getMessage() == "Failed to batch upsert relationship edges: [HTTP 500][ERR 4] boom"


def test_names_that_share_a_key_update_one_edge(store, db):
    assert store.add_relationships_batch([{"type": "calls", "from_entity": "a.b", "to_entity": "x"},
                                          {"type": "calls", "from_entity": "a_b", "to_entity": "x"}]) == 2
    assert db.collection("relationships").count() == 1
    assert db.collection("relationships").get("global__unknown__0__a_b__calls__x")["from_name"] == "a_b"


@pytest.mark.parametrize("reply, error, text", [
    (("files/svc__a_py",), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (("files/svc__a_py", "file", "extra"), ValueError, "too many values to unpack (expected 2)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
])
def test_a_resolution_reply_that_is_no_pair_fails_alike_everywhere(store, db, debug_log, reply, error, text):
    """The single writer, the batch writer and the endpoint reconciliation unpack the resolver's
    (vertex id, kind) reply as `vertex_id, kind = reply` does, with Python's own errors."""
    db.collection("relationships").insert({"_key": "e1", "_from": "files/svc__a_py", "_to": "files/svc__b_py",
                                           "from_name": "a", "to_name": "b", "type": "calls", "repo": "svc"})
    store._resolve_relationship_endpoint = lambda **_: reply
    with pytest.raises(error) as raised:
        store.add_relationship("a", "b", "calls")
    assert str(raised.value) == text
    assert store.add_relationships_batch([{"type": "calls", "from_entity": "a", "to_entity": "b"}]) == 0
    assert store.reconcile_relationship_endpoints("svc") == 0
    failures = [r.getMessage() for r in debug_log.records if r.getMessage().startswith("Failed")]
    assert failures == [f"Failed to prepare relationship edge: {text}",
                        f"Failed to reconcile relationship edge e1: {text}"]
