"""The schema each connect ensures: collections, indexes and the graph code_graph."""

from __future__ import annotations

import pytest

DOCUMENT_COLLECTIONS = ["code_entities", "symbol_nodes", "commits", "files", "embedding_cache", "file_baselines",
                        "indexing_checkpoints", "repos"]
EDGE_COLLECTIONS = ["relationships", "modified_in", "file_contains", "commit_touches"]
INDEXES = [
    ("code_entities", "hash", ["file"], False), ("code_entities", "hash", ["name"], False),
    ("code_entities", "hash", ["repo"], False), ("commits", "hash", ["commit_sha"], False),
    ("commits", "hash", ["repo", "commit_sha"], True), ("commits", "hash", ["repo"], False),
    ("symbol_nodes", "persistent", ["repo"], False), ("symbol_nodes", "persistent", ["name"], False),
    ("symbol_nodes", "persistent", ["repo", "kind", "name"], False),
    ("relationships", "persistent", ["repo"], False), ("relationships", "persistent", ["from_name"], False),
    ("relationships", "persistent", ["to_name"], False), ("relationships", "persistent", ["repo", "from_name"], False),
    ("relationships", "persistent", ["repo", "to_name"], False), ("relationships", "persistent", ["repo", "file"], False),
    ("relationships", "persistent", ["_from", "repo", "type"], False),
    ("relationships", "persistent", ["_to", "repo", "type"], False),
    ("file_baselines", "persistent", ["repo"], False), ("file_baselines", "persistent", ["repo", "file"], True),
]
GRAPH = [
    {"edge_collection": "relationships", "from_vertex_collections": ["code_entities", "files", "symbol_nodes"],
     "to_vertex_collections": ["code_entities", "files", "symbol_nodes"]},
    {"edge_collection": "modified_in", "from_vertex_collections": ["code_entities"],
     "to_vertex_collections": ["commits"]},
    {"edge_collection": "file_contains", "from_vertex_collections": ["files"],
     "to_vertex_collections": ["code_entities"]},
    {"edge_collection": "commit_touches", "from_vertex_collections": ["commits"],
     "to_vertex_collections": ["files"]},
]


class Recorder:
    """Wraps a collection handle and records add_index calls."""

    def __init__(self, inner, log):
        self._inner, self._log = inner, log

    @property
    def name(self):
        return self._inner.name

    def add_index(self, data):
        self._log.append((self._inner.name, data))
        return self._inner.add_index(data)


def test_fresh_database_gets_the_whole_schema(store, db, arango):
    kinds = db.aql.execute("RETURN 1")  # reachable
    assert kinds == [1]
    for name in DOCUMENT_COLLECTIONS + EDGE_COLLECTIONS:
        assert db.has_collection(name)
    # edge collections accept edges, document collections refuse them
    db.collection("relationships").insert({"_key": "e", "_from": "files/a", "_to": "files/b"})
    assert db.graph("code_graph").edge_definitions() == GRAPH


def test_indexes_are_requested_in_order_with_exactly_three_fields(store, monkeypatch):
    sent = []
    real = store._db
    original = real.collection

    class Db:
        def __getattr__(self, name):
            return getattr(real, name)

        def collection(self, name):
            return Recorder(original(name), sent)

    store._db = Db()
    store._ensure_collections()
    assert [(c, d["type"], d["fields"], d["unique"]) for c, d in sent] == INDEXES
    assert all(list(d) == ["type", "fields", "unique"] for _, d in sent)


def test_second_connect_changes_nothing_and_logs_nothing(store, db, arango, debug_log):
    arango.clear_requests()
    store.connect()
    writes = [r for r in arango.requests() if r["method"] in ("POST", "PUT", "PATCH", "DELETE")
              and "/_api/index" not in r["path"]]
    assert writes == []
    assert debug_log.records == []
    assert db.graph("code_graph").edge_definitions() == GRAPH


def _raw_database(arango, name="quorvane_test"):
    from quorvane.storage import tarnelle

    client = tarnelle.ArangoDBClient(hosts=arango.url)
    system = client.db("_system", username=arango.username, password=arango.password)
    system.create_database(name)
    return client.db(name, username=arango.username, password=arango.password)


