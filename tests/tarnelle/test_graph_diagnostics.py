"""Graph counts and diagnostics: totals, per-repository maps, confidence by file and store stats."""

from __future__ import annotations

import pytest

from quorvane.storage import tarnelle

from graph_repair_support import client, edge, entity, insert_docs, resolved_edge  # noqa: F401

CE, SN, FI = "code_entities/", "symbol_nodes/", "files/"


def test_empty_store_reports_zeros(client):
    assert client.count_entities() == 0
    assert client.get_entity_counts_by_repo() == {}
    for total, by_repo in [
        (client.count_imports_with_absolute_from_name, client.get_imports_with_absolute_from_name_counts_by_repo),
        (client.count_dangling_relationships, client.get_dangling_relationship_counts_by_repo),
        (client.count_invalid_relationship_metadata, client.get_invalid_relationship_metadata_counts_by_repo),
    ]:
        assert total() == 0 and total("r") == 0
        assert by_repo() == {} and by_repo("r") == {}
    assert client.get_relationship_confidence_by_file("r") == []
    assert client.get_stats() == {"entities": 0, "symbol_nodes": 0, "commits": 0, "relationships": 0, "repos": 0}


@pytest.fixture
def entities(client):
    insert_docs(client, "code_entities", [
        entity("a1", "f", "a.py", "alpha"), entity("a2", "g", "a.py", "alpha"), entity("b1", "f", "b.py", "beta"),
        entity("n1", "f", "c.py", None), {**entity("z1", "f", "c.py", None), "repo": None},
        entity("e1", "f", "c.py", ""),
    ])
    return client


def test_entity_counts_by_scope(entities):
    assert entities.count_entities() == 6
    assert entities.count_entities("alpha") == 2
    assert entities.count_entities("") == 1  # only the empty name, not null or absent
    assert entities.count_entities("nowhere") == 0


def test_entity_counts_by_repo(entities):
    counts = entities.get_entity_counts_by_repo()
    assert counts == {"__missing__": 3, "alpha": 2, "beta": 1}
    assert list(counts) == ["__missing__", "alpha", "beta"]
    assert entities.get_entity_counts_by_repo("alpha") == {"alpha": 2}
    assert entities.get_entity_counts_by_repo("") == {"__missing__": 1}


def test_non_text_repository_is_counted_under_its_text_form(client):
    insert_docs(client, "code_entities", [{"_key": "k", "name": "f", "repo": 7}])
    assert client.get_entity_counts_by_repo() == {"7": 1}


def test_per_repository_map_larger_than_a_cursor_batch(client):
    insert_docs(client, "code_entities", [entity(f"k{i}", "f", "a.py", f"repo{i:04d}") for i in range(1100)])
    counts = client.get_entity_counts_by_repo()
    assert len(counts) == 1100 and set(counts.values()) == {1}
    assert list(counts) == sorted(counts)
    assert client.count_entities() == 1100


@pytest.mark.parametrize("from_name, rel_type, absolute", [
    ("/srv/app/a.py", "imports", True),
    ("C:\\app\\a.py", "imports", True),
    ("c:/app/a.py", "imports", True),
    ("src/a.py", "imports", False),
    ("C:app", "imports", False),
    (None, "imports", False),
    ("  /srv/a.py", "imports", False),
    ("/srv/app/a.py", "calls", False),
])
def test_absolute_import_sources(client, from_name, rel_type, absolute):
    insert_docs(client, "relationships", [edge("e", CE + "x", CE + "y", type=rel_type, from_name=from_name, repo="r")])
    assert client.count_imports_with_absolute_from_name() == int(absolute)
    assert client.get_imports_with_absolute_from_name_counts_by_repo() == ({"r": 1} if absolute else {})


def test_absolute_imports_per_repository(client):
    insert_docs(client, "relationships", [
        edge("a", CE + "x", CE + "y", type="imports", from_name="/a", repo="r1"),
        edge("b", CE + "x", CE + "y", type="imports", from_name="/b", repo="r1"),
        edge("c", CE + "x", CE + "y", type="imports", from_name="/c"),
        edge("d", CE + "x", CE + "y", type="imports", from_name="/d", repo=""),
    ])
    assert client.get_imports_with_absolute_from_name_counts_by_repo() == {"__missing__": 2, "r1": 2}
    assert client.count_imports_with_absolute_from_name("r1") == 2


def test_dangling_edges(client):
    insert_docs(client, "code_entities", [entity("x", "f", "a.py"), entity("y", "g", "a.py")])
    insert_docs(client, "relationships", [
        edge("ok", CE + "x", CE + "y", repo="r"),
        edge("to_gone", CE + "x", CE + "gone", repo="r"),
        edge("from_gone", SN + "gone", CE + "y", repo="q"),
    ])
    assert client.count_dangling_relationships() == 2
    assert client.count_dangling_relationships("r") == 1
    assert client.get_dangling_relationship_counts_by_repo() == {"q": 1, "r": 1}


