"""Search scopes: a repository from a path (stored roots, then directory names), workspaces, linked
repositories, and the scope chosen from what the host gives."""

from __future__ import annotations

import gc

import pytest

from relationships_support import cursor_requests, messages, put
from quorvane.indexer import relationships
from fixtures.threads import run_in_threads


def meta(name, path=None, **extra):
    doc = {"name": name}
    if path is not None:
        doc["path"] = path
    doc.update(extra)
    return doc


def resolver():
    return relationships.ContextResolver()


@pytest.mark.parametrize(
    ("roots", "path", "expected"),
    [([("app", "/r/app")], "/r/app/src/x.py", "app"),
     ([("app", "/r/app")], "/r/app", "app"),
     ([("app", "/r/app")], "/r/app2/x.py", None),          # a sibling sharing the prefix is not inside
     ([("app", "/r/app"), ("app2", "/r/app2")], "/r/app2/x.py", "app2"),
     ([("app", "/r/app/")], "/r/app/x.py", "app"),         # a root stored with its separator
     ([("top", "/")], "/anything/x.py", "top"),
     ([("app", "/r/app")], "/r/ap", None)],
)
def test_a_stored_root_holds_the_path_itself_and_what_lies_below_it(db, roots, path, expected):
    put(db, "repo_metadata", *[meta(n, p) for n, p in roots])
    assert resolver().resolve_repo_from_path(path) == expected


def test_the_first_stored_root_in_query_order_wins_over_a_longer_one(graph, db):
    put(db, "repo_metadata", meta("outer", "/r/mono"), meta("inner", "/r/mono/pkg"))
    order = [d["name"] for d in graph._aql_dicts("FOR doc IN repo_metadata RETURN doc")]
    assert resolver().resolve_repo_from_path("/r/mono/pkg/a.py") == order[0]


def test_paths_are_made_absolute_and_resolved_for_stored_roots(db, tmp_path, monkeypatch):
    real = tmp_path / "real"
    (real / "src").mkdir(parents=True)
    (tmp_path / "link").symlink_to(real)
    put(db, "repo_metadata", meta("real", str(real)))
    monkeypatch.chdir(tmp_path)
    assert resolver().resolve_repo_from_path("link/src/../src/a.py") == "real"
    assert resolver().resolve_repo_from_path(str(tmp_path / "link" / "missing" / "b.py")) == "real"


@pytest.mark.parametrize(
    ("path", "expected"),
    [("/w/app/lib/main.py", "lib"),         # a file name with an extension is not looked at
     ("/w/app/lib", "lib"),
     ("/w/app/x/Makefile", "app"),
     ("/w/lib/app/Makefile", "app"),        # the nearer directory wins
     ("/w/lib//./tools/.bashrc", "lib"),    # a leading dot is no extension; "." and "//" do not count
     ("/w/app/archive.", "app"),
     ("rel/app/a.py", "app"),
     ("/w/lib.py", None)],
)
def test_directory_names_are_the_second_pass(db, path, expected):
    put(db, "repo_metadata", meta("app", "/elsewhere/app"), meta("lib"), meta("lib.py"))
    assert resolver().resolve_repo_from_path(path) == expected


def test_a_name_that_is_not_text_is_skipped_first_but_matches_as_text_second(db):
    put(db, "repo_metadata", meta(42, "/r/num"), meta("", "/r/none"), meta(None, "/r/num"))
    assert resolver().resolve_repo_from_path("/r/num/42/a.py") == "42"
    assert resolver().resolve_repo_from_path("/r/num/a.py") is None


def test_an_empty_name_is_cached_and_the_scope_ignores_it(db, arango):
    put(db, "repo_metadata", meta("", "/r/blank"))
    put(db, "workspaces", {"name": "ws", "repos": ["a", "b"]})
    r = resolver()
    assert r.resolve_repo_from_path("/r/blank/a.py") == ""
    assert r._path_to_repo_cache == {"/r/blank/a.py": ""}
    assert r.resolve_search_scope(file_context="/r/blank/a.py", workspace="ws") == {
        "repos": ["a", "b"], "scope_type": "workspace"}


def test_a_relative_path_is_normalised_for_roots_but_split_as_passed(db, tmp_path, monkeypatch):
    put(db, "repo_metadata", meta("proj", str(tmp_path / "proj")), meta("src"))
    monkeypatch.chdir(tmp_path)
    assert resolver().resolve_repo_from_path("proj/src/a.py") == "proj"
    monkeypatch.chdir(tmp_path / "..")
    assert resolver().resolve_repo_from_path("proj/src/a.py") == "src"


def test_answers_are_cached_for_the_resolvers_life_and_misses_are_not(graph, db, arango):
    put(db, "repo_metadata", meta("app", "/r/app"))
    r = resolver()
    assert r.resolve_repo_from_path("/r/app/a.py") == "app"
    db.aql.execute("FOR d IN repo_metadata REMOVE d IN repo_metadata")
    arango.clear_requests()
    assert r.resolve_repo_from_path("/r/app/a.py") == "app"
    assert arango.requests() == []
    assert r.resolve_repo_from_path("/r/other/b.py") is None
    assert r.resolve_repo_from_path("/r/other/b.py") is None
    assert len(cursor_requests(arango)) == 2
    assert r._path_to_repo_cache == {"/r/app/a.py": "app"}


def test_unreadable_metadata_resolves_nothing_and_caches_nothing(graph, db, logs):
    r = resolver()
    assert r.resolve_repo_from_path("/r/app/a.py") is None  # no repo_metadata collection
    put(db, "repo_metadata", meta("app", "/r/app"))
    assert r.resolve_repo_from_path("/r/app/a.py") == "app"
    assert messages(logs) == []


