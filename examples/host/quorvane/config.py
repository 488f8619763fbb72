"""Settings of the reference host: every key the native modules read, with values for a small
local set-up.

The connection settings come from the environment when it has them (QUORVANE_ARANGO_URL,
QUORVANE_ARANGO_USER, QUORVANE_ARANGO_PASSWORD, QUORVANE_ARANGO_DB, QUORVANE_QDRANT_URL,
QUORVANE_QDRANT_COLLECTION, QUORVANE_REDIS_URL); a host that starts its own servers (the demo)
sets them on `settings` before the first store is used. Embeddings, sparse vectors and reranking
come from the native core's local models.
"""

from __future__ import annotations

import os


def _env(name: str, default: str) -> str:
    value = os.environ.get(name)
    return value if value else default


class Settings:
    """Attribute bag of the host's settings; a missing key raises AttributeError."""

    def __init__(self) -> None:
        # scan configuration: git ignore patterns, with the repository's own ignore files on top.
        # Folders that tools make are left out by a name nothing else takes, or where the tools
        # make them ("/build/" and "/dist/": at the root only, so a package named build is
        # indexed); the scanner leaves out a virtual environment, whatever its name, by the
        # pyvenv.cfg it holds.
        self.builtin_ignore_patterns = [".git", "node_modules", "__pycache__", "*.pyc", ".venv", "/build/",
                                        "/dist/", ".mypy_cache", ".pytest_cache", ".tox"]
        self.extra_ignore_patterns: list[str] = []
        self.ignore_mode = "gitignore"
        self.builtin_ignore_replace = False
        # graph database
        self.arango_url = _env("QUORVANE_ARANGO_URL", "http://127.0.0.1:8529")
        self.arango_user = _env("QUORVANE_ARANGO_USER", "root")
        self.arango_password = os.environ.get("QUORVANE_ARANGO_PASSWORD", "")
        self.arango_db = _env("QUORVANE_ARANGO_DB", "quorvane")
        self.graph_depth_limit = 2
        self.graph_results_limit = 50
        # embeddings: the native core's local models
        self.embedding_provider = "local"
        self.embedding_model = "provider-embed-v1"
        self.local_embedding_model = "local-mini"
        self.embedding_batch_size = 32
        self.embedding_dimension = 384
        self.embedding_timeout = 30.0
        self.embedding_max_retries = 3
        self.sparse_profile_version = "v1"
        self.sparse_max_text_chars = 8000
        self.code_pretokenize = True
        # vector store
        self.qdrant_url = _env("QUORVANE_QDRANT_URL", "http://127.0.0.1:6333")
        self.qdrant_collection = _env("QUORVANE_QDRANT_COLLECTION", "code_entities")
        self.qdrant_quantization_enabled = False
        # cache and index lock
        self.redis_url = _env("QUORVANE_REDIS_URL", "redis://127.0.0.1:6379/0")
        self.cache_ttl = 3600
        self.lock_ttl = 60
        self.lock_wait_timeout = 30.0
        self.lock_wait_poll_interval = 0.2
        self.lock_heartbeat_interval = 15.0
        self.lock_enforcement = "strict"
        self.lock_verify_interval_seconds = 10
        # search
        self.rerank_enabled = False
        self.rerank_top_k = 20
        self.rerank_model = "local-rerank"
        # file baselines
        self.ast_delta_baseline_max_file_kb = 256
        # commit processing
        self.commit_diff_max_chars = 4000
        # watcher
        self.extra_language_mappings: dict[str, str] = {}

    def __repr__(self) -> str:
        # names only: the values include the database password
        return f"Settings({sorted(vars(self))})"


settings = Settings()
