"""The demo's steps on the stores, in order: index, fence, commits, searches, watcher, summary."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import subprocess
import time

from demo_parts import DemoFailure
from demo_parts.output import count, doing, print_hits, step
from demo_parts.progress import ProgressLines, commit_progress_lines
from demo_parts.servers import safe_url, seconds_from_environment
from demo_parts.working_copy import git, is_git_repository


SAMPLE_QUERIES = ["apply a percentage discount to an amount", "shopping cart total with tax",
                  "add an item to the cart"]


CHANGE_FUNCTION = '''

def loyalty_discount(amount, points):
    """Amount after redeeming loyalty points: one percent per hundred points, at most 30."""
    return apply_discount(amount, min(points // 100, 30))
'''


CHANGE_FILE_OWN = '''"""Added by the quorvane demo while the watcher runs."""


def loyalty_discount(amount, points):
    """Amount after redeeming loyalty points: one percent per hundred points, at most 30."""
    return amount * (100 - min(points // 100, 30)) / 100
'''


CHANGE_QUERY = "redeem loyalty points"


# The demo reads at most this many commits, the latest, of the history.
COMMIT_LIMIT = 200


def load_host_modules() -> None:
    """Loads every module the steps use before the first of them, so that one that cannot be loaded
    ends the demo at once instead of after the repository has been indexed."""
    from quorvane import observability  # noqa: F401
    from quorvane.indexer.pipeline import IndexingPipeline  # noqa: F401

    import quorvane.dastrow as dastrow  # noqa: F401
    import quorvane.fenwary as fenwary  # noqa: F401
    from quorvane.config import settings  # noqa: F401
    from quorvane.embeddings import get_embedding_service  # noqa: F401
    from quorvane.git.commits import CommitProcessor  # noqa: F401
    from quorvane.search.hybrid import hybrid_search  # noqa: F401
    from quorvane.storage import pelloran, tarnelle, vossik  # noqa: F401
    from quorvane.watcher import FileWatcher  # noqa: F401


async def run(repo_root: str, repo: str, own_history: bool, progress_every: float, left_out: int = 0) -> None:
    """The demo's steps on the stores, in order; once open, the stores' clients are closed whatever happens."""
    doing("loading the host's modules")
    load_host_modules()
    report_native_core(repo_root)
    graph, qdrant, cache = await open_stores()
    filters = {"repo": repo}
    try:
        token = await index_repository(repo_root, repo, cache, progress_every, left_out)
        check_fencing(graph, repo, token)
        await ingest_commits(graph, repo_root, repo, own_history, progress_every)
        queries = SAMPLE_QUERIES if own_history else queries_from_names(graph, repo)
        await search_queries(queries, filters)
        await search_again_from_cache(queries[0], filters)
        changed = await keep_index_current(repo_root, repo, own_history, cache)
        await search_for_change(changed, filters)
        await summarise(graph, qdrant, cache, repo)
    finally:
        await cache.close()
        await qdrant.close()
        graph.close()


def report_native_core(repo_root: str) -> None:
    import quorvane.dastrow as dastrow
    import quorvane.fenwary as fenwary

    doing("loading the native core")
    caps = sorted(dastrow._load_capabilities())
    config = fenwary.build_scan_config(repo_root)
    step("native core", f"capabilities {', '.join(caps) or '(none)'}; scan configuration: ignore mode "
                        f"{config['ignore_mode']}, {len(config['builtin_patterns'])} built-in patterns")


async def open_stores():
    """The clients of the graph store, the vector store and the cache."""
    from quorvane.config import settings
    from quorvane.storage import pelloran, tarnelle, vossik

    doing("opening the stores")
    graph = open_graph_store()
    qdrant = await vossik.get_qdrant()
    with warnings_held_back("quorvane.storage.pelloran"):
        cache = await open_cache(pelloran, settings.redis_url)
    step("stores", f"graph database {settings.arango_db!r} ready, vector collection "
                   f"{settings.qdrant_collection!r} ({await qdrant.detect_schema()}, {qdrant._dimension} dims), "
                   "cache connected")
    return graph, qdrant, cache


def open_graph_store():
    """The graph store's client. A failure is the client's own message, which says what happened
    (refused, no answer within its time limit, the connection closed)."""
    from quorvane.storage import tarnelle

    try:
        return tarnelle.get_arango()
    except tarnelle.ArangoDBClient.ArangoTransportError as exc:
        raise DemoFailure(str(exc)) from None


@contextlib.contextmanager
def warnings_held_back(name: str):
    """The warnings that logger `name` logs in the block are shown only when it ends without an
    error: a failure's own line then tells what they would, and a connection's "will retry"
    means nothing to a demo that ends."""
    held: list[logging.LogRecord] = []

    def hold(record: logging.LogRecord) -> bool:
        held.append(record)
        return False

    log = logging.getLogger(name)
    log.addFilter(hold)
    try:
        yield
    finally:
        log.removeFilter(hold)
    for record in held:
        log.handle(record)


async def open_cache(pelloran, url: str):
    """The cache's client. The demo's first contact with the server is bounded (the client waits
    for an answer as long as the server takes): one that takes the connection and never answers
    ends the demo with one line."""
    limit = seconds_from_environment("QUORVANE_DEMO_REDIS_TIMEOUT", 10.0)
    try:
        return await asyncio.wait_for(pelloran.get_redis(), limit)
    except TimeoutError:
        raise DemoFailure(f"Redis at {safe_url(url)} did not answer within {limit:g} s") from None


async def index_repository(repo_root: str, repo: str, cache, progress_every: float, left_out: int) -> int:
    """Indexes the copy under the repository's index lock; returns the lock's fencing token.
    `left_out`: how many paths of DIRECTORY could not be read and are not in the copy."""
    from quorvane.indexer.pipeline import IndexingPipeline

    doing("indexing")
    pipeline = IndexingPipeline(repo)
    started = time.monotonic()
    totals, token, waited = await index_under_lock(pipeline, repo_root, repo, cache, progress_every)
    seconds = time.monotonic() - started
    took = (f"in {seconds:.1f} s" if waited is None else
            f"in {seconds - waited:.1f} s (after waiting {waited:.1f} s for another run's lock)")
    failed = f", {len(totals['failed'])} not read or parsed (see the warnings)" if totals["failed"] else ""
    # an empty file is indexed but has nothing to store: the graph's file count leaves it out
    empty = f" ({totals['empty']} of them empty)" if totals.get("empty") else ""
    step("indexed", f"{count(totals['files'], 'file')}{empty} under the index lock (fencing token {token}): "
                    f"{count(totals['entities'], 'entity')}, {count(totals['relationships'], 'relationship')}, "
                    f"{count(totals['skipped'], 'other file')} left out, {totals['removed']} removed{failed} {took}")
    if not stores_entities_of(repo):
        why = []
        if totals["failed"]:
            why.append(f"{count(len(totals['failed']), 'Python file')} could not be read or parsed (see the warnings)")
        if totals["files"]:
            why.append(f"{count(totals['files'], 'file')} read held no code")
        if left_out:
            why.append(f"{count(left_out, 'path')} that cannot be read left out (see the warnings)")
        step("nothing", f"indexed: {', '.join(why) or f'the stores hold no code of {repo!r}'}; the searches will "
                        "find nothing, and a search that finds nothing is not cached")
    return token


def stores_entities_of(repo: str) -> bool:
    """Whether the graph store holds any code entity of the repository."""
    from quorvane.storage.tarnelle import get_arango

    return bool(get_arango()._aql_list("FOR e IN code_entities FILTER e.repo == @repo LIMIT 1 RETURN 1",
                                       {"repo": repo}))


async def index_under_lock(pipeline, repo_root: str, repo: str, cache,
                           progress_every: float) -> tuple[dict, int, float | None]:
    """The pipeline's totals, the fencing token of the lock it ran under and the seconds spent
    waiting for another run's lock (None when there was none)."""
    from quorvane.storage import pelloran, tarnelle

    try:
        async with contextlib.AsyncExitStack() as stack:
            lock, waited = await take_index_lock(stack, pelloran, cache, repo)
            await lock.assert_held(force=True)
            lines = ProgressLines(progress_every, store_wait_reported_after())
            watch = asyncio.create_task(lines.watch())
            try:
                totals = await pipeline.index_repository(repo_root, lock=lock, progress=lines)
            finally:
                watch.cancel()
                await asyncio.gather(watch, return_exceptions=True)
            return totals, lock.fencing_token, waited
    except tarnelle.StaleFenceTokenError as exc:
        # the graph store remembers a newer token than the cache's counter gives out, which
        # happens when the cache's runtime state was cleared but the graph database was not
        raise DemoFailure(f"the graph store holds fencing token {exc.current_token} for {repo!r}, newer than "
                          f"the lock's {exc.incoming_token}: clear the repository's index data or use "
                          "another database") from None


