"""Index clearing, checked collection by collection: what clearing one repository removes and keeps
(its fencing fields included), what a full clear empties, and the dependency-edge clean-up."""

from __future__ import annotations

import pytest

from state_fixtures import store, unconnected  # noqa: F401

REPO = "web.app"       # its state-store keys are web_app; its metadata key is web.app itself
REPO_KEY = "web_app"
OTHER = "keep"


def ids(store, collection):
    return sorted(d["_key"] for d in store.db.aql.execute(f"FOR d IN {collection} RETURN d"))


@pytest.fixture
def populated(store):
    db = store.db
    ins = lambda name, doc: db.collection(name).insert(doc)  # noqa: E731
    for name in ("merkle_tree", "change_detection_state", "repo_metadata"):
        db.create_collection(name)
    db.create_collection("repo_dependencies", edge=True)

    ins("code_entities", {"_key": "e1", "repo": REPO, "file": "a.py"})
    ins("code_entities", {"_key": "e2", "repo": REPO, "file": "b.py"})
    ins("code_entities", {"_key": "k1", "repo": OTHER, "file": "a.py"})
    ins("relationships", {"_key": "r_own", "_from": "code_entities/e1", "_to": "code_entities/e2", "repo": REPO,
                          "file": "a.py"})
    ins("relationships", {"_key": "r_bare_own_file", "_from": "code_entities/k1", "_to": "code_entities/k1",
                          "file": "b.py"})
    ins("relationships", {"_key": "r_bare_other_file", "_from": "code_entities/k1", "_to": "code_entities/k1",
                          "file": "z.py"})
    ins("relationships", {"_key": "r_other", "_from": "code_entities/k1", "_to": "code_entities/k1", "repo": OTHER,
                          "file": "a.py"})
    ins("files", {"_key": "web_app__a_py", "path": "a.py", "repo": REPO})
    ins("files", {"_key": "keep__a_py", "path": "a.py", "repo": OTHER})
    ins("files", {"_key": "keep__t_py", "path": "t.py", "repo": OTHER})
    ins("files", {"_key": "keep__orphan_py", "path": "orphan.py", "repo": OTHER})
    ins("file_contains", {"_key": "fc_own", "_from": "files/web_app__a_py", "_to": "code_entities/e1", "repo": REPO})
    ins("file_contains", {"_key": "fc_bare", "_from": "files/keep__a_py", "_to": "code_entities/e2"})
    ins("file_contains", {"_key": "fc_other", "_from": "files/keep__a_py", "_to": "code_entities/k1", "repo": OTHER})
    ins("commits", {"_key": "web_app__c1", "commit_sha": "c1", "repo": REPO})
    ins("commits", {"_key": "keep__c9", "commit_sha": "c9", "repo": OTHER})
    ins("modified_in", {"_key": "mi_own", "_from": "code_entities/e1", "_to": "commits/web_app__c1", "repo": REPO})
    ins("modified_in", {"_key": "mi_bare_entity", "_from": "code_entities/e2", "_to": "commits/keep__c9"})
    ins("modified_in", {"_key": "mi_bare_commit", "_from": "code_entities/k1", "_to": "commits/web_app__c1"})
    ins("modified_in", {"_key": "mi_other", "_from": "code_entities/k1", "_to": "commits/keep__c9", "repo": OTHER})
    ins("commit_touches", {"_key": "ct_own", "_from": "commits/web_app__c1", "_to": "files/web_app__a_py",
                           "repo": REPO})
    ins("commit_touches", {"_key": "ct_bare", "_from": "commits/web_app__c1", "_to": "files/keep__a_py"})
    ins("commit_touches", {"_key": "ct_other", "_from": "commits/keep__c9", "_to": "files/keep__t_py", "repo": OTHER})
    ins("symbol_nodes", {"_key": "s_own", "repo": REPO, "name": "x"})
    ins("symbol_nodes", {"_key": "s_other", "repo": OTHER, "name": "x"})
    ins("merkle_tree", {"_key": "m_own", "repo": REPO})
    ins("merkle_tree", {"_key": "m_other", "repo": OTHER})
    ins("file_baselines", {"_key": "web_app__a_py", "repo": REPO, "file": "a.py"})
    ins("file_baselines", {"_key": "keep__a_py", "repo": OTHER, "file": "a.py"})
    ins("change_detection_state", {"_key": REPO_KEY, "repo": REPO})
    ins("change_detection_state", {"_key": OTHER, "repo": OTHER})
    ins("repos", {"_key": REPO_KEY, "name": REPO, "path": "/srv/web", "ingest_commits": True,
                  "last_commit_sha": "c1", "last_embedded_commit_sha": "c1", "last_summarized_commit_sha": "c1",
                  "last_lock_token": 7, "last_lock_owner_id": "owner", "lock_fenced_at": "2026-01-01T00:00:00Z"})
    ins("repos", {"_key": OTHER, "name": OTHER, "last_commit_sha": "c9"})
    ins("repo_metadata", {"_key": REPO, "name": REPO})
    ins("repo_metadata", {"_key": OTHER, "name": OTHER})
    ins("repo_metadata", {"_key": "third", "name": "third"})
    ins("repo_dependencies", {"_key": "out", "_from": f"repo_metadata/{REPO}", "_to": f"repo_metadata/{OTHER}"})
    ins("repo_dependencies", {"_key": "in", "_from": f"repo_metadata/{OTHER}", "_to": f"repo_metadata/{REPO}"})
    ins("repo_dependencies", {"_key": "unrelated", "_from": f"repo_metadata/{OTHER}", "_to": "repo_metadata/third"})
    ins("embedding_cache", {"_key": "h1", "model": "m"})
    ins("indexing_checkpoints", {"_key": "web_app_checkpoint", "repo": REPO})
    return store


