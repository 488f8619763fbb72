"""The demo and the servers it starts for itself: Ctrl-C in a terminal stops the demo, which
stops its servers, and a demo killed outright leaves none of them running.

The demo runs as a terminal runs a command: in a process group of its own, the group a terminal
sends Ctrl-C (SIGINT) to."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass

import pytest
from test_e2e_demo import ROOT


@dataclass(frozen=True)
class Process:
    pid: int
    start_time: str  # with the pid, names the process even after its pid is reused
    name: str
    pgid: int

    def alive(self) -> bool:
        """Running (an exited process waiting to be reaped counts as gone)."""
        found = read_stat(self.pid)
        return found is not None and found[0].start_time == self.start_time and found[1] != "Z"


def read_stat(pid: int) -> tuple[Process, str, int] | None:
    """The process, its state letter and its parent's pid, or None when there is none."""
    try:
        with open(f"/proc/{pid}/stat") as fh:
            stat = fh.read()
    except OSError:
        return None
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    fields = stat[stat.rindex(")") + 2:].split()
    return Process(pid, fields[19], name, int(fields[2])), fields[0], int(fields[1])


def servers_of(pid: int) -> list[Process]:
    """The server processes started by `pid`: redis-server and the stand-ins."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        info = read_stat(int(entry))
        if info is None or info[2] != pid:
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as fh:
                command = fh.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if info[0].name == "redis-server" or "-m standins." in command:
            found.append(info[0])
    return found


def start_demo_in_own_group(tmp_path) -> subprocess.Popen:
    """The demo on the sample repository, starting its own servers, as the leader of a process
    group of its own (as a shell runs a command in a terminal). Its working copy goes below
    `tmp_path`: a demo killed outright cannot remove it itself."""
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env["PYTHONPATH"] = os.pathsep.join(str(ROOT / p) for p in ("examples/host", "tests/host", "tests"))
    for name in ("QUORVANE_ARANGO_URL", "QUORVANE_QDRANT_URL", "QUORVANE_REDIS_URL"):
        env.pop(name, None)
    return subprocess.Popen([sys.executable, str(ROOT / "tools" / "demo.py")], cwd=str(ROOT), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0)


def read_until_step(proc: subprocess.Popen, label: str) -> list[str]:
    seen = []
    for line in proc.stdout:
        seen.append(line)
        if line.startswith(f"demo: {label} "):
            return seen
    raise AssertionError(f"the demo ended before its {label!r} step:\n" + "".join(seen) + proc.stderr.read())


def wait_gone(processes: list[Process], timeout: float = 30) -> list[Process]:
    """Waits until none of the processes runs; returns those still running at the deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        running = [p for p in processes if p.alive()]
        if not running:
            return []
        time.sleep(0.05)
    return [p for p in processes if p.alive()]


def end_all(proc: subprocess.Popen, servers: list[Process]) -> None:
    """Whatever a failed test left running."""
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    for server in servers:
        if server.alive():
            os.kill(server.pid, signal.SIGKILL)


# Ctrl-C, and SIGHUP when the terminal closes, reach the terminal's foreground process group;
# SIGTERM, as `kill` sends it, the demo alone. "done": while the demo stops its servers and removes
# its working copy, after its outcome is out: the signal changes nothing, the demo ends as done.
@pytest.mark.parametrize("signum, after", [
    (signal.SIGINT, "servers"), (signal.SIGINT, "indexed"), (signal.SIGINT, "edit"), (signal.SIGINT, "done"),
    (signal.SIGTERM, "repository"), (signal.SIGTERM, "indexed"), (signal.SIGTERM, "done"),
    (signal.SIGHUP, "indexed"), (signal.SIGHUP, "done"),
], ids=["ctrl-c-servers", "ctrl-c-indexed", "ctrl-c-edit", "ctrl-c-done", "sigterm-repository",
        "sigterm-indexed", "sigterm-done", "sighup-indexed", "sighup-done"])
def test_a_signal_stops_the_demo_and_then_its_servers_and_leaves_nothing_behind(signum, after, tmp_path):
    proc = start_demo_in_own_group(tmp_path)
    servers: list[Process] = []
    try:
        seen = read_until_step(proc, "servers")
        servers = servers_of(proc.pid)
        assert len(servers) == 3 and [s.name for s in servers].count("redis-server") == 1, servers
        # Ctrl-C goes to the terminal's foreground process group: the demo's and its
        # children's, so a server in that group would stop in the middle of the demo's requests
        assert all(s.pgid != proc.pid for s in servers), servers
        if after != "servers":
            seen += read_until_step(proc, after)
        if signum in (signal.SIGINT, signal.SIGHUP):
            os.killpg(proc.pid, signum)
        else:
            os.kill(proc.pid, signum)
        stdout, stderr = proc.communicate(timeout=60)
        out = "".join(seen) + stdout
        assert proc.returncode == (0 if after == "done" else 128 + signum), out + stderr
        assert "FAILED" not in out and "Traceback" not in stderr, out + stderr
        stopped = [line for line in out.splitlines() if line.startswith("demo: stopped")]
        if after == "done":
            assert stopped == [] and out.rstrip().splitlines()[-1].startswith("demo: done "), out
        else:
            word = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated", signal.SIGHUP: "hung up"}[signum]
            assert len(stopped) == 1 and out.rstrip().splitlines()[-1].startswith(f"demo: stopped      {word}"), out
        # the demo stopped them before it ended, and removed its working copy and the cache server's files
        assert [s for s in servers if s.alive()] == []
        assert sorted(os.listdir(tmp_path)) == [], out
    finally:
        end_all(proc, servers)


def test_a_killed_demo_leaves_no_server_running(tmp_path):
    proc = start_demo_in_own_group(tmp_path)
    servers: list[Process] = []
    try:
        read_until_step(proc, "indexed")
        servers = servers_of(proc.pid)
        assert len(servers) == 3 and [s.name for s in servers].count("redis-server") == 1, servers
        proc.kill()
        proc.wait()
        assert wait_gone(servers) == []
    finally:
        end_all(proc, servers)


# Put first on the path, it stands in for a standard module the demo loads at its start: it sends
# the signal to the demo's process while the demo's modules load, then loads the real module.
SIGNAL_WHILE_LOADING = '''
import importlib.util, os, signal, sys, sysconfig
os.kill(os.getpid(), signal.{name})
_spec = importlib.util.spec_from_file_location("argparse", os.path.join(sysconfig.get_paths()["stdlib"], "argparse.py"))
_real = importlib.util.module_from_spec(_spec)
sys.modules["argparse"] = _real
_spec.loader.exec_module(_real)
'''


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["ctrl-c", "sigterm", "sighup"])
def test_a_signal_while_the_demo_loads_stops_it_with_one_line(signum, tmp_path):
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "argparse.py").write_text(SIGNAL_WHILE_LOADING.format(name=signum.name))
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, TMPDIR=str(work))
    env["PYTHONPATH"] = os.pathsep.join([str(shadow)] + [str(ROOT / p) for p in ("examples/host", "tests/host", "tests")])
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "demo.py")], cwd=str(ROOT), env=env,
                          capture_output=True, text=True, timeout=60)
    word = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated", signal.SIGHUP: "hung up"}[signum]
    assert proc.returncode == 128 + signum, proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr, proc.stderr
    assert proc.stdout.splitlines() == [
        f"demo: stopped      {word}; the servers the demo started are stopped and its working copy removed"]
    assert os.listdir(work) == []
