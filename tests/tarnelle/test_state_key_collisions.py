"""Names the document key rule maps to one key: a repository's configuration, fencing fields,
change-detection state, checkpoint and file baselines are never answered, replaced or deleted
for another name. The first owner keeps its document; the other name reads nothing, and its
writes are refused with an error naming both."""

from __future__ import annotations

import logging

import pytest

from quorvane.storage import tarnelle
from state_fixtures import store  # noqa: F401

# Pairs of repository names with one key.
REPO_PAIRS = [("team.api", "team_api"), ("web app", "web_app")]
# (repository, path) pairs with one baseline key.
BASELINE_PAIRS = [
    (("core", "_priv/keys.py"), ("core_", "priv/keys.py")),
    (("demo", "a_b.py"), ("demo", "a/b.py")),
    (("demo", "pkg/数据.py"), ("demo", "pkg/文件.py")),
]


def warnings(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records
            if r.name == "quorvane.storage.tarnelle" and r.levelno == logging.WARNING]


@pytest.fixture
def warn_log(caplog):
    caplog.set_level(logging.WARNING, logger="quorvane.storage.tarnelle")
    return caplog


@pytest.mark.parametrize("first, second", REPO_PAIRS)
def test_configuration_of_one_repository_is_not_another_ones(store, first, second):
    assert store._sanitize_key(first) == store._sanitize_key(second)
    store.upsert_repo_config(first, path="/srv/first", ingest_commits=False)
    assert store.get_repo_config(second) is None
    with pytest.raises(ValueError) as info:
        store.upsert_repo_config(second, path="/srv/second", ingest_commits=True)
    assert repr(first) in str(info.value) and repr(second) in str(info.value)
    assert store.delete_repo_config(second) is False
    kept = store.get_repo_config(first)
    assert (kept["name"], kept["path"], kept["ingest_commits"]) == (first, "/srv/first", False)
    assert [r["name"] for r in store.list_repos()] == [first]
    assert store.delete_repo_config(first) is True


@pytest.mark.parametrize("token", [1, 5, 9])
def test_fenced_write_of_a_colliding_repository_is_refused_naming_both(store, token):
    entity = {"id": "e-first", "name": "f", "file": "a.py", "repo": "team.api"}
    assert store.upsert_entities_with_fencing("team.api", [entity], 5, "owner-a") == 1
    other = {"id": "e-second", "name": "g", "file": "b.py", "repo": "team_api"}
    with pytest.raises(ValueError, match="'team.api'.*'team_api'|'team_api'.*'team.api'") as info:
        store.upsert_entities_with_fencing("team_api", [other], token, "owner-b")
    assert not isinstance(info.value, tarnelle.StaleFenceTokenError)
    doc = store.get_repo_config("team.api")
    assert (doc["name"], doc["last_lock_token"], doc["last_lock_owner_id"]) == ("team.api", 5, "owner-a")
    assert store.get_entity("e-second") is None
    # The first owner's own writes still go through.
    assert store.upsert_entities_with_fencing("team.api", [entity], 6, "owner-a") == 1


def test_fenced_write_on_a_configuration_made_by_the_other_name(store):
    store.upsert_repo_config("team_api", commit_limit=10)
    with pytest.raises(ValueError, match="belongs to repository 'team_api'"):
        store.upsert_entities_with_fencing("team.api", [{"id": "e1"}], 1, None)
    assert "last_lock_token" not in store.get_repo_config("team_api")


def test_change_detection_state_is_kept_apart(store, warn_log):
    store.save_change_detection_state("team.api", root_hash="first", scan_config_fingerprint="f1")
    assert store.load_change_detection_state("team_api") is None
    store.save_change_detection_state("team_api", root_hash="second")  # never raises: warns
    assert len(warnings(warn_log)) == 1
    assert "'team.api'" in warnings(warn_log)[0] and "'team_api'" in warnings(warn_log)[0]
    assert store.load_change_detection_state("team.api")["root_hash"] == "first"


def test_checkpoint_is_kept_apart(store):
    store.save_indexing_checkpoint("team.api", 3, ["a.py"], {"files": 1})
    assert store.get_indexing_checkpoint("team_api") is None
    with pytest.raises(ValueError, match="indexing_checkpoints document 'team_api_checkpoint'"):
        store.save_indexing_checkpoint("team_api", 0, [], {})
    store.delete_indexing_checkpoint("team_api")
    kept = store.get_indexing_checkpoint("team.api")
    assert (kept["repo"], kept["batch_index"], kept["files_completed"]) == ("team.api", 3, ["a.py"])


def test_native_checkpoint_naming_its_repository_otherwise_stays_readable(store):
    """A native record's own `repo` whose key lies elsewhere (a path, say) is no other owner."""
    record = {"repo": "/srv/checkouts/svc", "stage": "embed", "batch_index": 0}
    store.save_indexing_checkpoint("svc", 2, ["x.py"], {}, rust_checkpoint=record)
    assert store.get_indexing_checkpoint("svc")["stage"] == "embed"
    store.save_indexing_checkpoint("svc", 3, ["x.py", "y.py"], {}, rust_checkpoint=record)
    assert store.get_indexing_checkpoint("svc")["batch_index"] == 3
    store.delete_indexing_checkpoint("svc")
    assert store.get_indexing_checkpoint("svc") is None


