"""pytest plugin: the ArangoDB stand-in as a session-wide server process, reset per test, and
the host's settings and graph client aimed at it.

Fixtures: ``arango_server`` (the process), ``arango`` (the same, reset for the test),
``arango_db_name`` (the database a folder's tests use; a conftest.py overrides it),
``arango_settings`` (the host's settings aimed at the stand-in), ``graph`` (the process-wide
client that ``tarnelle.get_arango`` returns, connected, with its slot emptied before and after).
"""

import base64
import secrets

import pytest

from ..process import StandinProcess, start_process


class ArangoStandin(StandinProcess):
    """A running stand-in server and the controls tests use on it."""

    def __init__(self, proc, port, username, password):
        super().__init__(proc, port)
        self.username = username
        self.password = password
        token = base64.b64encode(f"{username}:{password}".encode()).decode()
        self.admin_headers = {"Authorization": "Basic " + token}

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

    def requests(self):
        """The requests served since the last reset, as dicts with method and path."""
        return self._admin("GET", "/_standin/requests")["requests"]


def start_standin(username="root", password=None, *, owned=False):
    """Starts a stand-in process on a free loopback port and waits until it listens (`owned`:
    see `start_process`)."""
    password = password if password is not None else secrets.token_hex(12)
    proc, fields = start_process("standins.arango", ["--port", "0", "--user", username, "--exit-on-stdin-eof"],
                                 "ArangoDB", env={"STANDIN_ARANGO_PASSWORD": password}, timeout=15, owned=owned)
    port = int(fields[1])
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


@pytest.fixture
def arango_db_name():
    return "quorvane_test"


@pytest.fixture
def arango_settings(arango, settings, arango_db_name):
    settings.arango_url = arango.url
    settings.arango_user = arango.username
    settings.arango_password = arango.password
    settings.arango_db = arango_db_name
    return settings


@pytest.fixture
def graph(arango_settings, monkeypatch):
    from quorvane.storage import tarnelle

    monkeypatch.setattr(tarnelle, "_arango_client", None)
    client = tarnelle.get_arango()
    yield client
    client.close()
