"""Commit documents, their lookup and summary patch, and the commit_touches / modified_in edges."""

from __future__ import annotations

import pytest

from quorvane.storage import tarnelle

from state_fixtures import debug_log, debug_messages, store, unconnected  # noqa: F401


def commit(sha="3f2a9c", repo="demo", **fields):
    doc = {
        "commit_sha": sha,
        "repo": repo,
        "message": "Fix the parser",
        "author": "Ada",
        "author_email": "ada@example.org",
        "timestamp": "2026-01-02T03:04:05+00:00",
        "changed_files": ["src/app.py"],
        "summary": None,
        "embedding": None,
    }
    doc.update(fields)
    return doc


@pytest.mark.parametrize(
    ("sha", "repo", "key"),
    [
        ("3f2a9c", "demo", "demo__3f2a9c"),
        ("3f2a9c", None, "3f2a9c"),
        ("3f2a9c", "", "3f2a9c"),
        ("3f2a9c", "_hidden", "e_hidden__3f2a9c"),
        ("3f2a9c", "web.app", "web_app__3f2a9c"),
    ],
)
def test_commit_key(unconnected, sha, repo, key):
    assert unconnected._commit_key(sha, repo) == key


def test_upsert_commit_stores_map_and_sets_key_in_callers_map(store):
    doc = commit()
    assert store.upsert_commit(doc) == "demo__3f2a9c"
    assert doc["_key"] == "demo__3f2a9c"
    stored = store.db.collection("commits").get("demo__3f2a9c")
    assert {k: v for k, v in stored.items() if k not in ("_id", "_rev")} == doc


def test_upsert_commit_again_overwrites_fields_nulls_included(store):
    store.upsert_commit(commit(summary="Summary", embedding=[0.1, 0.2]))
    store.upsert_commit(commit(summary=None, embedding=None, message="Reworded"))
    stored = store.db.collection("commits").get("demo__3f2a9c")
    assert stored["summary"] is None and stored["embedding"] is None and stored["message"] == "Reworded"
    assert store.db.collection("commits").count() == 1


def test_upsert_commit_takes_sha_from_key_entry_then_empty_text(store):
    doc = {"_key": "abc123", "message": "m"}
    assert store.upsert_commit(doc) == "abc123"
    assert store.db.collection("commits").get("abc123")["message"] == "m"
    bare = {"message": "m"}
    # The existence check asks for the document path with an empty key, which the server refuses;
    # the caller's map holds the key all the same.
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError,
                       match=r"^\[HTTP 405\]\[ERR 405\] method not supported$"):
        store.upsert_commit(bare)
    assert bare["_key"] == ""


def test_upsert_commit_without_repo_keeps_repo_field_as_given(store):
    store.upsert_commit({"commit_sha": "abc", "message": "m"})
    stored = store.db.collection("commits").get("abc")
    assert "repo" not in stored
    store.upsert_commit({"commit_sha": "def", "repo": "", "message": "m"})
    assert store.db.collection("commits").get("def")["repo"] == ""


def test_upsert_commit_refused_by_unique_index_raises(store):
    # A repository-less document already holds (demo, 3f2a9c).
    store.db.collection("commits").insert({"_key": "3f2a9c", "commit_sha": "3f2a9c", "repo": "demo"})
    with pytest.raises(tarnelle.ArangoDBClient.DocumentInsertError, match=r"^\[HTTP 409\]\[ERR 1210\] unique constraint violated"):
        store.upsert_commit(commit())
    # ... and is still reached through the lookup's second step.
    assert store.get_commit("3f2a9c", repo="demo")["_key"] == "3f2a9c"
    assert store.update_commit_summary("3f2a9c", summary="S", repo="demo") is True
    assert store.db.collection("commits").get("3f2a9c")["summary"] == "S"


def test_get_commit_lookup_steps(store):
    commits = store.db.collection("commits")
    commits.insert({"_key": "aaa", "commit_sha": "aaa", "repo": "other"})
    commits.insert({"_key": "demo__bbb", "commit_sha": "bbb", "repo": "demo"})
    commits.insert({"_key": "ccc", "commit_sha": "ccc", "repo": "demo"})
    # scoped key
    assert store.get_commit("bbb", repo="demo")["_key"] == "demo__bbb"
    # repository-less key of another repository: not for demo, but for none
    assert store.get_commit("aaa", repo="demo") is None
    assert store.get_commit("aaa")["_key"] == "aaa"
    # repository-less key of the same repository
    assert store.get_commit("ccc", repo="demo")["_key"] == "ccc"
    # the empty repository skips the scoped step and the comparison, and never queries
    assert store.get_commit("aaa", repo="")["_key"] == "aaa"
    assert store.get_commit("bbb", repo="") is None
    # none: any repository's document with that sha
    assert store.get_commit("bbb")["_key"] == "demo__bbb"
    assert store.get_commit("zzz") is None
    assert store.get_commit("bbb", repo="elsewhere") is None


