"""Folders named like generated ones: the reference host's built-in ignore patterns leave out what
tools make (at the root where tools make it, a virtual environment by the pyvenv.cfg it holds,
what the repository's own ignore file names) and index a package that only shares the name; the
demo says how many files the patterns left out, its working copy leaves out what the scan will,
and a DIRECTORY whose Python files the scan all leaves out is refused at once."""

from __future__ import annotations

import json
import os
import runpy
import subprocess
import sys
from pathlib import Path

import pytest
from test_e2e_demo import ROOT, run_demo, servers, steps  # noqa: F401  (servers is a fixture)

INDEXED = ["src/build/__init__.py", "src/build/_builder.py", "pkg/dist/x.py", "lib/venv/__init__.py",
           "tools/build.py", "app.py"]
LEFT_OUT = ["build/lib/build/__init__.py", "dist/x.py", "env/lib/site.py", "env/pyvenv.cfg",
            "src/build/.venv/lib/mod.py", "src/build/.venv/pyvenv.cfg", "lib/tools/venv/pyvenv.cfg",
            "lib/tools/venv/lib/python3.12/site-packages/six.py", "generated/gen.py",
            "pkg/__pycache__/x.cpython-312.pyc"]


def reference_patterns() -> list[str]:
    config = runpy.run_path(str(ROOT / "examples/host/quorvane/config.py"))
    return config["Settings"]().builtin_ignore_patterns


def make_tree(root: Path) -> Path:
    for rel in INDEXED + LEFT_OUT:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        stem = path.stem.strip("_") or "x"
        path.write_text("home = /usr/bin\n" if path.name == "pyvenv.cfg" else f"def {stem}_fn():\n    return 1\n")
    (root / ".gitignore").write_text("/generated/\n")
    return root


@pytest.fixture
def reference_settings(settings, core):
    settings.builtin_ignore_patterns = reference_patterns()
    core.reset()
    return settings


def scanned(core, root: Path) -> set[str]:
    from quorvane import fenwary

    reply = core.detect_changes_from_repo(json.dumps({
        "repo": "tree", "repo_path": str(root), "scan_config": fenwary.build_scan_config(str(root)),
        "previous_root_hash": None, "previous_stat_cache": None, "previous_trie": None}))
    return set(json.loads(reply)["diff"]["added"])


def test_a_scan_takes_packages_named_like_generated_folders_and_leaves_out_the_generated_ones(
        reference_settings, core, tmp_path):
    root = make_tree(tmp_path / "tree")
    assert scanned(core, root) == set(INDEXED) | {".gitignore"}


@pytest.mark.parametrize("rel, is_dir, indexed", [
    ("src/build", True, True), ("src/build/_builder.py", False, True), ("lib/venv/__init__.py", False, True),
    ("build", True, False), ("build/lib/build/__init__.py", False, False), ("dist/x.py", False, False),
    ("tools/build.py", False, True),  # a file named like a root folder pattern
    ("env", True, False), ("env/lib/site.py", False, False),
    ("lib/tools/venv/lib/python3.12/site-packages/six.py", False, False),
    ("generated/gen.py", False, False),
])
def test_the_watchers_path_filter_agrees(reference_settings, core, tmp_path, rel, is_dir, indexed):
    from quorvane import fenwary

    root = make_tree(tmp_path / "tree")
    request = {"scan_config": fenwary.build_scan_config(str(root)), "path": str(root / rel), "is_dir": is_dir}
    assert bool(core.should_index_path(json.dumps(request))) is indexed


def test_the_demo_indexes_a_package_named_build_and_counts_what_the_patterns_left_out(servers, tmp_path):
    arango, qdrant, redis = servers
    root = make_tree(tmp_path / "tree")
    proc = run_demo(arango, qdrant, redis, str(root))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = steps(proc.stdout)
    assert out["ignored"] == f"{len(LEFT_OUT)} files left out by the ignore patterns, 6 of them Python"
    assert out["indexed"].startswith(f"{len(INDEXED)} files under the index lock"), out["indexed"]


