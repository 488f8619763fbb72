"""The scan the demo runs (the native core double's) leaves out what git leaves out: the
repository's ignore files read as `git ls-files --others --ignored --exclude-standard` reads them,
on a table of cases and on seeded random trees and patterns; its path filter agrees with its
scan; the scan configuration's own patterns still leave out what they name."""

from __future__ import annotations

import json
import os
import random
import subprocess
from pathlib import Path

import pytest

GIT_ENV = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull, "GIT_TERMINAL_PROMPT": "0",
           "GIT_CEILING_DIRECTORIES": ""}


def make_tree(root: Path, files: dict[str, str]) -> Path:
    """A git repository (no commit) holding `files`, path -> content; `.git/info/exclude` is
    written over the one git makes."""
    root.mkdir()
    subprocess.run(["git", "init", "-q", str(root)], check=True, env=dict(os.environ, **GIT_ENV))
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode())
    return root


def git_ignored(root: Path) -> tuple[set[str], set[str]]:
    """(files git keeps, files git ignores) among those it does not track."""
    env = dict(os.environ, **GIT_ENV, HOME=str(root.parent), XDG_CONFIG_HOME=str(root.parent))

    def listed(*args: str) -> set[str]:
        out = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--others", "--exclude-standard", *args],
                             check=True, capture_output=True, env=env).stdout
        return {os.fsdecode(p) for p in out.split(b"\0") if p}

    return listed(), listed("--ignored")


def scan_config(root: Path, **changes) -> dict:
    return {"repo_root": str(root), "builtin_patterns": [".git"], "extra_patterns": [], "ignore_mode": "gitignore",
            "use_gitignore": True, "use_quorvaneignore": True, "replace_builtin_patterns": False, **changes}


def scanned(core, root: Path, config: dict) -> set[str]:
    reply = core.detect_changes_from_repo(json.dumps({
        "repo": "tree", "repo_path": str(root), "scan_config": config,
        "previous_root_hash": None, "previous_stat_cache": None, "previous_trie": None}))
    return set(json.loads(reply)["diff"]["added"])


def admitted(core, root: Path, config: dict, rel: str, is_dir: bool = False) -> bool:
    return bool(core.should_index_path(json.dumps({"scan_config": config, "path": str(root / rel),
                                                   "is_dir": is_dir})))


def compare_with_git(core, root: Path) -> tuple[set[str], set[str]]:
    """The files the double's scan leaves out, after checking that it keeps what git keeps, leaves
    out what git ignores, and that its path filter says the same of every file."""
    kept, ignored = git_ignored(root)
    config = scan_config(root)
    assert scanned(core, root, config) == kept, f"ignored by git: {sorted(ignored)}"
    assert {rel for rel in kept | ignored if not admitted(core, root, config, rel)} == ignored
    return ignored


CASES = [
    # (files, ignore files included: path -> content; the files git leaves out)
    ({".gitignore": "gen/*\n!gen/keep.py\n", "gen/a.py": "", "gen/keep.py": "", "gen/sub/b.py": ""},
     {"gen/a.py", "gen/sub/b.py"}),
    ({".gitignore": "*.log\n", "pkg/.gitignore": "local.py\n", "pkg/local.py": "", "local.py": "", "pkg/x.log": ""},
     {"pkg/local.py", "pkg/x.log"}),
    ({".gitignore": "a/**/b.py\n", "a/b.py": "", "a/x/b.py": "", "a/x/y/b.py": "", "c/a/b.py": ""},
     {"a/b.py", "a/x/b.py", "a/x/y/b.py"}),
    ({".gitignore": "src/*.py\n", "src/a.py": "", "src/sub/b.py": "", "x/src/c.py": ""}, {"src/a.py"}),
    ({".gitignore": "**/fixtures/\n", "fixtures/a.py": "", "t/fixtures/b.py": "", "t/fixtures.py": ""},
     {"fixtures/a.py", "t/fixtures/b.py"}),
    ({".gitignore": "build/\n", "build/a.py": "", "x/build": "", "x/build2/c.py": ""}, {"build/a.py"}),
    ({".gitignore": "/top.py\n", "top.py": "", "sub/top.py": ""}, {"top.py"}),
    ({".gitignore": "out/\n!out/keep.py\n", "out/keep.py": "", "out/a.py": ""}, {"out/keep.py", "out/a.py"}),
    ({".gitignore": "out\n", "out/.gitignore": "!keep.py\n", "out/keep.py": ""}, {"out/.gitignore", "out/keep.py"}),
    ({".gitignore": "a/**\n!a/keep.py\n", "a/keep.py": "", "a/x.py": "", "a/d/y.py": ""}, {"a/x.py", "a/d/y.py"}),
    ({".gitignore": "?.py\n", "a.py": "", "ab.py": "", "d/b.py": ""}, {"a.py", "d/b.py"}),
    ({".gitignore": "a?b\n", "a/b": "", "axb": ""}, {"axb"}),
    ({".gitignore": "\\#hash.py\n\\!bang.py\n#comment.py\n", "#hash.py": "", "!bang.py": "", "#comment.py": ""},
     {"#hash.py", "!bang.py"}),
    ({".gitignore": "trail.py   \nspace\\ \n", "trail.py": "", "space ": "", "space": ""}, {"trail.py", "space "}),
    ({".gitignore": "crlf.py\r\n*.tmp\r\n", "crlf.py": "", "x.tmp": ""}, {"crlf.py", "x.tmp"}),
    ({".gitignore": "*.tmp\n", "sub/.gitignore": "!x.tmp\n", "sub/x.tmp": "", "sub/y.tmp": "", "x.tmp": ""},
     {"sub/y.tmp", "x.tmp"}),
    ({"pkg/.gitignore": "a/b.py\n", "pkg/a/b.py": "", "pkg/x/a/b.py": "", "a/b.py": ""}, {"pkg/a/b.py"}),
    ({".gitignore": "[ab].py\n[!c]x.py\n", "a.py": "", "c.py": "", "cx.py": "", "dx.py": ""}, {"a.py", "dx.py"}),
    ({".gitignore": "docs\n", "docs/a.md": "", "x/docs/b.md": "", "x/docs.md": ""}, {"docs/a.md", "x/docs/b.md"}),
    ({".git/info/exclude": "secret.py\n", ".gitignore": "!other.py\n", "secret.py": "", "d/secret.py": "",
      "other.py": ""}, {"secret.py", "d/secret.py"}),
    ({".git/info/exclude": "*.py\n", ".gitignore": "!keep.py\n", "keep.py": "", "x.py": ""}, {"x.py"}),
    ({".gitignore": "a*/x.py\n", "ab/x.py": "", "a/b/x.py": ""}, {"ab/x.py"}),
]


