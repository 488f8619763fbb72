"""pytest plugin: the Qdrant stand-in as a session-wide server process, emptied per test."""

import pytest

from ..process import StandinProcess, start_process


class RequestLog(list):
    """The requests served, oldest first: dicts with `method`, `path`, `query` (the query
    parameters) and `body` (the parsed JSON body, or None). The version (GET /) and health
    routes are not logged: clients ask for them at moments of their own. Calling it returns
    itself, so `server.requests()` reads like the ArangoDB stand-in's."""

    def __call__(self):
        return self


class QdrantStandin(StandinProcess):
    """A running stand-in server and the controls tests use on it."""

    def __init__(self, proc, port, scratch=None):
        super().__init__(proc, port)
        self.scratch = scratch      # the directory of the engine's shards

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

    def stop(self):
        # end of input makes the stand-in close its shards and remove its directory
        super().stop(grace=10)


def start_standin(*, owned=False):
    """Starts a stand-in process on a free loopback port and waits until it listens (`owned`:
    see `start_process`)."""
    proc, fields = start_process("standins.qdrant", ["--port", "0", "--exit-on-stdin-eof"], "Qdrant", timeout=30,
                                 owned=owned)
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