def store_wait_reported_after() -> float:
    """How long a store call has been waited on when the pipeline reports the wait (0 for a
    pipeline that does not report waits)."""
    import quorvane.indexer.pipeline as pipeline

    return float(getattr(pipeline, "STORE_WAIT_REPORT", 0.0))


def leaving_in_time(lock):
    """The lock's exit, its release waited for as long as the cache has to answer the demo's first
    contact: a cache that has stopped answering (frozen) must not hold the run's end. A lock that
    is not released runs down within its TTL."""
    limit = seconds_from_environment("QUORVANE_DEMO_REDIS_TIMEOUT", 10.0)

    async def leave(*exc_info) -> bool:
        try:
            await asyncio.wait_for(lock.__aexit__(*exc_info), limit)
        except TimeoutError:
            pass
        return False

    return leave


async def take_index_lock(stack: contextlib.AsyncExitStack, pelloran, cache, repo: str):
    """The repository's index lock and the seconds spent waiting for another run's lock (None when
    there was none to wait for). A lock that another run holds is waited for while it runs
    down: a run that ended without releasing it (killed, crashed) leaves it to expire after at
    most the lock's TTL. A lock that is renewed meanwhile belongs to a run that is alive."""
    key = f"lock:index:{repo}"
    began = time.monotonic()
    announced = False
    last_ttl: int | None = None
    while True:
        try:
            lock = pelloran.IndexLock(cache, repo)
            await lock.__aenter__()
            stack.push_async_exit(leaving_in_time(lock))
            return lock, time.monotonic() - began if announced else None
        except pelloran.IndexingLockError:
            pass
        ttl = await cache.client.ttl(key)
        if ttl == -2:  # released or expired since the attempt
            continue
        if ttl == -1:
            raise DemoFailure(f"the index lock of {repo!r} ({key}) never expires: it was not set by an index "
                              "run; delete the key to go on")
        if last_ttl is not None and ttl > last_ttl:
            raise DemoFailure(f"{repo!r} is being indexed by another run right now (its index lock was just "
                              "renewed): try again when that run has ended")
        if not announced:
            step("lock", f"{repo!r} is locked by another run, maybe one that was killed: waiting for its "
                         f"lock to expire (up to {ttl} s) or to be released")
            announced = True
        last_ttl = ttl
        await asyncio.sleep(0.5)


