"""A host written against the modules' types, as a type checker sees it (never run by the suite).

The lines whose comment starts with "mistake" are wrong on purpose; everything else type-checks.
"""

from __future__ import annotations

from typing import Any

from quorvane.embeddings import get_embedding_service
from quorvane.search.hybrid import HybridSearch, hybrid_search
from quorvane.storage.pelloran import get_redis
from quorvane.storage.vossik import QdrantStorage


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


async def mistakes(store: QdrantStorage) -> None:
    unawaited: list[dict[str, Any]] = hybrid_search("q")  # mistake: a coroutine is not a list
    await hybrid_search("q", top_k="10")  # mistake: top_k is an int
    store.scroll_all_points(batch_size=None)  # mistake: batch_size is an int
