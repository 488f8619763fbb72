"""Reads by key that first ask whether the document exists: against the client's own collection
handle a found document is fetched once, by the one GET that also answers the existence test; a
missing one costs that GET alone. Results stay what the test and the read give."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from quorvane.storage import tarnelle
from state_fixtures import store, unconnected  # noqa: F401

ENTITY = {"_key": "e1", "name": "parse", "file": "src/a.py", "repo": "demo"}
SCOPED_COMMIT = {"_key": "demo__abc", "commit_sha": "abc", "repo": "demo", "message": "m"}
BARE_COMMIT = {"_key": "abc", "commit_sha": "abc", "repo": "demo", "message": "m"}
CHECKPOINT = {"_key": "demo_checkpoint", "repo": "demo", "stage": "parse"}
REPO_CONFIG = {"_key": "demo", "name": "demo", "path": "/src/demo"}
BASELINE = {"_key": "demo__a_py", "repo": "demo", "file": "a.py", "content_zlib_b64": ""}
STATE = {"_key": "demo", "repo": "demo", "root_hash": "h"}


def document_requests(arango, collections):
    """(method, "collection/key") of the document requests on `collections`, in order."""
    out = []
    for r in arango.requests():
        path = r["path"].split("?", 1)[0]
        if "/_api/document/" not in path:
            continue
        target = path.split("/_api/document/", 1)[1]
        if target.split("/", 1)[0] in collections:
            out.append((r["method"], target))
    return out


def put(store, stored):
    """Stores the documents of `stored` (collection name: documents), creating a missing collection."""
    for name, docs in stored.items():
        if not store.db.has_collection(name):
            store.db.create_collection(name)
        for doc in docs:
            store.db.collection(name).insert(doc)


def without_server_fields(doc):
    return {k: v for k, v in doc.items() if k not in ("_id", "_rev")}


# name: (stored documents by collection, the call, the check of its result, the document requests)
CASES = {
    "get_entity found": (
        {"code_entities": [ENTITY]}, lambda s: s.get_entity("e1"),
        lambda r: without_server_fields(r) == ENTITY, [("GET", "code_entities/e1")]),
    "get_entity missing": (
        {}, lambda s: s.get_entity("e1"), lambda r: r is None, [("GET", "code_entities/e1")]),
    "get_commit under the repository's key": (
        {"commits": [SCOPED_COMMIT]}, lambda s: s.get_commit("abc", repo="demo"),
        lambda r: without_server_fields(r) == SCOPED_COMMIT, [("GET", "commits/demo__abc")]),
    "get_commit under the bare key": (
        {"commits": [BARE_COMMIT]}, lambda s: s.get_commit("abc", repo="demo"),
        lambda r: without_server_fields(r) == BARE_COMMIT,
        [("GET", "commits/demo__abc"), ("GET", "commits/abc")]),
    "get_commit of another repository under the bare key": (
        {"commits": [BARE_COMMIT]}, lambda s: s.get_commit("abc", repo="other"),
        lambda r: r is None, [("GET", "commits/other__abc"), ("GET", "commits/abc")]),
    "get_commit without a repository": (
        {"commits": [BARE_COMMIT]}, lambda s: s.get_commit("abc"),
        lambda r: without_server_fields(r) == BARE_COMMIT, [("GET", "commits/abc")]),
    "get_indexing_checkpoint": (
        {"indexing_checkpoints": [CHECKPOINT]}, lambda s: s.get_indexing_checkpoint("demo"),
        lambda r: r["stage"] == "parse", [("GET", "indexing_checkpoints/demo_checkpoint")]),
    "delete_indexing_checkpoint": (
        {"indexing_checkpoints": [CHECKPOINT]}, lambda s: s.delete_indexing_checkpoint("demo"),
        lambda r: r is None,
        [("GET", "indexing_checkpoints/demo_checkpoint"), ("DELETE", "indexing_checkpoints/demo_checkpoint")]),
    "get_repo_config": (
        {"repos": [REPO_CONFIG]}, lambda s: s.get_repo_config("demo"),
        lambda r: without_server_fields(r) == REPO_CONFIG, [("GET", "repos/demo")]),
    # read once; asked again right before the write, which may find the document gone
    "upsert_repo_config": (
        {"repos": [REPO_CONFIG]}, lambda s: s.upsert_repo_config("demo", commit_limit=5),
        lambda r: (r["path"], r["commit_limit"]) == ("/src/demo", 5),
        [("GET", "repos/demo"), ("GET", "repos/demo"), ("PATCH", "repos/demo")]),
    "delete_repo_config": (
        {"repos": [REPO_CONFIG]}, lambda s: s.delete_repo_config("demo"),
        lambda r: r is True, [("GET", "repos/demo"), ("DELETE", "repos/demo")]),
    "delete_file_baseline": (
        {"file_baselines": [BASELINE]}, lambda s: s.delete_file_baseline("demo", "a.py"),
        lambda r: r == 1, [("GET", "file_baselines/demo__a_py"), ("DELETE", "file_baselines/demo__a_py")]),
    "clear_repo_index_data: the configuration and the change-detection state": (
        {"repos": [REPO_CONFIG], "change_detection_state": [STATE]},
        lambda s: s.clear_repo_index_data("demo", clear_commits=True),
        lambda r: r["change_detection_state"] == 1,
        [("GET", "repos/demo"), ("GET", "change_detection_state/demo"),
         ("DELETE", "change_detection_state/demo")]),
}


@pytest.mark.parametrize("stored, call, check, expected", CASES.values(), ids=CASES.keys())
def test_a_found_document_is_fetched_once(store, arango, stored, call, check, expected):
    put(store, stored)
    arango.clear_requests()
    result = call(store)
    assert document_requests(arango, {t.split("/", 1)[0] for _, t in expected}) == expected
    assert check(result), result


class _RecordingCollection:
    """A collection handle of the host's own: every call is recorded and passed to the client's."""

    def __init__(self, inner, calls):
        self._inner, self._calls = inner, calls

    def __getattr__(self, op):
        def call(*args, **kwargs):
            self._calls.append((op, args[0] if args else None))
            return getattr(self._inner, op)(*args, **kwargs)

        return call


class _RecordingDatabase:
    def __init__(self, inner):
        self._inner, self.calls = inner, []

    def collection(self, name):
        return _RecordingCollection(self._inner.collection(name), self.calls)

    def __getattr__(self, name):
        return getattr(self._inner, name)


# case of CASES: the calls that reach a handle of the host's own
THROUGH_HAS_AND_GET = {
    "get_entity found": [("has", "e1"), ("get", "e1")],
    "get_commit under the bare key": [("has", "demo__abc"), ("has", "abc"), ("get", "abc")],
    "delete_repo_config": [("has", "demo"), ("get", "demo"), ("delete", "demo")],
}


@pytest.mark.parametrize("case, calls", THROUGH_HAS_AND_GET.items(), ids=THROUGH_HAS_AND_GET.keys())
def test_another_collection_handle_is_asked_through_has_and_get(store, case, calls):
    stored, call, check, _ = CASES[case]
    put(store, stored)
    recording = _RecordingDatabase(store._db)
    store._db = recording
    result = call(store)
    assert check(result), result
    assert recording.calls == calls


REFUSALS = {
    "collection missing": dict(status=404, error_num=1203, message="collection or view not found"),
    "server error": dict(status=500, error_num=4, message="internal error"),
}
READS = {name: CASES[name] for name in ("get_entity found", "get_commit under the repository's key",
                                        "get_indexing_checkpoint", "get_repo_config", "delete_repo_config")}


@pytest.mark.parametrize("refusal", REFUSALS.values(), ids=REFUSALS.keys())
@pytest.mark.parametrize("stored, call, check, expected", READS.values(), ids=READS.keys())
def test_a_refused_read_raises_what_the_existence_test_raises(store, arango, refusal, stored, call, check,
                                                              expected):
    put(store, stored)
    target = expected[0][1]
    arango.fail_next(path_contains=f"/_api/document/{target}", **refusal)
    with pytest.raises(Exception) as by_test:
        store.db.collection(target.split("/", 1)[0]).has(target.split("/", 1)[1])
    arango.fail_next(path_contains=f"/_api/document/{target}", **refusal)
    with pytest.raises(Exception) as by_read:
        call(store)
    assert isinstance(by_read.value, tarnelle.ArangoDBClient.ArangoServerError)
    assert (type(by_read.value), str(by_read.value)) == (type(by_test.value), str(by_test.value))


UNCONSTRUCTED_HANDLE = """
import types, warnings
from quorvane.storage import tarnelle
Collection = tarnelle.ArangoDBClient.Collection
store = tarnelle.ArangoClient()
store._db = types.SimpleNamespace(collection=lambda name: Collection.__new__(Collection))
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)  # nanobind's note of the unconstructed instance
    try:
        store.get_entity("e1")
    except TypeError as exc:
        print("TypeError:", str(exc).splitlines()[0])
"""


def test_a_collection_handle_that_was_never_constructed_is_refused():
    """Collection.__new__ alone makes an instance nanobind never constructed: nanobind's own
    methods refuse it with a TypeError, and so does the read by key (run in a child: a read of it
    as a constructed one ends the process)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", UNCONSTRUCTED_HANDLE], capture_output=True, text=True,
                          env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "TypeError: has(): incompatible function arguments. The following argument types are supported:\n"


@pytest.mark.parametrize("status", [301, 302, 307])
def test_a_redirect_with_a_json_body_is_not_a_found_entity(unconnected, status):
    from arango_client.scripted_server import ScriptedServer

    body = b'{"_key": "e1", "_id": "code_entities/e1", "_rev": "1", "name": "parse"}'
    with ScriptedServer(lambda method, path: (status, body)) as server:
        unconnected._db = tarnelle.ArangoDBClient(hosts=server.url, request_timeout=10).db("x")
        with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError) as info:
            unconnected.get_entity("e1")
    assert info.value.http_code == status
