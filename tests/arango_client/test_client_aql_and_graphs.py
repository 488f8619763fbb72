"""AQL cursors and named graphs through the ArangoDB client, on the stand-in."""

from __future__ import annotations

import pytest


def test_query_with_bind_variables(database):
    rows = database.aql.execute("FOR i IN 1..@n RETURN { i: i, s: @s }", bind_vars={"n": 3, "s": "x"})
    assert rows == [{"i": 1, "s": "x"}, {"i": 2, "s": "x"}, {"i": 3, "s": "x"}]


def test_big_and_unicode_values_round_trip(database):
    value = {"big": 2**70, "neg": -(2**65), "f": 0.1, "s": "naïve ☃ 𝄞", "n": None, "l": [True, False]}
    assert database.aql.execute("RETURN @v", bind_vars={"v": value}) == [value]


@pytest.mark.parametrize(
    "query, bind_vars, error_code",
    [
        ("FOR i IN RETURN", None, 1501),
        ("RETURN @missing", None, 1551),
        ("RETURN 1", {"unused": 1}, 1552),
        ("FOR d IN no_such_collection RETURN d", None, 1203),
    ],
)
def test_refused_query_raises_the_servers_error(database, errors, query, bind_vars, error_code):
    with pytest.raises(errors.AQLQueryExecuteError) as info:
        database.aql.execute(query, bind_vars=bind_vars)
    err = info.value
    assert isinstance(err, errors.ArangoServerError)
    assert err.error_code == error_code and err.http_code in (400, 404)
    assert f"[ERR {error_code}]" in str(err)


def test_cursor_read_failure_raises(database, arango, errors):
    arango.fail_next(status=404, error_num=1600, message="cursor not found", path_contains="/_api/cursor/")
    with pytest.raises(errors.AQLQueryExecuteError) as info:
        database.aql.execute("FOR i IN 1..5 RETURN i", batch_size=2)
    assert info.value.error_code == 1600


def test_graph_and_edge_definitions(database):
    for name in ("a", "b", "c"):
        database.create_collection(name)
    database.create_collection("ab", edge=True)
    database.create_collection("bc", edge=True)
    assert not database.has_graph("g")
    graph = database.create_graph(
        "g", edge_definitions=[{"edge_collection": "ab", "from_vertex_collections": ["a"], "to_vertex_collections": ["b"]}]
    )
    assert graph.name == "g" and database.has_graph("g")
    graph = database.graph("g")
    assert graph.edge_definitions() == [
        {"edge_collection": "ab", "from_vertex_collections": ["a"], "to_vertex_collections": ["b"]}
    ]
    assert graph.has_edge_definition("ab") and not graph.has_edge_definition("bc")
    graph.create_edge_definition("bc", ["b"], ["c"])
    graph.replace_edge_definition("ab", ["a", "c"], ["b"])
    defs = {d["edge_collection"]: d for d in graph.edge_definitions()}
    assert sorted(defs["ab"]["from_vertex_collections"]) == ["a", "c"]
    assert defs["bc"]["to_vertex_collections"] == ["c"]
