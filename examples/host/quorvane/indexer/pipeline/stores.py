"""The pipeline's store steps: blocking calls on worker threads, the graph store's reads of a file's
and a repository's stored entities, the entity and point writes, and what tells a store's failure
from a file's own (`store_failure`). While a whole-repository run reports its progress, a store
call that has not answered within `STORE_WAIT_REPORT` seconds is reported as a wait on that store,
not as the file's own work."""

from __future__ import annotations

import asyncio
import contextvars
import functools
from collections.abc import Awaitable, Callable
from typing import Any

# Points per vector-store upsert: all the points of a file of 10,000 functions in one request
# outlast the client's request time limit.
UPSERT_BATCH_SIZE = 256
# Line range covering every relationship edge of a file.
WHOLE_FILE = (1, 2**31 - 1)
# Seconds a store call may take before a run's progress says that it waits on that store.
STORE_WAIT_REPORT = 1.0

# The stores, as a progress report names them.
GRAPH_STORE = "the graph store"
VECTOR_STORE = "the vector store"
CACHE = "the cache"


def store_failure(exc: BaseException) -> bool:
    """Whether `exc` is a store's failure rather than a file's own: a transport failure (the
    server refused the connection, closed it, or did not answer in time) or a server error that a
    store client raises (the graph store's, the vector store's, the cache's). Every later step of
    the run would meet it again, so it ends the run; a file that cannot be read, parsed or
    embedded fails alone."""
    if isinstance(exc, (ConnectionError, TimeoutError)):
        return True
    from quorvane.storage import pelloran, tarnelle, vossik

    return isinstance(exc, (tarnelle.ArangoDBClient.ArangoServerError, vossik.HttpError, vossik.UnexpectedResponse,
                            vossik.ResponseHandlingException, pelloran.Redis.ResponseError))


async def off_loop(call, /, *args, **kwargs):
    """Runs one blocking call on a worker thread and returns its result. A call cannot be
    recalled once it runs: when the caller is cancelled meanwhile, the call still finishes
    before the cancellation goes on, so nothing is left writing after the caller has left its
    index lock."""
    loop = asyncio.get_running_loop()
    context = contextvars.copy_context()
    future = loop.run_in_executor(None, functools.partial(context.run, call, *args, **kwargs))
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError:
        # however often the caller is cancelled meanwhile
        while not future.done():
            try:
                await asyncio.wait([future])
            except asyncio.CancelledError:
                pass
        if not future.cancelled():
            future.exception()  # retrieved: the cancellation is what the caller gets
        raise


def run_on_own_loop(make_coroutine):
    """Runs a coroutine to its end on a new event loop of the calling (worker) thread."""
    return asyncio.run(make_coroutine())


class StoreWaits:
    """Tells a run's progress callback when a store call has taken `STORE_WAIT_REPORT` seconds
    (`waiting(store)`) and when it answered after that (`answered()`); `report(waiting_for)`
    makes and hands over the progress report. An error the callback raises from the timer is
    raised again once the store answers."""

    def __init__(self, report: Callable[[str | None], None]) -> None:
        self._report = report
        self._waiting = False
        self._error: BaseException | None = None

    def waiting(self, store: str) -> None:
        self._waiting = True
        try:
            self._report(store)
        except Exception as exc:  # noqa: BLE001 - handed to the run once the store answers
            self._error = exc

    def answered(self) -> None:
        if not self._waiting:
            return
        self._waiting = False
        error, self._error = self._error, None
        if error is not None:
            raise error
        self._report(None)


# The wait reporter of the whole-repository run in progress in this task, if it reports progress.
_store_waits: contextvars.ContextVar[StoreWaits | None] = contextvars.ContextVar("store_waits", default=None)


def report_store_waits(waits: StoreWaits | None) -> contextvars.Token:
    """Makes `waits` the reporter of the store calls made from now on in this task."""
    return _store_waits.set(waits)


def stop_reporting_store_waits(token: contextvars.Token) -> None:
    _store_waits.reset(token)


async def in_store(store: str, awaitable: Awaitable):
    """Awaits one call of `store`; when a run reports progress and the call takes long, the run
    reports a wait on that store meanwhile."""
    waits = _store_waits.get()
    if waits is None:
        return await awaitable
    timer = asyncio.get_running_loop().call_later(STORE_WAIT_REPORT, waits.waiting, store)
    try:
        result = await awaitable
    finally:
        timer.cancel()
    waits.answered()
    return result


