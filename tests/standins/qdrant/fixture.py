"""pytest plugin: the Qdrant stand-in as a session-wide server process, emptied per test."""

import http.client
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

_TESTS_DIR = Path(__file__).resolve().parents[2]


class RequestLog(list):
    """The requests served, oldest first: dicts with `method`, `path`, `query` (the query
    parameters) and `body` (the parsed JSON body, or None). The version (GET /) and health
    routes are not logged: clients ask for them at moments of their own. Calling it returns
    itself, so `server.requests()` reads like the ArangoDB stand-in's."""

    def __call__(self):
        return self


class QdrantStandin:
    """A running stand-in server and the controls tests use on it."""

    def __init__(self, proc, port, scratch=None):
        self.proc = proc
        self.port = port
        self.scratch = scratch      # the directory of the engine's shards
        self.host = "127.0.0.1"
        self.url = f"http://127.0.0.1:{port}"
        self._conn = None

    def _admin(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        for attempt in range(2):
            if self._conn is None:
                self._conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
            try:
                headers = {"Content-Type": "application/json"} if data is not None else {}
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
        """Deletes every collection and clears faults, delays and the request log."""
        if self.proc.poll() is not None:
            raise RuntimeError(f"the Qdrant stand-in exited with code {self.proc.returncode}")
        self._admin("POST", "/_standin/reset")

    def fail_next(self, status=500, message=None, count=1, path_contains=None):
        """Refuses the next `count` requests (whose path contains `path_contains`, if given)
        with `status` and the server's error body; nothing of them is applied."""
        self._admin("POST", "/_standin/fail", {"status": status, "message": message,
                                               "count": count, "path_contains": path_contains})

    def drop_next(self, count=1, path_contains=None):
        """Closes the connection of the next matching request(s) without answering; nothing
        of them is applied."""
        self._admin("POST", "/_standin/drop", {"count": count, "path_contains": path_contains})

    def delay_next(self, seconds, count=1, path_contains=None):
        """Holds the answer to the next matching request(s) for `seconds`."""
        self._admin("POST", "/_standin/delay", {"seconds": seconds, "count": count,
                                                "path_contains": path_contains})

    def set_delay(self, seconds, path_contains=None):
        """Holds every matching answer for `seconds` until reset; 0 removes the delay."""
        self._admin("POST", "/_standin/delay", {"seconds": seconds,
                                                "path_contains": path_contains})

    @property
    def requests(self):
        """The requests served since the last reset (a `RequestLog`)."""
        return RequestLog(self._admin("GET", "/_standin/requests")["requests"])

    def clear_requests(self):
        self._admin("DELETE", "/_standin/requests")

    def stop(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        if self.proc.poll() is None:
            # end of input makes the stand-in close its shards and remove its directory
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()


def start_standin():
    """Starts a stand-in process on a free loopback port and waits until it listens."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(_TESTS_DIR)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    proc = subprocess.Popen(
        [sys.executable, "-m", "standins.qdrant", "--port", "0", "--exit-on-stdin-eof"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, cwd=str(_TESTS_DIR))
    deadline = time.monotonic() + 30
    line = b""
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if line.startswith(b"READY ") or not line:
            break
    if not line.startswith(b"READY "):
        proc.kill()
        proc.wait()
        raise RuntimeError("the Qdrant stand-in did not start")
    proc.stdout.close()
    fields = line.decode().split(maxsplit=2)
    return QdrantStandin(proc, int(fields[1]), fields[2].strip() if len(fields) > 2 else None)


@pytest.fixture(scope="session")
def qdrant_server():
    server = start_standin()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def qdrant(qdrant_server):
    """The stand-in with no collections, no faults and an empty request log."""
    qdrant_server.reset()
    return qdrant_server