def test_clear_repo_index_data_collection_by_collection(populated):
    store = populated
    result = store.clear_repo_index_data(REPO)
    assert result == {"entities": 2, "relationships": 2, "symbol_nodes": 1, "commits": 1, "file_baselines": 1,
                      "change_detection_state": 1}
    assert list(result) == ["entities", "relationships", "symbol_nodes", "commits", "file_baselines",
                            "change_detection_state"]
    assert ids(store, "code_entities") == ["k1"]
    assert ids(store, "relationships") == ["r_bare_other_file", "r_other"]
    assert ids(store, "file_contains") == ["fc_other"]
    assert ids(store, "modified_in") == ["mi_other"]
    assert ids(store, "commit_touches") == ["ct_other"]
    assert ids(store, "commits") == ["keep__c9"]
    # the repository's file node, then every orphan of any repository; nodes with an edge stay
    assert ids(store, "files") == ["keep__a_py", "keep__t_py"]
    assert ids(store, "symbol_nodes") == ["s_other"]
    assert ids(store, "merkle_tree") == ["m_other"]
    assert ids(store, "file_baselines") == ["keep__a_py"]
    assert ids(store, "change_detection_state") == [OTHER]
    # the configuration stays: progress markers nulled, fencing fields and options kept
    config = store.db.collection("repos").get(REPO_KEY)
    assert (config["last_commit_sha"], config["last_embedded_commit_sha"], config["last_summarized_commit_sha"]) == (
        None, None, None)
    assert (config["last_lock_token"], config["last_lock_owner_id"], config["lock_fenced_at"]) == (
        7, "owner", "2026-01-01T00:00:00Z")
    assert config["path"] == "/srv/web" and config["ingest_commits"] is True
    assert store.db.collection("repos").get(OTHER)["last_commit_sha"] == "c9"
    # not asked for: metadata and dependencies stay; the shared cache and checkpoints stay
    assert ids(store, "repo_metadata") == ["keep", "third", REPO]
    assert ids(store, "repo_dependencies") == ["in", "out", "unrelated"]
    assert ids(store, "embedding_cache") == ["h1"]
    assert ids(store, "indexing_checkpoints") == ["web_app_checkpoint"]


def test_clear_repo_index_data_keeping_commits(populated):
    store = populated
    result = store.clear_repo_index_data(REPO, clear_commits=False)
    assert result["commits"] == 0
    assert ids(store, "commits") == ["keep__c9", "web_app__c1"]
    assert store.db.collection("repos").get(REPO_KEY)["last_commit_sha"] == "c1"
    # edges of the repository and of its commits go all the same
    assert ids(store, "modified_in") == ["mi_other"]
    assert ids(store, "commit_touches") == ["ct_other"]


def test_clear_repo_index_data_with_metadata(populated):
    store = populated
    store.clear_repo_index_data(REPO, clear_repo_metadata=True)
    assert ids(store, "repo_metadata") == ["keep", "third"]
    assert ids(store, "repo_dependencies") == ["unrelated"]


def test_clear_repo_without_entities_or_state(store):
    store.db.collection("commits").insert({"_key": "r__c", "commit_sha": "c", "repo": "r"})
    store.db.collection("modified_in").insert({"_key": "m", "_from": "code_entities/x", "_to": "commits/r__c"})
    result = store.clear_repo_index_data("r")
    assert result == {"entities": 0, "relationships": 0, "symbol_nodes": 0, "commits": 1, "file_baselines": 0}
    assert store.db.collection("modified_in").count() == 0