def check_fencing(graph, repo: str, token: int) -> None:
    """A writer whose lock was taken over is refused by the graph store's fence."""
    from quorvane.storage import tarnelle

    doing("checking the fence")
    paths = graph.get_indexed_file_paths(repo)
    sample = graph.get_entity_records_by_file(paths[0], repo=repo)[:1] if paths else []
    if not sample:
        return
    entity = {"id": sample[0]["key"], "name": sample[0]["name"], "file": sample[0]["file"], "repo": repo}
    try:
        graph.upsert_entities_with_fencing(repo, [entity], max(token - 1, 0), "stale-writer")
        step("fencing", "a stale writer was NOT refused")
        raise DemoFailure("the graph store accepted a stale fencing token")
    except tarnelle.StaleFenceTokenError as exc:
        step("fencing", f"a writer holding the older token {exc.incoming_token} is refused "
                        f"(the graph store holds {exc.current_token})")


async def ingest_commits(graph, repo_root: str, repo: str, own_history: bool, progress_every: float) -> None:
    """Ingests, summarises and embeds the copy's commits, then finds the one closest to a query."""
    from quorvane.git.commits import CommitProcessor

    doing("processing the commits")
    if not is_git_repository(repo_root):
        step("commits", "none: the directory is not a git repository")
        return
    started = time.monotonic()
    history = history_length(repo_root)
    longer = history is not None and history > COMMIT_LIMIT
    with commit_progress_lines(progress_every, f" (the latest {COMMIT_LIMIT} of {history})" if longer else ""):
        # a batch of one: a progress log line per commit, of which the filter shows one in a while
        commit_stats = await CommitProcessor(repo_root, repo).process_commits(limit=COMMIT_LIMIT, summarize=True,
                                                                              embed_commits=True, batch_size=1)
    if commit_stats["latest_commit_sha"] and not commit_stats["errors"]:
        # the watcher's commit step goes on from here: it ingests only newer commits
        graph.upsert_repo_config(repo, last_commit_sha=commit_stats["latest_commit_sha"])
    read = (f" of {history} ingested (the demo reads the latest {COMMIT_LIMIT})" if longer else " ingested")
    line = (f"{commit_stats['commits_processed']}{read}, {commit_stats['commits_summarized']} "
            f"summarised, {commit_stats['commits_embedded']} embedded")
    if commit_stats["commits_processed"]:
        line += await closest_commit(graph, repo, "discount" if own_history else "fix")
    step("commits", f"{line} in {time.monotonic() - started:.1f} s")


