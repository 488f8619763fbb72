"""The fencing pair a run writes under, and the pipeline's memory of it per index lock.

A run under an index lock (a full index, a watcher's batch) writes with the owner id and fencing
token the pipeline first saw the lock hold. The rule that decides whether a pair may write (a
higher stored token refuses it, and so does the same token with another known owner) lives in the
graph store alone: the pipeline records its pair through the store's `_record_fence`, which runs
the fenced upsert's own query, and keeps only the store's answer."""

from __future__ import annotations

import collections
import weakref
from typing import Any


class RunFence:
    """The fencing pair of the runs under one grant of a lock: the owner id and token that the
    pipeline first saw the lock hold, whether the pair is recorded as the repository's stored
    fence yet, and the stored fence that refused the run once one has."""

    __slots__ = ("token", "owner", "recorded", "refused_by")

    def __init__(self, token: int, owner: str | None) -> None:
        self.token, self.owner = token, owner
        self.recorded = False
        self.refused_by: tuple[Any, Any] | None = None

    def held_by(self, lock) -> bool:
        """Whether `lock` still holds this pair: one that was lost forgets it."""
        return (getattr(lock, "fencing_token", None) == self.token
                and getattr(lock, "owner_id", None) == self.owner)

    def refuse(self, refused) -> None:
        """Keeps the stored pair of the graph store's refusal (a StaleFenceTokenError)."""
        self.refused_by = (refused.current_token, refused.current_owner_id)

    def refusal(self, repo: str) -> Exception:
        from quorvane.storage.tarnelle import StaleFenceTokenError

        token, owner = self.refused_by
        return StaleFenceTokenError(repo=repo, incoming_token=self.token, current_token=token,
                                    incoming_owner_id=self.owner, current_owner_id=owner)



class GrantFailures:
    """The store failure that ended a run under each of the latest `KEPT` grants that met one, by
    the grant's pair. A failure's traceback refers to the frames of its run and so to its lock:
    kept here, apart from the memory per lock (whose values must not refer to their locks), a
    failed grant's lock stays alive only until newer failures take its place."""

    KEPT = 8

    def __init__(self) -> None:
        self._failures: collections.OrderedDict[tuple[int, Any], BaseException] = collections.OrderedDict()

    def record(self, fence: RunFence, exc: BaseException) -> None:
        """Keeps the first store failure of the runs under the grant of `fence`."""
        pair = (fence.token, fence.owner)
        if pair not in self._failures:
            self._failures[pair] = exc
            while len(self._failures) > self.KEPT:
                self._failures.popitem(last=False)

    def raise_for(self, fence: RunFence | None) -> None:
        """Raises the kept store failure of the grant of `fence` again, when there is one."""
        if fence is not None:
            failure = self._failures.get((fence.token, fence.owner))
            if failure is not None:
                raise failure.with_traceback(None)


class LockMemory:
    """The `RunFence` of each lock, for as long as anything refers to the lock (a run in
    progress, a watcher's batch). A lock that cannot be weakly referred to (a named tuple) is
    held here instead, the latest `KEPT` of them: a lock forgotten so, when it has forgotten its
    pair too, is taken as never seen held, and nothing is written under it."""

    KEPT = 16

    def __init__(self) -> None:
        self._weak: weakref.WeakKeyDictionary[Any, RunFence] = weakref.WeakKeyDictionary()
        self._kept: collections.OrderedDict[int, tuple[Any, RunFence]] = collections.OrderedDict()

    def get(self, lock) -> RunFence | None:
        try:
            return self._weak.get(lock)
        except TypeError:  # no weak reference to it
            entry = self._kept.get(id(lock))
            return entry[1] if entry is not None and entry[0] is lock else None

    def __setitem__(self, lock, fence: RunFence) -> None:
        try:
            self._weak[lock] = fence
        except TypeError:
            self._kept.pop(id(lock), None)
            self._kept[id(lock)] = (lock, fence)  # the lock itself is kept, so its id stays its own
            while len(self._kept) > self.KEPT:
                self._kept.popitem(last=False)

    def __iter__(self):
        yield from list(self._weak)
        yield from [lock for lock, _ in self._kept.values()]


def token_of(fence: RunFence | None) -> int | None:
    return None if fence is None else fence.token


def stamp_fence(entities: list[dict[str, Any]], fence: RunFence | None) -> None:
    """Marks the entities with the lock they are written under, which the stores fence on."""
    if fence is not None:
        for entity in entities:
            entity["lock_token"] = fence.token
            entity["lock_owner_id"] = fence.owner
