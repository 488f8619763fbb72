"""The demo when something is in the way: a lock left by a killed run, another run indexing,
servers that cannot be used, nothing to index, Ctrl-C. Each ends with one line that says what
happened, never a traceback."""

from __future__ import annotations

import contextlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import types
import urllib.parse

import pytest
from test_e2e_demo import ROOT, run_demo, servers, steps  # noqa: F401  (servers is a fixture)
from test_e2e_demo_processes import read_until_step


def no_traceback(proc) -> None:
    assert "Traceback" not in proc.stderr and "Traceback" not in proc.stdout, proc.stdout + proc.stderr


# Starts the program it is given with SIGINT at its default, as from a terminal: a test runner that
# ignores SIGINT would otherwise hand that on, and the demo would never see its Ctrl-C.
WITH_DEFAULT_SIGINT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                       "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])")


def start_demo(arango, qdrant, redis) -> subprocess.Popen:
    """The demo on the sample repository as a running process, its output piped."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(str(ROOT / p) for p in ("examples/host", "tests/host", "tests"))
    env["QUORVANE_ARANGO_USER"], env["QUORVANE_ARANGO_PASSWORD"] = arango.username, arango.password
    return subprocess.Popen(
        [sys.executable, "-c", WITH_DEFAULT_SIGINT, str(ROOT / "tools" / "demo.py"), f"--arango-url={arango.url}",
         f"--qdrant-url={qdrant.url}", f"--redis-url={redis.url}"],
        cwd=str(ROOT), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_a_lock_left_by_a_killed_run_is_waited_for_until_it_expires(servers):
    arango, qdrant, redis = servers
    client = redis.client()
    # what a run killed while indexing leaves: its lock, running down from its TTL; one long enough
    # to be there when the demo reaches its lock step, however long the demo takes to get there
    client.set("lock:index:sample-repo", "killed-owner", ex=600)
    proc = start_demo(arango, qdrant, redis)
    try:
        seen = read_until_step(proc, "lock")
        # the demo waits: the lock's last 3 s run down while it looks on
        client.pexpire("lock:index:sample-repo", 3000)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, "".join(seen) + stdout + stderr
    out = steps("".join(seen) + stdout)
    assert out["lock"].startswith("'sample-repo' is locked by another run, maybe one that was killed: "
                                  "waiting for its lock to expire (up to ")
    # the time the indexing took is told apart from the wait for the lock
    assert out["indexed"].startswith("4 files under the index lock")
    took = re.search(r" in ([\d.]+) s \(after waiting ([\d.]+) s for another run's lock\)$", out["indexed"])
    assert took, out["indexed"]
    # the wait is counted once: the indexing's time and the wait lie within the demo's whole time
    # (each figure rounded to a tenth)
    assert float(took[1]) + float(took[2]) <= float(re.fullmatch(r"in ([\d.]+) s", out["done"])[1]) + 0.15, out


def test_a_run_that_holds_the_lock_and_renews_it_ends_the_demo_clearly(servers):
    arango, qdrant, redis = servers
    client = redis.client()
    client.set("lock:index:sample-repo", "live-owner", ex=6)
    proc = start_demo(arango, qdrant, redis)
    stop = threading.Event()

    def heartbeat():  # the other run, alive: renews its lock as an index lock's heartbeat does
        while not stop.wait(1.0):
            client.set("lock:index:sample-repo", "live-owner", ex=6)

    beat = threading.Thread(target=heartbeat)
    beat.start()
    try:
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        stop.set()
        beat.join()
        proc.kill()
    assert proc.returncode == 1
    assert ("demo: FAILED       'sample-repo' is being indexed by another run right now (its index lock was "
            "just renewed): try again when that run has ended") in stdout, stdout + stderr
    assert "Traceback" not in stderr


def with_login(url: str, user: str, password: str) -> str:
    parts = urllib.parse.urlsplit(url)
    netloc = f"{urllib.parse.quote(user)}:{urllib.parse.quote(password, safe='')}@{parts.netloc}"
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, parts.query, parts.fragment))


def test_the_arango_login_given_in_the_url_is_used(servers, tmp_path):
    arango, qdrant, redis = servers
    project = tmp_path / "ledger"
    project.mkdir()
    (project / "ledger.py").write_text("def open_account(owner):\n    return {'owner': owner}\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(ROOT / p) for p in ("examples/host", "tests/host", "tests")),
               QUORVANE_ARANGO_PASSWORD="not-the-password")
    proc = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "demo.py"), str(project),
         f"--arango-url={with_login(arango.url, arango.username, arango.password)}",
         f"--qdrant-url={qdrant.url}", f"--redis-url={redis.url}"],
        cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert steps(proc.stdout)["servers"].startswith(f"ArangoDB {arango.url}, ")
    assert arango.password not in proc.stdout + proc.stderr


@pytest.mark.parametrize("case", ["graph store unreachable", "vector store unreachable", "cache unreachable",
                                  "wrong password", "no Python files"])
def test_other_failures_end_with_one_line(servers, tmp_path, closed_port, case):
    arango, qdrant, redis = servers
    project = tmp_path / "notes"
    project.mkdir()
    (project / "notes.txt").write_text("not code\n")
    (project / "code.py").write_text("def main():\n    return 0\n")
    env_extra = {}
    args = [str(project)]
    if case == "graph store unreachable":
        arango = types.SimpleNamespace(url=f"http://127.0.0.1:{closed_port}", username=arango.username,
                                       password=arango.password)
    elif case == "vector store unreachable":
        qdrant = types.SimpleNamespace(url=f"http://127.0.0.1:{closed_port}")
    elif case == "cache unreachable":
        redis = types.SimpleNamespace(url=f"redis://127.0.0.1:{closed_port}/0")
    elif case == "wrong password":
        env_extra["QUORVANE_ARANGO_PASSWORD"] = "wrong-secret-value"
    else:
        (project / "code.py").unlink()
    proc = run_demo(arango, qdrant, redis, *args, env_extra=env_extra)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    no_traceback(proc)
    failed = [line for line in proc.stdout.splitlines() if line.startswith("demo: FAILED")]
    assert len(failed) == 1 and proc.stdout.rstrip().endswith(failed[0])
    assert proc.stderr == "", proc.stderr  # no warning ahead of the line that tells the failure
    assert "wrong-secret-value" not in proc.stdout + proc.stderr
    if case == "no Python files":
        assert failed[0].endswith("holds no Python files (.py, .pyi): nothing to index")
        assert "demo: servers" not in proc.stdout
    if case == "graph store unreachable":  # the client's own words
        assert failed[0] == (f"demo: FAILED       Cannot reach ArangoDB at http://127.0.0.1:{closed_port}: "
                             "the connection was refused")
    if case == "vector store unreachable":
        assert f"Cannot reach Qdrant at http://127.0.0.1:{closed_port}: the connection was refused" in failed[0]
    if case == "cache unreachable":
        assert f"Cannot reach Redis at redis://127.0.0.1:{closed_port}: the connection was refused" in failed[0]


@contextlib.contextmanager
def taking_connections(*, close_at_once: bool):
    """A loopback listener that takes every connection and never answers: it closes each at once,
    or holds it open until the block ends. Yields (port, the connections taken so far)."""
    listener = socket.create_server(("127.0.0.1", 0))
    taken: list[socket.socket] = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:  # shut down: the block is over
                return
            taken.append(conn)
            if close_at_once:
                conn.close()

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        yield listener.getsockname()[1], taken
    finally:
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        thread.join()
        for conn in taken:
            conn.close()


@pytest.mark.parametrize("case", ["closes the connection", "stays silent"])
def test_a_graph_store_that_takes_the_connection_but_does_not_answer_is_said_to_be_so(servers, case):
    arango, qdrant, redis = servers
    with taking_connections(close_at_once=case == "closes the connection") as (port, _):
        url = f"http://127.0.0.1:{port}"
        # the client's request limit, shortened from its 60 s
        proc = run_demo(types.SimpleNamespace(url=url, username=arango.username, password=arango.password),
                        qdrant, redis, env_extra={"QUORVANE_DEMO_ARANGO_TIMEOUT": "2"})
    assert proc.returncode == 1, proc.stdout + proc.stderr
    no_traceback(proc)
    failed = [line for line in proc.stdout.splitlines() if line.startswith("demo: FAILED")]
    assert len(failed) == 1 and proc.stdout.rstrip().endswith(failed[0]), proc.stdout
    if case == "stays silent":
        assert failed[0] == f"demo: FAILED       ArangoDB at {url} did not answer within 2 s"
    else:
        assert failed[0].startswith(f"demo: FAILED       ArangoDB at {url} closed the connection before a whole "
                                    "answer: "), failed[0]


def test_a_cache_that_takes_the_connection_but_never_answers_ends_the_demo_with_one_line(servers):
    arango, qdrant, _ = servers
    with taking_connections(close_at_once=False) as (port, taken):
        url = f"redis://127.0.0.1:{port}/0"
        # the demo's bound on its first contact, shortened from its 10 s
        proc = run_demo(arango, qdrant, types.SimpleNamespace(url=url), env_extra={"QUORVANE_DEMO_REDIS_TIMEOUT": "1"})
        assert taken, "the demo never connected"
    assert proc.returncode == 1, proc.stdout + proc.stderr
    no_traceback(proc)
    assert proc.stdout.splitlines()[-1] == f"demo: FAILED       Redis at {url} did not answer within 1 s", proc.stdout
    assert "demo: stores" not in proc.stdout and proc.stdout.count("FAILED") == 1
    assert proc.stderr == "", proc.stderr


def test_ctrl_c_ends_the_demo_quietly(servers):
    arango, qdrant, redis = servers
    proc = start_demo(arango, qdrant, redis)
    try:
        seen = read_until_step(proc, "stores")
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130, "".join(seen) + stdout + stderr
    assert "Traceback" not in stderr, stderr
    assert stdout.rstrip().splitlines()[-1].startswith("demo: stopped      interrupted")


# Runs a command as root would run it without the capabilities that let root read and search
# what its mode forbids (dropped from the bounding set, so the command starts without them):
# permissions then bite as they do for any other user.
WITHOUT_READ_OVERRIDE = (
    sys.executable, "-I", "-c",
    "import ctypes, os, sys\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "for cap in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH\n"
    "    if libc.prctl(24, cap, 0, 0, 0) != 0:  # PR_CAPBSET_DROP\n"
    "        raise OSError(ctypes.get_errno(), 'PR_CAPBSET_DROP')\n"
    "os.execvp(sys.argv[1], sys.argv[1:])\n",
)


def test_what_cannot_be_read_is_left_out_with_a_warning_and_the_rest_indexed(servers, tmp_path):
    arango, qdrant, redis = servers
    project = tmp_path / "ledger"
    (project / "ledger").mkdir(parents=True)
    (project / "ledger" / "accounts.py").write_text("def open_account(owner):\n    return {'owner': owner}\n")
    (project / "ledger" / "locked.py").write_text("def locked_ledger():\n    return 1\n")
    (project / "private").mkdir()
    (project / "private" / "keys.py").write_text("def private_key():\n    return 2\n")
    (project / "docs" / "guide").mkdir(parents=True)  # listed, but what is in it cannot be reached
    (project / "docs" / "guide" / "example.py").write_text("def guide_example():\n    return 3\n")
    prefix = WITHOUT_READ_OVERRIDE if os.geteuid() == 0 else ()
    (project / "ledger" / "locked.py").chmod(0)
    (project / "private").chmod(0)
    (project / "docs").chmod(0o444)
    try:
        probe = subprocess.run([*prefix, "cat", str(project / "ledger" / "locked.py")], capture_output=True)
        if probe.returncode == 0:
            pytest.skip("file permissions do not apply to this user here (root, and its capabilities could not be "
                        "dropped): an unreadable file cannot be made")
        proc = run_demo(arango, qdrant, redis, str(project), prefix=prefix)
    finally:
        (project / "private").chmod(0o755)
        (project / "docs").chmod(0o755)
        (project / "ledger" / "locked.py").chmod(0o644)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    no_traceback(proc)
    out = steps(proc.stdout)
    assert out["repository"].endswith("(no git history; 3 paths that cannot be read left out, see the warnings)")
    for path in ("private/", "ledger/locked.py", "docs/guide"):
        assert f"demo: WARNING left out {path}: Permission denied\n" in proc.stderr, proc.stderr
    assert out["indexed"].startswith("1 file under the index lock (fencing token 1): 1 entity")
    assert "the change is found" in out["search"]
    assert not {"locked_ledger", "private_key", "guide_example"} & set(re.findall(r"\w+", proc.stdout))


def without_read_override_or_skip(path) -> tuple[str, ...]:
    """The prefix under which `path` (made unreadable) cannot be read; skips when there is none."""
    prefix = WITHOUT_READ_OVERRIDE if os.geteuid() == 0 else ()
    probe = subprocess.run([*prefix, "ls" if path.is_dir() else "cat", str(path)], capture_output=True)
    if probe.returncode == 0:
        pytest.skip("file permissions do not apply to this user here (root, and its capabilities could not be "
                    "dropped): an unreadable path cannot be made")
    return prefix


@pytest.mark.parametrize("case", ["python 2", "python 2 beside another repository", "unreadable files"])
def test_a_tree_of_which_nothing_can_be_indexed_says_so_and_ends_as_a_run_without_hits(servers, tmp_path, case):
    arango, qdrant, redis = servers
    if case == "python 2 beside another repository":  # the stores hold the sample's code: none of this tree's
        assert run_demo(arango, qdrant, redis).returncode == 0
    project = tmp_path / "legacy"
    (project / "legacy").mkdir(parents=True)
    for n in range(3):
        (project / "legacy" / f"report{n}.py").write_text(
            f"def report_{n}(rows):\n    print 'rows', len(rows)\n    return rows\n")
    prefix: tuple[str, ...] = ()
    if case == "unreadable files":
        for path in (project / "legacy").iterdir():
            path.write_text("def fine():\n    return 1\n")
            path.chmod(0)
    try:
        if case == "unreadable files":
            prefix = without_read_override_or_skip(project / "legacy" / "report0.py")
        proc = run_demo(arango, qdrant, redis, str(project), prefix=prefix)
    finally:
        for path in (project / "legacy").iterdir():
            path.chmod(0o644)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    no_traceback(proc)
    assert "FAILED" not in proc.stdout, proc.stdout
    out = steps(proc.stdout)
    why = ("3 paths that cannot be read left out (see the warnings)" if case == "unreadable files" else
           "3 Python files could not be read or parsed (see the warnings)")
    assert out["nothing"] == (f"indexed: {why}; the searches will find nothing, and a search that finds nothing is "
                              "not cached"), proc.stdout
    assert out["cache"] == ("'main' again: no hits, so nothing to serve from the cache (a search that finds nothing "
                            "is not cached)"), proc.stdout
    assert "the change is found" in out["search"] and "done" in out


@pytest.mark.parametrize("case", ["directory", "directory listed but not entered", "its only folder"])
def test_an_unreadable_directory_is_reported_as_unreadable(tmp_path, case):
    project = tmp_path / "locked"
    (project / "src").mkdir(parents=True)
    (project / "src" / "code.py").write_text("def main():\n    return 0\n")
    locked = project / "src" if case == "its only folder" else project
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(ROOT / p) for p in ("examples/host", "tests/host", "tests")))
    # r-- lets the names be listed, but nothing in it can be reached without search permission
    locked.chmod(0o444 if case == "directory listed but not entered" else 0)
    try:
        # what is in a directory listed but not entered cannot be reached
        prefix = without_read_override_or_skip(project / "src" if case == "directory listed but not entered" else locked)
        proc = subprocess.run([*prefix, sys.executable, str(ROOT / "tools" / "demo.py"), str(project)],
                              cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=60)
    finally:
        locked.chmod(0o755)
    no_traceback(proc)
    if case != "its only folder":
        assert (proc.returncode, proc.stdout) == (2, f"demo: FAILED       DIRECTORY {project} cannot be read: "
                                                     "Permission denied\n"), proc.stdout + proc.stderr
    else:
        assert (proc.returncode, proc.stdout) == (1, f"demo: FAILED       {project} holds no Python files (.py, "
                                                     ".pyi) that can be read: nothing to index; 1 folder cannot be "
                                                     "read: src/ (Permission denied)\n"), proc.stdout + proc.stderr


# A store that fails in a step after others have printed their lines: (which server, the path of
# its requests that fail, the step that fails)
STORE_FAILS = {"graph store in the summary": ("arango", "/_api/collection/code_entities/count", "summing up"),
               "vector store in the searches": ("qdrant", "/points/query", "searching")}


@pytest.mark.parametrize("case", list(STORE_FAILS))
def test_a_store_failure_names_the_store_its_url_once_and_the_step_that_failed(servers, case):
    """The server closes every connection that carries such a request without answering."""
    arango, qdrant, redis = servers
    which, path, step_doing = STORE_FAILS[case]
    server = arango if which == "arango" else qdrant
    server.drop_next(count=1000, path_contains=path)
    proc = run_demo(arango, qdrant, redis)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    no_traceback(proc)
    failed = [line for line in proc.stdout.splitlines() if line.startswith("demo: FAILED")]
    assert len(failed) == 1 and proc.stdout.rstrip().endswith(failed[0]), proc.stdout
    address = urllib.parse.urlsplit(server.url).netloc
    assert ("ArangoDB" if which == "arango" else "Qdrant") in failed[0], failed[0]
    assert failed[0].count(address) == 1, failed[0]
    assert failed[0].endswith(f" (while {step_doing})"), failed[0]


# Runs the demo with a short index lock lease, so that a cache that stops answering loses it soon.
SHORT_LEASE = """
import runpy, sys
from quorvane.config import settings
settings.lock_ttl, settings.lock_heartbeat_interval, settings.lock_verify_interval_seconds = 4, 1, 1
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.own_redis_server
def test_a_cache_frozen_while_indexing_ends_the_demo_with_one_line_that_names_it(servers, tmp_path):
    """The cache stops answering (SIGSTOP) in the middle of indexing: the index lock is lost within
    its lease, and the demo ends with one line naming the cache, its URL and the step; no file is
    blamed for the wait."""
    arango, qdrant, redis = servers
    project = tmp_path / "ledger"
    project.mkdir()
    for n in range(6):
        (project / f"book{n}.py").write_text(f"def balance_{n}(entries):\n    return sum(entries) + {n}\n")
    qdrant.delay_next(2, count=6, path_contains="/points/delete")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(ROOT / p) for p in ("examples/host", "tests/host", "tests")),
               QUORVANE_ARANGO_USER=arango.username, QUORVANE_ARANGO_PASSWORD=arango.password)
    proc = subprocess.Popen(
        [sys.executable, "-c", SHORT_LEASE, str(ROOT / "tools" / "demo.py"), str(project), f"--arango-url={arango.url}",
         f"--qdrant-url={qdrant.url}", f"--redis-url={redis.url}", "--progress-every=0"],
        cwd=str(ROOT), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = read_until_step(proc, "progress")
        redis.pause()
        stdout, stderr = proc.communicate(timeout=90)
    finally:
        redis.resume()
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
    out = "".join(seen) + stdout
    assert proc.returncode == 1, out + stderr
    assert "Traceback" not in stderr, stderr
    failed = [line for line in out.splitlines() if line.startswith("demo: FAILED")]
    assert len(failed) == 1 and out.rstrip().endswith(failed[0]), out
    assert "Redis" in failed[0] and failed[0].count(urllib.parse.urlsplit(redis.url).netloc) == 1, failed[0]
    assert failed[0].endswith(" (while indexing)"), failed[0]
    assert "indexed" not in steps(out) and "not read or parsed" not in out, out
