"""Ignore-file rules for the native core double: the patterns of a repository root's
".gitignore" and ".quorvaneignore", read once per root and kept until the core is told to drop
them (as the real core caches them until `invalidate_ignore_cache`)."""

from __future__ import annotations

import os

_cache: dict[tuple[str, bool, bool], list[str]] = {}


def _read(path: str) -> list[str]:
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    return [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]


def patterns(cfg: dict) -> list[str]:
    root = cfg.get("repo_root") or ""
    key = (root, bool(cfg.get("use_gitignore")), bool(cfg.get("use_quorvaneignore")))
    if key not in _cache:
        found: list[str] = []
        if root and key[1]:
            found += _read(os.path.join(root, ".gitignore"))
        if root and key[2]:
            found += _read(os.path.join(root, ".quorvaneignore"))
        _cache[key] = found
    return _cache[key]


def invalidate(root: str) -> None:
    for key in [k for k in _cache if k[0] == root]:
        del _cache[key]


def clear() -> None:
    _cache.clear()
