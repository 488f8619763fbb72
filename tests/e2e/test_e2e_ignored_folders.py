"""Folders named like generated ones: the reference host's built-in ignore patterns leave out what
tools make (at the root where tools make it, a virtual environment by the pyvenv.cfg it holds,
what the repository's own ignore file names) and index a package that only shares the name; the
demo says how many files the patterns left out."""

from __future__ import annotations

import json
import runpy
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
