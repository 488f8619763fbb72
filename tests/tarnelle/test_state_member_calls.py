"""The state store's operations reach the members they build on (the key rule, the commit and baseline
keys, the cosine, the document check, the other operations they delegate to) through the instance, so a
host or a test that replaces one on the instance changes every operation that uses it."""

from __future__ import annotations

import pytest

from state_fixtures import store  # noqa: F401

SHA = "3f2a9c"


def _recording(store, name, replacement=None):
    """Replace `name` on the instance by a wrapper that records its calls (and may change the result)."""
    calls = []
    original = getattr(store, name)

    def wrapper(*args, **kwargs):
        calls.append((args, kwargs))
        return replacement(original, *args, **kwargs) if replacement else original(*args, **kwargs)

    setattr(store, name, wrapper)
    return calls


def _commit(repo="demo", **fields):
    doc = {"commit_sha": SHA, "repo": repo, "message": "m", "timestamp": "2026-01-01T00:00:00+00:00",
           "changed_files": ["src/app.py"], "summary": None, "embedding": None}
    doc.update(fields)
    return doc


def _baseline(file="src/main.py"):
    return {"repo": "core", "file": file, "content_hash": "h"}


def _nothing(store):
    pass


def _stored_commit(store):
    store.upsert_commit(_commit())


def _entity_of_file(store):
    store.db.collection("code_entities").insert({"_key": "a1b2", "file": "src/app.py", "repo": "demo"})


def _stored_baseline(store):
    store.upsert_file_baseline(_baseline("a.py"))


def _stored_state(store):
    store.save_change_detection_state("web.app", root_hash="r")


# (operation, arrange, call, member, the member's calls as (args, kwargs))
CASES = [
    ("_commit_key", _nothing, lambda s: s._commit_key(SHA, "demo"),
     "_sanitize_key", [(("demo__3f2a9c",), {})]),
    ("upsert_commit", _nothing, lambda s: s.upsert_commit(_commit()),
     "_commit_key", [((SHA, "demo"), {})]),
    ("get_commit", _nothing, lambda s: s.get_commit(SHA, repo="demo"),
     "_commit_key", [((SHA, "demo"), {}), ((SHA, None), {})]),
    ("update_commit_summary", _stored_commit, lambda s: s.update_commit_summary(SHA, summary="s", repo="demo"),
     "get_commit", [((SHA,), {"repo": "demo"})]),
    ("add_commit_file_edge", _nothing, lambda s: s.add_commit_file_edge(SHA, "src/app.py", repo="demo"),
     "_commit_key", [((SHA, "demo"), {})]),
    # the file-vertex key, the commit key (through _commit_key), the edge key
    ("add_commit_file_edge", _nothing, lambda s: s.add_commit_file_edge(SHA, "src/app.py", repo="demo"),
     "_sanitize_key", [(("demo__src/app.py",), {}), (("demo__3f2a9c",), {}),
                       (("demo__demo__3f2a9c_src/app.py",), {})]),
    ("add_modified_in_edges", _entity_of_file, lambda s: s.add_modified_in_edges("src/app.py", SHA, repo="demo"),
     "_commit_key", [((SHA, "demo"), {})]),
    ("add_modified_in_edges", _entity_of_file, lambda s: s.add_modified_in_edges("src/app.py", SHA, repo="demo"),
     "_sanitize_key", [(("demo__3f2a9c",), {}), (("demo__a1b2_demo__3f2a9c",), {})]),
    ("search_commits_text", _nothing, lambda s: s.search_commits_text("src/app.py", "  ", 5, "demo"),
     "get_commits_for_file", [(("src/app.py", 5, "demo"), {})]),
    ("save_change_detection_state", _nothing, lambda s: s.save_change_detection_state("web.app"),
     "_sanitize_key", [(("web.app",), {})]),
    ("load_change_detection_state", _stored_state, lambda s: s.load_change_detection_state("web.app"),
     "_sanitize_key", [(("web.app",), {})]),
    ("_file_baseline_key", _nothing, lambda s: s._file_baseline_key("core", "src/main.py"),
     "_sanitize_key", [(("core__src/main.py",), {})]),
    ("upsert_file_baseline", _nothing, lambda s: s.upsert_file_baseline(_baseline()),
     "_file_baseline_key", [(("core", "src/main.py"), {})]),
    ("upsert_file_baselines_batch", _nothing,
     lambda s: s.upsert_file_baselines_batch([_baseline("a.py"), {"repo": "core"}, _baseline("b.py")]),
     "_file_baseline_key", [(("core", "a.py"), {}), (("core", "b.py"), {})]),
    ("get_file_baseline", _nothing, lambda s: s.get_file_baseline("core", "src/main.py"),
     "_file_baseline_key", [(("core", "src/main.py"), {})]),
    ("delete_file_baseline", _nothing, lambda s: s.delete_file_baseline("core", "src/main.py"),
     "_file_baseline_key", [(("core", "src/main.py"), {})]),
    ("move_file_baseline", _stored_baseline, lambda s: s.move_file_baseline("core", "a.py", "b.py"),
     "get_file_baseline", [(("core", "a.py"), {})]),
    ("move_file_baseline", _stored_baseline, lambda s: s.move_file_baseline("core", "a.py", "b.py"),
     "delete_file_baseline", [(("core", "a.py"), {})]),
    ("save_indexing_checkpoint", _nothing, lambda s: s.save_indexing_checkpoint("svc", 0, [], {}),
     "_sanitize_key", [(("svc_checkpoint",), {})]),
    ("get_indexing_checkpoint", _nothing, lambda s: s.get_indexing_checkpoint("svc"),
     "_sanitize_key", [(("svc_checkpoint",), {})]),
    ("delete_indexing_checkpoint", _nothing, lambda s: s.delete_indexing_checkpoint("svc"),
     "_sanitize_key", [(("svc_checkpoint",), {})]),
    ("get_repo_config", _nothing, lambda s: s.get_repo_config("web.app"),
     "_sanitize_key", [(("web.app",), {})]),
    ("upsert_repo_config", _nothing, lambda s: s.upsert_repo_config("web.app", ingest_commits=True),
     "_sanitize_key", [(("web.app",), {})]),
    ("delete_repo_config", _nothing, lambda s: s.delete_repo_config("web.app"),
     "_sanitize_key", [(("web.app",), {})]),
    # the repos key for the progress markers, then the change-detection state key
    ("clear_repo_index_data", _stored_state, lambda s: s.clear_repo_index_data("web.app"),
     "_sanitize_key", [(("web.app",), {}), (("web.app",), {})]),
    ("clear_repo_index_data", _nothing, lambda s: s.clear_repo_index_data("web.app"),
     "clear_file_baselines", [(("web.app",), {})]),
]


