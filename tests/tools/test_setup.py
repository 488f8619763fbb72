"""tools/setup run again on a checkout it has set up: it installs and builds again only what
changed. Run here on a small checkout whose .venv Python is a stand-in that records what pip was
asked to do (and "installs" the package by writing a file), so no real build runs."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

FAKE_PYTHON = """#!/usr/bin/env bash
here=$(cd "$(dirname "$0")/.." && pwd)
echo "$*" >> "$here/pip-calls"
if [[ "${*: -1}" == "." ]]; then
  mkdir -p "$here/lib/python3.12/site-packages/quorvane" build/release
  echo "built from $(cat src/core.cpp)" > "$here/lib/python3.12/site-packages/quorvane/libquorvane_native.so"
  touch build/release/build.ninja
fi
"""


def checkout(tmp_path: Path) -> Path:
    root = tmp_path / "checkout"
    for folder in ("tools", ".ci", "src", "cmake", ".venv/bin"):
        (root / folder).mkdir(parents=True)
    shutil.copy(ROOT / "tools" / "setup", root / "tools" / "setup")
    files = {"tools/stubdoc.py": "# stub tables\n", ".ci/packages-apt.txt": "# none needed here\n",
             "requirements-dev.txt": "pytest\n", "src/core.cpp": "int core;\n", "cmake/Module.cmake": "\n",
             "CMakeLists.txt": "project(x)\n", "pyproject.toml": "[project]\n", ".venv/bin/python": FAKE_PYTHON}
    for name, text in files.items():
        (root / name).write_text(text)
    (root / ".venv/bin/python").chmod(0o755)
    return root


def setup(root: Path) -> tuple[str, list[str]]:
    """Runs tools/setup; returns its output and the pip commands it ran."""
    calls = root / ".venv" / "pip-calls"
    calls.unlink(missing_ok=True)
    proc = subprocess.run(["bash", str(root / "tools" / "setup")], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, QUORVANE_PYTHON=""))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    ran = calls.read_text().splitlines() if calls.exists() else []
    return proc.stdout, ["tools" if "requirements-dev.txt" in c else "build" if c.endswith(" .") else c for c in ran]


def test_setup_installs_again_only_what_changed(tmp_path):
    root = checkout(tmp_path)
    out, ran = setup(root)
    assert ran == ["tools", "build"]
    assert "the first build compiles everything and takes several minutes" in out

    # nothing changed: nothing to do, and nothing said
    assert setup(root) == ("", [])

    # a source changed: built again (incrementally), the tools are left as they are
    (root / "src" / "core.cpp").write_text("int core = 1;\n")
    out, ran = setup(root)
    assert ran == ["build"] and "what changed since the last build" in out
    assert setup(root)[1] == []

    # another build was installed over it (as tools/dev-install does): this one is installed again
    installed = root / ".venv/lib/python3.12/site-packages/quorvane/libquorvane_native.so"
    installed.write_text("built elsewhere, from other sources\n")
    assert setup(root)[1] == ["build"]

    # the package is gone from .venv
    shutil.rmtree(installed.parent)
    assert setup(root)[1] == ["build"]

    # the tools' requirements changed: both, since the build tools are among them
    (root / "requirements-dev.txt").write_text("pytest\nninja\n")
    assert setup(root)[1] == ["tools", "build"]
    assert setup(root)[1] == []