def test_dependency_edges_removed_without_metadata_collection(store):
    store.db.create_collection("repo_dependencies", edge=True)
    store.db.collection("repo_dependencies").insert({"_key": "d", "_from": "repo_metadata/r", "_to": "repo_metadata/s"})
    store.clear_repo_index_data("r", clear_repo_metadata=False)
    assert store.db.collection("repo_dependencies").count() == 1
    store.clear_repo_index_data("r", clear_repo_metadata=True)
    assert store.db.collection("repo_dependencies").count() == 0


def test_raw_repository_name_is_percent_encoded_in_request_paths(store, arango):
    name = "50%off+team@host:v1"
    store.db.create_collection("repo_metadata")
    store.db.collection("repo_metadata").insert({"_key": name})
    store.db.collection("repo_metadata").insert({"_key": "50"})
    arango.clear_requests()
    store.clear_repo_index_data(name, clear_repo_metadata=True)
    assert ids(store, "repo_metadata") == ["50"]
    paths = [r["path"] for r in arango.requests() if "/repo_metadata/" in r["path"]]
    assert paths and all(p.endswith("/repo_metadata/50%25off%2Bteam%40host%3Av1") for p in paths)


def test_clear_repo_before_connect_raises(unconnected):
    with pytest.raises(RuntimeError, match="ArangoDB not connected"):
        unconnected.clear_repo_index_data("r")


def test_clear_all_index_data(populated, arango):
    store = populated
    store.db.collection("commits").truncate()
    result = store.clear_all_index_data()
    assert result == {"entities": 3, "relationships": 4, "symbol_nodes": 2, "files": 4, "commits": 0,
                      "embedding_cache": 1, "file_baselines": 2, "indexing_checkpoints": 1,
                      "change_detection_state": 2, "repos": 2, "repo_metadata": 3, "repo_dependencies": 3}
    for name in ("code_entities", "relationships", "symbol_nodes", "files", "embedding_cache", "file_baselines",
                 "indexing_checkpoints", "change_detection_state", "repos", "repo_metadata", "repo_dependencies",
                 "merkle_tree"):
        assert ids(store, name) == [], name
    # a full clear leaves these edges in place
    assert len(ids(store, "file_contains")) == 3
    assert len(ids(store, "modified_in")) == 4
    assert len(ids(store, "commit_touches")) == 3


def test_clear_all_skips_missing_and_empty_collections(store, arango):
    arango.clear_requests()
    result = store.clear_all_index_data()
    assert set(result.values()) == {0}
    assert result["repo_metadata"] == 0
    assert not [r for r in arango.requests() if r["path"].endswith("/truncate")]


class _CountAnswers:
    """A database handle whose collections answer count() with a given value or error."""

    def __init__(self, db, answers, truncate_fails=()):
        self._db, self._answers, self._truncate_fails = db, answers, truncate_fails

    def collection(self, name):
        coll = self._db.collection(name)
        answers, truncate_fails = self._answers, self._truncate_fails

        class Handle:
            def __getattr__(self, attr):
                return getattr(coll, attr)

            def count(self):
                if name not in answers:
                    return coll.count()
                if isinstance(answers[name], Exception):
                    raise answers[name]
                return answers[name]

            def truncate(self):
                if name in truncate_fails:
                    raise RuntimeError("truncate refused")
                return coll.truncate()

        return Handle()

    def __getattr__(self, name):
        return getattr(self._db, name)


def test_clear_all_count_failures_and_truncate_fallback(populated):
    store = populated
    real = store._db
    store._db = _CountAnswers(real, {"symbol_nodes": RuntimeError("count down"), "repos": "2"},
                              truncate_fails=("files",))
    result = store.clear_all_index_data()
    store._db = real
    assert result["symbol_nodes"] == 0 and result["repos"] == 0 and result["files"] == 4
    assert len(ids(store, "symbol_nodes")) == 2 and len(ids(store, "repos")) == 2
    assert ids(store, "files") == []  # removed by the statement after the failed truncation


def test_clear_repo_dependency_edges(populated):
    store = populated
    assert store.clear_repo_dependency_edges(REPO, include_incoming=False) == 1
    assert ids(store, "repo_dependencies") == ["in", "unrelated"]
    assert store.clear_repo_dependency_edges(REPO) == 1
    assert ids(store, "repo_dependencies") == ["unrelated"]
    assert ids(store, "repo_metadata") == ["keep", "third", REPO]


def test_clear_repo_dependency_edges_without_collection(store):
    assert store.clear_repo_dependency_edges("r") == 0
