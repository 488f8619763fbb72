"""Where the repository state store's methods sit in ArangoClient, at runtime and in the type stub."""

from __future__ import annotations

import ast
import pathlib

import pytest

from quorvane.storage import tarnelle

# Each run of state store methods with the graph store method it follows.
RUNS = [
    ("cleanup_orphan_symbol_nodes",
     ["_commit_key", "upsert_commit", "get_commit", "update_commit_summary", "add_commit_file_edge",
      "add_modified_in_edges"],
     "get_entities_by_file"),
    ("delete_relationships_by_file_and_line_ranges",
     ["get_commits_for_file", "search_commits_semantic", "search_commits_text", "get_commit_embedding_stats",
      "get_commit_summary_stats", "count_commits_with_embeddings", "_cosine_similarity",
      "save_change_detection_state", "load_change_detection_state", "_file_baseline_key", "upsert_file_baseline",
      "upsert_file_baselines_batch", "get_file_baseline", "delete_file_baseline", "move_file_baseline",
      "clear_file_baselines"],
     "update_entity_path"),
    ("update_entity_path",
     ["clear_repo_index_data", "clear_all_index_data", "clear_repo_dependency_edges", "get_cached_embeddings",
      "cache_embeddings", "save_indexing_checkpoint", "get_indexing_checkpoint", "delete_indexing_checkpoint",
      "get_repo_config", "upsert_repo_config", "list_repos", "delete_repo_config"],
     "count_entities"),
]


def runtime_order():
    return [n for n in tarnelle.ArangoClient.__dict__ if not n.startswith("__")]


def stub_order():
    stub = pathlib.Path(tarnelle.__file__).with_name("tarnelle.pyi")
    tree = ast.parse(stub.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "ArangoClient")
    return [n.name for n in cls.body if isinstance(n, ast.FunctionDef) and not n.name.startswith("__")]


@pytest.mark.parametrize(("before", "run", "after"), RUNS, ids=[r[1][0] for r in RUNS])
def test_state_store_runs_sit_between_their_neighbours(before, run, after):
    names = runtime_order()
    start = names.index(before) + 1
    assert names[start:start + len(run) + 1] == run + [after]


def test_stub_lists_the_methods_in_runtime_order():
    assert stub_order() == runtime_order()
