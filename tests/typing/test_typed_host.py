"""The installed modules carry their types: mypy and pyright read the stubs through the py.typed
markers and catch a typed host's mistakes, and only those."""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

HOST = pathlib.Path(__file__).with_name("typed_host.py")
BIN = pathlib.Path(sys.executable).parent


def mistake_lines() -> dict[int, str]:
    lines = HOST.read_text().splitlines()
    return {n: line.split("# mistake:")[1].strip() for n, line in enumerate(lines, 1) if "# mistake:" in line}


def run(args: list[str], tmp_path) -> subprocess.CompletedProcess:
    # Outside the repository, so nothing but the installed package (and the standard library)
    # is found: no configuration file and no tests/host double of the host's own modules.
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1", MYPY_CACHE_DIR=str(tmp_path / "mypy-cache"))
    env.pop("PYTHONPATH", None)
    return subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, env=env, timeout=300)


def mypy_errors(tmp_path) -> dict[int, str]:
    proc = run([sys.executable, "-m", "mypy", "--no-error-summary", "--show-error-codes", str(HOST)], tmp_path)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    found = {}
    for line in proc.stdout.splitlines():
        m = re.match(rf"{re.escape(str(HOST))}:(\d+): error: (.*)", line)
        if m:
            found[int(m.group(1))] = m.group(2)
    return found


def pyright_errors(tmp_path) -> dict[int, str]:
    proc = run([str(BIN / "pyright"), "--outputjson", "--pythonpath", sys.executable, str(HOST)], tmp_path)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    report = json.loads(proc.stdout)
    return {d["range"]["start"]["line"] + 1: d["message"]
            for d in report["generalDiagnostics"] if d["severity"] == "error"}


@pytest.mark.slow
@pytest.mark.parametrize("checker", [mypy_errors, pyright_errors], ids=["mypy", "pyright"])
def test_a_type_checker_finds_exactly_the_host_mistakes(checker, tmp_path):
    errors = checker(tmp_path)
    assert sorted(errors) == sorted(mistake_lines()), errors


def test_every_module_folder_has_the_marker():
    import quorvane.dastrow
    import quorvane.git.commits
    import quorvane.indexer.quimbrel
    import quorvane.search.hybrid
    import quorvane.storage.vossik

    for module in (quorvane.dastrow, quorvane.git.commits, quorvane.indexer.quimbrel,
                   quorvane.search.hybrid, quorvane.storage.vossik):
        folder = pathlib.Path(module.__file__).parent
        assert (folder / "py.typed").is_file(), folder
        assert (folder / (module.__name__.rsplit(".", 1)[1] + ".pyi")).is_file()
