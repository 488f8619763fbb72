"""The module's load-time bindings, the processor's construction and its call surface."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from quorvane import config, llm
from quorvane.git import commits
from quorvane.storage import tarnelle


def test_module_is_compiled_and_binds_its_names():
    assert commits.__file__.endswith(".so")
    assert commits.logger.name == "quorvane.git.commits"
    assert commits.settings is config.settings
    assert commits.get_llm_service is llm.get_llm_service
    assert commits.get_arango is tarnelle.get_arango
    import quorvane.embeddings as embeddings

    assert commits.get_embedding_service is embeddings.get_embedding_service


def _import_with(setup: str) -> subprocess.CompletedProcess:
    here = Path(__file__).resolve().parents[1]
    code = textwrap.dedent(setup) + "\nimport quorvane.git.commits\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(here), str(here / "host")]))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


@pytest.mark.parametrize(
    "setup, message",
    [
        ("import sys; sys.modules['quorvane.embeddings'] = None", "ModuleNotFoundError"),
        ("import sys; sys.modules['quorvane.llm'] = None", "ModuleNotFoundError"),
        ("import sys, types; sys.modules['quorvane.llm'] = types.ModuleType('quorvane.llm')",
         "ImportError: cannot import name 'get_llm_service' from 'quorvane.llm'"),
        ("import sys; sys.modules['quorvane.storage.tarnelle'] = None", "ModuleNotFoundError"),
    ],
)
def test_missing_load_time_dependency_fails_the_import(setup, message):
    proc = _import_with(setup)
    assert proc.returncode != 0 and message in proc.stderr


def test_import_constructs_no_service():
    proc = _import_with(
        "import sys, types\n"
        "import quorvane.llm as llm\n"
        "llm.get_llm_service = lambda: (_ for _ in ()).throw(AssertionError('built'))\n"
        "m = types.ModuleType('quorvane.embeddings')\n"
        "m.get_embedding_service = lambda: (_ for _ in ()).throw(AssertionError('built'))\n"
        "sys.modules['quorvane.embeddings'] = m\n")
    assert proc.returncode == 0, proc.stderr


def test_constructor_takes_services_once_in_order(monkeypatch):
    order = []
    monkeypatch.setattr(commits, "get_llm_service", lambda: order.append("llm") or "the-llm")
    monkeypatch.setattr(commits, "get_embedding_service", lambda: order.append("embed") or "the-embedder")
    proc = commits.CommitProcessor(Path("/srv/repos/./shop/"))
    assert order == ["llm", "embed"]
    assert proc._repo_path == Path("/srv/repos/shop") and isinstance(proc._repo_path, Path)
    assert (proc._repo_name, proc._llm, proc._embedder) == ("shop", "the-llm", "the-embedder")
    assert commits.CommitProcessor("x", repo_name="").__dict__["_repo_name"] == "x"
    assert commits.CommitProcessor(repo_path="x", repo_name="named")._repo_name == "named"


def test_constructor_failure_of_a_service_raises(monkeypatch):
    monkeypatch.setattr(commits, "get_embedding_service",
                        lambda: (_ for _ in ()).throw(RuntimeError("Rust core capability 'local_dense'")))
    with pytest.raises(RuntimeError, match="local_dense"):
        commits.CommitProcessor("repo")


def test_stages_are_coroutines_started_lazily(monkeypatch, embedder):
    proc = commits.CommitProcessor("repo")
    monkeypatch.setattr(proc, "_load_commits", lambda **kw: pytest.fail("started at call"))
    for coro in (proc.process_commits(), proc.ingest_commits(5, None, None, False, 2),
                 proc.summarize_commits(), proc.embed_missing_commits(), proc._summarize_commit({"sha": "a"}),
                 proc._embed_commit_text("m", "s"), commits.process_repository_commits("repo")):
        assert asyncio.iscoroutine(coro)
        coro.close()


async def test_stages_reach_each_other_through_attributes(monkeypatch, embedder):
    proc = commits.CommitProcessor("repo")
    seen = {}

    async def ingest(**kw):
        seen["ingest"] = kw
        return {"commits_ingested": 0, "commits_embedded": 0, "errors": 0, "latest_commit_sha": None,
                "commit_shas": []}

    monkeypatch.setattr(proc, "ingest_commits", ingest)
    await proc.process_commits(7, None, "abc", False, False, 3)
    assert seen["ingest"] == {"limit": 7, "since": None, "since_sha": "abc", "embed_commits": False,
                              "batch_size": 3}


async def test_embed_text_passes_only_the_text(embedder):
    proc = commits.CommitProcessor("repo")
    calls = []

    class Service:
        async def encode_single_async(self, *args, **kwargs):
            calls.append((args, kwargs))
            return [1.0]

    proc._embedder = Service()
    assert await proc._embed_commit_text(3, None) == [1.0]
    assert calls == [(("3\nNone",), {})]


METHODS = ["process_commits", "ingest_commits", "summarize_commits", "embed_missing_commits", "_load_commits",
           "_build_ingest_payload", "_summarize_commit", "_embed_commit_text", "_get_commit_diff",
           "_create_commit_edges", "get_file_history"]


def test_methods_in_source_order_at_runtime_and_in_the_stub():
    import ast

    runtime = [n for n in commits.CommitProcessor.__dict__ if not n.startswith("__")]
    assert runtime == METHODS
    tree = ast.parse(Path(commits.__file__).with_name("commits.pyi").read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "CommitProcessor")
    stub_methods = [n.name for n in cls.body
                    if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) and not n.name.startswith("__")]
    assert stub_methods == METHODS
    coroutines = {n.name for n in cls.body if isinstance(n, ast.AsyncFunctionDef)}
    assert coroutines == {"process_commits", "ingest_commits", "summarize_commits", "embed_missing_commits",
                          "_summarize_commit", "_embed_commit_text"}
    functions = [n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
    assert functions == ["_compact_commit_stats", "process_repository_commits"]
