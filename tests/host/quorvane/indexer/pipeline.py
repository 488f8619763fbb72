"""Test double of the host's indexing pipeline `quorvane.indexer.pipeline.IndexingPipeline`.

Each instance records every call (with the lock's owner id and fencing token as they were at
the call) in `calls`, and every instance made is kept in `IndexingPipeline.instances`. Tests
steer it per method name through:

- `failures[name]`: an exception to raise, or a callable taking the call's first argument (the
  path for index_file and remove_file) that returns an exception to raise or None;
- `delays[name]`: seconds to sleep before answering (an `asyncio.Event` is waited for instead);
- `results[name]`: the map to return, or a callable making it from the first argument;
- `fenced_writes`: when true, index_file writes one code entity for the file through the graph
  store's fenced upsert with the lock's owner id and token, as the real pipeline does, so a stale
  token is refused by the store itself.
"""

from __future__ import annotations

import asyncio
import os
from typing import Any, ClassVar


class IndexingPipeline:
    instances: ClassVar[list[IndexingPipeline]] = []

    def __init__(self, repo_name: str) -> None:
        self.repo_name = repo_name
        self.calls: list[dict[str, Any]] = []
        self.failures: dict[str, Any] = {}
        self.delays: dict[str, Any] = {}
        self.results: dict[str, Any] = {}
        self.fenced_writes = False
        self._ingest_commits = True
        self._summarize_commits = True
        self._embed_commits = False
        self._commit_limit = 0
        IndexingPipeline.instances.append(self)

    @classmethod
    def reset(cls) -> None:
        cls.instances.clear()

    def names(self) -> list[str]:
        """The names of the calls made so far, in order."""
        return [c["call"] for c in self.calls]

    async def _enter(self, name: str, arg: Any = None, **details: Any) -> None:
        lock = details.get("lock")
        self.calls.append({
            "call": name, "arg": arg, **details,
            "owner_id": getattr(lock, "owner_id", None),
            "fencing_token": getattr(lock, "fencing_token", None),
        })
        delay = self.delays.get(name)
        if isinstance(delay, asyncio.Event):
            await delay.wait()
        elif delay:
            await asyncio.sleep(delay)
        failure = self.failures.get(name)
        if callable(failure) and not isinstance(failure, BaseException) and not isinstance(failure, type):
            failure = failure(arg)
        if failure is not None:
            raise failure

    def _result(self, name: str, arg: Any, default: dict[str, Any]) -> dict[str, Any]:
        result = self.results.get(name, default)
        return result(arg) if callable(result) else result

    async def index_file(self, file_path, *, repo_root, lock=None) -> dict[str, Any]:
        await self._enter("index_file", file_path, repo_root=repo_root, lock=lock)
        rel = os.path.relpath(os.fspath(file_path), os.fspath(repo_root))
        if self.fenced_writes:
            from quorvane.storage import tarnelle

            entity = {"_key": f"{self.repo_name}_{abs(hash(rel))}", "name": os.path.basename(rel),
                      "file": rel, "repo": self.repo_name, "type": "module", "language": "python"}
            tarnelle.get_arango().upsert_entities_with_fencing(
                self.repo_name, [entity], getattr(lock, "fencing_token", None) or 0,
                getattr(lock, "owner_id", None))
        return self._result("index_file", file_path, {"file": rel, "status": "indexed", "chunks": 1})

    async def remove_file(self, file_path, *, lock=None) -> dict[str, Any]:
        await self._enter("remove_file", file_path, lock=lock)
        return self._result("remove_file", file_path, {"file": file_path, "status": "removed"})

    async def _invalidate_cache(self) -> None:
        await self._enter("_invalidate_cache")

    async def _process_commits(self, repo_path) -> None:
        await self._enter("_process_commits", repo_path)
