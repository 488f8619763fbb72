"""A stand-in server as a child process of the test session: started on a free loopback port,
reached through its private admin routes (/_standin/...), stopped at the end of the session.
The ArangoDB and Qdrant stand-ins' fixtures build on it."""

from __future__ import annotations

import http.client
import json
import os
import subprocess
import sys
import time
from pathlib import Path

from fixtures.owned_process import popen_owned

TESTS_DIR = Path(__file__).resolve().parents[1]


def start_process(module: str, args: list[str], name: str, *, env: dict[str, str] | None = None,
                  timeout: float = 30, owned: bool = False) -> tuple[subprocess.Popen, list[str]]:
    """Runs `python -m module args` with the tests folder on the path and waits for the line
    "READY <port> ..." it prints once it listens; returns the process and that line's fields.
    An `owned` stand-in runs in a session of its own, so that a terminal's Ctrl-C reaches only the
    program that started it (a stand-in ends by itself when that program's end closes its input)."""
    full_env = dict(os.environ, **(env or {}))
    full_env["PYTHONPATH"] = os.pathsep.join(
        [str(TESTS_DIR)] + ([full_env["PYTHONPATH"]] if full_env.get("PYTHONPATH") else []))
    popen = popen_owned if owned else subprocess.Popen
    proc = popen([sys.executable, "-m", module, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                 env=full_env, cwd=str(TESTS_DIR))
    deadline = time.monotonic() + timeout
    line = b""
    try:
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if line.startswith(b"READY ") or not line:
                break
    except BaseException:  # interrupted (Ctrl-C) while it starts: it ends as if stopped, then the error goes on
        _end_starting(proc)
        raise
    if not line.startswith(b"READY "):
        proc.kill()
        proc.wait()
        raise RuntimeError(f"the {name} stand-in did not start")
    proc.stdout.close()
    return proc, line.decode().split(maxsplit=2)


def _end_starting(proc: subprocess.Popen) -> None:
    """Ends a stand-in that has not said READY yet: the end of its input asks it to exit (it then
    removes what it made), and its output stays open until it has, so that its READY line is no
    write to a closed pipe; terminated and then killed when it does not."""
    proc.stdin.close()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    proc.stdout.close()


class StandinProcess:
    """A running stand-in and the admin calls every stand-in answers."""

    admin_headers: dict[str, str] = {}

    def __init__(self, proc: subprocess.Popen, port: int):
        self.proc = proc
        self.port = port
        self.host = "127.0.0.1"
        self.url = f"http://127.0.0.1:{port}"
        self._conn: http.client.HTTPConnection | None = None

    def _admin(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        for attempt in range(2):
            if self._conn is None:
                self._conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
            try:
                headers = dict(self.admin_headers)
                if data is not None:
                    headers["Content-Type"] = "application/json"
                self._conn.request(method, path, body=data, headers=headers)
                resp = self._conn.getresponse()
                payload = resp.read()
            except (ConnectionError, http.client.HTTPException, OSError):
                self._conn.close()
                self._conn = None
                if attempt:
                    raise
                continue
            if resp.status != 200:
                raise RuntimeError(f"stand-in admin {path} answered {resp.status}: {payload!r}")
            return json.loads(payload)

    def drop_next(self, count=1, path_contains=None):
        """Closes the connection of the next matching request(s) without answering; nothing of
        them is applied."""
        self._admin("POST", "/_standin/drop", {"count": count, "path_contains": path_contains})

    def clear_requests(self):
        self._admin("DELETE", "/_standin/requests")

    def stop(self, grace: float = 0):
        """Ends the process: closing its input asks it to exit (waiting up to `grace` seconds
        for it to clean up), then it is terminated and, failing that, killed."""
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        if self.proc.poll() is not None:
            return
        self.proc.stdin.close()
        if grace:
            try:
                self.proc.wait(timeout=grace)
                return
            except subprocess.TimeoutExpired:
                pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
