"""Ctrl-C, SIGTERM and SIGHUP stop the demo at any moment with one `demo: stopped` line: while it
waits on a server that accepts and never answers (also in a blocking call on its loop's thread) or
on a git command (which ends with it), while setup runs before it, in the interpreter's first
moments, while its event loop is made, while its redis-server starts and in the middle of indexing;
also when its output is a pipe nobody reads or has gone, and when a server it started is frozen.
Once its outcome is out, a signal changes nothing.

The demo runs as a terminal runs a command: in a process group of its own (the group Ctrl-C
goes to), with SIGINT at its default."""

from __future__ import annotations

import contextlib
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from test_e2e_demo import ROOT, servers, steps  # noqa: F401  (servers is a fixture)
from test_e2e_demo_processes import Process, read_stat, read_until_step, servers_of, wait_gone

# Starts the command it is given with SIGINT at its default, as from a terminal: a test runner that
# ignores SIGINT would otherwise hand that on, and neither the demo nor its shell would see Ctrl-C.
WITH_DEFAULT_SIGINT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                       "os.execvp(sys.argv[1], sys.argv[1:])")
STOPPED = "the servers the demo started are stopped and its working copy removed"
STOPPED_IN_SETUP = "during setup, which is stopped; no server was started yet"


def start(command: list[str], work, env_extra: dict | None = None) -> subprocess.Popen:
    """`command` as the leader of a process group of its own, its temporary files below `work`."""
    env = dict(os.environ, TMPDIR=str(work))
    env["PYTHONPATH"] = os.pathsep.join(str(ROOT / p) for p in ("examples/host", "tests/host", "tests"))
    for name in ("QUORVANE_ARANGO_URL", "QUORVANE_QDRANT_URL", "QUORVANE_REDIS_URL"):
        env.pop(name, None)
    env.update(env_extra or {})
    return subprocess.Popen([sys.executable, "-c", WITH_DEFAULT_SIGINT, *command], cwd=str(ROOT), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0)


def demo_command(*args: str) -> list[str]:
    return [sys.executable, str(ROOT / "tools" / "demo.py"), *args]


WORDS = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated", signal.SIGHUP: "hung up"}
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
SIGNAL_IDS = ["ctrl-c", "sigterm", "sighup"]


def send(proc: subprocess.Popen, signum: int) -> None:
    """Ctrl-C, and SIGHUP when the terminal closes, go to the terminal's foreground process group;
    SIGTERM, as `kill` sends it, to the demo alone."""
    if signum in (signal.SIGINT, signal.SIGHUP):
        os.killpg(proc.pid, signum)
    else:
        os.kill(proc.pid, signum)


def assert_stopped(proc: subprocess.Popen, signum: int, out: str, stderr: str, during_setup: bool = False) -> None:
    """The demo ended as stopped by `signum`: its exit code, no failure, one stopped line, the last."""
    word = WORDS[signum]
    assert proc.returncode == 128 + signum, out + stderr
    assert "FAILED" not in out and "Traceback" not in stderr, out + stderr
    stopped = [line for line in out.splitlines() if line.startswith("demo: stopped")]
    line = f"demo: stopped      {word} {STOPPED_IN_SETUP}" if during_setup else f"demo: stopped      {word}; {STOPPED}"
    assert stopped == [line] and out.rstrip().endswith(stopped[0]), out