def test_clearing_one_repository_leaves_the_colliding_ones_state(store):
    store.upsert_repo_config("team.api", last_commit_sha="c1")
    store.save_change_detection_state("team.api", root_hash="first")
    result = store.clear_repo_index_data("team_api", clear_commits=True)
    assert "change_detection_state" not in result
    assert store.get_repo_config("team.api")["last_commit_sha"] == "c1"
    assert store.load_change_detection_state("team.api")["root_hash"] == "first"


def baseline(repo: str, path: str, content: str = "") -> dict:
    return {"repo": repo, "file": path, "content_hash": content, "line_count": 0, "language": "python",
            "content_zlib_b64": content, "indexed_at": "2026-01-01T00:00:00+00:00"}


@pytest.mark.parametrize("first, second", BASELINE_PAIRS)
def test_baseline_of_another_name_is_never_answered_replaced_or_deleted(store, first, second):
    assert store._file_baseline_key(*first) == store._file_baseline_key(*second)
    store.upsert_file_baseline(baseline(*first, "FIRST"))
    assert store.get_file_baseline(*second) is None
    with pytest.raises(ValueError) as info:
        store.upsert_file_baseline(baseline(*second, "SECOND"))
    text = str(info.value)
    assert all(repr(name) in text for name in (*first, *second))
    assert store.delete_file_baseline(*second) == 0
    assert store.get_file_baseline(*first)["content_zlib_b64"] == "FIRST"
    assert store.delete_file_baseline(*first) == 1
    # Once the first is gone, the key is free for the second.
    store.upsert_file_baseline(baseline(*second, "SECOND"))
    assert store.get_file_baseline(*second)["content_zlib_b64"] == "SECOND"
    assert store.get_file_baseline(*first) is None


def test_batch_leaves_out_what_another_name_holds_and_writes_the_rest(store, warn_log):
    store.upsert_file_baseline(baseline("core", "_priv/keys.py", "FIRST"))
    written = store.upsert_file_baselines_batch([
        baseline("core_", "priv/keys.py", "SECOND"),      # held by core's document
        baseline("core_", "main.py", "MAIN"),
        baseline("core_", "x_y.py", "XY"),
        baseline("core_", "x/y.py", "X/Y"),               # same key as the one before, same batch
        baseline("core_", "main.py", "MAIN2"),            # the same file again: its later version
    ])
    assert written == 3
    assert store.get_file_baseline("core", "_priv/keys.py")["content_zlib_b64"] == "FIRST"
    assert store.get_file_baseline("core_", "priv/keys.py") is None
    assert store.get_file_baseline("core_", "main.py")["content_zlib_b64"] == "MAIN2"
    assert store.get_file_baseline("core_", "x_y.py")["content_zlib_b64"] == "XY"
    assert store.get_file_baseline("core_", "x/y.py") is None
    lines = warnings(warn_log)
    assert len(lines) == 2
    assert any("'_priv/keys.py'" in line and "'priv/keys.py'" in line for line in lines)
    assert any("'x_y.py'" in line and "'x/y.py'" in line for line in lines)


def test_move_onto_a_key_another_path_holds_is_refused(store, warn_log):
    store.upsert_file_baseline(baseline("demo", "a_b.py", "AB"))
    store.upsert_file_baseline(baseline("demo", "c.py", "C"))
    assert store.move_file_baseline("demo", "c.py", "a/b.py") is False
    assert store.get_file_baseline("demo", "c.py")["content_zlib_b64"] == "C"
    assert store.get_file_baseline("demo", "a_b.py")["content_zlib_b64"] == "AB"
    assert len(warnings(warn_log)) == 1 and "'a_b.py'" in warnings(warn_log)[0]
    # Between two paths of one key the document is the one moved.
    assert store.move_file_baseline("demo", "a_b.py", "a/b.py") is True
    assert store.get_file_baseline("demo", "a/b.py")["content_zlib_b64"] == "AB"
    assert store.get_file_baseline("demo", "a_b.py") is None


def test_commit_of_a_fork_under_a_colliding_name_is_kept_apart(store):
    """Forks share shas: the same commit in team.api and team_api has one key."""
    sha = "3f2a9c" * 6 + "abcd"

    def commit(repo: str, message: str) -> dict:
        return {"commit_sha": sha, "repo": repo, "message": message, "author_name": "A", "author_email": "a@x",
                "timestamp": "2026-01-01T00:00:00+00:00", "changed_files": [], "summary": None, "embedding": None}

    store.upsert_commit(commit("team.api", "first"))
    assert store.get_commit(sha, repo="team_api") is None
    with pytest.raises(ValueError, match="commits document .* belongs to commit .* of repository 'team.api'"):
        store.upsert_commit(commit("team_api", "second"))
    assert store.update_commit_summary(sha, "summary of the other", None, repo="team_api") is False
    kept = store.get_commit(sha, repo="team.api")
    assert (kept["repo"], kept["message"], kept["summary"]) == ("team.api", "first", None)
