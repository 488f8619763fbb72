"""Endpoint reconciliation: stale edge ends resolved again by name, rewritten only on change."""

from __future__ import annotations

import logging

import pytest

from quorvane.storage import tarnelle

from graph_repair_support import client, doc, edge, entity, insert_docs, resolved_edge  # noqa: F401

RUN = "code_entities/run1"
ZEROS = {"candidates": 0, "updated": 0, "skipped_noop": 0, "reason_dangling": 0,
         "reason_missing_metadata": 0, "reason_changed_file": 0, "reason_impacted_name": 0}


@pytest.fixture
def graph(client):
    insert_docs(client, "code_entities", [entity("run1", "run", "a.py")])
    return client


def call_edge(key, to_id, to_kind, to_name, **fields):
    fields.setdefault("repo", "r")
    fields.setdefault("file", "a.py")
    return resolved_edge(key, RUN, to_id, "calls", "code_entity", to_kind, from_name="run", to_name=to_name,
                         **fields)


def kindless(key, repo="r", **fields):
    return edge(key, RUN, RUN, from_name="run", to_name="run", type="calls", repo=repo, file="a.py", **fields)


def test_symbol_parked_call_moves_to_the_entity_once_it_is_indexed(graph):
    insert_docs(graph, "symbol_nodes", [{"_key": "r__symbol__parse", "name": "parse", "kind": "symbol", "repo": "r"}])
    insert_docs(graph, "relationships", [
        call_edge("e1", "symbol_nodes/r__symbol__parse", "symbol", "parse", line=3, note="kept"),
    ])
    assert graph.reconcile_relationship_endpoints() == 0  # still resolves to the same symbol vertex
    insert_docs(graph, "code_entities", [entity("parse1", "parse", "b.py")])

    assert graph.reconcile_relationship_endpoints("r") == 1
    e = doc(graph, "relationships", "e1")
    assert (e["_from"], e["_to"]) == (RUN, "code_entities/parse1")
    assert (e["from_kind"], e["to_kind"]) == ("code_entity", "code_entity")
    assert e["resolution_status"] == "calls:code_entity_to_code_entity"
    assert (e["from_name"], e["to_name"], e["type"], e["repo"], e["file"], e["line"], e["note"]) == (
        "run", "parse", "calls", "r", "a.py", 3, "kept")
    assert graph.reconcile_relationship_endpoints() == 0  # no longer selected


def test_dangling_end_is_parked_on_a_symbol_vertex(graph):
    insert_docs(graph, "relationships", [call_edge("e1", "code_entities/gone", "code_entity", "gone_fn")])
    assert graph.reconcile_relationship_endpoints() == 1
    e = doc(graph, "relationships", "e1")
    assert e["_to"] == "symbol_nodes/r__symbol__gone_fn"
    assert (e["to_kind"], e["resolution_status"]) == ("symbol", "calls:code_entity_to_symbol")
    assert doc(graph, "symbol_nodes", "r__symbol__gone_fn") is not None


def test_edge_without_kinds_gets_them(graph):
    insert_docs(graph, "relationships", [kindless("e1")])
    assert graph.reconcile_relationship_endpoints() == 1
    e = doc(graph, "relationships", "e1")
    assert (e["from_kind"], e["to_kind"], e["resolution_status"]) == (
        "code_entity", "code_entity", "calls:code_entity_to_code_entity")


def test_null_kinds_count_as_present_in_the_whole_pass(graph):
    insert_docs(graph, "relationships", [kindless("e1", from_kind=None, to_kind=None)])
    assert graph.reconcile_relationship_endpoints() == 0
    assert doc(graph, "relationships", "e1")["from_kind"] is None


def test_dangling_import_source_file_is_written_again_and_edge_left_alone(graph):
    insert_docs(graph, "relationships", [
        resolved_edge("imp", "files/r__src_a_py", RUN, "imports", "file", "code_entity",
                      from_name="src/a.py", to_name="run", repo="r", file="src/a.py"),
    ])
    assert graph.reconcile_relationship_endpoints() == 0
    assert doc(graph, "files", "r__src_a_py")["path"] == "src/a.py"
    assert doc(graph, "relationships", "imp")["_from"] == "files/r__src_a_py"