def test_update_commit_summary(store):
    store.upsert_commit(commit(summary="old", embedding=[1.0]))
    assert store.update_commit_summary("missing", summary="x", repo="demo") is False
    assert store.update_commit_summary("3f2a9c", embedding=[0.5, 0.25], repo="demo") is True
    stored = store.db.collection("commits").get("demo__3f2a9c")
    assert stored["summary"] == "old" and stored["embedding"] == [0.5, 0.25]
    assert store.update_commit_summary("3f2a9c", repo="demo") is True
    assert store.db.collection("commits").get("demo__3f2a9c")["embedding"] == [0.5, 0.25]
    assert store.update_commit_summary("3f2a9c", summary="", embedding=[], repo="demo") is True
    stored = store.db.collection("commits").get("demo__3f2a9c")
    assert stored["summary"] == "" and stored["embedding"] == []


def test_commit_operations_before_connect_raise(unconnected):
    for call in (
        lambda: unconnected.get_commit("abc"),
        lambda: unconnected.update_commit_summary("abc", summary="s"),
        lambda: unconnected.add_commit_file_edge("abc", "a.py"),
        lambda: unconnected.add_modified_in_edges("a.py", "abc"),
    ):
        with pytest.raises(RuntimeError, match=r"^ArangoDB not connected\. Call connect\(\) first\.$"):
            call()


def test_add_commit_file_edge_writes_vertex_and_edge(store):
    store.add_commit_file_edge("3f2a9c", "src/app.py", repo="demo")
    vertex = store.db.collection("files").get("demo__src_app_py")
    assert (vertex["path"], vertex["repo"]) == ("src/app.py", "demo")
    edge = store.db.collection("commit_touches").get("demo__demo__3f2a9c_src_app_py")
    assert edge["_from"] == "commits/demo__3f2a9c"
    assert edge["_to"] == "files/demo__src_app_py"
    assert edge["file_path"] == "src/app.py" and edge["repo"] == "demo"
    # again: the one edge is updated, not duplicated
    store.add_commit_file_edge("3f2a9c", "src/app.py", repo="demo")
    assert store.db.collection("commit_touches").count() == 1


def test_add_commit_file_edge_without_repo(store):
    store.add_commit_file_edge("3f2a9c", "src/app.py")
    vertex = store.db.collection("files").get("src_app_py")
    assert "repo" not in vertex
    edge = store.db.collection("commit_touches").get("3f2a9c_src_app_py")
    assert "repo" not in edge and edge["_from"] == "commits/3f2a9c"


def test_add_commit_file_edge_keeps_existing_vertex(store):
    store.db.collection("files").insert({"_key": "demo__src_app_py", "path": "kept", "repo": "kept"})
    store.add_commit_file_edge("3f2a9c", "src/app.py", repo="demo")
    assert store.db.collection("files").get("demo__src_app_py")["path"] == "kept"


def test_add_commit_file_edge_without_collection_writes_nothing(store):
    store._db = _DbWithout(store.db, "commit_touches")
    store.add_commit_file_edge("3f2a9c", "src/app.py", repo="demo")
    assert store.db.collection("files").count() == 0


def test_add_commit_file_edge_logs_failed_edge_write(store, arango, debug_log):
    arango.fail_next(status=500, error_num=4, message="boom", path_contains="/_api/document/commit_touches/")
    store.add_commit_file_edge("3f2a9c", "src/app.py", repo="demo")
    messages = debug_messages(debug_log)
    assert len(messages) == 1
    assert messages[0].startswith("Failed to upsert commit_touches edge demo__demo__3f2a9c_src_app_py: ")
    assert len(messages[0]) > len("Failed to upsert commit_touches edge demo__demo__3f2a9c_src_app_py: ")


def test_add_commit_file_edge_logs_failed_vertex_insert_and_still_writes_edge(store, arango, debug_log):
    # the existence test of the vertex is outside the handler: let it pass, fail the insert
    store._db = _FailingInsert(store.db, "files")
    store.add_commit_file_edge("3f2a9c", "src/app.py", repo="demo")
    messages = debug_messages(debug_log)
    assert messages and messages[0].startswith("Failed to insert file node demo__src_app_py: ")
    assert store.db.collection("commit_touches").has("demo__demo__3f2a9c_src_app_py")


