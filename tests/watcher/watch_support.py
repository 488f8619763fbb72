"""Helpers of the watcher tests: the watch spy, a fake graph store, log and descriptor checks."""

from __future__ import annotations

import asyncio
import os

from quorvane import watcher


def messages(caplog, level=None) -> list[str]:
    return [r.getMessage() for r in caplog.records
            if r.name == "quorvane.watcher" and (level is None or r.levelno == level)]


class Watches:
    """Every watch the watcher module starts, with an event set once one is running."""

    def __init__(self) -> None:
        self.made: list[watcher.FileWatch] = []
        self.calls: list[tuple] = []
        self.armed = asyncio.Event()
        self.fds: list[int] = []

    def __call__(self, path, **kwargs):
        self.calls.append((path, kwargs))
        it = real_awatch(path, **kwargs)
        self.made.append(it)
        self.fds.append(it.fileno)
        self.armed.set()
        return it

    async def wait(self, count: int = 1) -> None:
        while len(self.made) < count:
            self.armed.clear()
            await asyncio.wait_for(self.armed.wait(), 5)


real_awatch = watcher.awatch


def fd_open(fd: int) -> bool:
    try:
        os.fstat(fd)
    except OSError:
        return False
    return os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:inotify"


class FakeArango:
    """The graph-store calls the watcher makes, answered from plain attributes."""

    def __init__(self) -> None:
        self.repo_config: dict | None = None
        self.indexed: list[str] = []
        self.state: dict | None = None
        self.failure: BaseException | None = None
        self.calls: list[tuple] = []

    def _enter(self, *call):
        self.calls.append(call)
        if self.failure is not None:
            raise self.failure

    def get_repo_config(self, repo):
        self._enter("get_repo_config", repo)
        return self.repo_config

    def get_indexed_file_paths(self, repo):
        self._enter("get_indexed_file_paths", repo)
        return list(self.indexed)

    def load_change_detection_state(self, repo):
        self._enter("load_change_detection_state", repo)
        return self.state




class FakeLock:
    """An entered index lock: records its confirmations; `lost` makes them raise LockLostError."""

    def __init__(self, owner_id: str = "owner-1", fencing_token: int = 7) -> None:
        self.owner_id = owner_id
        self.fencing_token = fencing_token
        self.checks: list[bool] = []
        self.lost = False

    async def assert_held(self, force: bool = False) -> None:
        self.checks.append(force)
        if self.lost:
            raise watcher.LockLostError("Lock 'index:repo' was lost")
