"""Helpers of the watcher tests: the watch spy, a fake graph store, log and descriptor checks."""

from __future__ import annotations

import asyncio
import contextlib
import ctypes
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


class _CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class _CapData(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                ("inheritable", ctypes.c_uint32)]


_CAP_VERSION_3 = 0x20080522
_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH = 1, 2


@contextlib.contextmanager
def permissions_enforced():
    """File permissions apply to this thread even when it runs as root: the two capabilities
    that let root pass them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) leave the thread's effective
    set for the duration, and come back from its permitted set afterwards. The event loop and
    the watch run on this thread."""
    if os.geteuid() != 0:
        yield
        return
    libc = ctypes.CDLL(None, use_errno=True)
    header = _CapHeader(_CAP_VERSION_3, 0)
    data = (_CapData * 2)()
    if libc.capget(ctypes.byref(header), data) != 0:
        raise OSError(ctypes.get_errno(), "capget failed")
    saved = [(d.effective, d.permitted, d.inheritable) for d in data]
    data[0].effective &= ~((1 << _CAP_DAC_OVERRIDE) | (1 << _CAP_DAC_READ_SEARCH))
    if libc.capset(ctypes.byref(header), data) != 0:
        raise OSError(ctypes.get_errno(), "capset failed")
    try:
        yield
    finally:
        for d, (effective, permitted, inheritable) in zip(data, saved):
            d.effective, d.permitted, d.inheritable = effective, permitted, inheritable
        header = _CapHeader(_CAP_VERSION_3, 0)
        if libc.capset(ctypes.byref(header), data) != 0:
            raise OSError(ctypes.get_errno(), "capset failed restoring the capabilities")