def end(proc: subprocess.Popen, processes: list[Process] = ()) -> None:
    """Whatever a failed test left running (the processes first: one left running, a frozen server
    too, may hold the demo's output open)."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
    for process in processes:
        if process.alive():
            os.kill(process.pid, signal.SIGKILL)
    proc.communicate()


class HoldingProxy:
    """A server in front of another (at `target_port`) that passes requests on until one holds
    `marker` (every request, for an empty marker; none, for None, until `hold_from_now` is called):
    that request and all after it are never answered, as by a server that accepts and never
    answers. `held` is set once one is held, and `first_held` holds its first bytes."""

    def __init__(self, target_port: int, marker: bytes | None):
        self.target_port = target_port
        self.marker = marker
        self.held = threading.Event()
        self.holding = False
        self.first_held = b""
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.sockets: list[socket.socket] = [self.listener]
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._accept)]
        self.threads[0].start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
                upstream = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                return
            self.sockets += [client, upstream]
            for pump in (threading.Thread(target=self._requests, args=(client, upstream)),
                         threading.Thread(target=self._answers, args=(upstream, client))):
                self.threads.append(pump)
                pump.start()

    def _requests(self, client: socket.socket, upstream: socket.socket) -> None:
        tail = b""
        try:
            while data := client.recv(65536):
                with self.lock:  # once one request is held, every later one is too
                    if self.held.is_set() or self.holding or (self.marker is not None and self.marker in tail + data):
                        if not self.held.is_set():
                            self.first_held = data
                        self.held.set()
                        continue
                tail = data[-len(self.marker):] if self.marker else b""
                upstream.sendall(data)
        except OSError:
            pass

    def hold_from_now(self) -> None:
        with self.lock:
            self.holding = True

    @staticmethod
    def _answers(upstream: socket.socket, client: socket.socket) -> None:
        try:
            while data := upstream.recv(65536):
                client.sendall(data)
        except OSError:
            pass

    def close(self) -> None:
        for sock in list(self.sockets):
            with contextlib.suppress(OSError):  # wakes the thread that waits on it
                sock.shutdown(socket.SHUT_RDWR)
        for thread in list(self.threads):
            thread.join()
        for sock in self.sockets:
            sock.close()


# Which server holds back which request: the graph store from its first request (the client's
# connect), the query after indexing whether the stores hold any code, the commit stage's store
# calls, the summary's statistics, a store call the indexing pipeline makes off the loop; the
# cache server from its first command.
HELD = {"graph store connect": ("arango", b""),
        "entities query": ("arango", b"FOR e IN code_entities FILTER e.repo == @repo LIMIT 1"),
        "commit stage": ("arango", b"/_api/document/commits/"),
        "summary": ("arango", b"/_api/collection/code_entities/count"),
        # a store call of the indexing pipeline, which it makes on a worker thread
        "indexing": ("arango", b"e.file == @file AND e.repo == @repo"),
        "cache connect": ("redis", b"")}


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
@pytest.mark.parametrize("held", list(HELD))
def test_a_signal_while_a_server_does_not_answer_stops_the_demo(servers, tmp_path, held, signum):
    arango, _, redis = servers
    which, marker = HELD[held]
    proxy = HoldingProxy(arango.port if which == "arango" else redis.port, marker)
    url = proxy.url if which == "arango" else proxy.url.replace("http://", "redis://")
    proc = start(demo_command(f"--{which}-url={url}"), tmp_path,
                 {"QUORVANE_ARANGO_USER": arango.username, "QUORVANE_ARANGO_PASSWORD": arango.password})
    started: list[Process] = []
    try:
        seen = read_until_step(proc, "servers")
        started = servers_of(proc.pid)  # the two servers it starts itself
        assert len(started) == 2, started
        assert proxy.held.wait(60), "".join(seen)  # the demo waits for the server's answer
        send(proc, signum)
        # a graph store request would otherwise end only at its 60 s time-out, and fail
        stdout, stderr = proc.communicate(timeout=45)
        assert_stopped(proc, signum, "".join(seen) + stdout, stderr)
        assert [s for s in started if s.alive()] == []
        assert os.listdir(tmp_path) == []
    finally:
        end(proc, started)
        proxy.close()


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
@pytest.mark.parametrize("moment", ["while it waits", "just before"])
def test_a_signal_stops_the_demo_while_its_loop_waits_in_a_blocking_call(servers, tmp_path, moment, signum):
    """The graph store stops answering after the searches: the watcher's first read of the
    repository's settings is a blocking call on the loop's thread, which keeps the loop from acting
    on the signal until the call's 60 s time limit. The signal comes while it waits, or just
    before the call is made."""
    arango, _, _ = servers
    proxy = HoldingProxy(arango.port, None)
    proc = start(demo_command(f"--arango-url={proxy.url}"), tmp_path,
                 {"QUORVANE_ARANGO_USER": arango.username, "QUORVANE_ARANGO_PASSWORD": arango.password})
    started: list[Process] = []
    try:
        seen = read_until_step(proc, "servers")
        started = servers_of(proc.pid)
        seen += read_until_step(proc, "commits")  # the last request before the searches
        proxy.hold_from_now()
        seen += read_until_step(proc, "cache")  # the last step before the watcher starts
        if moment == "while it waits":
            assert proxy.held.wait(60), "".join(seen)
            assert proxy.first_held.startswith(b"GET /_db/quorvane/_api/document/repos/sample-repo "), proxy.first_held
        send(proc, signum)
        stdout, stderr = proc.communicate(timeout=45)
        out = "".join(seen) + stdout
        assert_stopped(proc, signum, out, stderr)
        assert "watcher" not in steps(out), out
        assert [s for s in started if s.alive()] == []
        assert os.listdir(tmp_path) == []
    finally:
        end(proc, started)
        proxy.close()


# Stands in for git: once `armed` exists, a git command waits (as for a hook) and says so in a file
# (its pid and arguments). The first git command after the searches is the commit of the demo's
# change; the first after that change, one of the watcher's commit step.
HANGING_GIT = """#!/usr/bin/env bash
if [[ -e "{armed}" ]]; then
  printf '%s\\n' "$$" "$*" > "{marker}.tmp" && mv "{marker}.tmp" "{marker}"
  exec sleep 120