@pytest.mark.parametrize("files, left_out", CASES)
def test_the_scan_leaves_out_what_git_leaves_out(core, tmp_path, files, left_out):
    root = make_tree(tmp_path / "tree", files)
    assert compare_with_git(core, root) == left_out


DIRS = ["a", "b", "src", "a/b", "src/a", "b/x", "a/b/c"]
NAMES = ["x.py", "y.txt", "a", "b.py", "k.log", "c"]
SEGMENTS = ["a", "b", "c", "x.py", "*", "?", "**", "*.py", "a*", "[ab]", "k.*", "src"]


def random_pattern(rng: random.Random) -> str:
    pattern = "/".join(rng.choice(SEGMENTS) for _ in range(rng.choice([1, 1, 1, 2, 2, 3])))
    if rng.random() < 0.2:
        pattern = "/" + pattern
    if rng.random() < 0.25:
        pattern += "/"
    if rng.random() < 0.3:
        pattern = "!" + pattern
    return pattern + (" " if rng.random() < 0.1 else "")


def random_tree(rng: random.Random) -> dict[str, str]:
    dirs = [""] + rng.sample(DIRS, rng.randint(2, len(DIRS)))
    files = {}
    for _ in range(rng.randint(6, 18)):
        folder = rng.choice(dirs)
        files[f"{folder}/{rng.choice(NAMES)}".lstrip("/")] = ""
    folders = {os.path.dirname(rel) for rel in files}
    names = {rel for rel in files}
    for folder in rng.sample(sorted(folders), rng.randint(1, min(3, len(folders)))):
        lines = [random_pattern(rng) for _ in range(rng.randint(1, 5))]
        files[f"{folder}/.gitignore".lstrip("/")] = "\n".join(lines) + "\n"
    if rng.random() < 0.3:
        files[".git/info/exclude"] = random_pattern(rng) + "\n"
    # a name both a file and a folder cannot be: keep the folders
    return {rel: text for rel, text in files.items()
            if not any(other.startswith(rel + "/") for other in names) or rel.endswith(".gitignore")}


@pytest.mark.parametrize("seed", range(150))
def test_the_scan_leaves_out_what_git_leaves_out_on_random_trees(core, tmp_path, seed):
    files = random_tree(random.Random(seed))
    root = make_tree(tmp_path / "tree", files)
    compare_with_git(core, root)


def test_the_scan_configurations_own_patterns_leave_out_what_they_name_whatever_the_ignore_files_say(
        core, tmp_path):
    root = make_tree(tmp_path / "tree", {
        ".gitignore": "!node_modules/\n!*.pyc\n!/keep/\n", "node_modules/m.js": "", "a/node_modules/n.js": "",
        "x.pyc": "", "keep/k.py": "", "src/keep/k.py": "", "app.py": "", "env/pyvenv.cfg": "", "env/lib/s.py": ""})
    config = scan_config(root, builtin_patterns=[".git", "node_modules", "*.pyc"], extra_patterns=["/keep/"])
    assert scanned(core, root, config) == {".gitignore", "src/keep/k.py", "app.py"}
    replaced = scan_config(root, builtin_patterns=[".git", "node_modules"], replace_builtin_patterns=True)
    assert scanned(core, root, replaced) >= {"node_modules/m.js", "x.pyc", "env/lib/s.py"}


def test_ignore_files_are_read_by_mode_and_kept_until_the_root_is_invalidated(core, tmp_path):
    root = make_tree(tmp_path / "tree", {".gitignore": "g.py\n", "d/.quorvaneignore": "q.py\n", "g.py": "",
                                         "d/q.py": "", "q.py": ""})
    assert scanned(core, root, scan_config(root)) == {".gitignore", "d/.quorvaneignore", "q.py"}
    quorvane_only = scan_config(root, use_gitignore=False)
    assert scanned(core, root, quorvane_only) == {".gitignore", "d/.quorvaneignore", "q.py", "g.py"}
    (root / "d" / ".quorvaneignore").write_text("")
    assert "d/q.py" not in scanned(core, root, scan_config(root))
    core.invalidate_ignore_cache(str(root))
    assert "d/q.py" in scanned(core, root, scan_config(root))
