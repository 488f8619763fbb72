"""Git history for the native core double: `scan_commits`, `file_history` and `commit_diff_stat`
answered from a real repository on disk through the `git` command.

Replies have the native core's shapes: `CommitInfo` maps (`sha`, `message` as written, including
its trailing newline, `author_name`, `author_email`, `committed_date` in Unix seconds from the
committer date, `changed_files`, `parent_shas`), newest first. Changed files of a merge are those
against its first parent; a rename lists the new path, a deletion the old one. A repository
without commits has an empty history. Failures arrive as the native core raises them: a missing
directory as OSError, a directory that is not a repository (or a failing git) as RuntimeError, a
revision git does not know as ValueError.
"""

from __future__ import annotations

import os
import subprocess

_RECORD = "\x1e"
_FIELD = "\x1f"
_FORMAT = _RECORD + _FIELD.join(["%H", "%P", "%an", "%ae", "%ct", "%B"]) + _FIELD
_DIFF_OPTIONS = ["--name-status", "-M", "--diff-merges=first-parent", "-z"]


def _git(repo_path: str, *args: str, check_unknown_revision: bool = False) -> str:
    if not os.path.isdir(repo_path):
        raise FileNotFoundError(2, "No such file or directory", repo_path)
    env = dict(os.environ, LC_ALL="C", GIT_TERMINAL_PROMPT="0")
    proc = subprocess.run(["git", "-C", repo_path, *args], capture_output=True, env=env)
    if proc.returncode != 0:
        err = proc.stderr.decode("utf-8", "replace").strip()
        if check_unknown_revision and ("unknown revision" in err or "bad revision" in err
                                       or "Invalid revision range" in err or "bad object" in err):
            raise ValueError(err)
        raise RuntimeError(f"git {args[0]} failed in {repo_path}: {err}")
    return proc.stdout.decode("utf-8", "replace")


def _has_commits(repo_path: str) -> bool:
    _git(repo_path, "rev-parse", "--git-dir")  # RuntimeError when not a repository
    env = dict(os.environ, LC_ALL="C")
    probe = subprocess.run(["git", "-C", repo_path, "rev-parse", "--verify", "-q", "HEAD"],
                           capture_output=True, env=env)
    return probe.returncode == 0


def _changed_files(tokens: list[str]) -> list[str]:
    files: list[str] = []
    i = 0
    while i < len(tokens):
        status = tokens[i]
        if status[:1] in ("R", "C"):
            files.append(tokens[i + 2])
            i += 3
        else:
            files.append(tokens[i + 1])
            i += 2
    return files


def _parse_log(text: str) -> list[dict]:
    commits = []
    for record in text.split(_RECORD)[1:]:
        sha, parents, name, email, ctime, message, rest = record.split(_FIELD, 6)
        tokens = [t.strip("\n") for t in rest.split("\0")]
        commits.append({
            "sha": sha,
            "message": message,
            "author_name": name,
            "author_email": email,
            "committed_date": int(ctime),
            "changed_files": _changed_files([t for t in tokens if t]),
            "parent_shas": parents.split(),
        })
    return commits


def _count_args(limit) -> list[str]:
    if isinstance(limit, int) and not isinstance(limit, bool) and limit >= 0:
        return [f"--max-count={limit}"]
    return []


def scan_commits(req: dict) -> list[dict]:
    """The commits reachable from HEAD, newest first: after `since_sha` when given, committed at or
    after `since_unix_ts` when given, at most `limit`."""
    repo = req["repo_path"]
    if not _has_commits(repo):
        return []
    since_ts = req.get("since_unix_ts")
    args = ["log", f"--format={_FORMAT}", *_DIFF_OPTIONS]
    if since_ts is None:
        args += _count_args(req.get("limit"))
    since_sha = req.get("since_sha")
    args.append(f"{since_sha}..HEAD" if since_sha else "HEAD")
    commits = _parse_log(_git(repo, *args, "--", check_unknown_revision=True))
    if since_ts is not None:
        commits = [c for c in commits if c["committed_date"] >= since_ts]
        if _count_args(req.get("limit")):
            commits = commits[: req["limit"]]
    return commits


def file_history(req: dict) -> list[dict]:
    """The commits that touched `file_path` (following renames), newest first, at most `limit`."""
    repo = req["repo_path"]
    if not _has_commits(repo):
        return []
    args = ["log", "--follow", f"--format={_FORMAT}", *_DIFF_OPTIONS, *_count_args(req.get("limit")),
            "HEAD", "--", req["file_path"]]
    return _parse_log(_git(repo, *args))


def commit_diff_stat(repo_path: str, sha: str) -> str:
    """`git show --stat` of one commit (a merge against its first parent)."""
    return _git(repo_path, "show", "--stat", "--format=", "--diff-merges=first-parent", sha,
                check_unknown_revision=True)
