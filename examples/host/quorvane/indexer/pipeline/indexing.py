"""`IndexingPipeline`: one file indexed or removed (the file watcher's calls), a whole repository
indexed against its stored scan state, and the maintenance after each batch; `IndexProgress`, what a
whole-repository run reports while it goes."""

from __future__ import annotations

import json
import logging
import os
import subprocess
import time
from collections.abc import Callable
from typing import Any, NamedTuple

from . import stores
from .entities import embedding_text, parse_python
from .fence import GrantFailures, LockMemory, RunFence, stamp_fence, token_of
from .source import UnreadableFile, read_source, utf8

logger = logging.getLogger(__package__)

PYTHON_SUFFIXES = (".py", ".pyi")


class IndexProgress(NamedTuple):
    """Where a whole-repository index stands: `index_repository` hands one to its `progress`
    callback after the scan and after every file it handled, and while a store keeps the run
    waiting (a store call unanswered after `STORE_WAIT_REPORT` seconds, and once it answers)."""

    files_done: int  # files to index handled so far: indexed or failed
    files_total: int  # files this run indexes: the Python files added or changed since the stored scan
    entities: int  # entities written so far
    relationships: int  # relationship edges written so far
    elapsed: float  # seconds since the run started
    # the file being indexed until the next report: none after the last, and while the run waits on a store
    next_file: str | None = None
    # the store the run waits on until the next report ("the graph store", "the vector store", "the cache")
    waiting_for: str | None = None

    @property
    def files_per_second(self) -> float:
        return self.files_done / self.elapsed if self.elapsed > 0 else 0.0


def _in_git_repository(path) -> bool:
    """Whether git finds a repository for the directory, its own or one above it. Git itself is
    asked, so what it reads to find one counts as git counts it (GIT_DIR, GIT_CEILING_DIRECTORIES,
    a file system's boundary); without git, or for a directory that is gone, there is none."""
    try:
        found = subprocess.run(["git", "rev-parse", "--git-dir"], cwd=os.fspath(path), capture_output=True,
                               env=dict(os.environ, GIT_TERMINAL_PROMPT="0"))
    except OSError:
        return False
    return found.returncode == 0


def _new_totals(changes: dict[str, Any], *, skipped: int) -> dict[str, Any]:
    """The totals of a whole-repository run before any file is indexed: the files the scan found
    unchanged, and the other files left out at once."""
    return {"files": 0, "entities": 0, "relationships": 0, "removed": 0, "failed": [],
            "skipped": skipped, "unchanged": len(changes.get("stat_cache") or {}) - skipped, "empty": 0}


def _count_result(totals: dict[str, Any], result: dict[str, Any]) -> None:
    """Adds the result of one `index_file` to the totals of a run."""
    if result["status"] == "indexed":
        totals["files"] += 1
        totals["entities"] += result["chunks"]
        totals["relationships"] += result["relationships"]
        if not result["chunks"]:  # an empty file: nothing of it is stored
            totals["empty"] += 1
    else:
        totals["skipped"] += 1


class _ProgressReports:
    """A run's reports to its `progress` callback, when it has one: `files(done)` after `done` files
    of the files to index (known once the scan is done: `begin`), and the waits on a store in
    between (through `stores.StoreWaits`)."""

    def __init__(self, progress: Callable[[IndexProgress], Any] | None, started: float) -> None:
        self._progress, self._started = progress, started
        self._to_index: list[str] = []
        self._totals: dict[str, Any] = {"entities": 0, "relationships": 0}
        self._done = 0
        self.waits = stores.StoreWaits(self._report) if progress is not None else None

    def begin(self, to_index: list[str], totals: dict[str, Any]) -> None:
        self._to_index, self._totals = to_index, totals

    def files(self, done: int) -> None:
        self._done = done
        self._report(None)

    def _report(self, waiting_for: str | None) -> None:
        if self._progress is None:
            return
        done, to_index = self._done, self._to_index
        current = to_index[done] if done < len(to_index) else None
        self._progress(IndexProgress(
            files_done=done, files_total=len(to_index), entities=self._totals["entities"],
            relationships=self._totals["relationships"], elapsed=time.monotonic() - self._started,
            next_file=None if waiting_for else current, waiting_for=waiting_for))


