"""The file watcher: re-indexes one repository batch by batch as its files change, under the
repository's index lock; and the recursive file watch it listens to."""

import asyncio as asyncio
import enum
import logging as logging
import os
from collections.abc import Callable
from pathlib import Path as Path
from typing import Any, TypeAlias

from quorvane.indexer.pipeline import IndexingPipeline as IndexingPipeline
from quorvane.storage.pelloran import IndexingLockError as IndexingLockError
from quorvane.storage.pelloran import IndexLock as IndexLock
from quorvane.storage.pelloran import LockLostError as LockLostError
from quorvane.storage.pelloran import get_redis as get_redis
from quorvane.storage.tarnelle import get_arango as get_arango

logger: logging.Logger

class Change(enum.IntEnum):
    """Kind of a file change: added, modified or deleted."""

    added = 1
    modified = 2
    deleted = 3

class FileWatch:
    """A running recursive watch (inotify, read on the host's event loop).

    Iterating it yields debounced batches: sets of (Change, path text), one net change per
    path. Renames arrive as deleted plus added; a new directory's contents are reported as
    added; a kernel queue overflow is answered by a rescan. The stream ends when the watched
    root is deleted or moved away. Raises OSError when the watch cannot go on (the inotify
    watch limit reached, ...).
    """

    @property
    def closed(self) -> bool: ...
    @property
    def fileno(self) -> int: ...
    def __aiter__(self) -> FileWatch: ...
    async def __anext__(self) -> set[tuple[Change, str]]: ...
    async def aclose(self) -> None:
        """Stop watching and free the descriptor."""
    def close(self) -> None:
        """Stop watching and free the descriptor now."""

def awatch(path: str | os.PathLike[str], *, debounce: float = 500, step: float = 100,
           recursive: bool = True) -> FileWatch:
    """Start watching `path` now. A batch is delivered once `step` ms pass without a change,
    or `debounce` ms after its first change. Raises OSError (FileNotFoundError for a missing
    path) when the watch cannot start."""

_ChangeResult: TypeAlias = dict[str, Any]

class FileWatcher:
    _repo_path: Path
    _repo_name: str
    _debounce_ms: int
    _pipeline: IndexingPipeline
    _running: bool
    _task: asyncio.Task[None] | None
    _ingest_commits: bool | None
    def __init__(self, repo_path: str | os.PathLike[str], repo_name: str = "default", debounce_ms: int = 500,
                 ingest_commits: bool | None = None) -> None: ...
    def _load_commit_settings(self) -> None: ...
    def _should_watch(self, path: Path) -> bool: ...
    def _filter_changes(self, changes: set[tuple[Change, str]]) -> list[tuple[Change, Path]]: ...
    async def _handle_change(self, change_type: Change, file_path: Path, lock: IndexLock | None = None) -> _ChangeResult: ...
    async def _post_batch_maintenance(self, lock: IndexLock | None = None) -> None: ...
    async def watch(self, callback: Callable[[_ChangeResult], Any] | None = None) -> None: ...
    def _check_fingerprint_drift(self) -> None: ...
    def _on_watch_done(self, task: asyncio.Task[None]) -> None: ...
    async def start(self) -> None: ...
    async def stop(self) -> None: ...
    @property
    def is_running(self) -> bool: ...

async def watch_repository(repo_path: str | os.PathLike[str], repo_name: str = "default",
                           ingest_commits: bool | None = None) -> None: ...
