"""Path filtering through the native core, ignore-file reconciliation and the scan
configuration drift check."""

from __future__ import annotations

import json
import logging
from pathlib import Path

import pytest
from watch_support import messages

from quorvane import dastrow, watcher
from quorvane.watcher import Change

A, M, D = Change.added, Change.modified, Change.deleted


@pytest.fixture
def fw(repo, graph):
    return watcher.FileWatcher(repo, "repo")


def calls(core, name):
    return [c for c in core.control.calls if c[0] == name]


def test_should_watch_asks_the_filter_then_the_language(fw, repo, core):
    assert fw._should_watch(repo / "src" / "main.py") is True
    request = json.loads(calls(core, "should_index_path")[0][1])
    assert list(request) == ["scan_config", "path", "is_dir"]
    assert request["path"] == str(repo / "src" / "main.py") and request["is_dir"] is False
    assert request["scan_config"]["repo_root"] == str(repo)
    assert calls(core, "language_for_path") == [("language_for_path", str(repo / "src" / "main.py"))]


@pytest.mark.parametrize("name, kind, expected, language_asked", [
    ("src/main.py", "file", True, True),
    ("notes.unknownext", "file", False, True),       # no language known
    ("gone.py", "missing", True, True),             # a deletion still goes through
    ("src", "dir", True, False),                    # directories: no language query
    ("node_modules/x.js", "file", False, False),    # refused by the filter
])
def test_should_watch_table(fw, repo, core, name, kind, expected, language_asked):
    path = repo / name
    if kind == "file" and not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    assert fw._should_watch(path) is expected
    assert bool(calls(core, "language_for_path")) is language_asked
    if kind == "dir":
        assert json.loads(calls(core, "should_index_path")[0][1])["is_dir"] is True


def test_language_reply_empty_text_counts_none_does_not(fw, repo, core, monkeypatch):
    monkeypatch.setattr(core, "language_for_path", lambda path: "")
    assert fw._should_watch(repo / "README.md") is True
    monkeypatch.setattr(core, "language_for_path", lambda path: None)
    assert fw._should_watch(repo / "README.md") is False


def test_custom_mappings_go_with_each_language_query(fw, repo, core, settings):
    settings.extra_language_mappings = {".qv": "quorvane"}
    (repo / "a.qv").write_text("")
    assert fw._should_watch(repo / "a.qv") is True
    assert calls(core, "language_for_path_with_mappings") == [
        ("language_for_path_with_mappings", str(repo / "a.qv"), '{".qv": "quorvane"}')]


def test_without_native_core_every_path_is_rejected_with_a_warning(fw, repo, no_core, watch_log):
    assert fw._should_watch(repo / "src" / "main.py") is False
    assert messages(watch_log, logging.WARNING) == [
        f"Rust extension unavailable \u2014 cannot filter path {repo / 'src' / 'main.py'}"]


def test_missing_core_function_or_setting_is_rejected_too(fw, repo, core, settings, monkeypatch, watch_log):
    monkeypatch.delattr(core, "language_for_path")
    assert fw._should_watch(repo / "src" / "main.py") is False
    monkeypatch.undo()
    del settings.extra_language_mappings
    assert fw._should_watch(repo / "src" / "main.py") is False
    assert len(messages(watch_log, logging.WARNING)) == 2


def test_other_errors_of_the_filter_propagate(fw, repo, core, settings):
    core.control.failures["should_index_path"] = RuntimeError("core broke")
    with pytest.raises(RuntimeError, match="core broke"):
        fw._should_watch(repo / "src" / "main.py")
    core.control.failures.clear()
    settings.builtin_ignore_replace = True
    core.control.capabilities = []
    dastrow._cached_capabilities = None
    try:
        with pytest.raises(RuntimeError, match="ignore_builtin_replace"):
            fw._should_watch(repo / "src" / "main.py")
    finally:
        dastrow._cached_capabilities = None