def test_a_path_that_cannot_be_normalised_raises(db):
    put(db, "repo_metadata", meta("app", "/r/app"))
    with pytest.raises(TypeError):
        resolver().resolve_repo_from_path(17)


@pytest.mark.parametrize(
    ("docs", "expected"),
    [([{"name": "ws", "repos": ["a", 2, None]}], ["a", "2", "None"]),
     ([{"name": "ws"}], []),
     ([{"name": "ws", "repos": "a,b"}], []),
     ([{"name": "ws", "repos": ["first"]}, {"name": "ws", "repos": ["second"]}], ["first"]),
     ([{"name": "other", "repos": ["a"]}], []),
     (None, [])],
)
def test_workspace_repositories(db, docs, expected):
    if docs is not None:
        put(db, "workspaces", *docs)
    assert resolver().get_workspace_repos("ws") == expected


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [({"repo": "lib"}, (["lib", "app"], "explicit_repo_with_linked")),
     ({"repo": "lib", "expand_linked": False, "workspace": "ws"}, (["lib"], "explicit_repo")),
     ({"file_context": "/r/app/a.py"}, (["app", "lib"], "inferred_from_file_with_linked")),
     ({"file_context": "/r/app/a.py", "expand_linked": 0}, (["app"], "inferred_from_file")),
     ({"file_context": "/nowhere/a.py", "workspace": "ws"}, (["app", "lib"], "workspace")),
     ({"file_context": "/nowhere/a.py", "workspace": "ws", "expand_linked": False}, (["app", "lib"], "workspace")),
     ({"file_context": "/nowhere/a.py"}, (None, "all")),
     ({"workspace": "empty"}, (None, "all")),
     ({"repo": "", "file_context": "", "workspace": ""}, (None, "all")),
     ({}, (None, "all"))],
)
def test_search_scope(db, kwargs, expected):
    put(db, "repo_metadata", meta("app", "/r/app"), meta("lib", "/r/lib"))
    put(db, "repo_dependencies", {"_from": "repo_metadata/app", "_to": "repo_metadata/lib"}, edge=True)
    put(db, "workspaces", {"name": "ws", "repos": ["app", "lib"]}, {"name": "empty"})
    scope = resolver().resolve_search_scope(**kwargs)
    assert list(scope) == ["repos", "scope_type"]
    assert (scope["repos"], scope["scope_type"]) == expected


def test_an_explicit_repository_is_linked_even_without_edges(db):
    r = resolver()
    assert r.resolve_search_scope(repo="solo") == {"repos": ["solo"], "scope_type": "explicit_repo_with_linked"}
    put(db, "repo_dependencies", edge=True)
    assert r.resolve_search_scope(repo="solo") == {"repos": ["solo"], "scope_type": "explicit_repo_with_linked"}


def test_linked_repositories_in_both_directions_once(db):
    put(db, "repo_dependencies",
        {"_from": "repo_metadata/app", "_to": "repo_metadata/lib"},
        {"_from": "repo_metadata/lib", "_to": "repo_metadata/app"},
        {"_from": "repo_metadata/app", "_to": "repo_metadata/app"},
        {"_from": "repo_metadata/web", "_to": "repo_metadata/app"},
        {"_from": "repo_metadata/web", "_to": "repo_metadata/lib"}, edge=True)
    linked = relationships.get_linked_repos("app")
    assert linked[0] == "app" and sorted(linked[1:]) == ["lib", "web"]


def test_a_failing_linked_query_gives_the_repository_alone(db, arango, logs):
    put(db, "repo_dependencies", {"_from": "repo_metadata/a", "_to": "repo_metadata/b"}, edge=True)
    arango.fail_next(status=500, error_num=4, message="boom", path_contains="/_api/cursor")
    assert relationships.get_linked_repos("a") == ["a"]
    (line,) = messages(logs)
    assert line.startswith("Error getting linked repos: ") and "boom" in line


def test_an_unconnected_client_gives_neutral_answers(unconnected, logs):
    r = resolver()
    assert r.resolve_repo_from_path("/r/app/a.py") is None
    assert r._path_to_repo_cache == {}
    assert r.get_workspace_repos("ws") == []
    assert relationships.get_linked_repos("app") == ["app"]
    assert messages(logs) == ["Error getting linked repos: ArangoDB not connected. Call connect() first."]
    assert r.resolve_search_scope(file_context="/r/app/a.py", workspace="ws") == {"repos": None, "scope_type": "all"}


def test_a_failing_first_connect_is_raised_by_every_reader(arango, arango_settings):
    from quorvane.storage import tarnelle

    for call in (lambda: resolver().resolve_repo_from_path("/x"), lambda: resolver().get_workspace_repos("w"),
                 lambda: relationships.get_linked_repos("a")):
        tarnelle._arango_client = None
        arango.fail_next(status=503, error_num=503, message="down", path_contains="/_api/database")
        with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError):
            call()


def test_the_process_wide_resolver_under_threads_and_eager_collection(db):
    put(db, "repo_metadata", *[meta(f"repo{i}", f"/r/repo{i}") for i in range(8)])
    shared = relationships.get_context_resolver()

    def work(seed):
        for i in range(40):
            n = (seed + i) % 8
            assert shared.resolve_repo_from_path(f"/r/repo{n}/f{i % 3}.py") == f"repo{n}"
            assert shared.resolve_search_scope(repo=f"repo{n}", expand_linked=False)["repos"] == [f"repo{n}"]

    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        run_in_threads(4, work)
    finally:
        gc.set_threshold(*old)
    assert len(shared._path_to_repo_cache) == 24