# Run before the demo: the first change detection (the indexing's scan) writes the working copy's
# files, relative to it, to the file that QUORVANE_TEST_COPY_LISTING names.
LIST_THE_COPY = '''
import json, os, runpy, sys
import quorvane_core_py
real = quorvane_core_py.detect_changes_from_repo
def detect_changes_from_repo(request):
    root = json.loads(request)["repo_path"]
    listing = os.environ.pop("QUORVANE_TEST_COPY_LISTING", None)
    if listing:
        with open(listing, "w") as f:
            json.dump(sorted(os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root)
                             for n in names), f)
    return real(request)
quorvane_core_py.detect_changes_from_repo = detect_changes_from_repo
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
'''


def test_the_working_copy_leaves_out_what_the_scan_leaves_out_and_keeps_what_git_needs(servers, tmp_path):
    """Folders and files that the patterns or the ignore files leave out are not copied (a large
    ignored folder would fill the temporary directory for nothing); the repository's git
    directory and its ignore files are, so the copy has its history and the scan of the copy
    leaves out what the scan of DIRECTORY does."""
    arango, qdrant, redis = servers
    project = tmp_path / "project"
    files = {"app.py": "def serve():\n    return 1\n", ".gitignore": "/big/\n*.log\n.quorvaneignore\n",
             ".quorvaneignore": "notes/\n", "big/blob.bin": "x" * 4096, "run.log": "", "notes/n.py": "",
             "node_modules/m.js": "", "env/pyvenv.cfg": "", "env/lib/site.py": "", "pkg/__pycache__/m.pyc": "",
             "pkg/.gitignore": "gen/\n", "pkg/gen/g.py": "", "pkg/mod.py": "def helper():\n    return 2\n"}
    for rel, text in files.items():
        (project / rel).parent.mkdir(parents=True, exist_ok=True)
        (project / rel).write_text(text)
    git = ["git", "-C", str(project), "-c", "user.name=T", "-c", "user.email=t@example.invalid",
           "-c", "commit.gpgsign=false"]
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "app.py", "pkg/mod.py", ".gitignore"], check=True)
    subprocess.run([*git, "commit", "-q", "-m", "Serve the app"], check=True)
    listing = tmp_path / "copy.json"

    proc = run_demo(arango, qdrant, redis, str(project), prefix=(sys.executable, "-c", LIST_THE_COPY),
                    env_extra={"QUORVANE_TEST_COPY_LISTING": str(listing)})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    copied = json.loads(listing.read_text())
    assert {rel for rel in copied if not rel.startswith(".git/")} == {
        "app.py", ".gitignore", ".quorvaneignore", "pkg/.gitignore", "pkg/mod.py"}
    assert ".git/HEAD" in copied
    out = steps(proc.stdout)
    assert out["ignored"] == "9 files left out by the ignore patterns, 3 of them Python"
    assert out["indexed"].startswith("2 files under the index lock (fencing token 1): 2 entities"), out["indexed"]
    assert out["commits"].startswith("1 ingested"), out["commits"]


def test_a_directory_whose_python_files_the_scan_all_leaves_out_is_refused_and_says_so(tmp_path):
    project = tmp_path / "project"
    for rel in ("build/lib/gen.py", "notes/old.py", "README.md"):
        (project / rel).parent.mkdir(parents=True, exist_ok=True)
        (project / rel).write_text("def f():\n    return 1\n")
    (project / ".gitignore").write_text("notes/\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(ROOT / p) for p in ("examples/host", "tests/host", "tests")))
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "demo.py"), str(project)], cwd=str(ROOT), env=env,
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (1, f"demo: FAILED       {project} holds no Python files (.py, .pyi) "
                                                 "that the ignore patterns keep: nothing to index\n"), proc.stderr
