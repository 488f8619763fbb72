"""Dense vectors for texts: through a remote embedding provider (`EmbeddingService`) or the native
core's local model (`LocalEmbeddingService`); `get_embedding_service` picks one per process."""

import asyncio as asyncio
import json as json
import logging as logging
from collections.abc import Sequence
from typing import Any

logger: logging.Logger
settings: Any
provider_client: EmbeddingProviderClient
"""The client every EmbeddingService request goes through, looked up at each call: any object with
the same `embed` and `embed_async` calls may take its place."""

_TASK_TYPE_MAP: dict[str, str]
_embedding_service: EmbeddingService | LocalEmbeddingService | None

def start_span(
    name: str, *, kind: str | None = None, attributes: dict[str, Any] | None = None, tracer_name: str | None = None
) -> Any: ...
def set_span_attributes(span: Any, attributes: dict[str, Any]) -> None: ...
def serialize_for_span(value: Any) -> Any: ...
def record_span_error(span: Any, error: BaseException) -> None: ...

class EmbeddingProviderError(RuntimeError):
    """The provider could not answer (after the retries allowed) or answered wrongly. Never holds
    the API key."""

    status_code: int | None
    """The HTTP status behind the error, None for a time-out, a connection failure or a bad reply."""

class EmbeddingResponse:
    """The vectors of one request."""

    @property
    def data(self) -> list[dict[str, Any]]:
        """One {"embedding": [...], "index": i} map per input text, in input order."""
    @property
    def model(self) -> str: ...

class EmbeddingProviderClient:
    """Embedding requests to an OpenAI-compatible endpoint (model "openai/<name>" or any name
    without a known prefix; OPENAI_BASE_URL or OPENAI_API_BASE, OPENAI_API_KEY) or to Gemini's
    batch endpoint (model "gemini/<name>"; GEMINI_API_BASE, GEMINI_API_KEY or GOOGLE_API_KEY).
    The environment is read at every call. Time-outs, dropped connections, 429 and 5xx are retried
    up to `num_retries` times with doubling, jittered back-off."""

    backoff_base: float
    backoff_max: float
    telemetry: bool
    """Usage reporting; the client has none, so this switch changes nothing."""

    def __init__(self, *, backoff_base: float = 0.5, backoff_max: float = 8.0) -> None: ...
    def embed(self, *, model: str, input: Sequence[str], dimensions: int | None = None,
              task_type: str | None = None, timeout: float | None = None,
              num_retries: int | None = 0) -> EmbeddingResponse:
        """Blocking: one request (plus retries); the GIL is released while it waits."""
    async def embed_async(self, *, model: str, input: Sequence[str], dimensions: int | None = None,
                          task_type: str | None = None, timeout: float | None = None,
                          num_retries: int | None = 0) -> EmbeddingResponse:
        """Coroutine form of `embed`."""

class EmbeddingService:
    """Dense vectors from the remote provider, in batches of `embedding_batch_size`, one tracing
    span per call. Reads embedding_model, embedding_batch_size, embedding_dimension,
    embedding_timeout and embedding_max_retries once, at construction."""

    _model: str
    _batch_size: int
    _dimension: int
    _timeout: float
    _max_retries: int

    def __init__(self) -> None: ...
    def _resolve_task_type(self, task: str) -> str: ...
    def encode(self, texts: list[str], task: str = "retrieval.passage") -> list[list[float]]: ...
    def encode_single(self, text: str, task: str = "retrieval.passage") -> list[float]: ...
    async def encode_async(self, texts: list[str], task: str = "retrieval.passage") -> list[list[float]]: ...
    async def encode_single_async(self, text: str, task: str = "retrieval.query") -> list[float]: ...
    @property
    def dimension(self) -> int: ...

class LocalEmbeddingService:
    """Dense vectors from the native core's local model (needs the "local_dense" capability); the
    task is accepted and ignored. The coroutine forms run `encode` in the loop's default executor."""

    _model_name: str
    _batch_size: int
    _dimension: int

    def __init__(self) -> None: ...
    def encode(self, texts: list[str], task: str = "retrieval.passage") -> list[list[float]]: ...
    def encode_single(self, text: str, task: str = "retrieval.passage") -> list[float]: ...
    async def encode_async(self, texts: list[str], task: str = "retrieval.passage") -> list[list[float]]: ...
    async def encode_single_async(self, text: str, task: str = "retrieval.query") -> list[float]: ...
    @property
    def dimension(self) -> int: ...

def get_embedding_service() -> EmbeddingService | LocalEmbeddingService:
    """The process-wide service: LocalEmbeddingService when settings.embedding_provider == "local",
    else EmbeddingService; built on the first call that succeeds and kept for the process."""
