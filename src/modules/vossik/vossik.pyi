"""The Qdrant vector store: one point per code entity with a named dense vector, a sparse
keyword vector and a payload for filtering; dense, sparse and fused queries on the host's
event loop."""

import logging
from collections.abc import AsyncGenerator, Mapping, Sequence
from types import ModuleType
from typing import Any, Literal, TypeAlias

logger: logging.Logger
settings: Any
models: ModuleType
_qdrant_storage: QdrantStorage | None

_CollectionSchema: TypeAlias = Literal["hybrid", "dense_only", "missing"]
_SearchFilters: TypeAlias = Mapping[str, Any]
_SearchHit: TypeAlias = dict[str, Any]

class HttpError(Exception): ...
class HttpConnectError(HttpError, ConnectionError): ...
class HttpTimeoutError(HttpError, TimeoutError): ...
class HttpProtocolError(HttpError): ...

class UnexpectedResponse(Exception):
    status_code: int
    reason_phrase: str
    content: bytes
    headers: dict[str, str]

class ResponseHandlingException(Exception):
    source: Exception

class AsyncQdrantClient:
    """Asynchronous Qdrant REST client on the host's event loop (qdrant-client's names)."""

    def __init__(
        self,
        location: str | None = None,
        url: str | None = None,
        port: int | None = 6333,
        grpc_port: int | None = 6334,
        prefer_grpc: bool | None = False,
        https: bool | None = None,
        api_key: str | None = None,
        prefix: str | None = None,
        timeout: float | None = None,
        host: str | None = None,
        **kwargs: Any,
    ) -> None: ...
    async def get_collections(self) -> Any: ...
    async def get_collection(self, collection_name: str) -> Any: ...
    async def collection_exists(self, collection_name: str) -> bool: ...
    async def create_collection(
        self,
        collection_name: str,
        vectors_config: Any = None,
        sparse_vectors_config: Any = None,
        shard_number: int | None = None,
        sharding_method: Any = None,
        replication_factor: int | None = None,
        write_consistency_factor: int | None = None,
        on_disk_payload: bool | None = None,
        hnsw_config: Any = None,
        optimizers_config: Any = None,
        wal_config: Any = None,
        quantization_config: Any = None,
        timeout: int | None = None,
    ) -> bool: ...
    async def delete_collection(self, collection_name: str, timeout: int | None = None) -> bool: ...
    async def create_payload_index(
        self, collection_name: str, field_name: str, field_schema: Any = None, field_type: Any = None,
        wait: bool = True, ordering: Any = None,
    ) -> Any: ...
    async def upsert(
        self, collection_name: str, points: Sequence[Any], wait: bool = True, ordering: Any = None,
        shard_key_selector: Any = None, update_filter: Any = None,
    ) -> Any: ...
    async def query_points(
        self, collection_name: str, query: Any = None, using: str | None = None, prefetch: Any = None,
        query_filter: Any = None, search_params: Any = None, limit: int = 10, offset: int | None = None,
        with_payload: bool | Sequence[str] = True, with_vectors: bool | Sequence[str] = False,
        score_threshold: float | None = None, lookup_from: Any = None, consistency: Any = None,
        shard_key_selector: Any = None, timeout: int | None = None,
    ) -> Any: ...
    async def scroll(
        self, collection_name: str, scroll_filter: Any = None, limit: int = 10, order_by: Any = None,
        offset: Any = None, with_payload: bool | Sequence[str] = True, with_vectors: bool | Sequence[str] = False,
        consistency: Any = None, shard_key_selector: Any = None, timeout: int | None = None,
    ) -> tuple[list[Any], Any]: ...
    async def count(self, collection_name: str, count_filter: Any = None, exact: bool = True) -> Any: ...
    async def delete(
        self, collection_name: str, points_selector: Any, wait: bool = True, ordering: Any = None,
        shard_key_selector: Any = None,
    ) -> Any: ...
    async def set_payload(
        self, collection_name: str, payload: Mapping[str, Any], points: Any, key: str | None = None,
        wait: bool = True, ordering: Any = None, shard_key_selector: Any = None,
    ) -> Any: ...
    async def close(self, grpc_grace: float | None = None) -> None: ...

class QdrantStorage:
    """The system's client of its Qdrant collection."""

    DENSE_VECTOR_NAME: str
    SPARSE_VECTOR_NAME: str
    _client: AsyncQdrantClient | None
    _collection: str
    _dimension: int
    _schema_type: _CollectionSchema | None

    def __init__(self) -> None: ...
    async def connect(self) -> None: ...
    async def close(self) -> None: ...
    @property
    def client(self) -> AsyncQdrantClient: ...
    async def detect_schema(self) -> _CollectionSchema: ...
    async def _ensure_collection(self) -> None: ...
    async def _create_payload_indices(self) -> None: ...
    async def recreate_collection_hybrid(self) -> None: ...
    def _build_filter(self, filters: _SearchFilters | None) -> Any: ...
    def _build_payload(self, entity: Mapping[str, Any]) -> dict[str, Any]: ...
    def build_lock_update_filter(self, lock_token: int | float | str | None) -> Any: ...
    async def upsert_hybrid(
        self, entities: Sequence[Mapping[str, Any]], dense_vectors: Sequence[Sequence[float]],
        sparse_vectors: Sequence[Any], update_filter: Any = None, ordering: Any = None,
    ) -> None: ...
    async def upsert_entities(
        self, entities: Sequence[Mapping[str, Any]], embeddings: Sequence[Sequence[float]]
    ) -> None: ...
    async def hybrid_search(
        self, dense_query: Sequence[float], sparse_query: Any, top_k: int = 10, filters: _SearchFilters | None = None
    ) -> list[_SearchHit]: ...
    async def search(
        self, query_vector: Sequence[float], top_k: int = 10, filters: _SearchFilters | None = None
    ) -> list[_SearchHit]: ...
    async def sparse_search(
        self, sparse_query: Any, top_k: int = 10, filters: _SearchFilters | None = None
    ) -> list[_SearchHit]: ...
    async def delete_by_file(self, file_path: str, repo_name: str | None = None) -> None: ...
    async def delete_by_ids(self, point_ids: Sequence[Any]) -> int: ...
    async def delete_by_repo(self, repo_name: str) -> None: ...
    async def update_file_path(self, old_path: str, new_path: str, repo_name: str | None = None) -> int: ...
    def scroll_all_points(
        self, repo_name: str | None = None, batch_size: int = 100
    ) -> AsyncGenerator[list[Any], None]:
        """An asynchronous generator of pages: the point records (whole payload and vectors) of
        one scroll request each, asked for only when the consumer asks for the page."""
    async def count_points(self, repo_name: str | None = None, batch_size: int = 1000) -> int: ...
    async def count_points_by_repo(self, repo_name: str | None = None, batch_size: int = 1000) -> dict[str, int]: ...
    async def get_stats(self) -> dict[str, Any]: ...

async def get_qdrant() -> QdrantStorage: ...
async def reset_qdrant() -> None: ...
async def _query_hits(
    client: Any, collection_name: str, query: Any, using: str | None, prefetch: Any, query_filter: Any, limit: int
) -> list[_SearchHit]: ...