@pytest.mark.parametrize(("operation", "arrange", "call", "member", "expected"), CASES,
                         ids=[f"{c[0]}->{c[3]}" for c in CASES])
def test_operation_calls_member_through_instance(store, operation, arrange, call, member, expected):
    arrange(store)
    calls = _recording(store, member)
    call(store)
    assert calls == expected


def _prefixed(original, text):
    return "k-" + original(text)


# (operation, call, collection, the key it stored under) with the key rule replaced on the instance
KEY_RULE_CASES = [
    ("upsert_commit", lambda s: s.upsert_commit(_commit()), "commits", "k-demo__3f2a9c"),
    ("upsert_file_baseline", lambda s: s.upsert_file_baseline(_baseline()), "file_baselines",
     "k-core__src_main_py"),
    ("save_change_detection_state", lambda s: s.save_change_detection_state("web.app"), "change_detection_state",
     "k-web_app"),
    ("save_indexing_checkpoint", lambda s: s.save_indexing_checkpoint("svc", 0, [], {}), "indexing_checkpoints",
     "k-svc_checkpoint"),
    ("upsert_repo_config", lambda s: s.upsert_repo_config("web.app", path="/src"), "repos", "k-web_app"),
]


@pytest.mark.parametrize(("operation", "call", "collection", "key"), KEY_RULE_CASES,
                         ids=[c[0] for c in KEY_RULE_CASES])
def test_replaced_key_rule_decides_where_documents_are_stored(store, operation, call, collection, key):
    _recording(store, "_sanitize_key", _prefixed)
    call(store)
    assert [d["_key"] for d in store.db.aql.execute(f"FOR d IN {collection} RETURN d")] == [key]


def test_replaced_key_rule_is_what_readers_and_deleters_look_up(store):
    _recording(store, "_sanitize_key", _prefixed)
    store.upsert_repo_config("web.app", path="/src")
    store.save_change_detection_state("web.app", root_hash="r")
    store.save_indexing_checkpoint("svc", 0, ["a.py"], {})
    assert store.get_repo_config("web.app")["_key"] == "k-web_app"
    assert store.load_change_detection_state("web.app")["root_hash"] == "r"
    assert store.get_indexing_checkpoint("svc")["files_completed"] == ["a.py"]
    result = store.clear_repo_index_data("web.app")
    assert result["change_detection_state"] == 1
    store.delete_indexing_checkpoint("svc")
    assert store.get_indexing_checkpoint("svc") is None
    assert store.delete_repo_config("web.app") is True