fi
exec {git} "$@"
"""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
@pytest.mark.parametrize("whose", ["the demo's commit", "the watcher's commit step"])
def test_a_signal_while_a_git_command_of_the_steps_waits_stops_the_demo_and_the_command(tmp_path, whose, signum):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    marker, armed = tmp_path / "git-waits", tmp_path / "armed"
    (bin_dir / "git").write_text(HANGING_GIT.format(marker=marker, armed=armed, git=shutil.which("git")))
    (bin_dir / "git").chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    proc = start(demo_command(), work, {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"})
    started: list[Process] = []
    hung: Process | None = None
    try:
        seen = read_until_step(proc, "servers")
        started = servers_of(proc.pid)
        seen += read_until_step(proc, "cache" if whose == "the demo's commit" else "edit")
        armed.touch()
        while not marker.exists():  # the demo waits for the git command
            assert proc.poll() is None, "".join(seen) + proc.stdout.read() + proc.stderr.read()
            time.sleep(0.05)
        pid, command = marker.read_text().splitlines()
        hung = read_stat(int(pid))[0]
        assert ("Add loyalty discounts" in command) == (whose == "the demo's commit"), command
        send(proc, signum)
        stdout, stderr = proc.communicate(timeout=60)
        out = "".join(seen) + stdout
        assert_stopped(proc, signum, out, stderr)
        assert ("edit" in steps(out)) == (whose != "the demo's commit") and "watcher" not in steps(out), out
        assert [s for s in started if s.alive()] == []
        assert not hung.alive()  # the command the abandoned step started ends with the demo
        assert os.listdir(work) == []
    finally:
        end(proc, [*started, *([hung] if hung else [])])


def checkout_with_setup(tmp_path: Path, setup: str) -> Path:
    """A checkout holding tools/demo and the demo's parts with `setup` as its tools/setup."""
    tree = tmp_path / "checkout"
    (tree / "tools").mkdir(parents=True)
    shutil.copy(ROOT / "tools" / "demo", tree / "tools" / "demo")
    shutil.copytree(ROOT / "tools" / "demo_parts", tree / "tools" / "demo_parts",
                    ignore=shutil.ignore_patterns("__pycache__"))
    (tree / "tools" / "setup").write_text(setup)
    return tree