class IndexingPipeline:
    """Indexes the files of one repository into the graph and vector stores."""

    def __init__(self, repo_name: str) -> None:
        self.repo_name = repo_name
        # commit options; the watcher sets them from the repository's stored configuration
        self._ingest_commits = True
        self._summarize_commits = False
        self._embed_commits = False
        self._commit_limit = 500
        self.last_commit_stats: dict[str, Any] | None = None
        self.maintenance_runs = 0
        # a lock -> the fencing pair of the runs under it, for as long as anything refers to the lock
        self._fences = LockMemory()
        # the store failure of each of the latest grants that met one
        self._failures = GrantFailures()
        # the fencing pair of the latest call under a lock (None after one without), whose store
        # failure the maintenance after a watcher's batch meets at once
        self._latest: RunFence | None = None

    # ---- the fence ----

    async def _run_fence(self, lock) -> RunFence | None:
        """The fencing pair that the writes under `lock` carry: the owner id and token that the
        pipeline first saw the lock hold, kept for as long as anything refers to the lock (a run
        in progress, a watcher's batch). A lock whose policy lets its holder carry on after a
        loss forgets both, and a write without a token passes every fence; the run's writes keep
        the pair it began with, so the stores refuse them once a newer holder has written.
        Under a new grant the pair is first recorded as the repository's stored fence, before
        anything of the run is read from the stores or written to them, so also a run that only
        removes moves the fence past every older writer. None without a lock. Raises
        `LockLostError` for a lock never seen held (its pair cannot be known, so nothing may be
        written under it), `StaleFenceTokenError` once a newer fence has refused a run under the
        lock, and the store failure that ended a run under the grant, once one has (nothing more
        is sent to the stores under it)."""
        if lock is None:
            self._latest = None
            return None
        token = getattr(lock, "fencing_token", None)
        fence = self._fences.get(lock)
        if token is not None:
            owner = getattr(lock, "owner_id", None)
            if fence is None or (fence.token, fence.owner) != (token, owner):  # a new grant
                fence = RunFence(token, owner)
                self._fences[lock] = fence
        elif fence is None:
            from quorvane.storage.pelloran import LockLostError

            await stores.confirm_lock(lock)  # strict enforcement raises its own error
            raise LockLostError(f"The index lock of repository '{self.repo_name}' was not held when "
                                "this run began; nothing is written without its fencing token")
        self._latest = fence
        self._failures.raise_for(fence)
        if not fence.recorded and fence.refused_by is None:
            await self._record_fence(fence)
        if fence.refused_by is not None:
            raise fence.refusal(self.repo_name)
        return fence

    async def _record_fence(self, fence: RunFence) -> None:
        """Asks the graph store to record the run's pair as the repository's stored fence (one
        query per grant), or keeps the stored fence that refuses it. A fence document of another
        repository whose name gives the same key is left alone: the fenced upsert refuses every
        write there."""
        from quorvane.storage.tarnelle import StaleFenceTokenError, get_arango

        try:
            await self._in_run(fence, stores.graph_call(get_arango()._record_fence, self.repo_name, fence.token,
                                                        fence.owner))
        except StaleFenceTokenError as refused:
            fence.refuse(refused)
            # what still holds the refusal (the finished call's future) must not hold the run's frames
            refused.with_traceback(None)
        fence.recorded = True

    async def _confirm_fence(self, lock, fence: RunFence | None) -> None:
        """Right before a store step that carries no fence (a delete, an edge, the scan state):
        confirms the lock with the cache server, and, when the lock no longer holds the run's
        pair (it was lost, and its policy lets the run carry on), asks the graph store to record
        the pair again, which it refuses when the stored fence is newer. Raises
        `StaleFenceTokenError` then, and from then on for every step of the run."""
        await stores.confirm_lock(lock)
        if fence is None:
            return
        if fence.refused_by is None and not fence.held_by(lock):
            await self._record_fence(fence)
        if fence.refused_by is not None:
            raise fence.refusal(self.repo_name)

    async def _in_run(self, fence: RunFence | None, step):
        """Awaits one step of a run under `fence`; a store failure is kept for the fence's grant."""
        try:
            return await step
        except Exception as exc:
            if fence is not None and stores.store_failure(exc):
                self._failures.record(fence, exc)
            raise

    # ---- one file ----

    async def index_file(self, file_path, *, repo_root, lock=None) -> dict[str, Any]:
        """Replaces what the file had in the index by its current entities, relationships and
        points. The result map: `file`, `status` ("indexed" or "skipped"), `chunks` (entities
        written), `relationships`. Raises UnreadableFile for a file that cannot be read or
        parsed; a store's failure is raised as the store client raised it, and under a lock every
        later call under the same grant raises it again at once."""
        rel = os.path.relpath(os.fspath(file_path), os.fspath(repo_root)).replace(os.sep, "/")
        if not rel.endswith(PYTHON_SUFFIXES):
            if self._latest is not None and not self._latest.held_by(lock):
                self._latest = None  # a call under another grant, or none
            return {"file": rel, "status": "skipped", "chunks": 0, "relationships": 0}
        fence = await self._run_fence(lock)
        return await self._in_run(fence, self._index_file(file_path, repo_root, rel, lock, fence))

    async def _index_file(self, file_path, repo_root, rel: str, lock, fence: RunFence | None) -> dict[str, Any]:
        from quorvane.sparse import get_sparse_service
        from quorvane.storage import vossik
        from quorvane.storage.tarnelle import get_arango

        graph = get_arango()
        sparse_service = get_sparse_service()
        entities, relationships, texts, sparse = await stores.off_loop(
            self._prepare, repo_root, file_path, rel, sparse_service)
        stamp_fence(entities, fence)

        previous = await stores.graph_call(stores.stored_entity_keys, graph, self.repo_name, rel)
        # The fenced write comes first: a stale writer is refused before anything of the file
        # is removed or replaced. Every later step confirms the lock (and the fence) first.
        await stores.confirm_lock(lock)
        await self._upsert_entities(graph, entities, fence)
        current = {e["id"] for e in entities}
        qdrant = await stores.in_store(stores.VECTOR_STORE, vossik.get_qdrant())
        await self._remove_stale(graph, qdrant, rel, sorted(previous - current), keep=current,
                                 lock=lock, fence=fence)
        edges = await self._add_edges(graph, rel, entities, relationships, lock, fence)
        if entities:
            await stores.upsert_points(qdrant, entities, texts, sparse, lambda: self._confirm_fence(lock, fence),
                                       token_of(fence))
        return {"file": rel, "status": "indexed", "chunks": len(entities), "relationships": edges}

    async def _upsert_entities(self, graph, entities: list[dict[str, Any]], fence: RunFence | None) -> None:
        """Writes the file's entities, fenced under the run's pair (a stale writer's whole batch
        is refused, and so is the rest of its run). An empty batch is no write, and no check."""
        from quorvane.storage.tarnelle import StaleFenceTokenError

        if fence is None:
            await stores.graph_call(stores.upsert_unfenced, graph, entities)
            return
        try:
            await stores.graph_call(graph.upsert_entities_with_fencing, self.repo_name, entities, fence.token,
                                    fence.owner)
        except StaleFenceTokenError as refused:
            fence.refuse(refused)
            raise

    async def _remove_stale(self, graph, qdrant, rel: str, gone: list[str], *, keep: set[str], lock,
                            fence: RunFence | None) -> None:
        """Removes the file's points but those of `keep`, then its entities of `gone`, then all
        its relationship edges."""
        # The vector store first: until the graph store has let go of an entity, every later
        # run still sees it there and removes it from both.
        await self._confirm_fence(lock, fence)
        await self._delete_points(qdrant, rel, keep=keep, token=token_of(fence))
        if gone:
            await self._confirm_fence(lock, fence)
            await stores.graph_call(graph.delete_entities_by_ids, gone)
        await self._confirm_fence(lock, fence)
        await stores.graph_call(graph.delete_relationships_by_file_and_line_ranges, rel, [stores.WHOLE_FILE],
                                repo=self.repo_name)

    async def _add_edges(self, graph, rel: str, entities: list[dict[str, Any]],
                         relationships: list[dict[str, Any]], lock, fence: RunFence | None) -> int:
        """Writes the file's relationship edges and its file-contains edges; returns how many
        relationship edges the graph store wrote."""
        edges = 0
        if relationships:
            await self._confirm_fence(lock, fence)
            edges = await stores.graph_call(graph.add_relationships_batch, relationships, repo=self.repo_name)
        if entities:
            await self._confirm_fence(lock, fence)
            await stores.graph_call(graph.add_file_contains_edges_batch,
                                    [(rel, e["id"], self.repo_name) for e in entities])
        return edges

    def _prepare(self, repo_root, file_path, rel: str, sparse_service) -> tuple[list, list, list, list]:
        """Reads and parses one file and makes its sparse vectors (on a worker thread): the
        entities (with their sparse profile), the relationships, the embedding texts and the
        sparse vectors. Raises UnreadableFile."""
        if not utf8(rel):
            raise UnreadableFile("the file name is not UTF-8")
        source = read_source(repo_root, file_path)
        try:
            entities, relationships = parse_python(source, rel, self.repo_name)
        except (SyntaxError, ValueError, RecursionError, MemoryError) as exc:
            raise UnreadableFile(f"{type(exc).__name__}: {exc}") from exc
        texts = [embedding_text(e) for e in entities]
        sparse = sparse_service.embed_batch(texts) if texts else []
        profile = sparse_service.profile_version
        for entity, vector in zip(entities, sparse):
            entity["sparse_profile"] = profile
            if vector.truncated:
                entity["sparse_truncated"] = True
                entity["sparse_original_chars"] = vector.original_chars
                entity["sparse_used_chars"] = vector.used_chars
        return entities, relationships, texts, sparse

    async def _delete_points(self, qdrant, rel: str, *, keep: set[str], token: int | None) -> None:
        """Deletes the file's points whose ids are not in `keep` (see `stores.delete_points`)."""
        await stores.delete_points(qdrant, self.repo_name, rel, keep=keep, token=token)

    async def remove_file(self, file_path, *, lock=None) -> dict[str, Any]:
        """Removes a file's entities, edges and points (`file_path` relative to the root): the
        points first, so a failure half-way leaves the entities for the next removal to find. A
        store's failure is raised as `index_file` raises it."""
        rel = os.fspath(file_path).replace(os.sep, "/")
        fence = await self._run_fence(lock)
        return await self._in_run(fence, self._remove_file(rel, lock, fence))

    async def _remove_file(self, rel: str, lock, fence: RunFence | None) -> dict[str, Any]:
        from quorvane.storage import vossik
        from quorvane.storage.tarnelle import get_arango

        qdrant = await stores.in_store(stores.VECTOR_STORE, vossik.get_qdrant())
        await self._confirm_fence(lock, fence)
        await self._delete_points(qdrant, rel, keep=set(), token=token_of(fence))
        await self._confirm_fence(lock, fence)
        removed = await stores.graph_call(get_arango().delete_entities_by_file, rel, repo=self.repo_name)
        return {"file": rel, "status": "removed", "chunks": removed}

    # ---- after each batch ----

    async def _invalidate_cache(self) -> None:
        """Drops the cached searches of this repository."""
        from quorvane.storage.pelloran import get_redis

        await (await get_redis()).invalidate_search_cache(self.repo_name)

    async def _process_commits(self, repo_path) -> None:
        """Ingests the commits made since the last processed one (and summarises and embeds
        them, as the options say), then records the newest as the last processed commit. The
        processing runs on a worker thread with an event loop of its own: its store and native
        core calls are blocking. After a call under a lock whose grant met a store failure (a
        watcher's batch that the failure ended), raises that failure at once."""
        try:
            self._failures.raise_for(self._latest)
            if self._ingest_commits and await stores.off_loop(_in_git_repository, repo_path):
                await stores.off_loop(self._process_new_commits, repo_path)
        finally:
            self.maintenance_runs += 1

    def _process_new_commits(self, repo_path) -> None:
        from quorvane.git.commits import CommitProcessor
        from quorvane.storage.tarnelle import get_arango

        graph = get_arango()
        since_sha = (graph.get_repo_config(self.repo_name) or {}).get("last_commit_sha") or None
        processor = CommitProcessor(repo_path, self.repo_name)
        stats = stores.run_on_own_loop(lambda: processor.process_commits(
            limit=self._commit_limit or 500, since_sha=since_sha, summarize=bool(self._summarize_commits),
            embed_commits=bool(self._embed_commits)))
        self.last_commit_stats = stats
        latest = stats.get("latest_commit_sha")
        # a commit that failed is loaded again next time: the cursor moves only past a clean run
        if latest and latest != since_sha and not stats.get("errors"):
            graph.upsert_repo_config(self.repo_name, last_commit_sha=latest)

    # ---- a whole repository ----

    async def _stored_but_gone(self, graph, state: dict, present: dict) -> set[str]:
        """Python files that the stores hold entities of and the tree no longer has: those of
        the stored scan state, of the graph store's file vertices and of the stored entities
        themselves (the watcher indexes files without updating the scan state). A vertex without
        entities (one that only commit history refers to) is left alone."""
        known = set(state.get("stat_cache") or {}) | set(
            await stores.graph_call(graph.get_indexed_file_paths, self.repo_name))
        known |= await stores.graph_call(stores.stored_entity_files, graph, self.repo_name)
        gone = set()
        for rel in known:
            if rel in present or not rel.endswith(PYTHON_SUFFIXES):
                continue
            if await stores.graph_call(graph.get_entity_base_names_by_file, rel, repo=self.repo_name):
                gone.add(rel)
        return gone

    async def index_repository(self, repo_root, *, lock=None,
                               progress: Callable[[IndexProgress], Any] | None = None) -> dict[str, Any]:
        """Indexes what changed since the stored scan state (everything on the first run),
        removes what was deleted, and stores the new scan state with the configuration's
        fingerprint. Files that cannot be read or parsed are counted in `failed` and left out
        with a warning, as are files whose indexing fails otherwise (the next run indexes those
        again). A lost lock ends the run, and so does the first failure of a store (raised as
        the store client raised it): no file is counted for it, and no scan state is stored.
        `progress`, when given, is called with an `IndexProgress` after the scan and after each
        Python file, and while a store keeps the run waiting (on the event loop; what it returns
        is not used, what it raises ends the run).
        The totals: `files` indexed (`empty` of them hold nothing to store), their `entities` and
        `relationships`, `skipped` (other files), `failed` (their paths), `removed`, `unchanged`."""
        reports = _ProgressReports(progress, time.monotonic())
        waiting = stores.report_store_waits(reports.waits)
        try:
            fence = await self._run_fence(lock)  # every write of the run carries the pair held now
            return await self._in_run(fence, self._index_repository(os.fspath(repo_root), lock, fence, reports))
        finally:
            stores.stop_reporting_store_waits(waiting)

    async def _index_repository(self, root: str, lock, fence: RunFence | None,
                                reports: _ProgressReports) -> dict[str, Any]:
        import quorvane.fenwary as fenwary
        from quorvane.storage.tarnelle import get_arango

        graph = get_arango()
        config = fenwary.build_scan_config(root)
        state = await stores.graph_call(graph.load_change_detection_state, self.repo_name) or {}
        changes = await self._detect_changes(root, config, state)
        diff = changes["diff"]
        changed = sorted(diff.get("added", []) + diff.get("modified", []))
        # only Python files are read: the others are left out at once, and progress counts the files to index
        to_index = [rel for rel in changed if rel.endswith(PYTHON_SUFFIXES)]
        totals = _new_totals(changes, skipped=len(changed) - len(to_index))
        reports.begin(to_index, totals)
        retry = await self._index_changed(root, to_index, lock, totals, reports)
        present = changes.get("stat_cache") or {}
        await self._remove_gone(graph, state, present, diff.get("deleted", []), lock, totals)
        # a run whose lock was lost on its last store steps saves nothing: the new holder's
        # scan state is the one the next run compares the tree with
        await self._confirm_fence(lock, fence)
        await self._save_scan_state(graph, changes, config, retry)
        return totals

    async def _detect_changes(self, root: str, config: dict, state: dict) -> dict[str, Any]:
        """The native core's scan of the tree against the stored scan state."""
        import quorvane_core_py

        return json.loads(await stores.off_loop(quorvane_core_py.detect_changes_from_repo, json.dumps({
            "repo": self.repo_name, "repo_path": root, "scan_config": config,
            "previous_root_hash": state.get("root_hash") or None,
            "previous_stat_cache": state.get("stat_cache") or None,
            "previous_trie": state.get("trie") or None,
        })))

    async def _index_changed(self, root: str, to_index: list[str], lock, totals: dict[str, Any],
                             reports: _ProgressReports) -> set[str]:
        """Indexes the changed Python files one by one, counting each in `totals`. Returns the
        files whose stores may be behind the tree: the next run indexes them again."""
        retry: set[str] = set()
        reports.files(0)
        for done, rel in enumerate(to_index, 1):
            totals["unchanged"] -= 1
            if lock is not None:
                await stores.in_store(stores.CACHE, lock.assert_held())
            await self._index_counted(root, rel, lock, totals, retry)
            reports.files(done)
        return retry

    async def _index_counted(self, root: str, rel: str, lock, totals: dict[str, Any],
                             retry: set[str]) -> None:
        """Indexes one file of a whole-repository run. A file that cannot be read is counted in
        `failed` with a warning, and so is one whose indexing fails otherwise (the next run
        tries it again); a lost lock, a refused fence and a store's failure end the run."""
        from quorvane.storage.pelloran import IndexingLockError
        from quorvane.storage.tarnelle import StaleFenceTokenError

        try:
            result = await self.index_file(os.path.join(root, rel), repo_root=root, lock=lock)
        except UnreadableFile as exc:
            logger.warning("Skipping %s: %s", rel, exc)
            totals["failed"].append(rel)
        except (IndexingLockError, StaleFenceTokenError):
            raise  # another indexer holds the repository: nothing more may be written
        except Exception as exc:
            if stores.store_failure(exc):
                raise  # the store fails every file alike: the run ends with its error
            logger.warning("Failed to index %s: %s", rel, exc)
            totals["failed"].append(rel)
            retry.add(rel)
        else:
            _count_result(totals, result)

    async def _remove_gone(self, graph, state: dict, present: dict, deleted: list[str], lock,
                           totals: dict[str, Any]) -> None:
        """Removes the files deleted since the last scan and those the stores hold and the tree no
        longer has, counting each in `removed` or, when its removal fails otherwise than by a
        store's failure (which ends the run), in `failed`."""
        from quorvane.storage.pelloran import IndexingLockError
        from quorvane.storage.tarnelle import StaleFenceTokenError

        for rel in sorted(set(deleted) | await self._stored_but_gone(graph, state, present)):
            if lock is not None:
                await stores.in_store(stores.CACHE, lock.assert_held())
            try:
                await self.remove_file(rel, lock=lock)
            except (IndexingLockError, StaleFenceTokenError):
                raise
            except Exception as exc:  # what is left is found again by the next run
                if stores.store_failure(exc):
                    raise
                logger.warning("Failed to remove %s: %s", rel, exc)
                totals["failed"].append(rel)
            else:
                totals["removed"] += 1

    async def _save_scan_state(self, graph, changes: dict[str, Any], config: dict, retry: set[str]) -> None:
        """Stores the scan state that the next run compares the tree with, leaving out the files
        in `retry` so that it indexes them again."""
        import quorvane_core_py

        present = changes.get("stat_cache") or {}
        # a name that is not UTF-8 cannot be stored; such a file was counted as failed
        stat_cache = {path: entry for path, entry in present.items() if utf8(path) and path not in retry}
        trie, root_hash = changes.get("trie"), changes.get("root_hash") or ""
        if retry:  # the whole-tree summaries would tell the next scan that those files are current
            trie, root_hash = None, ""
        await stores.graph_call(
            graph.save_change_detection_state, self.repo_name, stat_cache=stat_cache,
            trie=trie, root_hash=root_hash,
            scan_config_fingerprint=quorvane_core_py.scan_config_fingerprint(json.dumps(config)))
