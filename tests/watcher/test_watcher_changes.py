"""One change applied through the pipeline, and the maintenance after each batch."""

from __future__ import annotations

import asyncio
import logging

import pytest
from watch_support import FakeLock, messages

from quorvane import watcher
from quorvane.storage.tarnelle import StaleFenceTokenError
from quorvane.watcher import Change

A, M, D = Change.added, Change.modified, Change.deleted


@pytest.fixture
def fw(repo):
    return watcher.FileWatcher(repo, "repo")


async def test_deletion_returns_the_pipeline_map_for_the_relative_path(fw, repo, watch_log):
    answer = {"file": "src/main.py", "status": "removed", "entities": 3}
    fw._pipeline.results["remove_file"] = answer
    result = await fw._handle_change(D, repo / "src" / "main.py")
    assert result is answer
    call = fw._pipeline.calls[0]
    assert (call["call"], call["arg"], call["lock"]) == ("remove_file", "src/main.py", None)
    assert messages(watch_log) == ["Change detected: deleted - src/main.py", "Removed from index: src/main.py"]


@pytest.mark.parametrize("kind", [A, M])
async def test_addition_and_modification_go_to_index_file_alike(fw, repo, watch_log, kind):
    answer: dict = {}
    fw._pipeline.results["index_file"] = answer
    lock = FakeLock()
    result = await fw._handle_change(kind, repo / "src" / "main.py", lock=lock)
    assert result is answer and result == {}
    call = fw._pipeline.calls[0]
    assert call["call"] == "index_file" and call["arg"] == repo / "src" / "main.py"
    assert call["repo_root"] is fw._repo_path and call["lock"] is lock
    assert lock.checks == [False]
    assert messages(watch_log) == [f"Change detected: {kind.name} - src/main.py", "indexed: src/main.py (0 chunks)"]


async def test_status_and_chunks_of_the_answer_are_logged(fw, repo, watch_log):
    fw._pipeline.results["index_file"] = {"status": "unchanged", "chunks": 12}
    await fw._handle_change(A, repo / "README.md")
    assert messages(watch_log)[-1] == "unchanged: README.md (12 chunks)"


async def test_other_change_kind_is_skipped_after_the_confirmation(fw, repo, watch_log):
    import enum

    Other = enum.Enum("Other", "renamed")
    lock = FakeLock()
    result = await fw._handle_change(Other.renamed, repo / "README.md", lock=lock)
    assert result == {"file": "README.md", "status": "skipped"} and list(result) == ["file", "status"]
    assert lock.checks == [False] and fw._pipeline.calls == []
    assert messages(watch_log) == ["Change detected: renamed - README.md"]


@pytest.mark.parametrize("error", [
    RuntimeError("store unreachable"),
    StaleFenceTokenError(repo="repo", incoming_token=1, current_token=5, incoming_owner_id="a",
                         current_owner_id="b"),
])
async def test_pipeline_error_becomes_an_error_result(fw, repo, watch_log, error):
    fw._pipeline.failures["index_file"] = error
    result = await fw._handle_change(M, repo / "README.md")
    assert result == {"file": "README.md", "status": "error", "error": str(error)}
    assert list(result) == ["file", "status", "error"]
    assert messages(watch_log, logging.ERROR) == [f"Error handling modified for README.md: {error}"]


async def test_unreadable_answer_becomes_an_error_result(fw, repo):
    fw._pipeline.results["index_file"] = lambda path: None
    result = await fw._handle_change(A, repo / "README.md")
    assert result["status"] == "error" and "get" in result["error"]


async def test_lost_lock_goes_on_to_the_caller(fw, repo, watch_log):
    fw._pipeline.failures["remove_file"] = watcher.LockLostError("Lock 'index:repo' was lost")
    with pytest.raises(watcher.LockLostError):
        await fw._handle_change(D, repo / "README.md", lock=FakeLock())
    assert messages(watch_log, logging.ERROR) == []
    lock = FakeLock()
    lock.lost = True
    with pytest.raises(watcher.LockLostError):
        await fw._handle_change(A, repo / "README.md", lock=lock)
    assert [c["call"] for c in fw._pipeline.calls] == ["remove_file"]


async def test_cancellation_passes_through(fw, repo):
    fw._pipeline.failures["index_file"] = asyncio.CancelledError()
    with pytest.raises(asyncio.CancelledError):
        await fw._handle_change(A, repo / "README.md")


async def test_path_outside_the_repository_raises_before_logging(fw, tmp_path, watch_log):
    with pytest.raises(ValueError):
        await fw._handle_change(A, tmp_path / "elsewhere.py")
    assert messages(watch_log) == [] and fw._pipeline.calls == []


async def test_maintenance_runs_both_blocks_in_order(fw, repo):
    lock = FakeLock()
    await fw._post_batch_maintenance(lock=lock)
    assert fw._pipeline.names() == ["_invalidate_cache", "_process_commits"]
    assert fw._pipeline.calls[1]["arg"] is fw._repo_path
    assert lock.checks == [False, False]
    await fw._post_batch_maintenance()
    assert fw._pipeline.names()[2:] == ["_invalidate_cache", "_process_commits"]


async def test_maintenance_failures_are_logged_and_swallowed(fw, watch_log):
    fw._pipeline.failures["_invalidate_cache"] = RuntimeError("cache down")
    fw._pipeline.failures["_process_commits"] = OSError("git gone")
    assert await fw._post_batch_maintenance() is None
    assert fw._pipeline.names() == ["_invalidate_cache", "_process_commits"]
    assert messages(watch_log, logging.DEBUG) == ["Cache invalidation error (non-fatal): cache down"]
    assert messages(watch_log, logging.WARNING) == ["Commit processing error (non-fatal): git gone"]


async def test_lost_lock_stops_maintenance(fw):
    lock = FakeLock()
    lock.lost = True
    with pytest.raises(watcher.LockLostError):
        await fw._post_batch_maintenance(lock=lock)
    assert fw._pipeline.calls == []
    fw._pipeline.failures["_process_commits"] = watcher.LockLostError("lost")
    with pytest.raises(watcher.LockLostError):
        await fw._post_batch_maintenance(lock=FakeLock())
    assert fw._pipeline.names() == ["_invalidate_cache", "_process_commits"]
