"""A repository's git history as stored, summarised and embedded commits."""

import json as json
import logging as logging
from datetime import datetime as datetime
from datetime import timezone as timezone
from os import PathLike
from pathlib import Path as Path
from typing import Any, Callable

logger: logging.Logger
settings: Any
get_embedding_service: Callable[[], Any]
get_llm_service: Callable[[], Any]
get_arango: Callable[[], Any]

def _compact_commit_stats(stats: dict[str, Any]) -> dict[str, Any]:
    """A copy of `stats` in which a list under `commit_shas` is replaced by its length under
    `commit_shas_count` (the last key); `stats` itself is unchanged."""

class CommitProcessor:
    """Loads, stores, summarises and embeds the commit history of one repository."""

    _repo_path: Path
    _repo_name: str
    _llm: Any
    _embedder: Any

    def __init__(self, repo_path: str | PathLike[str], repo_name: str | None = None) -> None:
        """The repository name defaults to the last component of `repo_path`."""

    async def process_commits(
        self,
        limit: int = 1000,
        since: datetime | None = None,
        since_sha: str | None = None,
        summarize: bool = True,
        embed_commits: bool = False,
        batch_size: int = 10,
    ) -> dict[str, Any]:
        """Ingest, then embed stored commits without an embedding (`embed_commits`), then
        summarise stored commits without a summary (`summarize`); one merged result:
        `commits_processed`, `commits_embedded`, `commits_summarized`, `errors`,
        `latest_commit_sha`, `latest_embedded_commit_sha`, `latest_summarized_commit_sha`."""

    async def ingest_commits(
        self,
        limit: int = 1000,
        since: datetime | None = None,
        since_sha: str | None = None,
        embed_commits: bool = False,
        batch_size: int = 10,
    ) -> dict[str, Any]:
        """Store every loaded commit with its commit-file and modified-in edges: `commits_ingested`,
        `commits_embedded`, `errors`, `latest_commit_sha`, `commit_shas`. A summary or an
        embedding already stored for a commit is kept when the new document carries none; with
        `embed_commits`, a kept summary is embedded together with the message."""

    async def summarize_commits(
        self,
        limit: int = 1000,
        since: datetime | None = None,
        since_sha: str | None = None,
        embed_commits: bool = False,
        batch_size: int = 10,
    ) -> dict[str, Any]:
        """Summarise stored commits without a summary: `commits_summarized`, `commits_embedded`,
        `errors`, `latest_summarized_commit_sha`, `commit_shas`."""

    async def embed_missing_commits(
        self,
        limit: int = 1000,
        since: datetime | None = None,
        since_sha: str | None = None,
        batch_size: int = 10,
    ) -> dict[str, Any]:
        """Embed stored commits without an embedding: `commits_embedded`, `commits_skipped`,
        `errors`, `latest_embedded_commit_sha`, `commit_shas`."""

    def _load_commits(self, limit: int, since: datetime | None, since_sha: str | None) -> list[dict[str, Any]]:
        """The native core's commits, newest first; a failed scan gives an empty list (a failing
        `since_sha` is retried once without it). RuntimeError without the "commit_history"
        capability."""

    def _build_ingest_payload(self, commit: dict[str, Any]) -> dict[str, Any]:
        """The commit document of one native core commit, without summary or embedding."""

    async def _summarize_commit(self, commit: dict[str, Any]) -> str | None:
        """The language model's trimmed summary of one commit; None when it fails or is blank."""

    async def _embed_commit_text(self, message: str, summary: str) -> list[float] | None:
        """The embedding of message, a line feed and summary; None when embedding fails."""

    def _get_commit_diff(self, commit: dict[str, Any], max_chars: int = 2000) -> str:
        """The commit's diff statistics from the native core, cut to `max_chars`; "" on failure."""

    def _create_commit_edges(self, arango: Any, commit_data: dict[str, Any]) -> None:
        """Commit-file and modified-in edges for every changed file; failures are logged."""

    def get_file_history(self, file_path: str, limit: int = 10) -> list[dict[str, Any]]:
        """The recent commits that touched one file (`sha`, `message`, `author`, `timestamp`),
        newest first, from the native core; [] after a git error."""

async def process_repository_commits(
    repo_path: str | PathLike[str], limit: int = 1000, summarize: bool = True
) -> dict[str, Any]:
    """Process the commits of the repository at `repo_path`, named after its directory."""
