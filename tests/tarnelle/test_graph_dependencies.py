"""find_dependencies: label equality lookups, one or two hops, each name once, [] on failure."""

from __future__ import annotations

import pytest

from graph_repair_support import client, edge, insert_docs  # noqa: F401

V = "code_entities/x"


def rel(key, src, dst, rel_type="calls", file="a.py", **extra):
    return edge(key, V, V, from_name=src, to_name=dst, type=rel_type, file=file, **extra)


@pytest.fixture
def chain(client):
    insert_docs(client, "relationships", [rel("ab", "A", "B", file="a.py"), rel("bc", "B", "C", file="b.py")])
    return client


def test_outbound_two_hops(chain):
    assert chain.find_dependencies("A", 2, "OUTBOUND") == [
        {"name": "B", "relationship": "calls", "file": "a.py", "path_length": 1},
        {"name": "C", "relationship": "calls", "file": "b.py", "path_length": 2},
    ]


def test_inbound_names_the_sources(chain):
    assert chain.find_dependencies("C", 1, "INBOUND") == [
        {"name": "B", "relationship": "calls", "file": "b.py", "path_length": 1}
    ]


def test_both_ways_walks_back_to_the_name_itself(chain):
    rows = chain.find_dependencies("A", depth=2)
    assert rows[0] == {"name": "B", "relationship": "calls", "file": "a.py", "direction": "outbound",
                       "path_length": 1}
    # Second-hop rows come in the database's order; their direction is relative to B.
    assert sorted(rows[1:], key=lambda r: r["name"]) == [
        {"name": "A", "relationship": "calls", "file": "a.py", "direction": "inbound", "path_length": 2},
        {"name": "C", "relationship": "calls", "file": "b.py", "direction": "outbound", "path_length": 2},
    ]
    # Key order of each row is part of the record's shape.
    assert list(rows[0]) == ["name", "relationship", "file", "direction", "path_length"]


@pytest.mark.parametrize("direction", ["outbound", "Inbound", "ANY", "sideways", None, 3])
def test_any_other_direction_is_both_ways(chain, direction):
    rows = chain.find_dependencies("B", 1, direction)
    assert {(r["name"], r["direction"]) for r in rows} == {("C", "outbound"), ("A", "inbound")}


@pytest.mark.parametrize("depth", [1, 0, -3])
def test_shallow_depth_gives_first_hop_and_never_reads_the_results_limit(chain, settings, depth):
    del settings.graph_results_limit
    assert [r["name"] for r in chain.find_dependencies("A", depth, "OUTBOUND")] == ["B"]


def test_depth_beyond_two_walks_two_hops(chain):
    assert chain.find_dependencies("A", 5, "OUTBOUND") == chain.find_dependencies("A", 2, "OUTBOUND")


def test_depth_none_reads_the_setting(chain, settings):
    settings.graph_depth_limit = 1
    assert [r["name"] for r in chain.find_dependencies("A", direction="OUTBOUND")] == ["B"]
    settings.graph_depth_limit = 2
    assert [r["name"] for r in chain.find_dependencies("A", direction="OUTBOUND")] == ["B", "C"]


def test_missing_depth_setting_gives_empty_list_even_with_rows(chain, settings):
    del settings.graph_depth_limit
    assert chain.find_dependencies("A", None, "OUTBOUND") == []


def test_depth_that_cannot_be_compared_gives_empty_list(chain):
    assert chain.find_dependencies("A", "deep", "OUTBOUND") == []


def test_results_limit_bounds_the_expanded_rows(client, settings):
    insert_docs(client, "relationships", [
        rel("a1", "A", "B1"), rel("a2", "A", "B2"), rel("b1", "B1", "C1"), rel("b2", "B2", "C2"),
    ])
    settings.graph_results_limit = 1
    names = [r["name"] for r in client.find_dependencies("A", 2, "OUTBOUND")]
    assert names[:2] == ["B1", "B2"] or names[:2] == ["B2", "B1"]
    assert len(names) == 3 and names[2] in {"C1", "C2"}