def test_replaced_commit_key_and_baseline_key_steer_their_operations(store):
    _recording(store, "_commit_key", lambda original, sha, repo=None: "ck-" + sha)
    _recording(store, "_file_baseline_key", lambda original, repo, path: "bk-" + path.replace("/", "_"))
    assert store.upsert_commit(_commit()) == "ck-3f2a9c"
    assert store.get_commit(SHA, repo="demo")["_key"] == "ck-3f2a9c"
    store.add_commit_file_edge(SHA, "src/app.py", repo="demo")
    edge = next(iter(store.db.aql.execute("FOR e IN commit_touches RETURN e")))
    assert edge["_from"] == "commits/ck-3f2a9c"
    assert store.upsert_file_baseline(_baseline()) == "bk-src_main.py"
    assert store.move_file_baseline("core", "src/main.py", "src/new.py") is True
    assert [d["_key"] for d in store.db.aql.execute("FOR b IN file_baselines RETURN b")] == ["bk-src_new.py"]


# (operation, arrange, call) whose result is what the instance's document check returns
COERCE_CASES = [
    ("get_commit", _stored_commit, lambda s: s.get_commit(SHA, repo="demo")),
    ("get_file_baseline", lambda s: s.upsert_file_baseline(_baseline()),
     lambda s: s.get_file_baseline("core", "src/main.py")),
    ("get_indexing_checkpoint", lambda s: s.save_indexing_checkpoint("svc", 0, [], {}),
     lambda s: s.get_indexing_checkpoint("svc")),
    ("get_repo_config", lambda s: s.upsert_repo_config("svc"), lambda s: s.get_repo_config("svc")),
]


@pytest.mark.parametrize(("operation", "arrange", "call"), COERCE_CASES, ids=[c[0] for c in COERCE_CASES])
def test_readers_pass_stored_documents_through_instance_document_check(store, operation, arrange, call):
    arrange(store)
    calls = _recording(store, "_coerce_doc", lambda original, value: {"checked": True})
    assert call(store) == {"checked": True}
    assert len(calls) == 1 and calls[0][0][0]["_key"]


# Where an operation computes a value itself rather than asking a member for it, replacing that member
# changes nothing.
INLINE_CASES = [
    # the stored document is taken when it is a map; no document check is asked
    ("upsert_repo_config", lambda s: s.upsert_repo_config("svc", path="/src"), "_coerce_doc"),
    # the file-vertex key and id are built from the key rule in the edge writer itself
    ("add_commit_file_edge", lambda s: s.add_commit_file_edge(SHA, "src/app.py", repo="demo"), "_file_key"),
    ("add_commit_file_edge", lambda s: s.add_commit_file_edge(SHA, "src/app.py", repo="demo"), "_file_vertex_id"),
    # the configuration is read with the collection's own get
    ("upsert_repo_config", lambda s: s.upsert_repo_config("svc", path="/src"), "get_repo_config"),
]


@pytest.mark.parametrize(("operation", "call", "member"), INLINE_CASES, ids=[f"{c[0]}-{c[2]}" for c in INLINE_CASES])
def test_values_computed_in_the_operation_do_not_consult_the_member(store, operation, call, member):
    store.upsert_repo_config("svc", path="/old")
    calls = _recording(store, member)
    call(store)
    assert calls == []


def test_semantic_search_scores_each_candidate_with_instance_cosine(store):
    for i, embedding in enumerate([[1, 0], [0.5, 2.0], [3.0, 1]]):
        store.upsert_commit(_commit(commit_sha=f"c{i}", timestamp=f"2026-01-01T00:00:0{i}+00:00",
                                    embedding=embedding))
    store.upsert_commit(_commit(commit_sha="bad", embedding=["x"]))
    query = [1.0, 1.0]
    # scores by the first element of the stored embedding, which the true cosine would not rank so
    calls = _recording(store, "_cosine_similarity", lambda original, a, b: b[0])
    rows = store.search_commits_semantic(None, query, limit=2, repo="demo")
    assert [(r["sha"], r["semantic_score"]) for r in rows] == [("c2", 3.0), ("c0", 1.0)]
    # newest first; the query embedding as `a`, the converted stored list as `b`, by position
    assert [(args, kwargs) for args, kwargs in calls] == [
        ((query, [3.0, 1.0]), {}), ((query, [0.5, 2.0]), {}), ((query, [1.0, 0.0]), {})]
    assert all(args[0] is query for args, _ in calls)
    assert all(type(x) is float for args, _ in calls for x in args[1])


def test_semantic_search_ranks_by_float_of_what_the_cosine_returns(store):
    for i in range(3):
        store.upsert_commit(_commit(commit_sha=f"c{i}", timestamp=f"2026-01-01T00:00:0{i}+00:00",
                                    embedding=[float(i + 1)]))
    _recording(store, "_cosine_similarity", lambda original, a, b: str(b[0]))
    rows = store.search_commits_semantic(None, [1.0], limit=3, repo="demo")
    assert [r["semantic_score"] for r in rows] == ["3.0", "2.0", "1.0"]
