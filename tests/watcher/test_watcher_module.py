"""The module's surface: load-time bindings, the stub file and the member order."""

from __future__ import annotations

import ast
import asyncio
import os
import pathlib
import subprocess
import sys

import pytest

from quorvane import watcher


def test_load_time_bindings_are_the_other_modules_objects():
    from quorvane.indexer import pipeline
    from quorvane.storage import pelloran, tarnelle

    assert watcher.IndexingPipeline is pipeline.IndexingPipeline
    assert watcher.get_arango is tarnelle.get_arango
    assert watcher.IndexLock is pelloran.IndexLock and watcher.get_redis is pelloran.get_redis
    assert watcher.IndexingLockError is pelloran.IndexingLockError
    assert watcher.LockLostError is pelloran.LockLostError
    assert watcher.logger.name == "quorvane.watcher"
    assert [c.name for c in watcher.Change] == ["added", "modified", "deleted"]
    assert watcher.Change.deleted == 3 and watcher.Change(1) is watcher.Change.added


def test_operations_in_source_order():
    names = [n for n in vars(watcher.FileWatcher) if not n.startswith("__") or n == "__init__"]
    assert names == ["__init__", "_load_commit_settings", "_should_watch", "_filter_changes", "_handle_change",
                     "_post_batch_maintenance", "watch", "_check_fingerprint_drift", "_on_watch_done", "start",
                     "stop", "is_running"]


def test_coroutines_are_coroutines(repo):
    fw = watcher.FileWatcher(repo)
    for make in (fw.watch, fw.start, fw.stop, fw._post_batch_maintenance):
        coro = make()
        assert asyncio.iscoroutine(coro)
        coro.close()
    coro = watcher.watch_repository(repo)
    assert asyncio.iscoroutine(coro)
    coro.close()


def test_constructor_defaults_and_unresolved_path(repo, monkeypatch):
    monkeypatch.chdir(repo.parent)
    fw = watcher.FileWatcher("./repo")
    assert fw._repo_path == pathlib.Path("repo") and not fw._repo_path.is_absolute()
    assert (fw._repo_name, fw._debounce_ms, fw._running, fw._task, fw._ingest_commits) == (
        "default", 500, False, None, None)
    assert fw._pipeline.repo_name == "default" and fw.is_running is False
    fw = watcher.FileWatcher(repo, "api", 250, True)
    assert (fw._repo_name, fw._debounce_ms, fw._ingest_commits) == ("api", 250, True)


def test_stub_names_exist():
    stub = pathlib.Path(watcher.__file__).with_name("watcher.pyi")
    tree = ast.parse(stub.read_text())
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            assert hasattr(watcher, node.name), node.name
        if isinstance(node, ast.ClassDef) and node.name in ("FileWatcher", "FileWatch"):
            cls = getattr(watcher, node.name)
            for member in node.body:
                if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    assert hasattr(cls, member.name), f"{node.name}.{member.name}"


@pytest.mark.parametrize("missing", ["quorvane.indexer.pipeline", "quorvane.storage.pelloran"])
def test_missing_dependency_fails_the_load(missing):
    code = (f"import sys; sys.modules[{missing!r}] = None\n"
            "try:\n    import quorvane.watcher\nexcept ImportError:\n    print('ImportError')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.stdout.strip() == "ImportError", out.stderr
