"""Sparse keyword vectors for texts, computed by the native core under a versioned profile."""

import dataclasses as dataclasses
import json as json
import logging as logging
from dataclasses import dataclass
from types import ModuleType
from typing import Any

logger: logging.Logger
settings: Any
quorvane_core_py: ModuleType
_sparse_service: SparseEmbeddingService | None

@dataclass
class SparseResult:
    """One sparse vector: token indices and their weights, and how much of the text was used."""

    indices: list[int]
    values: list[float]
    truncated: bool | None = None
    original_chars: int | None = None
    used_chars: int | None = None

class SparseEmbeddingService:
    """Sends the profile fixed at construction (sparse_profile_version, sparse_max_text_chars,
    code_pretokenize, min_token_len 2) with every native core call."""

    _profile_json: str

    def __init__(self) -> None: ...
    @property
    def profile_version(self) -> str:
        """settings.sparse_profile_version, read on every access."""
    def embed_single(self, text: str) -> SparseResult: ...
    def embed_batch(self, texts: list[str] | None) -> list[SparseResult]:
        """One native core call for the whole list; [] without a call for an empty list or None."""
    def embed_batch_list(self, texts: list[str] | None, batch_size: int | None = None) -> list[SparseResult]:
        """embed_batch(texts); batch_size is accepted and ignored."""

def get_sparse_service() -> SparseEmbeddingService:
    """The process-wide service, built on the first call."""

def reset_sparse_service() -> None:
    """Empty the process-wide slot; the next get_sparse_service builds a new instance."""
