"""quorvane.indexer.quimbrel: compressed per-file content baselines of one repository."""

import logging
from typing import Any, Callable, Iterable, TypedDict, type_check_only

from quorvane.storage.tarnelle import ArangoClient

get_arango: Callable[[], ArangoClient]
settings: Any
logger: logging.Logger

@type_check_only
class FileBaseline(TypedDict):
    repo: str
    file: str
    content: str
    content_hash: str
    line_count: int
    language: str
    indexed_at: str

class FileBaselineStore:
    """Compressed content baselines of one repository's files.

    Writes hash the UTF-8 text with SHA-256, count its line feeds and store it zlib-compressed
    (level 3) as standard base64. The setting `ast_delta_baseline_max_file_kb` (KiB, default 256,
    0 or less for none) limits the UTF-8 size of what is stored.
    """

    _repo_name: str

    def __init__(self, repo_name: str) -> None: ...
    def _max_file_bytes(self) -> int: ...
    def _compress_text(self, content: str) -> str: ...
    def _decompress_text(self, payload: str) -> str | None:
        """The decoded text; None (with a debug line) when the payload is not valid."""
    def get(self, file_path: str) -> FileBaseline | None: ...
    def upsert(self, file_path: str, content: str, language: str | None = None) -> bool:
        """False, storing nothing, when the content is over the size limit."""
    def upsert_batch(self, items: Iterable[tuple[str, str, str | None]]) -> int:
        """Stores every item within the size limit in one database call; 0 when none is."""
    def delete(self, file_path: str) -> int: ...
    def move(self, old_path: str, new_path: str) -> bool: ...