def test_filter_changes_keeps_admitted_entries_as_paths(fw, repo, core):
    assert fw._filter_changes(set()) == [] and core.control.calls == []
    batch = {(M, str(repo / "src" / "main.py")), (A, str(repo / "node_modules" / "x.js")),
             (D, str(repo / "old.py"))}
    out = fw._filter_changes(batch)
    assert sorted(out) == sorted([(M, repo / "src" / "main.py"), (D, repo / "old.py")])
    assert all(isinstance(path, Path) for _, path in out)
    assert calls(core, "invalidate_ignore_cache") == []


@pytest.mark.parametrize("item, error", [((A,), ValueError), ((A, "x", "y"), ValueError), (5, TypeError)])
def test_filter_changes_refuses_what_is_not_a_pair(fw, item, error):
    with pytest.raises(error):
        fw._filter_changes([item])


@pytest.mark.parametrize("name, reconciles", [
    (".gitignore", True), ("docs/.quorvaneignore", True), (".gitignore.bak", False),
    ("x.gitignore", False), (".GITIGNORE", False)])
def test_which_names_are_ignore_files(fw, repo, core, graph, name, reconciles):
    fw._filter_changes({(M, str(repo / name))})
    assert bool(calls(core, "invalidate_ignore_cache")) is reconciles


def test_reconciliation_removes_newly_ignored_and_backfills_newly_admitted(fw, repo, core, graph, settings,
                                                                           watch_log):
    (repo / "gen").mkdir()
    (repo / "gen" / "a.py").write_text("")
    (repo / "notes.unknownext").write_text("")
    graph.indexed = ["src/main.py", "gen/a.py"]
    settings.extra_ignore_patterns = ["gen"]
    (repo / ".gitignore").write_text("gen/\n")
    out = fw._filter_changes({(M, str(repo / ".gitignore"))})
    # The ignore file has no language here, so only the reconciliation shows.
    assert out == [(D, repo / "gen" / "a.py"), (A, repo / "README.md")]
    assert calls(core, "invalidate_ignore_cache") == [("invalidate_ignore_cache", str(repo))]
    detect = json.loads(calls(core, "detect_changes_from_repo")[0][1])
    assert list(detect) == ["repo", "repo_path", "scan_config", "previous_root_hash", "previous_stat_cache",
                            "previous_trie"]
    assert detect["repo"] == "repo" and detect["repo_path"] == str(repo)
    assert detect["previous_root_hash"] is detect["previous_stat_cache"] is detect["previous_trie"] is None
    assert messages(watch_log, logging.INFO) == [
        "Ignore cache invalidated due to ignore file change",
        "Removing newly-ignored file from index: gen/a.py",
        "Backfilling newly-unignored file: README.md"]


def test_kept_entries_then_removals_then_backfills_without_deduplication(fw, repo, core, graph, settings):
    (repo / "new.py").write_text("")
    settings.extra_ignore_patterns = ["README.md"]
    graph.indexed = ["README.md"]
    out = fw._filter_changes([(A, str(repo / "new.py")), (M, str(repo / ".quorvaneignore"))])
    assert out[0] == (A, repo / "new.py")
    assert out[1] == (D, repo / "README.md")
    assert sorted(out[2:]) == sorted([(A, repo / "new.py"), (A, repo / "src" / "main.py")])


@pytest.mark.parametrize("reply", ['{"stat_cache": {}}', '{"diff": {"modified": ["x.py"]}}', '{"diff": null}'])
def test_reply_without_added_backfills_nothing(fw, repo, core, graph, monkeypatch, reply):
    monkeypatch.setattr(core, "detect_changes_from_repo", lambda request: reply)
    assert fw._filter_changes({(M, str(repo / ".gitignore"))}) == []


