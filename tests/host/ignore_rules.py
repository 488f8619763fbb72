"""Ignore rules of the native core double, read as git reads them.

A scan configuration leaves a path out when its built-in patterns (unless it replaces them), its
extra patterns or the repository's ignore files say so, and a folder when it is a virtual
environment (it holds `pyvenv.cfg`; a built-in rule). The ignore files are every `.gitignore` in
the tree and `.git/info/exclude` (with `use_gitignore`) and every `.quorvaneignore` (with
`use_quorvaneignore`), each `.gitignore` or `.quorvaneignore` for its own folder, as git reads them:
the deepest file whose pattern matches decides, in a file the last matching pattern decides (`!`
brings a path back), `.git/info/exclude` counts below every `.gitignore` and a folder's
`.quorvaneignore` above its `.gitignore`. The built-in and extra patterns are read as patterns of
the root, and what they leave out stays out whatever the ignore files say. A path in a folder that
is left out is left out too: nothing brings it back, as in git.

One pattern is matched as git matches it: blank lines and `#` lines are no patterns, trailing
spaces are dropped unless escaped with a backslash, a trailing `/` takes folders only, a pattern
without another `/` matches a name at any depth, any other is anchored at its file's folder, `*`
and `?` do not cross `/`, `**` between slashes crosses any number of folders. The globs are
translated by pathspec's gitignore patterns. Each file is read once and kept until the core is told
to drop the root's rules (as the real core caches them until `invalidate_ignore_cache`).
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field

from pathspec.gitignore import GitIgnoreSpecPattern

# A folder holding this file is a Python virtual environment, left out with the built-in patterns
# whatever its name (a package may be named "venv").
VIRTUAL_ENV_MARK = "pyvenv.cfg"

_EVERYTHING = re.compile(r".+", re.DOTALL)
# How pathspec's regex of a pattern ends: the pattern's last name, then a folder's inside or the end.
_NAME_END = "(?:(?P<ps_d>/)|$)"


@dataclass(frozen=True)
class Pattern:
    """One ignore pattern: whether it brings paths back (`!`), matches folders only (a trailing
    `/`), matches a name at any depth (no other `/`), and its regex over the path relative to the
    folder of its file (or over the name)."""

    negated: bool
    folders_only: bool
    by_name: bool
    regex: re.Pattern

    def matches(self, rel: str, name: str, is_dir: bool) -> bool:
        if self.folders_only and not is_dir:
            return False
        return self.regex.fullmatch(name if self.by_name else rel) is not None


def _trim_trailing_spaces(line: str) -> str:
    """The line without its trailing spaces, keeping a space escaped with a backslash."""
    last_space = None
    i = 0
    while i < len(line):
        char = line[i]
        if char == " ":
            if last_space is None:
                last_space = i
        else:
            if char == "\\":
                i += 1
                if i == len(line):
                    return line
            last_space = None
        i += 1
    return line if last_space is None else line[:last_space]


def _regex(glob: str) -> re.Pattern | None:
    """The regex that matches exactly the paths `glob` (anchored, no trailing `/`) names, or None
    for a pattern git discards (an invalid range)."""
    try:
        raw, _ = GitIgnoreSpecPattern.pattern_to_regex("/" + glob)
    except ValueError:
        return None
    if raw is None:
        return None
    if raw == ".":  # "**": every path
        return _EVERYTHING
    if raw.endswith(_NAME_END):
        raw = raw[: -len(_NAME_END)]
    elif raw.endswith("/"):  # a trailing "/**": everything inside
        raw += ".+"
    return re.compile(raw.removeprefix("^"), re.DOTALL)


def parse(line: str) -> Pattern | None:
    """The pattern of one line of an ignore file (or one configured pattern), None for a line that
    is no pattern."""
    line = line.removesuffix("\r") if line.endswith("\r") else line
    if not line or line.startswith("#"):
        return None
    line = _trim_trailing_spaces(line)
    negated = line.startswith("!")
    if negated:
        line = line[1:]
    folders_only = line.endswith("/")
    if folders_only:
        line = line[:-1]
    if not line:
        return None
    by_name = "/" not in line
    regex = _regex(line.removeprefix("/"))
    return None if regex is None else Pattern(negated, folders_only, by_name, regex)


def parse_lines(lines) -> list[Pattern]:
    return [p for p in map(parse, lines) if p is not None]


def read_ignore_file(path: str) -> list[Pattern]:
    """The patterns of an ignore file; none for a file that is missing, unreadable or a link (git
    does not follow a link named like an ignore file in the tree). Lines end at a line feed (a
    carriage return before it is dropped); a UTF-8 byte order mark at the start is skipped; names
    that are not UTF-8 are kept as the scan's paths keep them."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return []
    try:
        with os.fdopen(fd, "rb") as f:
            data = f.read()
    except OSError:
        return []
    data = data.removeprefix(b"\xef\xbb\xbf")
    return parse_lines(data.decode("utf-8", "surrogateescape").split("\n"))


