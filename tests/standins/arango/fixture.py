"""pytest plugin: the ArangoDB stand-in as a session-wide server process, reset per test."""

import base64
import http.client
import json
import os
import secrets
import subprocess
import sys
import time
from pathlib import Path

import pytest

_TESTS_DIR = Path(__file__).resolve().parents[2]


class ArangoStandin:
    """A running stand-in server and the controls tests use on it."""

    def __init__(self, proc, port, username, password):
        self.proc = proc
        self.port = port
        self.host = "127.0.0.1"
        self.url = f"http://127.0.0.1:{port}"
        self.username = username
        self.password = password
        token = base64.b64encode(f"{username}:{password}".encode()).decode()
        self._auth = "Basic " + token
        self._conn = None

    def _admin(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        for attempt in range(2):
            if self._conn is None:
                self._conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
            try:
                headers = {"Authorization": self._auth}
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

    def reset(self):
        """Drops every database but _system, empties _system and clears faults and the log."""
        self._admin("POST", "/_standin/reset")

    def fail_next(self, status=500, error_num=4, message="internal error", count=1,
                  path_contains=None):
        """Refuses the next `count` requests (whose path contains `path_contains`, if
        given) with the server's error body."""
        self._admin("POST", "/_standin/fail", {
            "status": status, "error_num": error_num, "message": message,
            "count": count, "path_contains": path_contains})

    def drop_next(self, count=1, path_contains=None):
        """Closes the connection of the next matching request(s) without answering."""
        self._admin("POST", "/_standin/drop", {"count": count,
                                               "path_contains": path_contains})

    def requests(self):
        """The requests served since the last reset, as dicts with method and path."""
        return self._admin("GET", "/_standin/requests")["requests"]

    def clear_requests(self):
        self._admin("DELETE", "/_standin/requests")

    def stop(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_standin(username="root", password=None):
    """Starts a stand-in process on a free loopback port and waits until it listens."""
    password = password if password is not None else secrets.token_hex(12)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(_TESTS_DIR)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env["STANDIN_ARANGO_PASSWORD"] = password
    proc = subprocess.Popen(
        [sys.executable, "-m", "standins.arango", "--port", "0", "--user", username,
         "--exit-on-stdin-eof"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, cwd=str(_TESTS_DIR))
    deadline = time.monotonic() + 15
    line = b""
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if line.startswith(b"READY ") or not line:
            break
    if not line.startswith(b"READY "):
        proc.kill()
        proc.wait()
        raise RuntimeError("the ArangoDB stand-in did not start")
    proc.stdout.close()
    port = int(line.split()[1])
    return ArangoStandin(proc, port, username, password)


@pytest.fixture(scope="session")
def arango_server():
    server = start_standin()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def arango(arango_server):
    arango_server.reset()
    return arango_server