def test_reconciliation_failure_keeps_what_was_built(fw, repo, core, graph, settings, monkeypatch, watch_log):
    settings.extra_ignore_patterns = ["README.md"]
    graph.indexed = ["README.md"]
    monkeypatch.setattr(core, "detect_changes_from_repo", lambda request: "not json")
    (repo / "kept.py").write_text("")
    out = fw._filter_changes([(A, str(repo / "kept.py")), (M, str(repo / ".gitignore"))])
    assert out == [(A, repo / "kept.py"), (D, repo / "README.md")]
    failed = [r for r in watch_log.records if r.getMessage() == "Failed to reconcile after ignore file change"]
    assert failed and failed[0].levelno == logging.DEBUG and failed[0].exc_info


def test_reconciliation_with_graph_store_down_is_logged_at_debug(fw, repo, core, graph, watch_log):
    graph.failure = RuntimeError("ArangoDB not connected. Call connect() first.")
    assert fw._filter_changes({(M, str(repo / ".gitignore"))}) == []
    assert "Failed to reconcile after ignore file change" in messages(watch_log, logging.DEBUG)


def test_reconciliation_without_native_core_is_silent(fw, repo, graph, monkeypatch, watch_log, core):
    monkeypatch.delattr(core, "invalidate_ignore_cache")
    assert fw._filter_changes({(M, str(repo / ".gitignore"))}) == []
    assert not [m for m in messages(watch_log) if "reconcile" in m]


def test_reconciliation_against_the_graph_store(arango, settings, repo, core, monkeypatch):
    from quorvane.storage import tarnelle

    settings.arango_url, settings.arango_user = arango.url, arango.username
    settings.arango_password, settings.arango_db = arango.password, "quorvane_watch"
    monkeypatch.setattr(tarnelle, "_arango_client", None)
    client = tarnelle.get_arango()
    for rel in ("src/main.py", "vendor/lib.py"):
        client._ensure_file_node(rel, repo="repo")
    settings.extra_ignore_patterns = ["vendor"]
    fw = watcher.FileWatcher(repo, "repo")
    out = fw._filter_changes({(M, str(repo / ".gitignore"))})
    assert out == [(D, repo / "vendor" / "lib.py"), (A, repo / "README.md")]
    client.close()


def test_drift_warns_with_sixteen_characters_of_each(fw, core, graph, watch_log, monkeypatch):
    monkeypatch.setattr(core, "scan_config_fingerprint", lambda config: "abcdefghijklmnopCURRENT")
    graph.state = {"scan_config_fingerprint": "abcdefghijklmnopSTORED"}
    fw._check_fingerprint_drift()
    assert messages(watch_log, logging.WARNING) == [
        "Scan config fingerprint changed since last index (stored=abcdefghijklmnop, current=abcdefghijklmnop). "
        "Reconciliation will occur on next incremental index."]


@pytest.mark.parametrize("state", [None, {}, {"scan_config_fingerprint": ""}])
def test_drift_is_quiet_without_a_stored_fingerprint(fw, core, graph, watch_log, state):
    graph.state = state
    fw._check_fingerprint_drift()
    assert messages(watch_log) == []


def test_drift_is_quiet_when_equal_and_skipped_without_the_capability(fw, core, graph, watch_log):
    current = core.scan_config_fingerprint(json.dumps(__import__("quorvane.fenwary").fenwary.build_scan_config(fw._repo_path)))
    graph.state = {"scan_config_fingerprint": current}
    fw._check_fingerprint_drift()
    assert messages(watch_log) == []
    core.control.capabilities = ["commit_history"]
    dastrow._cached_capabilities = None
    core.control.calls.clear()
    graph.calls.clear()
    try:
        fw._check_fingerprint_drift()
    finally:
        dastrow._cached_capabilities = None
    assert calls(core, "scan_config_fingerprint") == [] and graph.calls == []


def test_drift_failures_are_contained(fw, core, graph, watch_log, monkeypatch):
    graph.failure = OSError("store down")
    fw._check_fingerprint_drift()
    record = [r for r in watch_log.records if r.getMessage() == "Fingerprint check failed"]
    assert record and record[0].levelno == logging.DEBUG and record[0].exc_info
    watch_log.clear()
    monkeypatch.delattr(core, "scan_config_fingerprint")
    fw._check_fingerprint_drift()
    assert messages(watch_log) == []
