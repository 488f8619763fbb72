"""Change-detection state: whole-document saves, silent loads, and the collection made on demand."""

from __future__ import annotations

import pytest

from state_fixtures import debug_log, debug_messages, store, unconnected  # noqa: F401


def test_load_before_any_save_does_not_create_the_collection(store):
    assert store.load_change_detection_state("demo") is None
    assert not store.db.has_collection("change_detection_state")


def test_save_then_load(store):
    store.save_change_detection_state("demo", stat_cache={"a.py": [1, 2]}, trie={"root": []},
                                      root_hash="abc", scan_config_fingerprint="fp1")
    state = store.load_change_detection_state("demo")
    assert state == {"stat_cache": {"a.py": [1, 2]}, "trie": {"root": []}, "root_hash": "abc",
                     "scan_config_fingerprint": "fp1"}
    assert list(state) == ["stat_cache", "trie", "root_hash", "scan_config_fingerprint"]
    assert store.load_change_detection_state("other") is None


def test_save_with_defaults_and_second_save_replaces_whole_document(store):
    store.save_change_detection_state("demo", root_hash="abc", scan_config_fingerprint="fp")
    store.save_change_detection_state("demo", trie=[1])
    doc = store.db.collection("change_detection_state").get("demo")
    assert {k: doc[k] for k in ("repo", "stat_cache", "trie", "root_hash", "scan_config_fingerprint")} == {
        "repo": "demo", "stat_cache": None, "trie": [1], "root_hash": "", "scan_config_fingerprint": ""}


def test_state_arguments_are_keyword_only(store):
    with pytest.raises(TypeError):
        store.save_change_detection_state("demo", {"a": 1})


def test_missing_fields_load_as_none_and_empty_fingerprint(store):
    store.db.create_collection("change_detection_state")
    store.db.collection("change_detection_state").insert({"_key": "demo", "repo": "demo", "trie": 5})
    assert store.load_change_detection_state("demo") == {
        "stat_cache": None, "trie": 5, "root_hash": None, "scan_config_fingerprint": ""}


def test_names_sharing_a_key_keep_the_first_ones_document(store):
    store.save_change_detection_state("web.app", root_hash="one")
    store.save_change_detection_state("web app", root_hash="two")  # refused with a warning
    doc = store.db.collection("change_detection_state").get("web_app")
    assert doc["repo"] == "web.app"
    assert store.load_change_detection_state("web.app")["root_hash"] == "one"
    assert store.load_change_detection_state("web app") is None


def test_unconnected_save_logs_and_load_returns_none(unconnected, debug_log):
    assert unconnected.save_change_detection_state("demo", root_hash="x") is None
    records = [r for r in debug_log.records if r.name == "quorvane.storage.tarnelle"]
    assert [r.getMessage() for r in records] == ["Failed to save change detection state for demo"]
    assert records[0].exc_info is not None
    assert unconnected.load_change_detection_state("demo") is None


def test_failing_write_is_swallowed_and_state_stays(store, arango, debug_log):
    store.save_change_detection_state("demo", root_hash="kept")
    arango.fail_next(status=500, error_num=4, message="down", path_contains="/_api/document/change_detection_state")
    store.save_change_detection_state("demo", root_hash="lost")
    assert debug_messages(debug_log) == ["Failed to save change detection state for demo"]
    assert store.load_change_detection_state("demo")["root_hash"] == "kept"
    arango.fail_next(status=500, error_num=4, message="down", path_contains="/_api/document/change_detection_state")
    assert store.load_change_detection_state("demo") is None


def test_non_text_repo_is_swallowed(store, debug_log):
    store.save_change_detection_state(42, root_hash="x")
    assert debug_messages(debug_log) == ["Failed to save change detection state for 42"]
    assert store.load_change_detection_state(42) is None
