"""Repository configuration documents, and how their writes leave the fencing fields alone."""

from __future__ import annotations

import pytest

from state_fixtures import store, unconnected  # noqa: F401

FENCING = ("last_lock_token", "last_lock_owner_id", "lock_fenced_at")


def test_new_config_without_fields(store):
    assert store.upsert_repo_config("demo") == {"_key": "demo", "name": "demo"}
    assert store.get_repo_config("demo")["name"] == "demo"


def test_fields_set_once_stay_and_none_never_clears(store):
    store.upsert_repo_config("demo", path="/srv/demo", ingest_commits=False, commit_limit=0, generations=[])
    result = store.upsert_repo_config("demo", embed_commits=True)
    assert result["ingest_commits"] is False and result["embed_commits"] is True
    stored = store.get_repo_config("demo")
    assert (stored["path"], stored["ingest_commits"], stored["commit_limit"], stored["generations"]) == (
        "/srv/demo", False, 0, [])
    assert "_id" in result and "_rev" in result


def test_all_fields_by_position(store):
    result = store.upsert_repo_config("demo", "/p", True, False, True, 50, "s1", "s2", "s3", "2026-01-01",
                                      {"v": 1}, [{"g": 1}])
    assert [result[k] for k in ("path", "ingest_commits", "summarize_commits", "embed_commits", "commit_limit",
                                "last_commit_sha", "last_embedded_commit_sha", "last_summarized_commit_sha",
                                "indexed_at", "version_stamp", "generations")] == [
        "/p", True, False, True, 50, "s1", "s2", "s3", "2026-01-01", {"v": 1}, [{"g": 1}]]


def test_config_on_a_document_made_by_a_fenced_write(store):
    assert store.upsert_entities_with_fencing("demo", [{"id": "e1", "name": "f", "file": "a.py", "repo": "demo"}],
                                              3, "owner-a") is not None
    result = store.upsert_repo_config("demo", ingest_commits=True)
    assert result["last_lock_token"] == 3 and result["last_lock_owner_id"] == "owner-a"
    stored = store.get_repo_config("demo")
    assert all(field in stored for field in FENCING) and stored["ingest_commits"] is True


class _ConcurrentFence:
    """A `repos` handle whose update first lets a fenced writer store a newer token."""

    def __init__(self, db, newer):
        self._db, self._newer = db, newer

    def collection(self, name):
        coll = self._db.collection(name)
        if name != "repos":
            return coll
        newer, db = self._newer, self._db

        class Handle:
            def __getattr__(self, attr):
                return getattr(coll, attr)

            def update(self, doc, *args, **kwargs):
                db.collection("repos").update({"_key": doc["_key"], **newer})
                return coll.update(doc, *args, **kwargs)

        return Handle()

    def __getattr__(self, name):
        return getattr(self._db, name)


def test_upsert_never_writes_back_fencing_fields_it_read(store):
    store.db.collection("repos").insert({"_key": "demo", "name": "demo", "last_lock_token": 3,
                                         "last_lock_owner_id": "a", "lock_fenced_at": "t3"})
    newer = {"last_lock_token": 4, "last_lock_owner_id": "b", "lock_fenced_at": "t4"}
    real_db = store._db
    store._db = _ConcurrentFence(real_db, newer)
    result = store.upsert_repo_config("demo", path="/p")
    store._db = real_db
    assert result["last_lock_token"] == 3  # the map as read
    stored = store.get_repo_config("demo")
    assert {k: stored[k] for k in FENCING} == newer
    assert stored["path"] == "/p"


def test_names_sharing_a_key_do_not_share_the_document(store):
    store.upsert_repo_config("my repo", path="/a")
    with pytest.raises(ValueError, match="repos document 'my_repo' belongs to repository 'my repo'; "
                                         "repository 'my_repo' maps to the same key"):
        store.upsert_repo_config("my_repo", commit_limit=5)
    assert "commit_limit" not in store.get_repo_config("my repo")


def test_document_recording_a_name_of_another_key_stays_readable(store):
    """A name that does not give the document's key marks no other owner."""
    store.db.collection("repos").insert({"_key": "demo", "name": "imported/demo", "path": "/p"})
    assert store.get_repo_config("demo")["path"] == "/p"
    assert store.upsert_repo_config("demo", commit_limit=3)["commit_limit"] == 3
    assert store.upsert_entities_with_fencing("demo", [{"id": "e1"}], 1, None) == 1
    assert store.get_repo_config("demo")["last_lock_token"] == 1
    assert store.delete_repo_config("demo") is True


def test_missing_config(store, arango):
    assert store.get_repo_config("nobody") is None
    arango.clear_requests()
    assert store.delete_repo_config("nobody") is False
    assert not [r for r in arango.requests() if r["method"] == "DELETE"]


def test_list_and_delete(store):
    store.upsert_repo_config("a")
    store.upsert_repo_config("b")
    assert sorted(r["name"] for r in store.list_repos()) == ["a", "b"]
    assert store.delete_repo_config("a") is True
    assert [r["name"] for r in store.list_repos()] == ["b"]


def test_list_repos_is_empty_on_any_failure(store, unconnected, arango):
    assert unconnected.list_repos() == []
    store.upsert_repo_config("a")
    arango.fail_next(status=404, error_num=1203, message="collection or view not found: repos",
                     path_contains="/_api/cursor")
    assert store.list_repos() == []


def test_errors(unconnected, store):
    for call in (lambda: unconnected.get_repo_config("a"), lambda: unconnected.upsert_repo_config("a"),
                 lambda: unconnected.delete_repo_config("a")):
        with pytest.raises(RuntimeError, match="ArangoDB not connected"):
            call()
    with pytest.raises(TypeError):
        store.get_repo_config(5)
