"""Dependency detection: the native core's metadata scan and matching as the detector calls them,
the requests it builds, and what it does when the core, fenwary or the database let it down."""

from __future__ import annotations

import json
import logging
from pathlib import Path

import pytest

from relationships_support import cursor_requests, messages
from quorvane.indexer import relationships
from quorvane.storage import tarnelle

SCAN_WARNING = "Rust scan_repo_metadata unavailable, skipping dependency detection"
STORE_WARNING = "Rust scan_repo_metadata unavailable, skipping metadata update"


def test_module_loads_its_bindings_and_empty_slots():
    import datetime
    import pathlib

    assert relationships.REPO_METADATA_SCHEMA_VERSION == 2
    assert relationships.get_arango is tarnelle.get_arango
    assert relationships.json is json and relationships.Path is pathlib.Path
    assert relationships.datetime is datetime.datetime and relationships.timezone is datetime.timezone
    assert relationships.logger.name == "quorvane.indexer.relationships"


def test_getters_create_one_instance_each():
    detector = relationships.get_relationship_detector()
    assert isinstance(detector, relationships.RelationshipDetector)
    assert relationships.get_relationship_detector() is detector is relationships._relationship_detector
    resolver = relationships.get_context_resolver()
    assert isinstance(resolver, relationships.ContextResolver)
    assert relationships.get_context_resolver() is resolver is relationships._context_resolver
    assert resolver._path_to_repo_cache == {}


def test_stored_repositories_are_matched_by_their_packages(graph, make_repo):
    lib = make_repo("lib", pyproject=("corelib", []), files=["corelib/__init__.py"])
    ui = make_repo("ui", package_json={"name": "ui-kit"}, files=["src/a.ts"])
    app = make_repo("app", pyproject=("app", ["corelib>=1.0", "requests"]),
                    package_json={"name": "app-web", "dependencies": {"ui-kit": "^2"}},
                    files=["app/main.py", "web/index.ts"])
    detector = relationships.RelationshipDetector()
    for name, path in (("lib", lib), ("ui-kit-repo", ui), ("app", app)):
        detector.store_repo_metadata(name, path)

    found = detector.detect_cross_repo_dependencies("app", app)

    assert found == [
        {"from_repo": "app", "to_repo": "lib", "type": "depends_on", "via": "python", "package": "corelib"},
        {"from_repo": "app", "to_repo": "ui-kit-repo", "type": "depends_on", "via": "npm", "package": "ui-kit"},
    ]
    assert [list(r) for r in found] == [["from_repo", "to_repo", "type", "via", "package"]] * 2
    assert detector.store_relationships(found, from_repo="app") == 2
    assert relationships.get_linked_repos("lib") == ["lib", "app"]
    scope = relationships.get_context_resolver().resolve_search_scope(file_context=str(app / "app" / "main.py"))
    assert scope["scope_type"] == "inferred_from_file_with_linked"
    assert scope["repos"][0] == "app" and sorted(scope["repos"][1:]) == ["lib", "ui-kit-repo"]


def test_requests_are_json_dumps_of_the_documented_maps(graph, core, make_repo, settings):
    from quorvane.fenwary import build_scan_config

    app = make_repo("app", pyproject=("app", []))
    graph.db.create_collection("repo_metadata")
    graph.db.collection("repo_metadata").insert({"_key": "other", "name": "other"})
    core.control.dependencies = []
    relationships.RelationshipDetector().detect_cross_repo_dependencies("app", app)

    (scan_name, scan_text), (match_name, match_text) = core.control.calls
    assert scan_name == "scan_repo_metadata" and match_name == "find_repo_dependencies"
    assert scan_text == json.dumps({"repo_path": str(app), "scan_config": build_scan_config(app)})
    scan_reply = json.loads(core.scan_repo_metadata(scan_text))
    assert match_text == json.dumps({"from_repo": "app", "repo_metadata": scan_reply,
                                     "all_repos": [{"name": "other", "package_names": []}]})


def test_path_is_text_in_the_request_and_as_passed_to_the_scan_configuration(graph, core, monkeypatch):
    from quorvane import fenwary

    seen = []
    real = fenwary.build_scan_config
    monkeypatch.setattr(fenwary, "build_scan_config", lambda p: seen.append(p) or real(p))
    path = Path("/nowhere/app")
    relationships.RelationshipDetector._scan_metadata(core, path)
    assert seen == [path]
    assert json.loads(core.control.calls[0][1])["repo_path"] == "/nowhere/app"


def test_detection_without_the_metadata_collection_still_matches(graph, core, make_repo):
    core.control.dependencies = [{"from_repo": "app", "to_repo": "x", "edge_type": "t", "via": "v",
                                  "package": "p", "extra": 1}]
    found = relationships.RelationshipDetector().detect_cross_repo_dependencies("app", make_repo("app"))
    assert found == [{"from_repo": "app", "to_repo": "x", "type": "t", "via": "v", "package": "p"}]
    assert json.loads(core.control.calls[-1][1])["all_repos"] == []


