"""tools/setup run again on a checkout it has set up: it installs and builds again only what
changed. Run here on a small checkout whose .venv Python is a stand-in that records what pip was
asked to do (and "installs" the package by writing a file), so no real build runs.

A first setup stopped by a signal (through tools/demo, as a user stops it) is finished by the next
run and leaves nothing in TMPDIR, and a .venv made with another Python is made again with 3.12:
run on a small checkout with a real .venv whose package is built by a backend of its own, so that
no download and no compiler is needed.

Setup sent SIGTERM or SIGHUP stops the step it runs with all the step started, and two setups at
once in one checkout build once: on the small checkout with the recording stand-in."""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Everything but pip is the interpreter that runs the tests. With the file `slow-build` in the
# checkout the build works as a long one does: it starts a compiler, says so (its own pid and the
# compiler's in `building`, its TMPDIR in `build-tmpdir`) and waits until the file `release` exists.
FAKE_PYTHON = """#!/usr/bin/env bash
here=$(cd "$(dirname "$0")/.." && pwd)
if [[ "$*" == "-m pip --version" ]]; then
  echo "pip 99.0 from $here (python 3.12)"
  exit 0
fi
if [[ "$1 $2" != "-m pip" ]]; then
  exec PYTHON_OF_THE_TESTS "$@"
fi
echo "$*" >> "$here/pip-calls"
if [[ "${*: -1}" == "." ]]; then
  if [[ -e slow-build ]]; then
    sleep 120 &
    echo "$TMPDIR" > build-tmpdir
    echo "$$ $!" > building
    while [[ ! -e release ]]; do sleep 0.05; done
    kill $!
  fi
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
             "CMakeLists.txt": "project(x)\n", "pyproject.toml": "[project]\n",
             ".venv/bin/python": FAKE_PYTHON.replace("PYTHON_OF_THE_TESTS", sys.executable)}
    for name, text in files.items():
        (root / name).write_text(text)
    (root / ".venv/bin/python").chmod(0o755)
    return root


# Builds the package's wheel (one empty module) without a compiler. With the file `slow-build` in
# the checkout it works as a long build does: a file of its own in the temporary directory, and it
# says so (its pid in `building`) and waits.
BACKEND = '''
import base64, hashlib, os, tempfile, time, zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    if os.path.exists(os.path.join(HERE, "slow-build")):
        tempfile.mkstemp(prefix="compiling-")
        with open(os.path.join(HERE, "building"), "w") as fh:
            fh.write(str(os.getpid()))
        time.sleep(120)
    files = {"quorvane/__init__.py": b"",
             "quorvane-0.0.0.dist-info/METADATA": b"Metadata-Version: 2.1\\nName: quorvane\\nVersion: 0.0.0\\n",
             "quorvane-0.0.0.dist-info/WHEEL": b"Wheel-Version: 1.0\\nGenerator: test\\nRoot-Is-Purelib: true\\n"
                                              b"Tag: py3-none-any\\n"}
    name = "quorvane-0.0.0-py3-none-any.whl"
    record = []
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w") as wheel:
        for path, data in files.items():
            wheel.writestr(path, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append(f"{path},sha256={digest},{len(data)}")
        wheel.writestr("quorvane-0.0.0.dist-info/RECORD", "\\n".join([*record, "quorvane-0.0.0.dist-info/RECORD,,"]))
    return name
'''
PYPROJECT = """[build-system]
requires = []
build-backend = "backend"
backend-path = ["."]
"""
# Starts the command it is given with SIGINT at its default, as from a terminal.
WITH_DEFAULT_SIGINT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                       "os.execvp(sys.argv[1], sys.argv[1:])")
STOPPED = "during setup, which is stopped; no server was started yet"


def real_checkout(tmp_path: Path) -> Path:
    """A checkout without .venv whose build needs no compiler and whose tools need no download."""
    root = checkout(tmp_path)
    shutil.rmtree(root / ".venv")
    shutil.copy(ROOT / "tools" / "demo", root / "tools" / "demo")
    (root / "tools" / "demo_parts").mkdir()
    shutil.copy(ROOT / "tools" / "demo_parts" / "stopped_line.txt", root / "tools" / "demo_parts")
    (root / "requirements-dev.txt").write_text("# nothing to download here\n")
    (root / "pyproject.toml").write_text(PYPROJECT)
    (root / "backend.py").write_text(BACKEND)
    return root


def pip_works(root: Path) -> bool:
    return subprocess.run([str(root / ".venv/bin/python"), "-m", "pip", "--version"], capture_output=True).returncode == 0


def wait_for(path: Path, proc: subprocess.Popen) -> None:
    while not path.exists():
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.01)


def gone(pid: int) -> bool:
    """Whether the process has ended (within a few seconds)."""
    for _ in range(500):
        try:
            with open(f"/proc/{pid}/stat") as fh:
                if fh.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.01)
    return False


def test_a_first_setup_stopped_at_any_step_is_finished_by_the_next_run(tmp_path):
    root = real_checkout(tmp_path)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp), QUORVANE_PYTHON=getattr(sys, "_base_executable", sys.executable))

    def demo() -> subprocess.Popen:
        return subprocess.Popen([sys.executable, "-c", WITH_DEFAULT_SIGINT, "bash", str(root / "tools" / "demo")],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0)

    # SIGTERM once .venv/bin/python exists, before pip is in
    proc = demo()
    try:
        wait_for(root / ".venv/bin/python", proc)
        os.kill(proc.pid, signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 143, out + err
    assert out.splitlines()[-1] == f"demo: stopped      terminated {STOPPED}", out + err
    assert not pip_works(root)
    assert os.listdir(tmp) == []

    # the next run makes .venv again; Ctrl-C while the package builds
    (root / "slow-build").touch()
    proc = demo()
    try:
        wait_for(root / "building", proc)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130, out + err
    assert "making it again" in out
    assert out.splitlines()[-1] == f"demo: stopped      interrupted {STOPPED}", out + err
    assert gone(int((root / "building").read_text()))
    assert os.listdir(tmp) == []  # pip's folders and the build's files included
    assert not (root / "build/setup-tmp").exists() or os.listdir(root / "build/setup-tmp") == []
    assert pip_works(root) and not (root / ".venv/.quorvane-build").exists()

    # the next run finishes, and the one after has nothing to do
    (root / "slow-build").unlink()
    for said in ("building the native modules", ""):
        proc = subprocess.run(["bash", str(root / "tools" / "setup")], env=env, capture_output=True, text=True,
                              timeout=120)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert said in proc.stdout and (said or proc.stdout == ""), proc.stdout
    assert (root / ".venv/lib/python3.12/site-packages/quorvane/__init__.py").exists()
    assert os.listdir(tmp) == []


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


def started(root: Path, proc: subprocess.Popen) -> tuple[list[int], Path]:
    """Once the slow build that `proc` runs has started: its pid and its compiler's, and its TMPDIR."""
    building = root / "building"
    while len(building.read_text().split() if building.exists() else []) < 2:
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.01)
    return [int(pid) for pid in building.read_text().split()], Path((root / "build-tmpdir").read_text().strip())


