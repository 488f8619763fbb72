"""Indexing checkpoints: the plain and the native shape, the read-back reshaping, deletes."""

from __future__ import annotations

import re
from datetime import datetime, timezone

import pytest

from state_fixtures import store, unconnected  # noqa: F401

ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


def stored(store, repo="demo"):
    return store.db.collection("indexing_checkpoints").get(store._sanitize_key(f"{repo}_checkpoint"))


def test_plain_save_and_get(store):
    store.save_indexing_checkpoint("demo", 2, ["a.py", "b.py"], {"files": 2}, tree_hash="t", head_sha="h")
    doc = stored(store)
    assert [k for k in doc if not k.startswith("_") or k in ("_key", "_pipeline_state")] == [
        "_key", "repo", "stage", "stage_complete", "batch_index", "total_files", "files_completed", "batch_files",
        "stage_completed_files", "created_at", "updated_at", "generation_id", "_pipeline_state"]
    assert doc["_key"] == "demo_checkpoint" and doc["created_at"] == doc["updated_at"]
    assert ISO_UTC.match(doc["created_at"])
    assert abs(datetime.fromisoformat(doc["created_at"]) - datetime.now(timezone.utc)).total_seconds() < 60
    assert doc["_pipeline_state"] == {"completed_file_paths": ["a.py", "b.py"], "stats": {"files": 2},
                                      "tree_hash": "t", "head_sha": "h"}
    cp = store.get_indexing_checkpoint("demo")
    assert "_pipeline_state" not in cp
    assert (cp["stage"], cp["stage_complete"], cp["total_files"]) == ("parse", False, 2)
    assert cp["files_completed"] == ["a.py", "b.py"]
    assert (cp["stats"], cp["tree_hash"], cp["head_sha"]) == ({"files": 2}, "t", "h")
    assert list(cp["rust_checkpoint"]) == [
        "repo", "stage", "stage_complete", "batch_index", "total_files", "files_completed", "batch_files",
        "stage_completed_files", "created_at", "updated_at", "generation_id"]
    assert cp["rust_checkpoint"]["files_completed"] == 2


@pytest.mark.parametrize(("generation_id", "expected"), [(None, 0), (0, 0), (7, 7)])
def test_plain_generation_id(store, generation_id, expected):
    store.save_indexing_checkpoint("demo", 0, [], {}, generation_id=generation_id)
    assert stored(store)["generation_id"] == expected


def test_native_save(store):
    record = {"stage": "embed", "stage_complete": True, "batch_index": 9, "total_batches": 4, "files_completed": 3,
              "created_at": "2025-01-01T00:00:00+00:00", "updated_at": "old", "correlation_id": "c"}
    store.save_indexing_checkpoint("demo", 1, ["a.py"], {}, rust_checkpoint=record, generation_id=5)
    doc = stored(store)
    assert doc["repo"] == "demo" and doc["batch_index"] == 1 and doc["updated_at"] != "old"
    assert doc["created_at"] == "2025-01-01T00:00:00+00:00" and doc["generation_id"] == 5
    assert doc["stage"] == "embed" and doc["total_batches"] == 4
    order = [k for k in doc if k not in ("_id", "_rev")]
    assert order.index("correlation_id") < order.index("repo") < order.index("_pipeline_state")
    assert "_key" not in record  # the caller's record is copied, not changed


def test_native_record_keeps_its_own_repo_and_generation(store):
    store.save_indexing_checkpoint("demo", 1, [], {}, rust_checkpoint={"stage": "x", "repo": "own", "generation_id": 3},
                                   generation_id=9)
    doc = stored(store)
    assert doc["repo"] == "own" and doc["generation_id"] == 3


def test_native_record_without_generation_and_none_argument_has_none(store):
    store.save_indexing_checkpoint("demo", 1, [], {}, rust_checkpoint={"stage": "x"})
    assert "generation_id" not in stored(store)


def test_empty_record_gives_plain_shape(store):
    store.save_indexing_checkpoint("demo", 1, ["a"], {}, rust_checkpoint={})
    assert stored(store)["stage"] == "parse"


def test_plain_save_after_native_keeps_earlier_fields(store):
    store.save_indexing_checkpoint("demo", 1, [], {}, rust_checkpoint={"stage": "embed", "total_batches": 4,
                                                                       "version_stamp": {"v": 1}})
    store.save_indexing_checkpoint("demo", 2, ["a"], {})
    doc = stored(store)
    assert doc["stage"] == "parse" and doc["total_batches"] == 4 and doc["version_stamp"] == {"v": 1}


def test_get_reshaping_of_stored_documents(store):
    coll = store.db.collection("indexing_checkpoints")
    coll.insert({"_key": "nostage_checkpoint", "files_completed": 1, "_pipeline_state": {}})
    cp = store.get_indexing_checkpoint("nostage")
    assert "rust_checkpoint" not in cp and cp["files_completed"] == 1 and "stats" not in cp
    coll.insert({"_key": "kept_checkpoint", "stage": "s", "rust_checkpoint": {"mine": True},
                 "_pipeline_state": {"stats": {"n": 1}}})
    cp = store.get_indexing_checkpoint("kept")
    assert cp["rust_checkpoint"] == {"mine": True}
    assert cp["files_completed"] == [] and cp["stats"] == {"n": 1} and cp["tree_hash"] is None
    assert store.get_indexing_checkpoint("missing") is None


def test_delete(store):
    store.save_indexing_checkpoint("demo", 0, [], {})
    assert store.delete_indexing_checkpoint("demo") is None
    assert store.get_indexing_checkpoint("demo") is None
    assert store.delete_indexing_checkpoint("demo") is None  # nothing there: no error


def test_long_names_with_one_key_beyond_the_cut_keep_their_checkpoints_apart(store):
    a, b = "r" * 260, "r" * 260 + "x"
    store.save_indexing_checkpoint(a, 0, ["one"], {})
    assert store.get_indexing_checkpoint(b) is None
    with pytest.raises(ValueError, match="belongs to repository"):
        store.save_indexing_checkpoint(b, 0, ["two"], {})
    assert store.get_indexing_checkpoint(a)["files_completed"] == ["one"]


def test_errors_reach_the_caller(store, unconnected):
    with pytest.raises(RuntimeError, match="ArangoDB not connected"):
        unconnected.save_indexing_checkpoint("demo", 0, [], {})
    with pytest.raises(TypeError):
        store.save_indexing_checkpoint("demo", 0, None, {})
    assert store.get_indexing_checkpoint("demo") is None