# Stands in for tools/setup while it builds: a command of its own that says so and takes long.
SLOW_SETUP = """#!/usr/bin/env bash
pids="$(dirname "$0")/../setup.pids"
echo $$ > "$pids"
bash -c 'echo $$ >> "$0"; echo "setup: building the native modules; the first build takes minutes"; exec sleep 120' "$pids"
"""


@pytest.mark.parametrize("signum, to", [(signal.SIGINT, "group"), (signal.SIGINT, "shell"), (signal.SIGTERM, "shell"),
                                        (signal.SIGHUP, "group")],
                         ids=["ctrl-c", "sigint-to-the-command", "sigterm", "sighup"])
def test_a_signal_while_setup_runs_stops_setup_and_ends_the_demo_with_one_line(tmp_path, signum, to):
    tree = checkout_with_setup(tmp_path, SLOW_SETUP)
    proc = start(["bash", str(tree / "tools" / "demo")], tmp_path)
    setup: list[Process] = []
    try:
        assert proc.stdout.readline().startswith("setup: building the native modules")
        setup = [read_stat(int(pid))[0] for pid in (tree / "setup.pids").read_text().split()]
        if to == "group":
            os.killpg(proc.pid, signum)
        else:
            os.kill(proc.pid, signum)
        stdout, stderr = proc.communicate(timeout=60)
        assert_stopped(proc, signum, stdout, stderr, during_setup=True)
        assert wait_gone(setup) == []  # setup and what it started
    finally:
        end(proc, setup)


# Stands in for tools/setup while it builds, and takes a while to stop: it says when it begins to,
# and stops what it started, as tools/setup does. Its command starts before it says it builds, so
# the demo, which stops what setup has started, finds it.
SLOW_TO_STOP_SETUP = """#!/usr/bin/env bash
stopping="$(dirname "$0")/../stopping"
sleep 120 &
trap 'touch "$stopping"; sleep 1; kill $! 2>/dev/null; exit 143' TERM
trap 'touch "$stopping"; sleep 1; kill $! 2>/dev/null; exit 130' INT
echo "setup: building the native modules; the first build takes minutes"
wait
"""


def acting_on_a_stop(pid: int) -> bool:
    """Whether tools/demo's shell has begun to act on a signal: it then ignores SIGINT and SIGTERM."""
    with open(f"/proc/{pid}/status") as fh:
        ignored = int(next(line for line in fh if line.startswith("SigIgn:")).split()[1], 16)
    return all(ignored & (1 << (signum - 1)) for signum in (signal.SIGINT, signal.SIGTERM))


@pytest.mark.parametrize("first, second", [(signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGTERM),
                                           (signal.SIGTERM, signal.SIGTERM)],
                         ids=["sigterm-then-ctrl-c", "ctrl-c-then-sigterm", "sigterm-twice"])
def test_a_second_signal_while_setup_is_stopped_changes_neither_the_exit_code_nor_the_word(tmp_path, first, second):
    tree = checkout_with_setup(tmp_path, SLOW_TO_STOP_SETUP)
    proc = start(["bash", str(tree / "tools" / "demo")], tmp_path)
    try:
        assert proc.stdout.readline().startswith("setup: building the native modules")
        send(proc, first)
        # Two signals pending at once have no order (the shell runs SIGTERM's trap first): the
        # second comes once the shell is acting on the first and setup is stopping.
        while not ((tree / "stopping").exists() and acting_on_a_stop(proc.pid)):
            assert proc.poll() is None
            time.sleep(0.01)
        send(proc, second)
        stdout, stderr = proc.communicate(timeout=60)
        assert_stopped(proc, first, stdout, stderr, during_setup=True)
    finally:
        end(proc)


