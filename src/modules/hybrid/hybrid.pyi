"""Hybrid search over the indexed code entities: dense and sparse retrieval fused by reciprocal
rank fusion in the vector store, with a search-result cache, optional reranking by the native
core and one tracing span per search."""

import asyncio as asyncio
import json as json
import logging as logging
from collections.abc import Callable, Mapping
from types import ModuleType
from typing import Any, TypeAlias

logger: logging.Logger
settings: Any
models: ModuleType
"""The Qdrant client's request models (the sparse query vector is `models.SparseVector`)."""

get_embedding_service: Callable[[], Any]
get_sparse_service: Callable[[], Any]
get_qdrant: Callable[[], Any]
get_redis: Callable[[], Any]
start_span: Callable[..., Any]
set_span_attributes: Callable[[Any, dict[str, Any]], None]
serialize_for_span: Callable[[Any], Any]
record_span_error: Callable[[Any, BaseException], None]
attach_retrieval_documents: Callable[[Any, list[dict[str, Any]]], None]

_SearchFilters: TypeAlias = Mapping[str, Any]
_SearchHit: TypeAlias = dict[str, Any]

class HybridSearch:
    """One search object holds the process-wide dense and sparse embedding services; searches may
    run on it concurrently."""

    _embedder: Any
    _sparse_service: Any
    _reranker: str | None

    def __init__(self) -> None: ...
    @property
    def reranker(self) -> str:
        """"rust" once the native core proved the "local_rerank" capability (logged once per
        object); RuntimeError without it."""
    async def search(self, query: str, top_k: int = 10, filters: _SearchFilters | None = None,
                     use_cache: bool = True, rerank: bool | None = None,
                     query_type: str = "hybrid") -> list[_SearchHit]:
        """Cache lookup, query embedding, one vector-store query ("dense", "sparse", or fused for
        "hybrid" and any other type), reranking (the flag, else settings.rerank_enabled) or the
        cut to top_k, cache store of a non-empty result; all inside the span "search.hybrid". A
        failing cache is logged at debug and skipped; other errors are recorded on the span and
        raised."""
    async def _embed_query(self, query: str) -> tuple[list[float], Any]:
        """(dense vector, SparseResult) of the query, dense first."""
    async def _rerank(self, query: str, candidates: list[_SearchHit], top_k: int) -> list[_SearchHit]:
        """The candidates in the native core's order, each copied with its rerank_score, cut to
        top_k. IndexError when the core names a position outside the candidates."""
    async def semantic_only_search(self, query: str, top_k: int = 10,
                                   filters: _SearchFilters | None = None) -> list[_SearchHit]: ...
    async def sparse_only_search(self, query: str, top_k: int = 10,
                                 filters: _SearchFilters | None = None) -> list[_SearchHit]: ...

async def hybrid_search(query: str, top_k: int = 10, filters: _SearchFilters | None = None,
                        rerank: bool | None = None, query_type: str = "hybrid") -> list[_SearchHit]:
    """HybridSearch().search(query, top_k, filters, rerank=rerank, query_type=query_type)."""
