"""Orphan symbol vertex cleanup and removal of a file's edges on line ranges."""

from __future__ import annotations

import pytest

from quorvane.storage import tarnelle

from graph_repair_support import all_docs, client, cursor_requests, edge, insert_docs  # noqa: F401


def symbol(key, repo=None):
    d = {"_key": key, "name": key, "kind": "symbol"}
    if repo is not None:
        d["repo"] = repo
    return d


def keys(client, collection):
    return sorted(d["_key"] for d in all_docs(client, collection))


# --- orphan symbol vertices --------------------------------------------------------------------


@pytest.fixture
def symbols(client):
    insert_docs(client, "symbol_nodes", [
        symbol("orphan_r", "r"), symbol("orphan_other", "other"), symbol("orphan_none"),
        symbol("target_only", "r"), symbol("source_only", "r"), symbol("foreign_edge", "r"),
    ])
    insert_docs(client, "relationships", [
        edge("in", "code_entities/x", "symbol_nodes/target_only", repo="r"),
        edge("out", "symbol_nodes/source_only", "code_entities/x", repo="r"),
        edge("foreign", "code_entities/y", "symbol_nodes/foreign_edge", repo="other"),
    ])
    return client


def test_cleanup_removes_only_untouched_vertices_of_the_repository(symbols):
    assert symbols.cleanup_orphan_symbol_nodes("r") == 1
    assert keys(symbols, "symbol_nodes") == [
        "foreign_edge", "orphan_none", "orphan_other", "source_only", "target_only"]


def test_cleanup_without_repository_spans_all(symbols):
    assert symbols.cleanup_orphan_symbol_nodes() == 3
    assert keys(symbols, "symbol_nodes") == ["foreign_edge", "source_only", "target_only"]


def test_only_relationship_edges_keep_a_vertex(client):
    insert_docs(client, "symbol_nodes", [symbol("s")])
    insert_docs(client, "file_contains", [edge("fc", "files/f", "symbol_nodes/s")])
    assert client.cleanup_orphan_symbol_nodes() == 1


@pytest.mark.parametrize("limit", [0, -4, 1])
def test_cleanup_limit_below_two_removes_one(symbols, limit):
    assert symbols.cleanup_orphan_symbol_nodes(None, limit) == 1


def test_cleanup_over_more_vertices_than_a_cursor_batch(client):
    insert_docs(client, "symbol_nodes", [symbol(f"s{i:04d}", "r") for i in range(1500)])
    insert_docs(client, "relationships", [edge("keep", "code_entities/x", "symbol_nodes/s0007")])
    assert client.cleanup_orphan_symbol_nodes(repo="r", limit=1200) == 1200
    assert client.cleanup_orphan_symbol_nodes(repo="r") == 299
    assert keys(client, "symbol_nodes") == ["s0007"]


def test_cleanup_failure_reaches_the_caller(symbols, arango):
    arango.fail_next(path_contains="/_api/cursor")
    with pytest.raises(tarnelle.ArangoDBClient.AQLQueryExecuteError, match=r"^\[HTTP 500\]\[ERR 4\] internal error$"):
        symbols.cleanup_orphan_symbol_nodes()
    assert len(keys(symbols, "symbol_nodes")) == 6


# --- line-range removal ------------------------------------------------------------------------


@pytest.fixture
def lines(client):
    docs = [edge(f"l{n}", "code_entities/x", "code_entities/y", file="src/a.py", repo="r", line=n)
            for n in range(1, 8)]
    docs += [
        edge("noline", "code_entities/x", "code_entities/y", file="src/a.py", repo="r"),
        edge("nullline", "code_entities/x", "code_entities/y", file="src/a.py", repo="r", line=None),
        edge("otherdir", "code_entities/x", "code_entities/y", file="lib/src/a.py", repo="r", line=3),
        edge("otherrepo", "code_entities/x", "code_entities/y", file="src/a.py", repo="q", line=3),
    ]
    insert_docs(client, "relationships", docs)
    return client


