"""tools/run-tests stopped by a signal while the suite runs: SIGTERM (a supervisor's `kill`) and
SIGHUP (a closed terminal) sent to it alone stop pytest and the suite's servers, as Ctrl-C to the
terminal's process group does, and it exits with 128 + the signal; Ctrl-C itself ends it as pytest
ends, and killed it leaves pytest Ctrl-C. Run on a small checkout (`test_setup.checkout`: setup's steps recorded, not run) whose suite
is one session-wide server and one test that waits."""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
from test_setup import ROOT, checkout, gone, signalled_while_building

CONFTEST = '''
import os, subprocess, sys
import pytest

@pytest.fixture(scope="session")
def server():
    proc = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    yield proc
    proc.terminate()
    proc.wait()
    open("torn-down", "w").close()
'''
TEST = '''
import os, time

def test_waits(server):
    with open("pids.tmp", "w") as fh:
        fh.write(f"{os.getpid()} {server.pid}")
    os.rename("pids.tmp", "pids")
    time.sleep(600)
'''


def suite_checkout(tmp_path: Path) -> Path:
    root = checkout(tmp_path)
    shutil.copy(ROOT / "tools" / "run-tests", root / "tools" / "run-tests")
    (root / "suite").mkdir()
    (root / "suite" / "conftest.py").write_text(CONFTEST)
    (root / "suite" / "test_waits.py").write_text(TEST)
    return root


@pytest.mark.parametrize("signum, to, code", [(signal.SIGTERM, "run-tests", 143), (signal.SIGHUP, "run-tests", 129),
                                              (signal.SIGINT, "group", 2), (signal.SIGKILL, "group", -9)],
                         ids=["sigterm", "sighup", "ctrl-c", "killed"])
def test_a_signal_stops_pytest_and_the_suites_servers(tmp_path, signum, to, code):
    root = suite_checkout(tmp_path)
    proc = subprocess.Popen(["bash", str(root / "tools" / "run-tests"), "-p", "no:cacheprovider", "suite"],
                            cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0,
                            env=dict(os.environ, QUORVANE_PYTHON=""))
    pids: list[int] = []
    try:
        while not (root / "pids").exists():
            assert proc.poll() is None, proc.communicate()
            time.sleep(0.01)
        pids = [int(pid) for pid in (root / "pids").read_text().split()]
        if to == "group":
            os.killpg(proc.pid, signum)
        else:
            os.kill(proc.pid, signum)
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == code, out + err
        assert all(gone(pid) for pid in pids)  # pytest and its server
    finally:
        proc.kill()
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
    assert (root / "torn-down").exists()  # pytest ended its session as it does on Ctrl-C


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["sigterm", "sighup"])
def test_a_signal_while_setup_builds_stops_the_build(tmp_path, signum):
    root = suite_checkout(tmp_path)
    (root / "slow-build").touch()
    proc = subprocess.Popen(["bash", str(root / "tools" / "run-tests"), "suite"], cwd=root, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, process_group=0, env=dict(os.environ, QUORVANE_PYTHON=""))
    step, said = signalled_while_building(root, proc, signum)
    assert proc.returncode == 128 + signum, said
    assert all(gone(pid) for pid in step)  # the build and the compiler it started
    assert not (root / "pids").exists()  # no test ran