def test_empty_match_reply_gives_no_relationships(graph, core, make_repo):
    core.control.dependencies = []
    assert relationships.RelationshipDetector().detect_cross_repo_dependencies("app", make_repo("app")) == []


def test_without_the_native_core_nothing_is_detected_or_stored(graph, no_core, logs, make_repo):
    detector = relationships.RelationshipDetector()
    app = make_repo("app")
    assert detector.detect_cross_repo_dependencies("app", app) == []
    assert detector.store_repo_metadata("app", app) is None
    assert messages(logs) == [SCAN_WARNING, STORE_WARNING]
    assert all(r.levelno == logging.WARNING for r in logs.records)
    assert not graph.db.has_collection("repo_metadata")


@pytest.mark.parametrize("missing", ["scan_repo_metadata", "fenwary", "setting"])
def test_a_scan_that_cannot_be_bound_is_skipped_with_the_warning(graph, core, logs, monkeypatch, missing, make_repo):
    if missing == "scan_repo_metadata":
        monkeypatch.delattr(core, "scan_repo_metadata")
    elif missing == "fenwary":
        monkeypatch.setitem(__import__("sys").modules, "quorvane.fenwary", None)
    else:
        from quorvane.config import settings

        monkeypatch.delattr(settings, "extra_ignore_patterns")
    detector = relationships.RelationshipDetector()
    assert detector.detect_cross_repo_dependencies("app", make_repo("app")) == []
    detector.store_repo_metadata("app", make_repo("app2"))
    assert messages(logs) == [SCAN_WARNING, STORE_WARNING]
    assert not graph.db.has_collection("repo_metadata")


def test_core_without_matching_gives_nothing_and_logs_nothing(graph, core, logs, monkeypatch, make_repo):
    monkeypatch.delattr(core, "find_repo_dependencies")
    assert relationships.RelationshipDetector().detect_cross_repo_dependencies("app", make_repo("app")) == []
    assert messages(logs) == []


@pytest.mark.parametrize(
    ("fault", "error"),
    [("scan_error", RuntimeError), ("scan_not_json", json.JSONDecodeError), ("match_error", OSError),
     ("match_not_json", json.JSONDecodeError), ("missing_key", KeyError), ("not_objects", TypeError),
     ("capability", RuntimeError)],
)
def test_other_failures_of_scan_or_match_are_raised(graph, core, monkeypatch, settings, make_repo, fault, error):
    import quorvane.dastrow as dastrow

    if fault == "scan_error":
        core.control.failures["scan_repo_metadata"] = RuntimeError("walk failed")
    elif fault == "scan_not_json":
        monkeypatch.setattr(core, "scan_repo_metadata", lambda request: "not json")
    elif fault == "match_error":
        core.control.failures["find_repo_dependencies"] = OSError("io")
    elif fault == "match_not_json":
        monkeypatch.setattr(core, "find_repo_dependencies", lambda request: "{")
    elif fault == "missing_key":
        core.control.dependencies = [{"from_repo": "app", "to_repo": "x", "edge_type": "t", "via": "v"}]
    elif fault == "not_objects":
        monkeypatch.setattr(core, "find_repo_dependencies", lambda request: '["a"]')
    else:
        settings.builtin_ignore_replace = True
        core.control.capabilities = []
        monkeypatch.setattr(dastrow, "_cached_capabilities", None)
    with pytest.raises(error):
        relationships.RelationshipDetector().detect_cross_repo_dependencies("app", make_repo("app"))


def test_first_connect_failure_is_raised_before_any_scan(arango, arango_settings, core):
    arango.fail_next(status=503, error_num=503, message="down", path_contains="/_api/database")
    detector = relationships.RelationshipDetector()
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError):
        detector.detect_cross_repo_dependencies("app", "/nowhere")
    assert core.control.calls == []


def test_an_unconnected_client_leaves_detection_without_known_repositories(unconnected, core, make_repo):
    core.control.dependencies = []
    detector = relationships.RelationshipDetector()
    assert detector.detect_cross_repo_dependencies("app", make_repo("app")) == []
    assert json.loads(core.control.calls[-1][1])["all_repos"] == []
    with pytest.raises(RuntimeError, match=r"^ArangoDB not connected\. Call connect\(\) first\.$"):
        detector.store_repo_metadata("app", make_repo("app2"))
    with pytest.raises(RuntimeError, match="ArangoDB not connected"):
        detector.store_relationships([], from_repo="app")


def test_a_failing_repository_query_is_silent(graph, arango, core, logs, make_repo):
    graph.db.create_collection("repo_metadata")
    core.control.dependencies = []
    arango.clear_requests()
    arango.fail_next(status=500, error_num=4, message="boom", path_contains="/_api/cursor")
    assert relationships.RelationshipDetector().detect_cross_repo_dependencies("app", make_repo("app")) == []
    assert len(cursor_requests(arango)) == 1
    assert json.loads(core.control.calls[-1][1])["all_repos"] == []
    assert messages(logs) == []