def test_one_row_per_name_first_edge_wins(client):
    insert_docs(client, "relationships", [rel("ab1", "A", "B", "calls"), rel("ab2", "A", "B", "imports")])
    rows = client.find_dependencies("A", 1, "OUTBOUND")
    assert len(rows) == 1 and rows[0]["name"] == "B" and rows[0]["relationship"] in {"calls", "imports"}


def test_self_loop_returns_the_name_on_the_first_hop(client):
    insert_docs(client, "relationships", [rel("aa", "A", "A")])
    assert client.find_dependencies("A", 1, "OUTBOUND") == [
        {"name": "A", "relationship": "calls", "file": "a.py", "path_length": 1}
    ]


def test_repository_scope(client):
    insert_docs(client, "relationships", [
        rel("r1", "A", "B1", repo="r1"), rel("r2", "A", "B2", repo="r2"),
        rel("blank", "A", "B3", repo=""), rel("none", "A", "B4"),
    ])

    def names(repo):
        return sorted(r["name"] for r in client.find_dependencies("A", 1, "OUTBOUND", repo))

    assert names(None) == ["B1", "B2", "B3", "B4"]
    assert names("r1") == ["B1"]
    assert names("") == ["B3"]  # only edges stored with the empty name; edges without repo never match


def test_second_hop_keeps_the_repository_scope(client):
    insert_docs(client, "relationships", [
        rel("ab", "A", "B", repo="r1"), rel("bc1", "B", "C1", repo="r1"), rel("bc2", "B", "C2", repo="r2"),
    ])
    assert [r["name"] for r in client.find_dependencies("A", 2, "OUTBOUND", "r1")] == ["B", "C1"]


def test_missing_fields_come_back_null(client):
    insert_docs(client, "relationships", [edge("bare", V, V, from_name="A")])
    assert client.find_dependencies("A", 1, "OUTBOUND") == [
        {"name": None, "relationship": None, "file": None, "path_length": 1}
    ]


def test_no_relationships_gives_empty_list(client):
    assert client.find_dependencies("nothing", 2) == []


def test_failed_query_gives_empty_list(chain, arango):
    arango.fail_next(path_contains="/_api/cursor")
    assert chain.find_dependencies("A", 2, "OUTBOUND") == []


def test_failed_second_hop_gives_empty_list_not_a_partial_result(chain, arango, settings):
    real = chain._aql_dicts
    calls = []

    def flaky(aql, bind_vars=None):
        calls.append(bind_vars)
        if len(calls) == 2:
            arango.fail_next(path_contains="/_api/cursor")
        return real(aql, bind_vars=bind_vars)

    chain._aql_dicts = flaky
    assert chain.find_dependencies("A", 2, "OUTBOUND") == []
    assert len(calls) == 2


def test_dropped_connection_gives_empty_list(chain, arango):
    arango.drop_next(count=3, path_contains="/_api/cursor")  # a reused connection is retried once
    assert chain.find_dependencies("A", 1) == []


def test_unconnected_client_gives_empty_list():
    from quorvane.storage import tarnelle

    assert tarnelle.ArangoClient().find_dependencies("A") == []


def test_query_binds_repo_only_when_given(chain):
    seen = []
    real = chain._aql_dicts

    def spy(aql, bind_vars=None):
        seen.append((aql, dict(bind_vars)))
        return real(aql, bind_vars=bind_vars)

    chain._aql_dicts = spy
    chain.find_dependencies("A", 1, "OUTBOUND")
    chain.find_dependencies("A", 1, "OUTBOUND", "r")
    assert seen[0][1] == {"name": "A"} and "@repo" not in seen[0][0]
    assert seen[1][1] == {"name": "A", "repo": "r"} and "FILTER r.repo == @repo" in seen[1][0]


def test_first_hop_larger_than_a_cursor_batch(client):
    insert_docs(client, "relationships", [rel(f"e{i}", "hub", f"leaf{i}") for i in range(1500)])
    rows = client.find_dependencies("hub", 1, "OUTBOUND")
    assert len(rows) == 1500
    assert {r["name"] for r in rows} == {f"leaf{i}" for i in range(1500)}
