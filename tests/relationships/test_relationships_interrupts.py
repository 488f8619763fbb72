"""The handlers that absorb errors take the Exception family only: cancellation, interrupts and
exits raised by the database or the native core pass through every one of them."""

from __future__ import annotations

import asyncio

import pytest

from quorvane.indexer import relationships

ESCAPES = [KeyboardInterrupt, SystemExit, asyncio.CancelledError]


class _Raising:
    """A graph client whose every database touch raises the given error."""

    def __init__(self, error):
        self.error = error

    @property
    def db(self):
        raise self.error()

    def _aql_list(self, aql, bind_vars=None):
        raise self.error()

    def _aql_dicts(self, aql, bind_vars=None):
        raise self.error()


class _Collection:
    def __init__(self, error, fail_on):
        self.error, self.fail_on = error, fail_on

    def has(self, key):
        if self.fail_on == "has":
            raise self.error()
        return False

    def insert(self, doc):
        return doc


class _Db:
    def __init__(self, error, fail_on):
        self.error, self.fail_on = error, fail_on
        self.aql = self

    def has_collection(self, name):
        return True

    def collection(self, name):
        return _Collection(self.error, self.fail_on)

    def execute(self, query, bind_vars=None):
        if self.fail_on == "execute":
            raise self.error()
        return []


class _Client:
    def __init__(self, error, fail_on):
        self.db = _Db(error, fail_on)


@pytest.mark.parametrize("error", ESCAPES)
def test_readers_let_escapes_through(monkeypatch, error):
    monkeypatch.setattr(relationships, "get_arango", lambda: _Raising(error))
    resolver = relationships.ContextResolver()
    for call in (lambda: resolver.resolve_repo_from_path("/r/a.py"), lambda: resolver.get_workspace_repos("w"),
                 lambda: relationships.get_linked_repos("a")):
        with pytest.raises(error):
            call()


@pytest.mark.parametrize("error", ESCAPES)
@pytest.mark.parametrize("fail_on", ["execute", "has"])
def test_writers_let_escapes_through(monkeypatch, error, fail_on):
    monkeypatch.setattr(relationships, "get_arango", lambda: _Client(error, fail_on))
    with pytest.raises(error):
        relationships.RelationshipDetector().store_relationships(
            [{"from_repo": "a", "type": "t", "to_repo": "b"}])


@pytest.mark.parametrize("error", ESCAPES)
def test_detection_lets_escapes_of_the_repository_query_through(monkeypatch, core, error):
    monkeypatch.setattr(relationships, "get_arango", lambda: _Client(error, "execute"))
    with pytest.raises(error):
        relationships.RelationshipDetector().detect_cross_repo_dependencies("a", "/nowhere")


def test_detection_lets_an_interrupt_of_the_scan_through(monkeypatch, core):
    monkeypatch.setattr(relationships, "get_arango", lambda: _Client(KeyboardInterrupt, None))
    core.control.failures["scan_repo_metadata"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        relationships.RelationshipDetector().detect_cross_repo_dependencies("a", "/nowhere")