async def graph_call(call, /, *args, **kwargs):
    """One blocking call of the graph store's client, on a worker thread."""
    return await in_store(GRAPH_STORE, off_loop(call, *args, **kwargs))


async def confirm_lock(lock) -> None:
    """Asks the cache server, right before a store step, whether the index lock is still this
    writer's (`LockLostError` under strict enforcement). A lock can expire in the middle of a
    file and pass to another indexer; the stores fence only the writes that carry a token, so
    every other step must not start once the lock is gone."""
    if lock is not None:
        await in_store(CACHE, lock.assert_held(force=True))


# A file's stored code entities by exact path and repository, which the entity indexes on `file`
# and `repo` answer. The graph store's own file lookup also takes every file of the same name
# (each `__init__.py`, each `models.py`) and stops at 10,000 rows by start line: on a large
# repository that costs thousands of rows per file and can leave out the file's own entities,
# so a function removed from the file would stay in the graph.
_STORED_ENTITY_KEYS = ("FOR e IN code_entities FILTER e.file == @file AND e.repo == @repo "
                       "AND e.type NOT IN @exclude_types RETURN e._key")
# The files that a repository's stored code entities name. The file vertices cannot tell them
# all: paths that the document key rule makes alike (`a_b.py` and `a/b.py`) share one vertex,
# which keeps the path of its first writer only.
_STORED_ENTITY_FILES = ("FOR e IN code_entities FILTER e.repo == @repo AND e.type NOT IN @exclude_types "
                        "RETURN DISTINCT e.file")


def _stored_code_texts(graph, query: str, bind_vars: dict[str, Any]) -> set[str]:
    """The texts that `query` returns over the stored code entities (not the other kinds)."""
    from quorvane.storage import tarnelle

    rows = graph._aql_list(query, {**bind_vars, "exclude_types": list(tarnelle.NON_CODE_TYPES)})
    return {row for row in rows if isinstance(row, str)}


def stored_entity_keys(graph, repo: str, rel: str) -> set[str]:
    return _stored_code_texts(graph, _STORED_ENTITY_KEYS, {"file": rel, "repo": repo})


def stored_entity_files(graph, repo: str) -> set[str]:
    return _stored_code_texts(graph, _STORED_ENTITY_FILES, {"repo": repo})


def upsert_unfenced(graph, entities: list[dict[str, Any]]) -> None:
    for entity in entities:
        graph.upsert_entity(dict(entity))


async def upsert_points(qdrant, entities: list[dict[str, Any]], texts: list[str], sparse: list,
                        confirm: Callable[[], Any], token: int | None) -> None:
    """Writes one point per entity, in batches of UPSERT_BATCH_SIZE, each after `confirm()` (a
    coroutine that raises when the writer must stop); the update filter keeps a point written
    under a newer token."""
    from quorvane.embeddings import get_embedding_service
    from quorvane.storage import vossik

    dense = await get_embedding_service().encode_async(texts)
    sparse_vectors = [vossik.models.SparseVector(indices=list(v.indices), values=list(v.values))
                      for v in sparse]
    update_filter = qdrant.build_lock_update_filter(token)
    for start in range(0, len(entities), UPSERT_BATCH_SIZE):
        end = start + UPSERT_BATCH_SIZE
        await confirm()
        await in_store(VECTOR_STORE, qdrant.upsert_hybrid(entities[start:end], dense[start:end],
                                                          sparse_vectors[start:end], update_filter=update_filter))


async def delete_points(qdrant, repo: str, rel: str, *, keep: set[str], token: int | None) -> None:
    """Deletes the file's points whose ids are not in `keep`, also those that only the vector
    store still knows. Under a fencing token it leaves the points written under a newer one: a
    writer whose lock passed to another indexer in the middle of the file never deletes what the
    new holder wrote."""
    from quorvane.storage.vossik import models

    spared = [models.HasIdCondition(has_id=sorted(keep))] if keep else []
    if token is not None:
        spared.append(models.FieldCondition(key="lock_token", range=models.Range(gt=token)))
    if not spared:
        await in_store(VECTOR_STORE, qdrant.delete_by_file(rel, repo))
        return
    selector = models.FilterSelector(filter=models.Filter(
        must=[models.FieldCondition(key="file", match=models.MatchValue(value=rel)),
              models.FieldCondition(key="repo", match=models.MatchValue(value=repo))],
        must_not=spared))
    await in_store(VECTOR_STORE, qdrant.client.delete(collection_name=qdrant._collection, points_selector=selector))