def test_explicit_endpoint_is_resolved_by_name_once_selected(graph):
    insert_docs(graph, "relationships", [
        resolved_edge("e1", "files/ghost", RUN, "calls", "file", "code_entity", from_name="run", to_name="run",
                      repo="r", file="a.py"),
    ])
    assert graph.reconcile_relationship_endpoints() == 1
    e = doc(graph, "relationships", "e1")
    assert (e["_from"], e["from_kind"]) == (RUN, "code_entity")


def test_edge_repository_none_searches_everywhere_and_empty_only_the_empty_one(graph):
    insert_docs(graph, "relationships", [
        edge("norepo", RUN, RUN, from_name="run", to_name="run", type="calls", file="a.py"),
        edge("blank", RUN, RUN, from_name="run", to_name="run", type="calls", file="a.py", repo=""),
    ])
    assert graph.reconcile_relationship_endpoints() == 2
    assert doc(graph, "relationships", "norepo")["_to"] == RUN
    blank = doc(graph, "relationships", "blank")
    assert blank["to_kind"] == "symbol" and blank["_to"].startswith("symbol_nodes/")


@pytest.mark.parametrize("limit", [0, -5, 1])
def test_limit_below_two_still_takes_one_edge(graph, limit):
    insert_docs(graph, "relationships", [kindless(f"e{i}") for i in range(3)])
    assert graph.reconcile_relationship_endpoints(None, limit) == 1


def test_repository_argument_scopes_the_selection(graph):
    insert_docs(graph, "relationships", [kindless("a", repo="r"), kindless("b", repo="other")])
    assert graph.reconcile_relationship_endpoints(repo="r") == 1
    assert "from_kind" not in doc(graph, "relationships", "b")
    assert graph.reconcile_relationship_endpoints(repo=None) == 1


def test_failed_update_is_logged_and_the_pass_goes_on(graph, arango, caplog):
    insert_docs(graph, "relationships", [kindless("e1"), kindless("e2")])
    arango.fail_next(path_contains="/_api/document/relationships")
    with caplog.at_level(logging.DEBUG, logger="quorvane.storage.tarnelle"):
        assert graph.reconcile_relationship_endpoints() == 1
    failures = [r for r in caplog.records if r.getMessage().startswith("Failed to reconcile relationship edge ")]
    assert len(failures) == 1 and failures[0].levelno == logging.DEBUG and failures[0].exc_info is None


def test_failed_selection_raises_and_writes_nothing(graph, arango):
    insert_docs(graph, "relationships", [kindless("e1")])
    arango.fail_next(path_contains="/_api/cursor")
    with pytest.raises(tarnelle.ArangoDBClient.AQLQueryExecuteError, match=r"^\[HTTP 500\]\[ERR 4\] internal error$"):
        graph.reconcile_relationship_endpoints()
    assert "from_kind" not in doc(graph, "relationships", "e1")


def test_unconnected_client_raises():
    from quorvane.storage import tarnelle

    c = tarnelle.ArangoClient()
    for call in (c.reconcile_relationship_endpoints, lambda: c.reconcile_relationship_endpoints_scoped(repo=None)):
        with pytest.raises(RuntimeError, match=r"^ArangoDB not connected\. Call connect\(\) first\.$"):
            call()


def test_whole_pass_over_more_edges_than_a_cursor_batch(graph):
    insert_docs(graph, "relationships", [kindless(f"e{i:04d}") for i in range(1100)])
    assert graph.reconcile_relationship_endpoints() == 1100
    assert graph.reconcile_relationship_endpoints() == 0


# --- scoped pass -------------------------------------------------------------------------------