def wait_for_the_interpreter(proc: subprocess.Popen) -> None:
    """Until tools/demo's shell has become the demo's interpreter (its command line then starts
    with the interpreter's path)."""
    while True:
        try:
            with open(f"/proc/{proc.pid}/cmdline", "rb") as fh:
                if fh.read().split(b"\0")[0] == b".venv/bin/python":
                    return
        except OSError:
            pass
        assert proc.poll() is None, proc.stdout.read() + proc.stderr.read()
        time.sleep(0.0002)


@pytest.mark.parametrize("signum", SIGNALS, ids=SIGNAL_IDS)
def test_a_signal_in_the_first_moments_of_the_interpreter_stops_the_demo_with_one_line(tmp_path, signum):
    """tools/demo as the README runs it (its setup already done), signalled at once and at moments
    up to 70 ms after the interpreter started: while it starts, while the demo's program loads."""
    tree = checkout_with_setup(tmp_path, "exit 0\n")
    shutil.copy(ROOT / "tools" / "demo.py", tree / "tools" / "demo.py")
    for name in (".venv", "examples", "tests"):
        (tree / name).symlink_to(ROOT / name)
    for n in range(8):
        work = tmp_path / f"work{n}"
        work.mkdir()
        proc = start(["bash", str(tree / "tools" / "demo")], work)
        try:
            wait_for_the_interpreter(proc)
            time.sleep(n * 0.01)
            send(proc, signum)
            stdout, stderr = proc.communicate(timeout=60)
        finally:
            end(proc)
        assert_stopped(proc, signum, stdout, stderr)
        assert os.listdir(work) == []


# Runs the demo with the signal sent to it while its event loop is made.
SIGNAL_WHILE_MAKING_THE_LOOP = """
import asyncio, os, runpy, signal, sys
make_loop = asyncio.events.new_event_loop
def new_event_loop():
    os.kill(os.getpid(), signal.{name})
    return make_loop()
asyncio.events.new_event_loop = new_event_loop
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# Stands in for redis-server: signals the demo that starts it and never gets ready.
SIGNAL_WHILE_REDIS_STARTS = """#!/usr/bin/env bash
kill -s {name} "$PPID"
exec sleep 60
"""


@pytest.mark.parametrize("signum", SIGNALS, ids=SIGNAL_IDS)
@pytest.mark.parametrize("when", ["making the event loop", "starting redis-server"])
def test_a_signal_while_the_demo_prepares_stops_it_before_its_steps(tmp_path, when, signum):
    work = tmp_path / "work"
    work.mkdir()
    if when == "making the event loop":
        proc = start([sys.executable, "-c", SIGNAL_WHILE_MAKING_THE_LOOP.format(name=signum.name),
                      *demo_command()[1:]], work)
    else:
        fake = tmp_path / "redis-server"
        fake.write_text(SIGNAL_WHILE_REDIS_STARTS.format(name=signum.name))
        fake.chmod(0o755)
        proc = start(demo_command(), work, {"QUORVANE_REDIS_SERVER": str(fake)})
    try:
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        end(proc)
    assert_stopped(proc, signum, stdout, stderr)
    # none of the steps on the event loop began; the servers line comes once all three have started
    expected = ["servers", "repository"] if when == "making the event loop" else []
    assert list(steps(stdout)) == [*expected, "stopped"], stdout
    # the working copy and the cache server's directory are removed
    assert os.listdir(work) == []


@pytest.mark.parametrize("signum", SIGNALS, ids=SIGNAL_IDS)
def test_a_signal_in_the_middle_of_indexing_stops_the_index(servers, tmp_path, signum):
    arango, qdrant, redis = servers
    project = tmp_path / "ledger"
    project.mkdir()
    files = 6
    for n in range(files):
        (project / f"book{n}.py").write_text(f"def balance_{n}(entries):\n    return sum(entries) + {n}\n")
    # each file's stale points are deleted before its new ones are written: each file takes 4 s
    qdrant.delay_next(4, count=files, path_contains="/points/delete")
    work = tmp_path / "work"
    work.mkdir()
    proc = start(demo_command(str(project), f"--arango-url={arango.url}", f"--qdrant-url={qdrant.url}",
                              f"--redis-url={redis.url}", "--progress-every=0"), work,
                 {"QUORVANE_ARANGO_USER": arango.username, "QUORVANE_ARANGO_PASSWORD": arango.password})
    try:
        seen = read_until_step(proc, "progress")
        send(proc, signum)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        end(proc)
    out = "".join(seen) + stdout
    assert_stopped(proc, signum, out, stderr)
    assert "indexed" not in steps(out), out
    assert os.listdir(work) == []
    # the run released its index lock in the Redis it was given: the next run does not wait for it
    with redis.client() as client:
        assert client.exists("lock:index:ledger") == 0


def slow_project(path: Path, files: int) -> Path:
    """A repository of `files` small modules, each indexed with a progress line."""
    path.mkdir()
    for n in range(files):
        (path / f"book{n}.py").write_text(f"def balance_{n}(entries):\n    return sum(entries) + {n}\n")
    return path


def blocked_in_a_write(pid: int) -> bool:
    """Whether the process's main thread waits to write to a full pipe."""
    try:
        with open(f"/proc/{pid}/wchan") as fh:
            return "pipe_write" in fh.read()
    except OSError:
        return False


