"""Test double of the host's settings module: one `settings` object whose keys tests set and delete.

Every key the native modules read is defined here with a plausible default; `reset_settings()`
restores them (the test suite calls it before each test).
"""

from __future__ import annotations

import copy

DEFAULTS: dict[str, object] = {
    # scan configuration
    "builtin_ignore_patterns": [".git", "node_modules", "__pycache__", "*.pyc", ".venv"],
    "extra_ignore_patterns": [],
    "ignore_mode": "gitignore",
    "builtin_ignore_replace": False,
    # graph database
    "arango_url": "http://127.0.0.1:8529",
    "arango_user": "root",
    "arango_password": "",
    "arango_db": "quorvane",
    "graph_depth_limit": 2,
    "graph_results_limit": 50,
    # embeddings
    "embedding_provider": "local",
    "embedding_model": "provider-embed-v1",
    "local_embedding_model": "local-mini",
    "embedding_batch_size": 32,
    "embedding_dimension": 384,
    "embedding_timeout": 30.0,
    "embedding_max_retries": 3,
    "sparse_profile_version": "v1",
    "sparse_max_text_chars": 8000,
    "code_pretokenize": True,
    # vector store
    "qdrant_url": "http://127.0.0.1:6333",
    "qdrant_collection": "code_entities",
    "qdrant_quantization_enabled": False,
    # cache and lock
    "redis_url": "redis://127.0.0.1:6379/0",
    "cache_ttl": 3600,
    "lock_ttl": 60,
    "lock_wait_timeout": 30.0,
    "lock_wait_poll_interval": 0.5,
    "lock_heartbeat_interval": 15.0,
    "lock_enforcement": "strict",
    "lock_verify_interval_seconds": 10,
    # search
    "rerank_enabled": False,
    "rerank_top_k": 50,
    "rerank_model": "local-rerank",
    # file baselines
    "ast_delta_baseline_max_file_kb": 256,
    # commit processing
    "commit_diff_max_chars": 4000,
    # watcher
    "extra_language_mappings": {},
}


class Settings:
    """Plain attribute bag; a missing key raises AttributeError, as the host's settings do."""

    def __repr__(self) -> str:
        return f"Settings({sorted(vars(self))})"


settings = Settings()


def reset_settings() -> None:
    for key in list(vars(settings)):
        delattr(settings, key)
    for key, value in DEFAULTS.items():
        setattr(settings, key, copy.deepcopy(value))


reset_settings()