def signalled_while_building(root: Path, proc: subprocess.Popen, signum: int,
                             while_building=lambda scratch: None) -> tuple[list[int], str]:
    """Once `proc`'s slow build has started, calls `while_building` with the build's TMPDIR, sends
    `signum` to `proc` and waits for it to end; returns the build's and its compiler's pids and
    what `proc` wrote. Whatever is left of them is killed however the wait ends."""
    step: list[int] = []
    try:
        step, scratch = started(root, proc)
        while_building(scratch)
        os.kill(proc.pid, signum)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        for pid in step:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
    return step, out + err


def run_setup(root: Path) -> subprocess.Popen:
    return subprocess.Popen(["bash", str(root / "tools" / "setup")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=dict(os.environ, QUORVANE_PYTHON=""))


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["sigterm", "sighup"])
def test_setup_stopped_by_a_signal_stops_the_step_with_all_it_started(tmp_path, signum):
    """A CI time-out's SIGTERM or a closed terminal's SIGHUP, sent to setup alone, while it builds."""
    root = checkout(tmp_path)
    setup(root)
    (root / "src" / "core.cpp").write_text("int core = 2;\n")
    (root / "slow-build").touch()
    proc = run_setup(root)

    def in_setup_tmp(scratch: Path) -> None:
        assert scratch.is_dir() and scratch.is_relative_to(root / "build" / "setup-tmp")

    step, said = signalled_while_building(root, proc, signum, in_setup_tmp)
    assert proc.returncode == 128 + signum, said
    assert all(gone(pid) for pid in step)  # the build and the compiler it started
    assert not (root / "build" / "setup-tmp").exists()
    (root / "slow-build").unlink()
    assert setup(root)[1] == ["build"]  # the stopped build is done by the next run