def history_length(repo_root: str) -> int | None:
    """How many commits the copy's history holds (None when git cannot tell: no commit yet)."""
    try:
        return int(git(repo_root, "rev-list", "--count", "HEAD"))
    except (subprocess.CalledProcessError, ValueError):
        return None


async def closest_commit(graph, repo: str, query: str) -> str:
    """The commit closest to the query, as a clause of the commits line ("" when none is found)."""
    from quorvane.embeddings import get_embedding_service

    vector = await get_embedding_service().encode_single_async(query)
    best = graph.search_commits_semantic(None, vector, limit=1, repo=repo)
    if not best:
        return ""
    return f"; closest to {query!r}: {best[0]['sha'][:8]} {best[0]['message'].splitlines()[0]!r}"


async def search_queries(queries: list[str], filters: dict) -> None:
    from quorvane.search.hybrid import hybrid_search

    doing("searching")
    for n, query in enumerate(queries):
        # the last one is reranked by the native core's local reranker
        rerank = n == len(queries) - 1 and len(queries) > 1
        hits = await hybrid_search(query, top_k=3, filters=filters, rerank=rerank)
        step("search", f"{query!r}{' (reranked)' if rerank else ''}: {count(len(hits), 'hit')}")
        print_hits(hits)


async def search_again_from_cache(query: str, filters: dict) -> None:
    """The same search again, which the cache answers (the search's trace span says so)."""
    from quorvane import observability
    from quorvane.search.hybrid import hybrid_search

    doing("searching again")
    again = await hybrid_search(query, top_k=3, filters=filters)
    span = observability.find("search.hybrid")[-1]
    from_cache = span.attributes.get("metadata.search.cache_hit") is True
    if not again and not from_cache:
        step("cache", f"{query!r} again: no hits, so nothing to serve from the cache (a search that finds "
                      "nothing is not cached)")
        return
    step("cache", f"{query!r} again: {count(len(again), 'hit')}, served from the cache: {from_cache}")
    if not from_cache:
        raise DemoFailure("the repeated search was not served from the cache")


async def keep_index_current(repo_root: str, repo: str, own_history: bool, cache) -> str:
    """Watches the repository while a file changes, until the watcher has indexed the change;
    returns the changed file's path."""
    from quorvane.watcher import FileWatcher

    doing("watching the repository")
    watcher = FileWatcher(repo_root, repo, debounce_ms=200)
    results: list[dict] = []
    watch_task = asyncio.create_task(watcher.watch(results.append))
    try:
        await wait_for(lambda: watcher.is_running or watch_task.done(), 10, "the watcher to start")
        await asyncio.sleep(0.3)
        runs_before = watcher._pipeline.maintenance_runs
        cached_before = await cache.count_pattern("search:*")
        rel = change_a_file(repo_root, own_history)
        await wait_for(lambda: watcher._pipeline.maintenance_runs > runs_before or watch_task.done(), 30,
                       "the watcher's batch")
        if watch_task.done():
            watch_task.result()  # the watcher's own error, if it ended with one
            raise DemoFailure("the watcher stopped before the change was indexed")
    finally:
        watch_task.cancel()
        await asyncio.gather(watch_task, return_exceptions=True)
    await report_watcher(watcher, [r for r in results if r.get("file") == rel], rel, cached_before, cache)
    return rel


