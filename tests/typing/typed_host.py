"""A host written against the modules' types, as a type checker sees it (never run by the suite).

The lines whose comment starts with "mistake" are wrong on purpose; everything else type-checks.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from quorvane.embeddings import get_embedding_service
from quorvane.fenwary import build_scan_config
from quorvane.search.hybrid import HybridSearch, hybrid_search
from quorvane.storage.pelloran import get_redis
from quorvane.storage.vossik import QdrantStorage

if TYPE_CHECKING:  # a type of the stubs alone: imported for annotations only
    from quorvane.fenwary import ScanConfigV2


async def search_twice(store: QdrantStorage) -> int:
    hits: list[dict[str, Any]] = await hybrid_search("parse config", top_k=5, query_type="dense")
    more = await HybridSearch().search("parse config", filters={"repo": "shop"}, use_cache=False)
    pages = 0
    async for page in store.scroll_all_points("shop", batch_size=50):
        pages += len(page)
    cache = await get_redis()
    grant = await cache.acquire_lock_with_token("index:shop", ttl_seconds=30)
    if grant is not None:
        owner, token = grant
        await cache.release_lock("index:shop", owner)
    get_embedding_service()
    return len(hits) + len(more) + pages


def scan_config(path: str) -> ScanConfigV2:
    config = build_scan_config(path)
    return config if config["use_gitignore"] else build_scan_config(config["repo_root"])


async def mistakes(store: QdrantStorage) -> None:
    from quorvane.storage.vossik import SearchHit  # mistake: an alias of the stub alone is no module name
    unawaited: list[dict[str, Any]] = hybrid_search("q")  # mistake: a coroutine is not a list
    await hybrid_search("q", top_k="10")  # mistake: top_k is an int
    store.scroll_all_points(batch_size=None)  # mistake: batch_size is an int