def test_scoped_counts_each_reason_and_outcome(graph):
    insert_docs(graph, "symbol_nodes", [{"_key": "r__symbol__parse", "name": "parse", "kind": "symbol", "repo": "r"}])
    ok_call = dict(to_id=RUN, to_kind="code_entity", to_name="run")
    insert_docs(graph, "relationships", [
        call_edge("dangling", "code_entities/gone", "code_entity", "gone", file="z.py"),
        {k: v for k, v in call_edge("nostatus", **ok_call, file="z.py").items() if k != "resolution_status"},
        call_edge("changed", **ok_call, file="a.py"),
        call_edge("named", "symbol_nodes/r__symbol__parse", "symbol", "parse", file="c.py"),
        call_edge("both", "code_entities/gone2", "code_entity", "gone2", file="a.py"),
        call_edge("untouched", **ok_call, file="q.py"),
    ])
    result = graph.reconcile_relationship_endpoints_scoped(
        repo="r", changed_files=["a.py"], impacted_names=["parse"])
    assert list(result) == list(ZEROS)
    assert result == {"candidates": 5, "updated": 3, "skipped_noop": 2, "reason_dangling": 2,
                      "reason_missing_metadata": 1, "reason_changed_file": 2, "reason_impacted_name": 1}
    assert doc(graph, "relationships", "nostatus")["resolution_status"] == "calls:code_entity_to_code_entity"


def test_scoped_without_dangling_takes_only_files_and_names(graph):
    insert_docs(graph, "relationships", [
        call_edge("dangling", "code_entities/gone", "code_entity", "gone", file="z.py"),
        call_edge("changed", RUN, "code_entity", "run", file="a.py"),
    ])
    result = graph.reconcile_relationship_endpoints_scoped(repo=None, changed_files={"a.py"}, include_dangling=False)
    assert result == {**ZEROS, "candidates": 1, "skipped_noop": 1, "reason_changed_file": 1}


def test_scoped_with_nothing_to_look_for_returns_zeros(graph):
    insert_docs(graph, "relationships", [call_edge("dangling", "code_entities/gone", "code_entity", "gone")])
    for files, names in ((None, None), ([], []), ([" "], ["[3]"])):
        assert graph.reconcile_relationship_endpoints_scoped(
            repo="r", changed_files=files, impacted_names=names, include_dangling=False) == ZEROS
    assert doc(graph, "relationships", "dangling")["_to"] == "code_entities/gone"


def test_scoped_arguments_are_normalised_before_binding(graph):
    seen = []
    real = graph._aql_dicts

    def spy(aql, bind_vars=None):
        seen.append(dict(bind_vars))
        return real(aql, bind_vars=bind_vars)

    graph._aql_dicts = spy
    graph.reconcile_relationship_endpoints_scoped(
        repo="r", changed_files=[" b.py ", "a.py", "b.py", "", "   ", 7],
        impacted_names=["parse[1]", " parse[2] ", "parse", "[3]", "", "Alpha", "x[y]"],
        include_dangling=0, limit=-1)
    assert seen[0] == {"repo": "r", "changed_files": ["7", "a.py", "b.py"],
                       "impacted_names": ["Alpha", "parse", "x[y]"], "include_dangling": 0, "limit": 1}


def test_scoped_names_match_stored_names_exactly(graph):
    insert_docs(graph, "relationships", [
        resolved_edge("chunk", RUN, RUN, "calls", "code_entity", "code_entity", from_name="main", to_name="run[2]",
                      repo="r", file="z.py"),
    ])
    result = graph.reconcile_relationship_endpoints_scoped(repo="r", impacted_names=["run"], include_dangling=False)
    assert result == ZEROS


def test_scoped_failed_update_counts_reasons_but_no_outcome(graph, arango):
    insert_docs(graph, "relationships", [call_edge("dangling", "code_entities/gone", "code_entity", "gone")])
    arango.fail_next(path_contains="/_api/document/relationships")
    assert graph.reconcile_relationship_endpoints_scoped(repo="r") == {**ZEROS, "candidates": 1, "reason_dangling": 1}
    assert doc(graph, "relationships", "dangling")["_to"] == "code_entities/gone"


def test_scoped_arguments_are_keyword_only_and_repo_is_required(graph):
    with pytest.raises(TypeError):
        graph.reconcile_relationship_endpoints_scoped("r")
    with pytest.raises(TypeError):
        graph.reconcile_relationship_endpoints_scoped(changed_files=["a.py"])


def test_scoped_pass_over_more_edges_than_a_cursor_batch(graph):
    insert_docs(graph, "relationships", [kindless(f"e{i:04d}") for i in range(1050)])
    result = graph.reconcile_relationship_endpoints_scoped(repo="r")
    assert result == {**ZEROS, "candidates": 1050, "updated": 1050, "reason_dangling": 0,
                      "reason_missing_metadata": 1050}
