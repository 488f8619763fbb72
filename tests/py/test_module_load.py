"""A module whose load-time import fails (the host's settings module missing, say) fails its own
load with an ImportError that names what is missing, not only in its cause."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HOST_DIRS = {ROOT / "tests" / "host", ROOT / "examples" / "host"}
NO_SETTINGS = "ModuleNotFoundError: No module named 'quorvane.config'"


@pytest.mark.parametrize("module, message", [
    ("quorvane.storage.pelloran", f"cannot load quorvane.storage.pelloran: {NO_SETTINGS}"),
    ("quorvane.storage.vossik", f"cannot load quorvane.storage.vossik: {NO_SETTINGS}"),
    ("quorvane.embeddings", f"cannot load quorvane.embeddings: {NO_SETTINGS}"),
    ("quorvane.git.commits", f"cannot load quorvane.git.commits: {NO_SETTINGS}"),
    # a module that loads another names the first one that could not be loaded
    ("quorvane.indexer.relationships", f"cannot load quorvane.storage.tarnelle: {NO_SETTINGS}"),
])
def test_a_missing_host_module_is_named_in_the_import_error(module, message, tmp_path):
    path = [p for p in sys.path if p and Path(p).resolve() not in HOST_DIRS]
    code = (f"import importlib\ntry:\n    importlib.import_module({module!r})\n"
            "except ImportError as exc:\n    print(type(exc).__name__, exc, sep=': ')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=str(tmp_path),
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(path)))
    assert out.stdout.strip() == f"ImportError: {message}", out.stdout + out.stderr