def test_add_modified_in_edges_links_entities_of_the_file(store):
    entities = store.db.collection("code_entities")
    entities.insert({"_key": "a1b2", "file": "src/app.py", "repo": "demo"})
    entities.insert({"_key": "c3d4", "file": "src/app.py", "repo": "other"})
    entities.insert({"_key": "e5f6", "file": "src/other.py", "repo": "demo"})
    store.add_modified_in_edges("src/app.py", "3f2a9c", repo="demo")
    edges = store.db.collection("modified_in")
    assert edges.count() == 1
    edge = edges.get("demo__a1b2_demo__3f2a9c")
    assert edge["_from"] == "code_entities/a1b2" and edge["_to"] == "commits/demo__3f2a9c"
    assert edge["type"] == "modified_in" and edge["repo"] == "demo"


def test_add_modified_in_edges_without_repo_links_every_repository(store):
    entities = store.db.collection("code_entities")
    entities.insert({"_key": "a1b2", "file": "src/app.py", "repo": "demo"})
    entities.insert({"_key": "c3d4", "file": "src/app.py", "repo": "other"})
    entities.insert({"_key": "e5f6", "file": "src/app.py", "repo": ""})
    store.add_modified_in_edges("src/app.py", "3f2a9c")
    edges = store.db.collection("modified_in")
    assert sorted(e["_key"] for e in store.db.aql.execute("FOR e IN modified_in RETURN e")) == [
        "a1b2_3f2a9c", "c3d4_3f2a9c", "e5f6_3f2a9c"]
    assert all("repo" not in e for e in store.db.aql.execute("FOR e IN modified_in RETURN e"))
    edges.truncate()
    # the empty repository selects only entities stored with an empty repo
    store.add_modified_in_edges("src/app.py", "3f2a9c", repo="")
    assert [e["_key"] for e in store.db.aql.execute("FOR e IN modified_in RETURN e")] == ["e5f6_3f2a9c"]


def test_add_modified_in_edges_for_file_without_entities_writes_and_logs_nothing(store, debug_log):
    store.add_modified_in_edges("nothing.py", "3f2a9c", repo="demo")
    assert store.db.collection("modified_in").count() == 0
    assert debug_messages(debug_log) == []


def test_add_modified_in_edges_failed_query_is_logged(store, arango, debug_log):
    arango.fail_next(status=500, error_num=4, message="query down", path_contains="/_api/cursor")
    store.add_modified_in_edges("src/app.py", "3f2a9c", repo="demo")
    messages = debug_messages(debug_log)
    assert len(messages) == 1 and messages[0].startswith("Failed to build modified_in edges for src/app.py: ")


def test_add_modified_in_edges_failed_edge_write_goes_on(store, arango, debug_log):
    entities = store.db.collection("code_entities")
    entities.insert({"_key": "a1", "file": "f.py", "repo": "demo"})
    entities.insert({"_key": "b2", "file": "f.py", "repo": "demo"})
    arango.fail_next(status=500, error_num=4, message="edge down", path_contains="/_api/document/modified_in/demo__a1")
    store.add_modified_in_edges("f.py", "sha", repo="demo")
    messages = debug_messages(debug_log)
    assert [m.split(": ")[0] for m in messages] == ["Failed to upsert modified_in edge demo__a1_demo__sha"]
    assert store.db.collection("modified_in").has("demo__b2_demo__sha")


class _DbWithout:
    """A database handle that reports one collection as missing."""

    def __init__(self, db, missing):
        self._db, self._missing = db, missing

    def has_collection(self, name):
        return name != self._missing and self._db.has_collection(name)

    def __getattr__(self, name):
        return getattr(self._db, name)


class _FailingInsert:
    """A database handle whose collection `name` refuses inserts."""

    def __init__(self, db, name):
        self._db, self._name = db, name

    def collection(self, name):
        coll = self._db.collection(name)
        if name != self._name:
            return coll
        return _RefusingInsert(coll)

    def __getattr__(self, name):
        return getattr(self._db, name)


class _RefusingInsert:
    def __init__(self, coll):
        self._coll = coll

    def insert(self, doc, *args, **kwargs):
        raise RuntimeError("vertex down")

    def __getattr__(self, name):
        return getattr(self._coll, name)