@pytest.mark.parametrize("signum", SIGNALS, ids=SIGNAL_IDS)
def test_the_end_after_the_grace_does_not_wait_on_an_output_nobody_reads(servers, tmp_path, signum):
    """Its output is a pipe whose reader is alive and does not read: the demo waits in a write, and
    a signal still ends it, with its servers and its working copy gone (the stopped line is lost)."""
    arango, qdrant, redis = servers
    project = slow_project(tmp_path / "ledger", 150)
    work = tmp_path / "work"
    work.mkdir()
    proc = start(demo_command(str(project), f"--arango-url={arango.url}", f"--qdrant-url={qdrant.url}",
                              "--progress-every=0"), work,
                 {"QUORVANE_ARANGO_USER": arango.username, "QUORVANE_ARANGO_PASSWORD": arango.password})
    started: list[Process] = []
    try:
        fcntl.fcntl(proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)  # one progress line a file fills it soon
        while not blocked_in_a_write(proc.pid):
            assert proc.poll() is None, proc.stderr.read()
            started = started or servers_of(proc.pid)
            time.sleep(0.05)
        started = servers_of(proc.pid)  # the redis-server it started
        send(proc, signum)
        assert proc.wait(timeout=60) == 128 + signum
        assert "Traceback" not in proc.stderr.read()
        assert [s for s in started if s.alive()] == []
        assert os.listdir(work) == []
    finally:
        end(proc, started)


@pytest.mark.parametrize("frozen", ["redis-server", "the Qdrant stand-in", "both"])
def test_servers_the_demo_started_that_do_not_stop_are_killed_and_the_line_is_true(tmp_path, frozen):
    """Frozen servers (SIGSTOP) do not stop when asked: after the grace the demo kills them and
    removes their folders and its working copy, and its stopped line says so."""
    work = tmp_path / "work"
    work.mkdir()
    proc = start(demo_command(), work)
    started: list[Process] = []
    try:
        seen = read_until_step(proc, "servers")
        started = servers_of(proc.pid)
        seen += read_until_step(proc, "indexed")
        names = {"redis-server": ["redis-server"], "the Qdrant stand-in": ["qdrant"],
                 "both": ["redis-server", "qdrant"]}[frozen]
        for server in started:
            if any(name in server.name or name in cmdline(server.pid) for name in names):
                os.kill(server.pid, signal.SIGSTOP)
        send(proc, signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=60)
        assert_stopped(proc, signal.SIGINT, "".join(seen) + stdout, stderr)
        assert wait_gone(started) == []
        assert os.listdir(work) == []
    finally:
        end(proc, started)


