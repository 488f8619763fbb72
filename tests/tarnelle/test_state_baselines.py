"""File baseline documents: keyed upserts, the batch statement, reads and deletes with their query
fallbacks, moves (including a move onto the same key) and per-repository clearing."""

from __future__ import annotations

import pytest

from state_fixtures import aql_requests, debug_log, debug_messages, store, unconnected  # noqa: F401


def baseline(repo="core", file="src/main.py", **fields):
    doc = {"repo": repo, "file": file, "content_hash": "h", "line_count": 3, "language": "python",
           "content_zlib_b64": "eJw=", "indexed_at": "2026-01-01T00:00:00+00:00"}
    doc.update(fields)
    return doc


@pytest.mark.parametrize(
    ("repo", "path", "key"),
    [("core", "src/main.py", "core__src_main_py"), ("core", "src_main.py", "core__src_main_py"),
     ("_tmp", "a.py", "e_tmp__a_py")],
)
def test_file_baseline_key(unconnected, repo, path, key):
    assert unconnected._file_baseline_key(repo, path) == key


def test_upsert_and_get(store):
    doc = baseline(_key="callers")
    assert store.upsert_file_baseline(doc) == "core__src_main_py"
    assert doc["_key"] == "callers"
    stored = store.get_file_baseline("core", "src/main.py")
    assert stored["_key"] == "core__src_main_py" and stored["content_hash"] == "h" and "_rev" in stored


def test_upsert_twice_merges(store):
    store.upsert_file_baseline(baseline(only_first=1, content_hash="h1"))
    store.upsert_file_baseline(baseline(content_hash="h2"))
    stored = store.get_file_baseline("core", "src/main.py")
    assert stored["only_first"] == 1 and stored["content_hash"] == "h2"


@pytest.mark.parametrize("bad", [{"file": "a.py"}, {"repo": "core"}, {"repo": None, "file": "a.py"},
                                 {"repo": "core", "file": ""}])
def test_invalid_document(store, bad):
    with pytest.raises(ValueError, match=r"^file baseline requires non-empty repo and file$"):
        store.upsert_file_baseline(bad)
    assert store.upsert_file_baselines_batch([bad]) == 0
    assert store.db.collection("file_baselines").count() == 0


def test_unconnected_single_forms_raise_and_batch_returns_zero(unconnected, debug_log):
    with pytest.raises(RuntimeError, match="ArangoDB not connected"):
        unconnected.upsert_file_baseline({})  # the handle comes before the check
    with pytest.raises(RuntimeError, match="ArangoDB not connected"):
        unconnected.get_file_baseline("core", "a.py")
    assert unconnected.upsert_file_baselines_batch([baseline()]) == 0
    assert debug_messages(debug_log) == [
        "Failed to batch upsert file baselines: ArangoDB not connected. Call connect() first."]


def test_batch_upsert(store, arango, debug_log):
    docs = [baseline(file="a.py"), baseline(file=""), baseline(file="b.py"), baseline(file="c.py")]
    assert store.upsert_file_baselines_batch(docs) == 3
    assert store.db.collection("file_baselines").count() == 3
    assert "_key" not in docs[0]
    arango.clear_requests()
    assert store.upsert_file_baselines_batch([baseline(file="")]) == 0
    assert store.upsert_file_baselines_batch([]) == 0
    assert aql_requests(arango) == []
    arango.fail_next(status=500, error_num=4, message="statement down", path_contains="/_api/cursor")
    assert store.upsert_file_baselines_batch([baseline(file="d.py")]) == 0
    messages = debug_messages(debug_log)
    assert len(messages) == 1 and messages[0].startswith("Failed to batch upsert file baselines: ")


def test_get_falls_back_to_repo_and_file_query(store):
    store.db.collection("file_baselines").insert({"_key": "elsewhere", "repo": "core", "file": "x.py"})
    assert store.get_file_baseline("core", "x.py")["_key"] == "elsewhere"
    assert store.get_file_baseline("core", "y.py") is None


def test_delete(store):
    store.upsert_file_baseline(baseline())
    assert store.delete_file_baseline("core", "src/main.py") == 1
    assert store.delete_file_baseline("core", "src/main.py") == 0
    store.db.collection("file_baselines").insert({"_key": "elsewhere", "repo": "core", "file": "x.py"})
    assert store.delete_file_baseline("core", "x.py") == 1
    assert store.db.collection("file_baselines").count() == 0


def test_move_to_another_key(store):
    store.upsert_file_baseline(baseline(file="old.py", content_hash="hh"))
    assert store.move_file_baseline("core", "old.py", "new/place.py") is True
    assert store.get_file_baseline("core", "old.py") is None
    moved = store.db.collection("file_baselines").get("core__new_place_py")
    assert moved["file"] == "new/place.py" and moved["content_hash"] == "hh"
    assert moved["indexed_at"] == "2026-01-01T00:00:00+00:00"
    assert store.db.collection("file_baselines").count() == 1


@pytest.mark.parametrize("new_path", ["src/main.py", "src_main.py"])
def test_move_onto_the_same_key_keeps_the_baseline(store, new_path):
    store.upsert_file_baseline(baseline(file="src/main.py", content_hash="keep"))
    assert store.move_file_baseline("core", "src/main.py", new_path) is True
    kept = store.db.collection("file_baselines").get("core__src_main_py")
    assert kept is not None and kept["content_hash"] == "keep" and kept["file"] == new_path
    assert store.db.collection("file_baselines").count() == 1


def test_move_without_baseline_returns_false(store):
    assert store.move_file_baseline("core", "nothing.py", "other.py") is False
    assert store.db.collection("file_baselines").count() == 0


def test_move_whose_write_fails_returns_false_and_keeps_old(store):
    store.upsert_file_baseline(baseline(file="a.py"))
    # another document already holds (core, b.py) under a different key: the insert breaks the unique index
    store.db.collection("file_baselines").insert({"_key": "taken", "repo": "core", "file": "b.py"})
    assert store.move_file_baseline("core", "a.py", "b.py") is False
    assert store.get_file_baseline("core", "a.py") is not None


def test_clear_file_baselines_of_one_repository(store):
    store.upsert_file_baselines_batch([baseline(file="a.py"), baseline(file="b.py"), baseline(repo="other")])
    assert store.clear_file_baselines("core") == 2
    assert store.db.collection("file_baselines").count() == 1
    assert store.get_file_baseline("other", "src/main.py") is not None