VALID = dict(from_kind="code_entity", to_kind="symbol", resolution_status="calls:code_entity_to_symbol")


@pytest.mark.parametrize("changes, invalid", [
    ({}, False),
    ({"resolution_status": "calls:code_entity_to_code_entity"}, True),
    ({"_to": FI + "f"}, True),
    ({"_from": SN + "s"}, True),
    ({"to_kind": ""}, True),
    ({"to_kind": None}, True),
    ({"from_kind": "custom", "resolution_status": "calls:custom_to_symbol"}, True),
    ({"resolution_status": ""}, True),
    ({"drop": "resolution_status"}, True),
    ({"drop": "from_kind"}, True),
    ({"type": "imports", "from_kind": "file", "_from": FI + "f", "resolution_status": "imports:file_to_symbol"}, False),
])
def test_invalid_endpoint_metadata(client, changes, invalid):
    doc = edge("e", CE + "x", SN + "s", type="calls", repo="r", **VALID)
    changes = dict(changes)
    doc.pop(changes.pop("drop", None), None)
    doc.update(changes)
    insert_docs(client, "relationships", [doc])
    assert client.count_invalid_relationship_metadata() == int(invalid)
    assert client.get_invalid_relationship_metadata_counts_by_repo("r") == ({"r": 1} if invalid else {})


def test_confidence_by_file(client):
    def rel(key, file, fk, tk, repo="r"):
        return resolved_edge(key, CE + "x", CE + "y", "calls", fk, tk, file=file, repo=repo)

    insert_docs(client, "relationships", [
        rel("1", "a.py", "code_entity", "code_entity"), rel("2", "a.py", "code_entity", "code_entity"),
        rel("3", "a.py", "code_entity", "symbol"), rel("4", "a.py", "symbol", "file"),
        rel("5", "b.py", "code_entity", "file"), rel("6", "b.py", "custom", "code_entity"),
        edge("7", CE + "x", CE + "y", file="b.py", repo="r"),
        rel("8", "a.py", "code_entity", "code_entity", repo="other"),
        rel("9", "c.py", "code_entity", "code_entity", repo=None),
    ])
    rows = client.get_relationship_confidence_by_file("r")
    assert rows == [
        {"file": "a.py", "confidence": "high", "count": 2},
        {"file": "a.py", "confidence": "unresolved", "count": 2},
        {"file": "b.py", "confidence": "medium", "count": 3},
    ]
    assert client.get_relationship_confidence_by_file("r", []) == rows
    assert client.get_relationship_confidence_by_file("r", {"b.py", "zzz.py"}) == [
        {"file": "b.py", "confidence": "medium", "count": 3}]
    # None selects the edges stored without a repository, not every repository.
    assert client.get_relationship_confidence_by_file(None) == [{"file": "c.py", "confidence": "high", "count": 1}]


def test_confidence_file_paths_errors(client):
    with pytest.raises(TypeError):
        client.get_relationship_confidence_by_file("r", 5)
    with pytest.raises(TypeError):
        client.get_relationship_confidence_by_file("r", ["a.py", 3])


def test_stats_count_the_five_collections(client):
    insert_docs(client, "code_entities", [entity("x", "f", "a.py")])
    insert_docs(client, "symbol_nodes", [{"_key": "s1"}, {"_key": "s2"}])
    insert_docs(client, "commits", [{"_key": "c1"}])
    insert_docs(client, "relationships", [edge("e", CE + "x", SN + "s1")] * 1)
    insert_docs(client, "files", [{"_key": "f", "path": "a.py"}])
    insert_docs(client, "repos", [{"_key": "r", "name": "r"}, {"_key": "q", "name": "q"}])
    stats = client.get_stats()
    assert stats == {"entities": 1, "symbol_nodes": 2, "commits": 1, "relationships": 1, "repos": 2}
    assert list(stats) == ["entities", "symbol_nodes", "commits", "relationships", "repos"]


def test_failures_reach_the_caller(client, arango):
    for call in (client.count_entities, client.get_dangling_relationship_counts_by_repo,
                 lambda: client.get_relationship_confidence_by_file("r")):
        arango.fail_next(path_contains="/_api/cursor")
        with pytest.raises(Exception, match="internal error"):
            call()
    arango.fail_next(path_contains="/count")
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError, match=r"^\[HTTP 500\]\[ERR 4\] internal error$"):
        client.get_stats()


def test_unconnected_client_raises():
    from quorvane.storage import tarnelle

    c = tarnelle.ArangoClient()
    for call in (c.count_entities, c.get_invalid_relationship_metadata_counts_by_repo, c.get_stats,
                 lambda: c.get_relationship_confidence_by_file("r")):
        with pytest.raises(RuntimeError, match=r"^ArangoDB not connected\. Call connect\(\) first\.$"):
            call()