def test_two_setups_at_once_build_once(tmp_path):
    """`tools/demo` and `tools/run-tests` started together after a source changed: the second setup
    waits for the first, says so, leaves the first's temporary folder alone and then has nothing
    left to do."""
    root = checkout(tmp_path)
    setup(root)
    (root / ".venv" / "pip-calls").unlink()
    (root / "src" / "core.cpp").write_text("int core = 3;\n")
    (root / "slow-build").touch()
    first = run_setup(root)
    second = None
    try:
        started(root, first)
        second = run_setup(root)
        assert second.stdout.readline() == ("setup: another setup of this checkout is running; waiting for it to "
                                            "end (build/setup.lock)\n")
        _, scratch = started(root, first)
        assert scratch.is_dir()
        (root / "release").touch()
        out, err = first.communicate(timeout=60)
        assert first.returncode == 0, out + err
        out, err = second.communicate(timeout=60)
        assert second.returncode == 0 and out == "", out + err
    finally:
        (root / "release").touch()  # a build that still waits ends
        for proc in (first, second):
            if proc:
                proc.kill()
                proc.communicate(timeout=60)
    assert (root / ".venv" / "pip-calls").read_text().splitlines()[-1].endswith(" .")
    assert len((root / ".venv" / "pip-calls").read_text().splitlines()) == 1  # one build, the first's


# A .venv made with Debian 12's python3 (3.11): its pip answers, and code it runs sees Python 3.11;
# the build's options are unknown to that pip.
PYTHON_3_11 = """#!/usr/bin/env bash
if [[ "$*" == "-m pip --version" ]]; then
  echo "pip 23.0.1 from /usr/lib/python3/dist-packages/pip (python 3.11)"
  exit 0
fi
if [[ "$1" == "-c" ]]; then
  exec PYTHON_OF_THE_TESTS -c 'import sys; sys.version_info = (3, 11, 2, "final", 0); exec(sys.argv[1])' "$2"
fi
echo "no such option: -C" >&2
exit 2
"""


def test_a_venv_of_another_python_is_made_again_with_3_12(tmp_path):
    root = real_checkout(tmp_path)
    (root / ".venv" / "bin").mkdir(parents=True)
    (root / ".venv" / "bin" / "python").write_text(PYTHON_3_11.replace("PYTHON_OF_THE_TESTS", sys.executable))
    (root / ".venv" / "bin" / "python").chmod(0o755)
    python = getattr(sys, "_base_executable", sys.executable)
    env = dict(os.environ, QUORVANE_PYTHON=python)
    proc = subprocess.run(["bash", str(root / "tools" / "setup")], env=env, capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    said = [line for line in proc.stdout.splitlines() if ".venv" in line and "tools" not in line]
    assert said == [f"setup: .venv has Python 3.11, not 3.12: making it again with {python}"], proc.stdout
    version = subprocess.run([str(root / ".venv/bin/python"), "-c", "import sys; print(sys.version_info[:2])"],
                             capture_output=True, text=True).stdout
    assert version == "(3, 12)\n" and pip_works(root)
    again = subprocess.run(["bash", str(root / "tools" / "setup")], env=env, capture_output=True, text=True, timeout=60)
    assert (again.returncode, again.stdout) == (0, ""), again.stdout + again.stderr
