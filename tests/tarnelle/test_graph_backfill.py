"""Import-source backfill: absolute import sources rewritten from their files, without losing an edge."""

from __future__ import annotations

import logging

import pytest

from quorvane.storage import tarnelle

from graph_repair_support import all_docs, client, doc, edge, insert_docs  # noqa: F401

ZEROS = {"candidates": 0, "rewritten": 0, "deleted_old_keys": 0, "skipped": 0, "errors": 0}


def old_import(key, from_name="/home/dev/svc/src/a.py", file="src/a.py", to_name="os", repo="r", line=3, **extra):
    fields = {"type": "imports", "from_name": from_name, "to_name": to_name, "file": file, "line": line, **extra}
    if repo is not None:
        fields["repo"] = repo
    return edge(key, "files/old", "symbol_nodes/old", **fields)


def keys(client):
    return sorted(d["_key"] for d in all_docs(client, "relationships"))


# --- path test ---------------------------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [
    (None, False), ("", False), ("   ", False), (0, False),
    ("/srv/a.py", True), ("  /srv/a.py", True), ("//server/share", True),
    ("C:\\app\\a.py", True), ("c:/app/a.py", True),
    ("C:", False), ("C:name", False), ("\\\\server\\share", False),
    ("src/a.py", False), ("~/a.py", False), ("./a.py", False), ("../a.py", False),
    ("1:/x", False), ("é:/x", False), ("/\udc80", True), ("\udc80:/x", False),
])
def test_absolute_path_test(client, value, expected):
    assert client._is_absolute_filesystem_path(value) is expected


# --- backfill ----------------------------------------------------------------------------------


def test_absolute_source_is_rewritten_from_the_file(client):
    insert_docs(client, "relationships", [old_import("old1")])
    assert client.backfill_import_relationship_sources() == {
        "candidates": 1, "rewritten": 1, "deleted_old_keys": 1, "skipped": 0, "errors": 0}
    new_key = "r__src_a_py__3__src_a_py__imports__os"
    assert keys(client) == [new_key]
    new = doc(client, "relationships", new_key)
    assert (new["from_name"], new["to_name"], new["type"], new["repo"], new["file"], new["line"]) == (
        "src/a.py", "os", "imports", "r", "src/a.py", 3)
    assert new["_from"] == "files/r__src_a_py" and new["from_kind"] == "file"
    # A second run finds nothing left to do.
    assert client.backfill_import_relationship_sources() == ZEROS


def test_result_keys_come_in_order(client):
    assert list(client.backfill_import_relationship_sources()) == list(ZEROS)


@pytest.mark.parametrize("edge_fields, selected", [
    ({"from_name": "/abs/a.py", "file": "/abs/a.py"}, False),  # both absolute
    ({"from_name": "C:\\svc\\a.py"}, True),
    ({"from_name": "  /abs/a.py"}, False),  # the query strips nothing
    ({"from_name": "src/a.py"}, False),
    ({"from_name": "/abs/a.py", "file": None}, False),
    ({"from_name": "/abs/a.py", "file": ""}, False),
    ({"from_name": "/abs/a.py", "type": "calls"}, False),
])
def test_selection(client, edge_fields, selected):
    fields = {k: v for k, v in edge_fields.items() if k != "type"}
    e = old_import("old1", **fields)
    if "type" in edge_fields:
        e["type"] = edge_fields["type"]
    insert_docs(client, "relationships", [e])
    assert client.backfill_import_relationship_sources()["candidates"] == int(selected)


@pytest.mark.parametrize("fields", [
    {"file": "   "},          # selected, but blank once stripped
    {"to_name": None},
    {"to_name": "  "},
    {"file": " /abs/a.py"},   # the query sees no leading "/", the path test strips first
])
def test_unusable_candidates_are_skipped_and_kept(client, fields):
    insert_docs(client, "relationships", [old_import("old1", **fields)])
    assert client.backfill_import_relationship_sources() == {**ZEROS, "candidates": 1, "skipped": 1}
    assert keys(client) == ["old1"]


def test_candidate_already_under_its_canonical_key_is_left_alone(client):
    key = "r__src_a_py__3__src_a_py__imports__os"
    insert_docs(client, "relationships", [old_import(key)])
    assert client.backfill_import_relationship_sources() == {**ZEROS, "candidates": 1, "skipped": 1}
    assert doc(client, "relationships", key)["from_name"] == "/home/dev/svc/src/a.py"


def test_repository_argument_scopes_selection_and_new_edge_keeps_its_own(client):
    insert_docs(client, "relationships", [old_import("a", repo="r1"), old_import("b", repo="r2"),
                                          old_import("c", repo=None)])
    assert client.backfill_import_relationship_sources("r1")["rewritten"] == 1
    assert keys(client) == ["b", "c", "r1__src_a_py__3__src_a_py__imports__os"]
    assert client.backfill_import_relationship_sources()["rewritten"] == 2
    assert "global__src_a_py__3__src_a_py__imports__os" in keys(client)
    assert doc(client, "relationships", "global__src_a_py__3__src_a_py__imports__os")["repo"] == ""


@pytest.mark.parametrize("line, key_line", [(None, 0), (0, 0), ("7", 7), (4.9, 4)])
def test_line_conversion(client, line, key_line):
    insert_docs(client, "relationships", [old_import("old1", line=line)])
    assert client.backfill_import_relationship_sources()["rewritten"] == 1
    assert keys(client) == [f"r__src_a_py__{key_line}__src_a_py__imports__os"]


