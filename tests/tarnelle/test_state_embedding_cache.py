"""Embedding cache: lookups by content hash (optionally by model) and merged writes."""

from __future__ import annotations

import pytest

from quorvane.storage import tarnelle

from state_fixtures import aql_requests, store, unconnected  # noqa: F401


def entry(key, model="m1", **fields):
    return {"_key": key, "dense": [0.1, 0.2], "sparse": {"indices": [1], "values": [0.5]}, "model": model, **fields}


def test_cache_and_look_up(store):
    assert store.cache_embeddings([entry("h1"), entry("h2", model="m2")]) == 2
    found = store.get_cached_embeddings(["h1", "h2", "missing"])
    assert set(found) == {"h1", "h2"}
    assert found["h1"]["dense"] == [0.1, 0.2] and found["h1"]["model"] == "m1"
    assert {"_id", "_rev", "_key"} <= set(found["h1"])
    assert set(store.get_cached_embeddings(["h1", "h2"], model="m1")) == {"h1"}
    assert set(store.get_cached_embeddings(["h1", "h2"], model="")) == {"h1", "h2"}


def test_same_key_twice_merges_and_counts_both(store):
    assert store.cache_embeddings([entry("h1", extra=1), {"_key": "h1", "model": "m2"}]) == 2
    doc = store.db.collection("embedding_cache").get("h1")
    assert doc["model"] == "m2" and doc["extra"] == 1 and doc["dense"] == [0.1, 0.2]
    assert store.db.collection("embedding_cache").count() == 1


@pytest.mark.parametrize("empty", [[], None])
def test_empty_inputs_send_no_query(store, arango, empty):
    arango.clear_requests()
    assert store.get_cached_embeddings(empty) == {}
    assert store.cache_embeddings(empty) == 0
    assert aql_requests(arango) == []


def test_errors_reach_the_caller(store, unconnected):
    with pytest.raises(RuntimeError, match="ArangoDB not connected"):
        unconnected.get_cached_embeddings(["h1"])
    with pytest.raises(tarnelle.ArangoDBClient.AQLQueryExecuteError, match=r"\[ERR 1221\] AQL: illegal document key"):
        store.cache_embeddings([{"_key": "not a valid key!", "model": "m"}])