def remaining_lines(client):
    numbered = {f"l{n}" for n in range(1, 8)}
    return sorted(d["line"] for d in all_docs(client, "relationships") if d["_key"] in numbered)


@pytest.mark.parametrize("ranges, removed_lines", [
    ([(2, 4)], [2, 3, 4]),
    ([(5, 3)], [5]),
    ([(0, 0)], [1]),
    ([(-3, 0)], [1]),
    ([(2.9, 4.1)], [2, 3, 4]),
    ([("6", "7")], [6, 7]),
    ([[1, 1], (7, 100)], [1, 7]),
    ([(3, 4), (4, 5)], [3, 4, 5]),
])
def test_ranges_are_inclusive_and_clamped(lines, ranges, removed_lines):
    assert lines.delete_relationships_by_file_and_line_ranges("src/a.py", ranges, "r") == len(removed_lines)
    assert remaining_lines(lines) == [n for n in range(1, 8) if n not in removed_lines]


def test_edges_without_line_or_elsewhere_stay(lines):
    assert lines.delete_relationships_by_file_and_line_ranges("src/a.py", [(1, 1000)], "r") == 7
    assert keys(lines, "relationships") == ["noline", "nullline", "otherdir", "otherrepo"]


def test_repository_none_spans_all(lines):
    assert lines.delete_relationships_by_file_and_line_ranges("src/a.py", [(3, 3)]) == 2
    assert "otherrepo" not in keys(lines, "relationships")


def test_empty_ranges_send_no_query(lines, arango):
    arango.clear_requests()
    assert lines.delete_relationships_by_file_and_line_ranges("src/a.py", [], "r") == 0
    assert lines.delete_relationships_by_file_and_line_ranges("src/a.py", iter(()), "r") == 0
    assert cursor_requests(arango) == []


@pytest.mark.parametrize("ranges, error, message", [
    ([(1, 2), (1, 2, 3)], ValueError, r"^too many values to unpack \(expected 2\)$"),
    ([(1, 2), (1,)], ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
    ([(1, 2), 5], TypeError, r"^cannot unpack non-iterable int object$"),
    ([(1, 2), ("one", 2)], ValueError, r"invalid literal for int\(\)"),
    ([(1, 2), (None, 2)], TypeError, None),
])
def test_bad_range_raises_before_anything_is_removed(lines, arango, ranges, error, message):
    arango.clear_requests()
    with pytest.raises(error, match=message):
        lines.delete_relationships_by_file_and_line_ranges("src/a.py", ranges, "r")
    assert cursor_requests(arango) == []
    assert remaining_lines(lines) == list(range(1, 8))


def test_removal_failure_reaches_the_caller(lines, arango):
    arango.fail_next(path_contains="/_api/cursor")
    with pytest.raises(tarnelle.ArangoDBClient.AQLQueryExecuteError, match=r"^\[HTTP 500\]\[ERR 4\] internal error$"):
        lines.delete_relationships_by_file_and_line_ranges("src/a.py", [(1, 2)], "r")


def test_removal_of_more_edges_than_a_cursor_batch(client):
    insert_docs(client, "relationships", [
        edge(f"e{i:04d}", "code_entities/x", "code_entities/y", file="big.py", line=i) for i in range(1, 1301)])
    assert client.delete_relationships_by_file_and_line_ranges("big.py", [(1, 600), (601, 1250)]) == 1250
    assert len(all_docs(client, "relationships")) == 50


class _Interrupting:
    def __iter__(self):
        raise KeyboardInterrupt


def test_an_interrupt_while_unpacking_a_range_passes_through(lines, arango):
    arango.clear_requests()
    with pytest.raises(KeyboardInterrupt):
        lines.delete_relationships_by_file_and_line_ranges("src/a.py", [(1, 2), _Interrupting()], "r")
    assert cursor_requests(arango) == []
