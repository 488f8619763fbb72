"""Test double of the host's native core module `quorvane_core_py`.

Every call of the native core contract is here, taking and returning text (JSON where the
contract says so). Tests steer it through `control`: the capabilities the handshake reports
(or a raw reply), an exception to raise per function, canned commits and metadata, and a log of
calls. A test removes a function with monkeypatch.delattr to simulate an older core.
"""

from __future__ import annotations

import hashlib
import json
import logging
import math
import os
import re
import stat
from dataclasses import dataclass, field

import ignore_rules

ALL_CAPABILITIES = [
    "commit_history",
    "custom_language_mappings",
    "local_rerank",
    "local_dense",
    "ignore_builtin_replace",
]

_LANGUAGES = {
    ".py": "python", ".pyi": "python", ".js": "javascript", ".jsx": "javascript", ".ts": "typescript",
    ".tsx": "typescript", ".rs": "rust", ".go": "go", ".java": "java", ".c": "c", ".h": "c",
    ".cc": "cpp", ".cpp": "cpp", ".hpp": "cpp", ".rb": "ruby", ".md": "markdown", ".toml": "toml",
    ".json": "json", ".yaml": "yaml", ".yml": "yaml", ".sh": "bash",
}


@dataclass
class Control:
    capabilities: list[str] = field(default_factory=lambda: list(ALL_CAPABILITIES))
    handshake_reply: str | None = None           # raw reply text overriding `capabilities`
    failures: dict[str, BaseException] = field(default_factory=dict)  # function name -> error
    calls: list[tuple] = field(default_factory=list)
    commits: list[dict] = field(default_factory=list)  # newest first, scan_commits shape
    diff_stats: dict[str, str] = field(default_factory=dict)
    repo_metadata: dict[str, dict] = field(default_factory=dict)  # repo_path -> metadata map
    dependencies: list[dict] | None = None  # canned DependencyMatch list; None matches the scans
    dimension: int = 384
    custom_mappings: dict = field(default_factory=dict)


control = Control()
logger = logging.getLogger("quorvane_core_py")


def reset() -> None:
    global control
    control = Control()
    ignore_rules.clear()


def _enter(name: str, *args):
    control.calls.append((name, *args))
    err = control.failures.get(name)
    if err is not None:
        raise err


def handshake() -> str:
    _enter("handshake")
    if control.handshake_reply is not None:
        return control.handshake_reply
    return json.dumps({"capabilities": list(control.capabilities)})


def _parts(rel: str) -> list[str]:
    return [p for p in rel.replace(os.sep, "/").split("/") if p and p != "."]


def _ignored(rel: str, cfg: dict, is_dir: bool = False) -> bool:
    """Whether the scan configuration leaves the path out, by itself or by a folder it lies in
    (ignore_rules)."""
    return ignore_rules.rules(cfg).ignored(_parts(rel), is_dir)


def should_index_path(request: str) -> bool:
    _enter("should_index_path", request)
    req = json.loads(request)
    cfg = req["scan_config"]
    path = req["path"]
    root = cfg.get("repo_root") or ""
    rel = os.path.relpath(path, root) if os.path.isabs(path) and root else path
    if rel.startswith(".."):
        return False
    return not _ignored(rel, cfg, bool(req.get("is_dir")))


def language_for_path(path: str):
    _enter("language_for_path", path)
    return _LANGUAGES.get(os.path.splitext(path)[1].lower())


def language_for_path_with_mappings(path: str, mappings: str):
    _enter("language_for_path_with_mappings", path, mappings)
    ext = os.path.splitext(path)[1].lower()
    extra = json.loads(mappings) if mappings else {}
    if isinstance(extra, dict) and ext in extra:
        return extra[ext]
    return _LANGUAGES.get(ext)


def set_custom_lang_mappings(mappings: str) -> None:
    _enter("set_custom_lang_mappings", mappings)
    control.custom_mappings = json.loads(mappings) if mappings else {}


def invalidate_ignore_cache(repo_root: str) -> None:
    _enter("invalidate_ignore_cache", repo_root)
    ignore_rules.invalidate(repo_root)


def _file_stat(path: str, real_root: str):
    """The stat of a regular file of the tree, following a link only while it stays inside the
    root; None for anything else (a dangling link, a link out of the tree, a file gone since
    the listing, a FIFO or a device)."""
    try:
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            target = os.path.realpath(path)
            if os.path.commonpath([real_root, target]) != real_root:
                return None
            st = os.stat(target)
    except (OSError, ValueError):
        return None
    return st if stat.S_ISREG(st.st_mode) else None