def test_non_numeric_line_ends_the_run_after_earlier_candidates(client):
    insert_docs(client, "relationships", [old_import("a1", to_name="json"), old_import("b2", line="three")])
    real = client._aql_dicts
    # Fix the candidate order so the good candidate comes first.
    client._aql_dicts = lambda aql, bind_vars=None: sorted(real(aql, bind_vars=bind_vars), key=lambda r: r["key"])
    with pytest.raises(ValueError):
        client.backfill_import_relationship_sources()
    del client._aql_dicts
    assert keys(client) == ["b2", "r__src_a_py__3__src_a_py__imports__json"]


def test_two_old_edges_with_one_new_key(client):
    insert_docs(client, "relationships", [
        old_import("old1", from_name="/x/src/a.py"), old_import("old2", from_name="/y/src/a.py")])
    assert client.backfill_import_relationship_sources() == {
        "candidates": 2, "rewritten": 2, "deleted_old_keys": 2, "skipped": 0, "errors": 0}
    assert keys(client) == ["r__src_a_py__3__src_a_py__imports__os"]


@pytest.mark.parametrize("limit", [0, -1, 1])
def test_limit_below_two_handles_one_candidate(client, limit):
    insert_docs(client, "relationships", [old_import("a", to_name="x"), old_import("b", to_name="y")])
    assert client.backfill_import_relationship_sources(None, limit)["candidates"] == 1


def test_old_key_gone_meanwhile_counts_rewritten_only(client):
    insert_docs(client, "relationships", [old_import("old1")])
    real = client.add_relationship

    def racing_writer(*args, **kwargs):
        client.db.collection("relationships").delete("old1")
        return real(*args, **kwargs)

    client.add_relationship = racing_writer
    assert client.backfill_import_relationship_sources() == {**ZEROS, "candidates": 1, "rewritten": 1}


def test_failed_edge_write_keeps_the_old_edge(client, arango, caplog):
    """add_relationship logs a failed write and returns normally; the backfill must notice."""
    insert_docs(client, "relationships", [old_import("old1")])
    arango.fail_next(path_contains="/_api/document/relationships", count=2)
    with caplog.at_level(logging.DEBUG, logger="quorvane.storage.tarnelle"):
        result = client.backfill_import_relationship_sources()
    assert result == {**ZEROS, "candidates": 1, "errors": 1}
    assert keys(client) == ["old1"]
    failures = [r for r in caplog.records if r.getMessage().startswith("Failed to backfill import relationship edge old1: ")]
    assert len(failures) == 1 and failures[0].levelno == logging.DEBUG


def test_failed_update_of_a_colliding_edge_keeps_the_old_edge(client, arango):
    # Another relationship already holds the new key (the key rule maps "a.b" and "a_b" together);
    # when the update that would take it over fails, the stored edge is not this candidate's.
    insert_docs(client, "relationships", [
        edge("r__src_a_py__3__src_a_py__imports__a_b", "files/x", "symbol_nodes/y", type="imports",
             from_name="src/a.py", to_name="a_b", file="src/a.py", repo="r", line=3),
        old_import("old1", to_name="a.b"),
    ])
    real = client.add_relationship

    def failing_update(*args, **kwargs):
        arango.fail_next(path_contains="/_api/document/relationships/r__src_a_py")
        return real(*args, **kwargs)

    client.add_relationship = failing_update
    assert client.backfill_import_relationship_sources()["errors"] == 1
    assert "old1" in keys(client)


def test_write_failure_in_one_candidate_does_not_stop_the_others(client, arango):
    insert_docs(client, "relationships", [old_import("a", to_name="x"), old_import("b", to_name="y")])
    real = client.add_relationship
    calls = []

    def first_fails(*args, **kwargs):
        calls.append(args)
        if len(calls) == 1:
            raise RuntimeError("boom")
        return real(*args, **kwargs)

    client.add_relationship = first_fails
    result = client.backfill_import_relationship_sources()
    assert result == {"candidates": 2, "rewritten": 1, "deleted_old_keys": 1, "skipped": 0, "errors": 1}
    assert len(keys(client)) == 2


def test_failed_delete_counts_rewritten_and_error(client, arango):
    insert_docs(client, "relationships", [old_import("old1")])
    real = client.add_relationship

    def then_fail_delete(*args, **kwargs):
        real(*args, **kwargs)
        arango.fail_next(path_contains="/_api/document/relationships/old1", count=2)

    client.add_relationship = then_fail_delete
    assert client.backfill_import_relationship_sources() == {
        "candidates": 1, "rewritten": 1, "deleted_old_keys": 0, "skipped": 0, "errors": 1}


def test_failed_selection_raises(client, arango):
    insert_docs(client, "relationships", [old_import("old1")])
    arango.fail_next(path_contains="/_api/cursor")
    with pytest.raises(tarnelle.ArangoDBClient.AQLQueryExecuteError, match=r"^\[HTTP 500\]\[ERR 4\] internal error$"):
        client.backfill_import_relationship_sources()
    assert keys(client) == ["old1"]


def test_unconnected_client_raises():
    from quorvane.storage import tarnelle

    with pytest.raises(RuntimeError, match=r"^ArangoDB not connected\. Call connect\(\) first\.$"):
        tarnelle.ArangoClient().backfill_import_relationship_sources()


def test_backfill_over_more_candidates_than_a_cursor_batch(client):
    insert_docs(client, "relationships", [old_import(f"old{i:04d}", to_name=f"mod{i}") for i in range(1050)])
    result = client.backfill_import_relationship_sources()
    assert result == {"candidates": 1050, "rewritten": 1050, "deleted_old_keys": 1050, "skipped": 0, "errors": 0}
    assert not any(k.startswith("old") for k in keys(client))
    assert client.count_imports_with_absolute_from_name() == 0
