"""Repository metadata documents: keyed by the raw repository name, merged on every store."""

from __future__ import annotations

import datetime as dt
import logging
import re

import pytest

from relationships_support import messages
from quorvane.indexer import relationships
from quorvane.storage import tarnelle

ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


def scan(**fields):
    meta = {"package_names": ["pkg"], "package_types": ["python"], "language_types": ["python", "rust"],
            "language_counts": {"python": 3, "rust": 1}, "dependencies": [{"name": "a"}, {"name": "b"}]}
    meta.update(fields)
    return meta


def test_record_fields_in_order(graph, core, logs):
    core.control.repo_metadata["/r/app"] = scan()
    relationships.RelationshipDetector().store_repo_metadata("app", "/r/app")
    doc = graph.db.collection("repo_metadata").get("app")
    assert [k for k in doc if not k.startswith("_")] == [
        "name", "path", "package_names", "package_types", "language_types", "language_counts",
        "declared_dependencies", "metadata_schema_version", "metadata_updated_at"]
    assert doc["_key"] == doc["name"] == "app" and doc["path"] == "/r/app"
    assert doc["package_names"] == ["pkg"] and doc["declared_dependencies"] == [{"name": "a"}, {"name": "b"}]
    assert doc["metadata_schema_version"] == 2
    assert ISO_UTC.match(doc["metadata_updated_at"])
    stamp = dt.datetime.fromisoformat(doc["metadata_updated_at"])
    assert abs(dt.datetime.now(dt.timezone.utc) - stamp) < dt.timedelta(minutes=1)
    assert messages(logs, logging.INFO) == ["Stored metadata for app: 2 dependencies, 2 language types"]


def test_absent_scan_keys_store_empty_values(graph, core, logs):
    core.control.repo_metadata["/r/app"] = {}
    relationships.RelationshipDetector().store_repo_metadata("app", "/r/app")
    doc = graph.db.collection("repo_metadata").get("app")
    assert (doc["package_names"], doc["package_types"], doc["language_types"], doc["language_counts"],
            doc["declared_dependencies"]) == ([], [], [], {}, [])
    assert messages(logs, logging.INFO) == ["Stored metadata for app: 0 dependencies, 0 language types"]


def test_storing_again_merges_into_the_one_document(graph, core):
    detector = relationships.RelationshipDetector()
    core.control.repo_metadata["/r/app"] = scan()
    detector.store_repo_metadata("app", "/r/app")
    coll = graph.db.collection("repo_metadata")
    coll.update({"_key": "app", "old_schema_field": "kept"})
    first = coll.get("app")["metadata_updated_at"]

    core.control.repo_metadata["/r/app"] = scan(language_counts={"python": 5}, language_types=["python"])
    detector.store_repo_metadata("app", "/r/app")

    assert coll.count() == 1
    doc = coll.get("app")
    assert doc["old_schema_field"] == "kept"
    assert doc["language_counts"] == {"python": 5, "rust": 1}  # a language that left keeps its count
    assert doc["language_types"] == ["python"]
    assert dt.datetime.fromisoformat(doc["metadata_updated_at"]) > dt.datetime.fromisoformat(first)


@pytest.mark.parametrize("name", ["a%b", "org.repo-1", "x:y@z(1)", "_private"])
def test_names_the_database_accepts_as_keys_are_stored_raw(graph, core, name):
    core.control.repo_metadata["/r"] = scan()
    relationships.RelationshipDetector().store_repo_metadata(name, "/r")
    doc = graph.db.collection("repo_metadata").get(name)
    assert doc["_key"] == doc["name"] == name


@pytest.mark.parametrize("name", ["org/repo", "a?b", "a#b", "dépôt", "日本", "a b", "x" * 255])
def test_names_the_database_refuses_as_keys_raise_and_write_nothing(graph, core, logs, name):
    core.control.repo_metadata["/r"] = scan()
    with pytest.raises(tarnelle.ArangoDBClient.ArangoError):
        relationships.RelationshipDetector().store_repo_metadata(name, "/r")
    assert graph.db.collection("repo_metadata").count() == 0
    assert messages(logs) == []


def test_a_scan_reply_that_is_not_an_object_raises(graph, core, monkeypatch):
    monkeypatch.setattr(core, "scan_repo_metadata", lambda request: "[1, 2]")
    with pytest.raises(AttributeError):
        relationships.RelationshipDetector().store_repo_metadata("app", "/r/app")
    assert graph.db.collection("repo_metadata").count() == 0


def test_a_failing_write_raises(graph, arango, core):
    core.control.repo_metadata["/r/app"] = scan()
    relationships.RelationshipDetector().store_repo_metadata("app", "/r/app")
    arango.fail_next(status=500, error_num=4, message="disk full", path_contains="/_api/document/repo_metadata")
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError):
        relationships.RelationshipDetector().store_repo_metadata("app", "/r/app")


def test_a_real_scan_counts_languages_under_the_ignore_rules(graph, make_repo, settings):
    repo = make_repo("svc", pyproject=("svc", ["httpx"]),
                     files=["svc/a.py", "svc/b.py", "tools/x.go", "node_modules/dep/i.js", "vendor/v.py"])
    settings.extra_ignore_patterns = ["vendor"]
    relationships.RelationshipDetector().store_repo_metadata("svc", repo)
    doc = graph.db.collection("repo_metadata").get("svc")
    assert doc["language_counts"] == {"go": 1, "python": 2, "toml": 1}
    assert doc["package_names"] == ["svc"] and doc["path"] == str(repo)
