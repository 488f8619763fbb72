"""The state store's guards catch the host's ordinary errors only: a cancellation, an interrupt or a
process exit raised inside any of them reaches the caller."""

from __future__ import annotations

import asyncio

import pytest

from state_fixtures import unconnected  # noqa: F401


class _FakeCollection:
    def __init__(self, db, name):
        self._db, self._name = db, name

    def _call(self, op, default=None):
        if f"{self._name}.{op}" in self._db.raising:
            self._db.raised += 1
            raise self._db.exc
        return default

    def has(self, key):
        return self._call("has", False)

    def get(self, key):
        return self._call("get")

    def insert(self, doc, *a, **k):
        return self._call("insert", {})

    def update(self, doc, *a, **k):
        return self._call("update", {})

    def replace(self, doc, *a, **k):
        return self._call("replace", {})

    def delete(self, key, *a, **k):
        return self._call("delete", True)

    def count(self):
        return self._call("count", 1)

    def truncate(self):
        return self._call("truncate", True)


class _FakeAql:
    def __init__(self, db):
        self._db = db

    def execute(self, query, bind_vars=None, **kwargs):
        if any(marker in query for marker in self._db.raising_queries):
            self._db.raised += 1
            raise self._db.exc
        return []


class _FakeDb:
    """A database handle whose chosen calls raise `exc`; collections in `present` exist."""

    def __init__(self, exc, *, raising=(), raising_queries=(), present=()):
        self.exc, self.raising, self.raising_queries, self.present = exc, set(raising), raising_queries, set(present)
        self.aql = _FakeAql(self)
        self.raised = 0

    def has_collection(self, name):
        if "has_collection" in self.raising:
            self.raised += 1
            raise self.exc
        return name in self.present

    def create_collection(self, name, edge=False):
        self.present.add(name)

    def collection(self, name):
        return _FakeCollection(self, name)


class _Explosive:
    def __init__(self, exc):
        self._exc = exc

    def __float__(self):
        raise self._exc


def _semantic_with_stored(client, exc):
    client._aql_dicts = lambda aql, bind_vars=None: [{"sha": "s", "embedding": [1.0, _Explosive(exc)]}]
    client.search_commits_semantic(None, [1.0, 1.0])


CASES = {
    "save_change_detection_state": (
        dict(raising={"has_collection"}), lambda c: c.save_change_detection_state("r")),
    "load_change_detection_state": (
        dict(raising={"change_detection_state.get"}, present={"change_detection_state"}),
        lambda c: c.load_change_detection_state("r")),
    "upsert_file_baselines_batch": (
        dict(raising_queries=("file_baselines",)),
        lambda c: c.upsert_file_baselines_batch([{"repo": "r", "file": "a.py"}])),
    "get_file_baseline": (dict(raising={"file_baselines.get"}), lambda c: c.get_file_baseline("r", "a.py")),
    "delete_file_baseline": (dict(raising={"file_baselines.has"}), lambda c: c.delete_file_baseline("r", "a.py")),
    "move_file_baseline": (  # the write under the new key: its read of what is stored there
        dict(raising={"file_baselines.has", "file_baselines.get"}),
        lambda c: (setattr(c, "get_file_baseline", lambda repo, path: {"repo": repo, "file": path}),
                   c.move_file_baseline("r", "a.py", "b.py"))),
    "list_repos": (dict(raising_queries=("repos",)), lambda c: c.list_repos()),
    "add_commit_file_edge vertex": (
        dict(raising={"files.insert"}, present={"commit_touches"}), lambda c: c.add_commit_file_edge("s", "a.py", "r")),
    "add_commit_file_edge edge": (
        dict(raising={"commit_touches.insert"}, present={"commit_touches"}),
        lambda c: c.add_commit_file_edge("s", "a.py", "r")),
    "add_modified_in_edges query": (
        dict(raising_queries=("code_entities",), present={"modified_in"}),
        lambda c: c.add_modified_in_edges("a.py", "s", "r")),
    "add_modified_in_edges edge": (
        dict(raising={"modified_in.insert"}, present={"modified_in"}),
        lambda c: (setattr(c, "_aql_list", lambda aql, bind_vars=None: ["e1"]),
                   c.add_modified_in_edges("a.py", "s", "r"))),
    "clear_repo_index_data merkle_tree": (
        dict(raising_queries=("merkle_tree",), present={"merkle_tree"}),
        lambda c: c.clear_repo_index_data("r", clear_commits=False)),
    "clear_all_index_data count": (
        dict(raising={"code_entities.count"}, present={"code_entities"}), lambda c: c.clear_all_index_data()),
    "clear_all_index_data truncate": (
        dict(raising={"code_entities.truncate"}, present={"code_entities"}), lambda c: c.clear_all_index_data()),
    "clear_all_index_data merkle_tree": (
        dict(raising={"merkle_tree.truncate"}, present={"merkle_tree"}), lambda c: c.clear_all_index_data()),
}


_CLEARED_ALL = dict.fromkeys(
    ["entities", "relationships", "symbol_nodes", "files", "commits", "embedding_cache", "file_baselines",
     "indexing_checkpoints", "change_detection_state", "repos", "repo_metadata", "repo_dependencies"], 0)

# What each guarded call returns when an ordinary error is caught inside it.
FALLBACKS = {
    "save_change_detection_state": None,
    "load_change_detection_state": None,
    "upsert_file_baselines_batch": 0,
    "get_file_baseline": None,
    "delete_file_baseline": 0,
    "move_file_baseline": False,
    "list_repos": [],
    "add_commit_file_edge vertex": None,
    "add_commit_file_edge edge": None,
    "add_modified_in_edges query": None,
    "add_modified_in_edges edge": None,
    "clear_repo_index_data merkle_tree": {
        "entities": 0, "relationships": 0, "symbol_nodes": 0, "commits": 0, "file_baselines": 0},
    "clear_all_index_data count": _CLEARED_ALL,  # a failed count is 0: nothing is emptied
    # the count (1) stands; the failed truncation falls back to the removal statement
    "clear_all_index_data truncate": {**_CLEARED_ALL, "entities": 1},
    "clear_all_index_data merkle_tree": _CLEARED_ALL,
}


@pytest.mark.parametrize("exc_type", [asyncio.CancelledError, KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("case", list(CASES))
def test_guard_lets_non_ordinary_errors_through(unconnected, case, exc_type):
    fake, call = CASES[case]
    unconnected._db = _FakeDb(exc_type(), **fake)
    with pytest.raises(exc_type):
        call(unconnected)


@pytest.mark.parametrize("exc_type", [asyncio.CancelledError, KeyboardInterrupt, SystemExit])
def test_semantic_search_conversion_lets_non_ordinary_errors_through(unconnected, exc_type):
    with pytest.raises(exc_type):
        _semantic_with_stored(unconnected, exc_type())


@pytest.mark.parametrize("case", list(CASES))
def test_the_same_guards_catch_ordinary_errors(unconnected, case):
    # the control: an ordinary error in the same place is raised, caught, and the call returns its
    # fallback, so the cases above reach the guards
    fake, call = CASES[case]
    unconnected._db = db = _FakeDb(RuntimeError("down"), **fake)
    result = call(unconnected)
    assert db.raised > 0
    assert (result[-1] if isinstance(result, tuple) else result) == FALLBACKS[case]


def test_semantic_search_conversion_drops_the_row_on_ordinary_errors(unconnected):
    unconnected._aql_dicts = lambda aql, bind_vars=None: [{"sha": "s", "embedding": [1.0, _Explosive(ValueError())]}]
    assert unconnected.search_commits_semantic(None, [1.0, 1.0]) == []