def cmdline(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as fh:
            return fh.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def test_a_line_that_cannot_be_written_is_skipped_without_a_traceback(servers, tmp_path):
    """The terminal has gone (its hangup): the demo's output is closed, and it still cleans up and
    ends as stopped, quietly."""
    arango, qdrant, redis = servers
    project = slow_project(tmp_path / "ledger", 6)
    qdrant.delay_next(4, count=6, path_contains="/points/delete")
    work = tmp_path / "work"
    work.mkdir()
    proc = start(demo_command(str(project), f"--arango-url={arango.url}", f"--qdrant-url={qdrant.url}",
                              f"--redis-url={redis.url}", "--progress-every=0"), work,
                 {"QUORVANE_ARANGO_USER": arango.username, "QUORVANE_ARANGO_PASSWORD": arango.password})
    try:
        read_until_step(proc, "progress")
        proc.stdout.close()
        send(proc, signal.SIGHUP)
        assert proc.wait(timeout=60) == 128 + signal.SIGHUP
        stderr = proc.stderr.read()
        assert "Traceback" not in stderr and "Exception" not in stderr, stderr
        assert os.listdir(work) == []
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


# Runs the demo with two signals sent to it 5 ms apart while they are held back, before its stop
# path is in place: the order in which they came is the one the demo acts on.
TWO_SIGNALS_HELD_BACK = """
import os, runpy, signal, sys, time
signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGHUP, signal.SIGINT, signal.SIGTERM}})
os.kill(os.getpid(), signal.{first})
time.sleep(0.005)
os.kill(os.getpid(), signal.{second})
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("first, second", [(signal.SIGINT, signal.SIGTERM), (signal.SIGHUP, signal.SIGTERM)],
                         ids=["ctrl-c-then-sigterm", "sighup-then-sigterm"])
def test_two_signals_held_back_at_the_start_end_the_demo_with_the_first(tmp_path, first, second):
    proc = start([sys.executable, "-c", TWO_SIGNALS_HELD_BACK.format(first=first.name, second=second.name),
                  *demo_command()[1:]], tmp_path)
    try:
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        end(proc)
    assert_stopped(proc, first, stdout, stderr)
    assert os.listdir(tmp_path) == []


# Runs the demo, then, as the interpreter does when it shuts down, puts back the default action of
# each signal that has a handler of Python's, and signals the process: a signal that comes while
# the interpreter shuts down after the demo's outcome.
SIGNAL_WHILE_SHUTTING_DOWN = """
import os, runpy, signal, sys
sys.argv = sys.argv[1:]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
finally:
    for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        if callable(signal.getsignal(signum)):
            signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signal.{name})
"""


@pytest.mark.parametrize("signum", SIGNALS, ids=SIGNAL_IDS)
@pytest.mark.parametrize("when", ["after the done line", "while the interpreter shuts down"])
def test_a_signal_after_the_demo_is_done_changes_nothing(servers, tmp_path, when, signum):
    arango, qdrant, redis = servers
    urls = [f"--arango-url={arango.url}", f"--qdrant-url={qdrant.url}", f"--redis-url={redis.url}"]
    command = demo_command(*urls) if when == "after the done line" else [
        sys.executable, "-c", SIGNAL_WHILE_SHUTTING_DOWN.format(name=signum.name), *demo_command(*urls)[1:]]
    proc = start(command, tmp_path, {"QUORVANE_ARANGO_USER": arango.username,
                                     "QUORVANE_ARANGO_PASSWORD": arango.password})
    try:
        seen = read_until_step(proc, "done") if when == "after the done line" else []
        if seen:
            send(proc, signum)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        end(proc)
    out = "".join(seen) + stdout
    assert proc.returncode == 0, out + stderr
    assert out.splitlines()[-1].startswith("demo: done ") and "stopped" not in steps(out), out
    assert os.listdir(tmp_path) == []
