"""Git history for the native core double: `scan_commits`, `file_history` and `commit_diff_stat`
answered from a real repository on disk through the `git` command.

Replies have the native core's shapes: `CommitInfo` maps (`sha`, `message` as written, including
its trailing newline, `author_name`, `author_email`, `committed_date` in Unix seconds from the
committer date, `changed_files`, `parent_shas`), newest first. Changed files of a merge are those
against its first parent; a rename lists the new path, a deletion the old one. A repository
without commits has an empty history. Failures arrive as the native core raises them: a missing
directory as OSError, a directory that is not a repository (or a failing git) as RuntimeError, a
revision git does not know as ValueError.

git's output is read as NUL-separated fields (`-z`, `%x00`): a commit message, a name or a path can
hold any byte but NUL, which git never prints inside one, so no message can break the parse. A
revision given by the caller always follows `--end-of-options`, so it can never be read as an option.
"""

from __future__ import annotations

import os
import re
import subprocess

# Six NUL-terminated fields per commit; with `-z` the name-status list follows as NUL-terminated
# tokens (status, then one path, or two for a rename or copy).
_FIELDS = ["%H", "%P", "%an", "%ae", "%ct", "%B"]
_FORMAT = "".join(f + "%x00" for f in _FIELDS)
_SHA = re.compile(r"[0-9a-f]{40}(?:[0-9a-f]{24})?")
_STATUS = re.compile(r"[A-Z][0-9]*")
_DIFF_OPTIONS = ["--name-status", "-M", "--diff-merges=first-parent", "-z"]


def _git(repo_path: str, *args: str, check_unknown_revision: bool = False,
         unknown_when_failing: bool = False) -> str:
    if not os.path.isdir(repo_path):
        raise FileNotFoundError(2, "No such file or directory", repo_path)
    env = dict(os.environ, LC_ALL="C", GIT_TERMINAL_PROMPT="0")
    proc = subprocess.run(["git", "-C", repo_path, *args], capture_output=True, env=env)
    if proc.returncode != 0:
        err = proc.stderr.decode("utf-8", "replace").strip()
        if unknown_when_failing and proc.returncode == 1:  # rev-parse --verify --quiet: no such commit
            raise ValueError(f"unknown revision {args[-1]}")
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


def _changed_files(tokens: list[str], i: int) -> tuple[list[str], int]:
    """The paths of the name-status list that starts at `tokens[i]`, and the index after it. The
    list ends at the next commit's sha (lowercase hex; a status is an upper-case letter and digits)
    or at the end; a path is taken whole, whatever it looks like, because it follows its status."""
    files: list[str] = []
    while i < len(tokens):
        status = tokens[i].lstrip("\n")  # git puts a line feed between the fields and the list
        if not status:
            i += 1
            continue
        if not _STATUS.fullmatch(status):
            break
        paths = 2 if status[0] in ("R", "C") else 1
        taken = tokens[i + 1:i + 1 + paths]
        if len(taken) < paths:
            raise RuntimeError(f"git log gave a truncated change list after status {status!r}")
        files.append(taken[-1])
        i += 1 + paths
    return files, i


def _parse_log(text: str) -> list[dict]:
    tokens = text.split("\0")
    commits = []
    i = 0
    while i < len(tokens):
        if not tokens[i].strip("\n"):
            i += 1
            continue
        sha = tokens[i].strip("\n")
        if not _SHA.fullmatch(sha) or i + len(_FIELDS) > len(tokens):
            raise RuntimeError(f"git log gave an unexpected record at {sha[:60]!r}")
        _, parents, name, email, ctime, message = tokens[i:i + len(_FIELDS)]
        changed, i = _changed_files(tokens, i + len(_FIELDS))
        commits.append({
            "sha": sha,
            "message": message,
            "author_name": name,
            "author_email": email,
            "committed_date": int(ctime),
            "changed_files": changed,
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
    args += ["--end-of-options", f"{since_sha}..HEAD" if since_sha else "HEAD"]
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
            "--end-of-options", "HEAD", "--", req["file_path"]]
    return _parse_log(_git(repo, *args))


def commit_diff_stat(repo_path: str, sha: str) -> str:
    """`git show --stat` of one commit (a merge against its first parent)."""
    # `git show` reads an argument shaped like an option as one even after --end-of-options:
    # it only ever gets the full sha that rev-parse resolved.
    resolved = _git(repo_path, "rev-parse", "--verify", "--quiet", "--end-of-options", f"{sha}^{{commit}}",
                    check_unknown_revision=True, unknown_when_failing=True).strip()
    return _git(repo_path, "show", "--stat", "--format=", "--diff-merges=first-parent", resolved,
                check_unknown_revision=True)