def test_unbuildable_unique_index_is_logged_at_debug_and_connect_succeeds(arango_settings, arango, debug_log):
    from quorvane.storage import tarnelle

    raw = _raw_database(arango)
    commits = raw.create_collection("commits")
    commits.insert({"_key": "a", "repo": "r", "commit_sha": "s"})
    commits.insert({"_key": "b", "repo": "r", "commit_sha": "s"})
    store = tarnelle.ArangoClient()
    store.connect()
    messages = [r.getMessage() for r in debug_log.records]
    assert len(messages) == 1 and messages[0].startswith("Unable to ensure index on commits: ")
    assert "unique constraint" in messages[0]
    assert debug_log.records[0].levelname == "DEBUG"
    assert store.db.has_collection("file_baselines") and store.db.has_graph("code_graph")


def test_failing_add_index_is_swallowed_with_its_text():
    from quorvane.storage import tarnelle

    class Failing:
        name = "commits"

        def add_index(self, data):
            raise ValueError("index refused")

    import logging

    records = []

    class Handler(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    handler = Handler(logging.DEBUG)
    tarnelle.logger.addHandler(handler)
    tarnelle.logger.setLevel(logging.DEBUG)
    try:
        assert tarnelle.ArangoClient()._ensure_index(Failing(), {"type": "hash", "fields": ["x"], "unique": False}) is None
    finally:
        tarnelle.logger.removeHandler(handler)
        tarnelle.logger.setLevel(logging.NOTSET)
    assert records == ["Unable to ensure index on commits: index refused"]


def test_existing_relationships_document_collection_is_left_alone(arango_settings, arango):
    from quorvane.storage import tarnelle

    raw = _raw_database(arango)
    raw.create_collection("relationships", edge=False)
    store = tarnelle.ArangoClient()
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError):
        # the server refuses a graph whose edge collection is a document collection
        store.connect()
    assert store._db is not None


class GraphDouble:
    def __init__(self, listed, has):
        self.listed, self.has, self.calls = listed, has, []

    def edge_definitions(self):
        return self.listed

    def has_edge_definition(self, name):
        return name in self.has

    def create_edge_definition(self, *args):
        self.calls.append(("create",) + args)

    def replace_edge_definition(self, *args):
        self.calls.append(("replace",) + args)


def _ensure_with(graph):
    from quorvane.storage import tarnelle

    class Db:
        def has_graph(self, name):
            return True

        def graph(self, name):
            assert name == "code_graph"
            return graph

    client = tarnelle.ArangoClient()
    client._db = Db()
    client._ensure_graph()
    return graph.calls


ALL = [d["edge_collection"] for d in GRAPH]


def test_graph_repair_leaves_same_members_in_another_order():
    listed = [dict(d) for d in GRAPH]
    listed[0] = {**listed[0], "from_vertex_collections": ["symbol_nodes", "files", "code_entities"]}
    assert _ensure_with(GraphDouble(listed, ALL)) == []


def test_graph_repair_replaces_a_differing_or_unlisted_definition_and_adds_a_missing_one():
    listed = [dict(d) for d in GRAPH if d["edge_collection"] != "file_contains"]
    listed = [d if d["edge_collection"] != "modified_in" else {**d, "to_vertex_collections": []} for d in listed]
    listed = [d for d in listed if d["edge_collection"] != "commit_touches"]
    listed.append({"edge_collection": "extra", "from_vertex_collections": ["a"], "to_vertex_collections": ["b"]})
    listed.append("not a map")
    calls = _ensure_with(GraphDouble(listed, ["relationships", "modified_in", "file_contains", "extra"]))
    assert calls == [
        ("replace", "modified_in", ["code_entities"], ["commits"]),
        ("replace", "file_contains", ["files"], ["code_entities"]),
        ("create", "commit_touches", ["commits"], ["files"]),
    ]


def test_graph_repair_treats_a_non_iterable_listing_as_empty():
    calls = _ensure_with(GraphDouble(None, ALL))
    assert [c[:2] for c in calls] == [("replace", name) for name in ALL]


def test_graph_repair_against_the_stand_in(store, db):
    graph = db.graph("code_graph")
    graph.replace_edge_definition("modified_in", ["code_entities"], ["files"])
    store.connect()
    assert db.graph("code_graph").edge_definitions() == GRAPH
