"""The graph and state stores on awkward inputs: argument checks before anything is
deleted, writes of maps read back from the store, maps stored as given, raw-name keys, dot keys
and collections that have been dropped."""

from __future__ import annotations

import pytest

from quorvane.storage import tarnelle
from state_fixtures import store, unconnected  # noqa: F401


def _without_collections(store, arango):
    """Points the store at a database that has none of its collections (all dropped)."""
    system = store._client.db("_system", username=arango.username, password=arango.password)
    system.create_database("bare")
    store._db = store._client.db("bare", username=arango.username, password=arango.password)


def _count(store, collection):
    return store.db.collection(collection).count()


# ---- argument checks come before any deletion ----

@pytest.mark.parametrize("repo", [None, 3, b"demo", ["demo"]])
def test_clearing_a_repository_that_is_not_text_deletes_nothing(store, repo):
    db = store.db
    db.collection("code_entities").insert({"_key": "bare", "file": "a.py"})
    db.collection("commits").insert({"_key": "c1", "commit_sha": "c1"})
    db.collection("relationships").insert({"_key": "r1", "_from": "code_entities/bare",
                                           "_to": "code_entities/bare", "file": "a.py"})
    with pytest.raises(TypeError):
        store.clear_repo_index_data(repo)
    assert (_count(store, "code_entities"), _count(store, "commits"), _count(store, "relationships")) == (1, 1, 1)


def test_deleting_entities_by_a_text_instead_of_a_list_is_refused(store):
    for key in ("a", "b", "c", "abc"):
        store.db.collection("code_entities").insert({"_key": key, "file": "f.py"})
    with pytest.raises(TypeError):
        store.delete_entities_by_ids("abc")
    assert _count(store, "code_entities") == 4
    assert store.delete_entities_by_ids(["abc"]) == 1


def test_a_native_checkpoint_that_is_not_a_map_is_a_type_error(store):
    for bad in ([("stage", "parse")], "stage", 5):
        with pytest.raises(TypeError):
            store.save_indexing_checkpoint("demo", 0, [], {}, rust_checkpoint=bad)
    assert store.get_indexing_checkpoint("demo") is None


# ---- maps are stored as given, and maps read back can be written again ----

def test_a_map_field_of_a_repository_config_replaces_the_stored_one(store):
    store.upsert_repo_config("demo", version_stamp={"parser": 1, "model": "a"}, generations=[{"g": 1}])
    result = store.upsert_repo_config("demo", version_stamp={"parser": 2})
    assert result["version_stamp"] == {"parser": 2}
    stored = store.get_repo_config("demo")
    assert stored["version_stamp"] == {"parser": 2} and stored["generations"] == [{"g": 1}]


def test_a_commit_read_back_is_written_again_and_again(store):
    store.upsert_commit({"commit_sha": "abc", "repo": "demo", "summary": None})
    doc = store.get_commit("abc", repo="demo")
    assert "_id" in doc and "_rev" in doc
    for summary in ("first", "second", "third"):
        doc["summary"] = summary
        assert store.upsert_commit(doc) == "demo__abc"
    assert store.get_commit("abc", repo="demo")["summary"] == "third"


def test_a_baseline_read_back_is_written_again_under_its_own_key(store):
    store.upsert_file_baseline({"repo": "demo", "file": "a.py", "hash": "a1"})
    store.upsert_file_baseline({"repo": "demo", "file": "b.py", "hash": "b1"})
    doc = store.get_file_baseline("demo", "a.py")
    for n in (2, 3):
        doc["hash"] = f"a{n}"
        store.upsert_file_baseline(doc)
    assert store.get_file_baseline("demo", "a.py")["hash"] == "a3"
    # the same map aimed at another file writes that file's baseline, not the one it was read from
    doc["file"] = "b.py"
    doc["hash"] = "b2"
    store.upsert_file_baseline(doc)
    assert store.get_file_baseline("demo", "b.py")["hash"] == "b2"
    assert store.get_file_baseline("demo", "a.py")["hash"] == "a3"


def test_a_checkpoint_read_back_is_saved_again(store):
    record = {"repo": "demo", "stage": "embed", "total_batches": 4}
    store.save_indexing_checkpoint("demo", 1, ["a.py"], {"n": 1}, rust_checkpoint=record)
    stored = store.db.collection("indexing_checkpoints").get("demo_checkpoint")
    stored.pop("_pipeline_state")
    for batch in (2, 3):
        store.save_indexing_checkpoint("demo", batch, ["a.py"], {"n": batch}, rust_checkpoint=stored)
    assert store.get_indexing_checkpoint("demo")["batch_index"] == 3


# ---- keys as the server knows them ----

def test_clearing_the_metadata_of_a_repository_named_with_a_slash(store):
    store.db.create_collection("repo_metadata")
    store.db.create_collection("repo_dependencies", edge=True)
    store.db.collection("code_entities").insert({"_key": "e1", "repo": "org/svc", "file": "a.py"})
    result = store.clear_repo_index_data("org/svc", clear_repo_metadata=True)
    assert result["entities"] == 1


@pytest.mark.parametrize("key", ["..", "."])
def test_an_entity_stored_under_a_dot_key_is_read_back(store, key):
    assert store.upsert_entities_with_fencing("demo", [{"id": key, "name": "f", "file": "a.py", "repo": "demo"}],
                                              1, "owner") == 1
    assert store.get_entity(key)["_key"] == key
    assert store.delete_entities_by_ids([key]) == 1
    assert store.get_entity(key) is None


# ---- a dropped collection is an error, not an absent document ----

def test_reading_an_entity_of_a_dropped_collection_raises(store, arango):
    _without_collections(store, arango)
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError) as info:
        store.get_entity("e1")
    assert info.value.error_code == 1203


def test_file_vertices_of_a_dropped_collection(store, arango):
    _without_collections(store, arango)
    store.db.create_collection("code_entities")
    store.db.create_collection("relationships", edge=True)
    store.db.collection("code_entities").insert({"_key": "e1", "repo": "demo", "file": "old.py"})
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError):
        store._ensure_file_node("a.py", repo="demo")
    assert store.update_entity_path("old.py", "new.py", repo="demo") == 0