def _walk(repo_path: str, cfg: dict) -> dict[str, list]:
    """Regular files of the tree (links to directories are not entered) by relative path, with
    their modification time and size. A name that is not UTF-8 is skipped with a warning."""
    stats: dict[str, list] = {}
    real_root = os.path.realpath(repo_path)
    rules = ignore_rules.rules(cfg)
    for dirpath, dirnames, filenames in os.walk(repo_path):
        rel_dir = os.path.relpath(dirpath, repo_path)
        folder = _parts(rel_dir)  # a folder that is walked is kept: only its entries are asked about
        dirnames[:] = sorted(d for d in dirnames if not rules.leaves_out(folder + [d], True))
        for name in sorted(filenames):
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if rules.leaves_out(folder + [name], False):
                continue
            try:
                rel.encode("utf-8")
            except UnicodeEncodeError:
                logger.warning("Skipping a file whose name is not UTF-8: %r", os.fsencode(rel))
                continue
            st = _file_stat(os.path.join(dirpath, name), real_root)
            if st is not None:
                stats[rel] = [int(st.st_mtime_ns), st.st_size]
    return stats


def detect_changes_from_repo(request: str) -> str:
    _enter("detect_changes_from_repo", request)
    req = json.loads(request)
    stats = _walk(req["repo_path"], req["scan_config"])
    previous = req.get("previous_stat_cache") or {}
    added = [p for p in stats if p not in previous]
    modified = [p for p in stats if p in previous and previous[p] != stats[p]]
    deleted = [p for p in previous if p not in stats]
    root_hash = hashlib.sha256(json.dumps(stats, sort_keys=True).encode()).hexdigest()
    return json.dumps({
        "diff": {"added": added, "modified": modified, "deleted": deleted},
        "stat_cache": stats, "trie": {}, "root_hash": root_hash,
    })


def scan_config_fingerprint(scan_config: str) -> str:
    _enter("scan_config_fingerprint", scan_config)
    canonical = json.dumps(json.loads(scan_config), sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(canonical.encode()).hexdigest()


def scan_commits(request: str) -> str:
    _enter("scan_commits", request)
    req = json.loads(request)
    if not control.commits:  # no canned history: the repository's own, read with git
        import core_git

        return json.dumps({"commits": core_git.scan_commits(req)})
    commits = list(control.commits)
    since_sha = req.get("since_sha")
    if since_sha:
        shas = [c["sha"] for c in commits]
        if since_sha not in shas:
            raise ValueError(f"unknown revision {since_sha}")
        commits = commits[: shas.index(since_sha)]
    since_ts = req.get("since_unix_ts")
    if since_ts is not None:
        commits = [c for c in commits if c["committed_date"] > since_ts]
    limit = req.get("limit")
    if limit:
        commits = commits[:limit]
    return json.dumps({"commits": commits})


def file_history(request: str) -> str:
    _enter("file_history", request)
    req = json.loads(request)
    if not control.commits:
        import core_git

        return json.dumps(core_git.file_history(req))
    hits = [c for c in control.commits if req["file_path"] in c.get("changed_files", [])]
    return json.dumps(hits[: req.get("limit") or len(hits)])


def commit_diff_stat(repo_root: str, sha: str) -> str:
    _enter("commit_diff_stat", repo_root, sha)
    if sha in control.diff_stats:
        return control.diff_stats[sha]
    if not control.commits:
        import core_git

        return core_git.commit_diff_stat(repo_root, sha)
    return " 1 file changed, 1 insertion(+)"


def scan_repo_metadata(request: str) -> str:
    _enter("scan_repo_metadata", request)
    req = json.loads(request)
    meta = control.repo_metadata.get(req["repo_path"])
    if meta is None:
        import core_repo_metadata

        meta = core_repo_metadata.scan(req["repo_path"], req["scan_config"], _ignored, _LANGUAGES)
    return json.dumps(meta)


def find_repo_dependencies(request: str) -> str:
    _enter("find_repo_dependencies", request)
    req = json.loads(request)
    if control.dependencies is None:
        import core_repo_metadata

        return json.dumps(core_repo_metadata.match(req))
    return json.dumps([d for d in control.dependencies if d.get("from_repo") == req["from_repo"]])


# The local models: feature hashing of words and identifier pieces (quorvane_core_local_models).
import quorvane_core_local_models as _models  # noqa: E402


def _dense(text: str) -> list[float]:
    return _models.dense(text, control.dimension)


def local_embed_single(text: str, model: str) -> str:
    _enter("local_embed_single", text, model)
    return json.dumps(_dense(text))


def local_embed_batch(request: str) -> str:
    _enter("local_embed_batch", request)
    req = json.loads(request)
    return json.dumps({"vectors": [_dense(t) for t in req["texts"]]})


_sparse = _models.sparse


def sparse_embed_single(text: str, profile: str) -> str:
    _enter("sparse_embed_single", text, profile)
    return json.dumps(_sparse(text, json.loads(profile)))


def sparse_embed_batch(texts: str, profile: str) -> str:
    _enter("sparse_embed_batch", texts, profile)
    prof = json.loads(profile)
    return json.dumps({"embeddings": [_sparse(t, prof) for t in json.loads(texts)]})


def rerank_scores(request: str) -> str:
    _enter("rerank_scores", request)
    req = json.loads(request)
    return json.dumps({"scores": _models.rerank(req["query"], req["documents"], control.dimension)})
