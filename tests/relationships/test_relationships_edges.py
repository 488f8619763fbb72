"""Dependency edges: keys by the module's own rule, replacement of a source repository's outgoing
edges, and edges the database refuses."""

from __future__ import annotations

import pytest

from relationships_support import messages, put
from quorvane.indexer import relationships


def rel(from_repo="app", to_repo="lib", type="depends_on", **extra):
    r = {"from_repo": from_repo, "type": type, "to_repo": to_repo}
    r.update(extra)
    return r


def edges(db):
    return {d["_key"]: d for d in db.aql.execute("FOR d IN repo_dependencies RETURN d")}


def store(relationships_list, from_repo=None):
    return relationships.RelationshipDetector().store_relationships(relationships_list, from_repo=from_repo)


def test_edge_fields_in_order(db):
    assert store([rel(via="python", package="corelib")]) == 1
    (edge,) = edges(db).values()
    assert edge["_key"] == "app__depends_on__lib__corelib__python"
    assert [k for k in edge if k not in ("_id", "_rev")] == ["_key", "_from", "_to", "type", "via", "package"]
    assert (edge["_from"], edge["_to"], edge["type"], edge["via"], edge["package"]) == (
        "repo_metadata/app", "repo_metadata/lib", "depends_on", "python", "corelib")


@pytest.mark.parametrize(
    ("names", "package", "via", "key"),
    [(("org.app", "lib.core"), "a/b c", "np m", "org_app__depends_on__lib_core__a_b_c__np_m"),
     (("app", "lib"), "dépôt", "日本🙂", "app__depends_on__lib__d_p_t_____"),
     (("_x", "-y"), "", "", "_x__depends_on__-y____")],
)
def test_edge_key_rule(db, names, package, via, key):
    store([rel(from_repo=names[0], to_repo=names[1], package=package, via=via)])
    (edge,) = edges(db).values()
    assert edge["_key"] == key
    assert (edge["_from"], edge["_to"]) == ("repo_metadata/" + names[0], "repo_metadata/" + names[1])


def test_missing_via_and_package(db):
    store([rel(), rel(via="unknown")])
    stored = edges(db)
    assert set(stored) == {"app__depends_on__lib____", "app__depends_on__lib____unknown"}
    for edge in stored.values():
        assert edge["via"] == "unknown" and edge["package"] == ""


def test_long_keys_are_cut_so_late_differences_share_an_edge(db):
    long_pkg = "p" * 260
    assert store([rel(package=long_pkg + "A"), rel(package=long_pkg + "B")]) == 2
    (key,) = edges(db)
    assert len(key) == 254 and key == ("app__depends_on__lib__" + long_pkg)[:254]


def test_the_same_relationship_twice_is_one_edge_counted_twice(db):
    assert store([rel(via="v"), rel(via="v")]) == 2
    assert len(edges(db)) == 1


def test_storing_replaces_every_source_repositorys_outgoing_edges(db):
    store([rel(to_repo="b"), rel(to_repo="c"), rel(from_repo="b", to_repo="app")])
    store([rel(to_repo="d")], from_repo="app")
    assert sorted((e["_from"], e["_to"]) for e in edges(db).values()) == [
        ("repo_metadata/app", "repo_metadata/d"), ("repo_metadata/b", "repo_metadata/app")]


def test_empty_list_with_a_source_clears_it_and_without_one_only_creates_the_collection(db):
    assert store([]) == 0
    assert db.has_collection("repo_dependencies")
    store([rel(to_repo="b"), rel(from_repo="b", to_repo="app")])
    assert store([], from_repo="app") == 0
    assert [e["_from"] for e in edges(db).values()] == ["repo_metadata/b"]
    assert store([]) == 0
    assert len(edges(db)) == 1


@pytest.mark.parametrize("name", ["org/repo", "a?b", "a#b", "dépôt", ""])
def test_edges_the_database_refuses_are_logged_and_not_counted(db, logs, name):
    count = store([rel(from_repo="app", to_repo=name), rel(to_repo="ok")])
    assert count == 1
    assert [e["_to"] for e in edges(db).values()] == ["repo_metadata/ok"]
    (line,) = messages(logs)
    assert line.startswith("Failed to store relationship: ")


def test_raw_names_the_database_accepts_stay_unchanged_in_the_endpoints(db):
    assert store([rel(from_repo="a%b", to_repo="c(1)")]) == 1
    (edge,) = edges(db).values()
    assert (edge["_from"], edge["_to"], edge["_key"]) == ("repo_metadata/a%b", "repo_metadata/c(1)",
                                                          "a_b__depends_on__c_1_____")
    assert relationships.get_linked_repos("a%b") == ["a%b", "c(1)"]


def test_an_empty_source_removes_nothing_but_its_edge_is_still_tried(db, logs):
    store([rel(from_repo="x", to_repo="y")])
    assert store([rel(from_repo="", to_repo="y")]) == 0
    assert [e["_from"] for e in edges(db).values()] == ["repo_metadata/x"]
    assert messages(logs)[0].startswith("Failed to store relationship: ")


def test_a_relationship_without_a_required_key_stops_the_store_midway(db):
    store([rel(to_repo="old")])
    with pytest.raises(KeyError, match="type"):
        store([rel(to_repo="new"), {"from_repo": "app", "to_repo": "z"}, rel(to_repo="never")])
    assert [e["_to"] for e in edges(db).values()] == ["repo_metadata/new"]


def test_an_element_that_is_not_a_map_fails_before_any_removal(db):
    store([rel(to_repo="old")])
    with pytest.raises(AttributeError):
        store([rel(to_repo="new"), ["app", "lib"]])
    assert [e["_to"] for e in edges(db).values()] == ["repo_metadata/old"]


def test_a_failing_clear_is_logged_and_the_next_source_is_cleared(db, arango, logs):
    store([rel(from_repo="a", to_repo="x"), rel(from_repo="b", to_repo="x")])
    arango.fail_next(status=500, error_num=4, message="boom", path_contains="/_api/cursor")
    assert store([rel(from_repo="a", to_repo="y"), rel(from_repo="b", to_repo="y")]) == 2
    assert messages(logs)[0].startswith("Failed to clear existing dependencies for a: ")
    assert "boom" in messages(logs)[0]
    assert sorted(e["_key"] for e in edges(db).values()) == [
        "a__depends_on__x____", "a__depends_on__y____", "b__depends_on__y____"]


def test_a_failing_collection_test_raises_before_any_removal(db, arango):
    store([rel(to_repo="old")])
    arango.fail_next(status=500, error_num=4, message="boom", path_contains="/_api/collection")
    with pytest.raises(Exception, match="boom"):
        store([], from_repo="app")
    assert len(edges(db)) == 1


def test_a_one_pass_iterable_is_stored_like_a_list(db):
    store([rel(to_repo="old")])
    assert store(r for r in [rel(to_repo="new"), rel(to_repo="newer")]) == 2
    assert sorted(e["_to"] for e in edges(db).values()) == ["repo_metadata/new", "repo_metadata/newer"]


def test_relationships_that_cannot_be_iterated_raise_before_any_removal(db):
    store([rel(to_repo="old")])
    with pytest.raises(TypeError):
        store(None, from_repo="app")
    assert len(edges(db)) == 1