def _git_dir(root: str) -> str | None:
    """The git directory that holds the repository's `info/exclude`: `.git` itself, or for a
    `.git` file the directory it names (its common directory for a linked worktree)."""
    dot_git = os.path.join(root, ".git")
    if os.path.isdir(dot_git):
        return dot_git
    try:
        with open(dot_git, encoding="utf-8", errors="surrogateescape") as f:
            first = f.readline().rstrip("\n")
    except OSError:
        return None
    if not first.startswith("gitdir: "):
        return None
    git_dir = os.path.join(root, first[len("gitdir: "):])
    try:
        with open(os.path.join(git_dir, "commondir"), encoding="utf-8", errors="surrogateescape") as f:
            return os.path.join(git_dir, f.read().strip())
    except OSError:
        return git_dir


@dataclass
class Rules:
    """The rules of one scan configuration over one root."""

    root: str
    use_gitignore: bool
    use_quorvaneignore: bool
    configured: list[Pattern]  # the built-in (unless replaced) and extra patterns
    builtin: bool  # whether the built-in rules (the virtual environment mark) apply
    _files: dict[tuple[str, ...], list[Pattern]] = field(default_factory=dict)
    _exclude: list[Pattern] | None = None

    def _folder(self, folder: tuple[str, ...]) -> list[Pattern]:
        """The patterns of one folder's ignore files, in the order they count (the last the most)."""
        found = self._files.get(folder)
        if found is None:
            where = os.path.join(self.root, *folder)
            found = []
            if self.use_gitignore:
                found += read_ignore_file(os.path.join(where, ".gitignore"))
            if self.use_quorvaneignore:
                found += read_ignore_file(os.path.join(where, ".quorvaneignore"))
            self._files[folder] = found
        return found

    def _info_exclude(self) -> list[Pattern]:
        if self._exclude is None:
            git_dir = _git_dir(self.root) if self.use_gitignore else None
            self._exclude = read_ignore_file(os.path.join(git_dir, "info", "exclude")) if git_dir else []
        return self._exclude

    def _by_ignore_files(self, parts: list[str], is_dir: bool) -> bool:
        name = parts[-1]
        for depth in range(len(parts) - 1, -1, -1):  # the deepest folder's file first
            rel = "/".join(parts[depth:])
            for pattern in reversed(self._folder(tuple(parts[:depth]))):
                if pattern.matches(rel, name, is_dir):
                    return not pattern.negated
        rel = "/".join(parts)
        for pattern in reversed(self._info_exclude()):
            if pattern.matches(rel, name, is_dir):
                return not pattern.negated
        return False

    def _by_configuration(self, parts: list[str], is_dir: bool) -> bool:
        rel = "/".join(parts)
        for pattern in reversed(self.configured):
            if pattern.matches(rel, parts[-1], is_dir):
                return not pattern.negated
        return False

    def leaves_out(self, parts: list[str], is_dir: bool) -> bool:
        """Whether the path (its names from the root) is left out by itself, the folders it lies
        in being kept."""
        if self._by_configuration(parts, is_dir):
            return True
        if is_dir and self.builtin and os.path.isfile(os.path.join(self.root, *parts, VIRTUAL_ENV_MARK)):
            return True
        return self._by_ignore_files(parts, is_dir)

    def ignored(self, parts: list[str], is_dir: bool) -> bool:
        """Whether the path is left out, by itself or by a folder it lies in."""
        return any(self.leaves_out(parts[:k], True) for k in range(1, len(parts))) or (
            bool(parts) and self.leaves_out(parts, is_dir))


_cache: dict[tuple, Rules] = {}


def rules(cfg: dict) -> Rules:
    """The rules of a scan configuration, kept per configuration until its root's are dropped."""
    root = cfg.get("repo_root") or ""
    replace = bool(cfg.get("replace_builtin_patterns"))
    builtin = [] if replace else list(cfg.get("builtin_patterns") or [])
    configured = builtin + list(cfg.get("extra_patterns") or [])
    key = (root, bool(cfg.get("use_gitignore")) and bool(root), bool(cfg.get("use_quorvaneignore")) and bool(root),
           tuple(configured), not replace and bool(root))
    found = _cache.get(key)
    if found is None:
        found = _cache[key] = Rules(root, key[1], key[2], parse_lines(configured), key[4])
    return found


def invalidate(root: str) -> None:
    for key in [k for k in _cache if k[0] == root]:
        del _cache[key]


def clear() -> None:
    _cache.clear()