def change_a_file(repo_root: str, own_history: bool) -> str:
    """Adds loyalty_discount: to the sample's pricing module, committed, or in a new file of a
    DIRECTORY's copy (which may have no git history). Returns the file's path."""
    if own_history:
        rel = "shop/pricing.py"
        with open(os.path.join(repo_root, rel), "a", encoding="utf-8") as fh:
            fh.write(CHANGE_FUNCTION)
        git(repo_root, "commit", "-q", "-am", "Add loyalty discounts")
        how = "appended loyalty_discount and committed"
    else:
        rel = "quorvane_demo_change.py"
        with open(os.path.join(repo_root, rel), "w", encoding="utf-8") as fh:
            fh.write(CHANGE_FILE_OWN)
        how = "created with loyalty_discount"
    step("edit", f"{rel}: {how}")
    return rel


async def report_watcher(watcher, mine: list[dict], rel: str, cached_before: int, cache) -> None:
    """What the watcher did with the changed file (`mine`: its results for it), to the cached
    searches and to the commit history."""
    commits = watcher._pipeline.last_commit_stats
    history = (f"commit history processed ({count(commits.get('commits_processed', 0), 'commit')})"
               if commits is not None else "no commit history")
    cached_after = await cache.count_pattern("search:*")
    step("watcher", f"{rel}: {mine[-1].get('status') if mine else 'not seen'} "
                    f"({count(mine[-1].get('chunks', 0) if mine else 0, 'entity')}); cached searches "
                    f"{cached_before} -> {cached_after}; {history}")


async def search_for_change(rel: str, filters: dict) -> None:
    from quorvane.search.hybrid import hybrid_search

    doing("searching for the change")
    hits = await hybrid_search(CHANGE_QUERY, top_k=3, filters=filters)
    found = [h for h in hits if h.get("name") == "loyalty_discount" and h.get("file") == rel]
    step("search", f"{CHANGE_QUERY!r}: {count(len(hits), 'hit')}, the change is "
                   f"{'found' if found else 'NOT found'}")
    print_hits(hits)
    if not found:
        raise DemoFailure("the search after the change did not find it")


async def summarise(graph, qdrant, cache, repo: str) -> None:
    """What the three stores hold at the end."""
    doing("summing up")
    g = graph.get_stats()
    v = await qdrant.get_stats()
    points = (await qdrant.count_points_by_repo(repo)).get(repo, 0)
    files = len(graph.db.aql.execute("FOR e IN code_entities FILTER e.repo == @repo COLLECT file = e.file "
                                     "RETURN file", bind_vars={"repo": repo}))
    cached = await cache.count_pattern("search:*")
    step("summary", f"graph: {count(g['entities'], 'entity')}, {count(files, 'file')} with entities of "
                    f"{repo!r}, "
                    f"{count(g['relationships'], 'relationship')}, {count(g['symbol_nodes'], 'symbol')}, "
                    f"{count(g['commits'], 'commit')}, {count(g['repos'], 'repository')}; vectors: "
                    f"{count(v['points_count'], 'point')} ({points} of {repo!r}), status {v['status']}, "
                    f"schema {v['schema_type']}; cache: {count(cached, 'cached search')}")


def queries_from_names(graph, repo: str) -> list[str]:
    """Up to three searches made of the words of indexed function names (for a DIRECTORY)."""
    queries: list[str] = []
    for path in graph.get_indexed_file_paths(repo):
        for entity in graph.get_entities_by_file(path, repo=repo, entity_types=["function", "method"]):
            words = " ".join(w for w in entity["name"].split(".")[-1].split("_") if w)
            if len(words.split()) > 1 and words not in queries:
                queries.append(words)
                break
        if len(queries) == 3:
            break
    return queries or ["main"]


async def wait_for(predicate, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise DemoFailure(f"timed out after {timeout:.0f} s waiting for {what}")
        await asyncio.sleep(0.05)
