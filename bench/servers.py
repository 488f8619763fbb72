"""The servers a benchmark runs against: started by the benchmark on free loopback ports and stopped
at its end, or, when the environment variable QUORVANE_BENCH_SERVERS names them, servers that are
already running (the test suite's, when it runs every benchmark with --smoke). Such servers are
left running; a benchmark may empty them, as the suite does between tests.

QUORVANE_BENCH_SERVERS holds a JSON object with any of:
  "arango": {"url": ..., "username": ..., "password": ..., "pid": ...}   the ArangoDB stand-in
  "qdrant": {"url": ..., "pid": ...}                                     the Qdrant stand-in
  "redis":  {"url": ..., "pid": ...}                                     a redis-server
(`pid` is the server's process, for benchmarks that read its CPU time.)

    with servers.arango_standin() as arango, servers.redis_server() as redis:
        ...
"""

from __future__ import annotations

import contextlib
import json
import os
import sys
import urllib.parse
from collections.abc import Iterator
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT / "tests") not in sys.path:
    sys.path.append(str(ROOT / "tests"))

ENVIRONMENT = "QUORVANE_BENCH_SERVERS"


def _given(kind: str) -> dict | None:
    text = os.environ.get(ENVIRONMENT)
    return json.loads(text).get(kind) if text else None


class _Running:
    """A server process this benchmark did not start: its pid, and always running."""

    def __init__(self, pid: int | None) -> None:
        self.pid = pid

    def poll(self) -> None:
        return None


def _port(url: str) -> int:
    return urllib.parse.urlsplit(url).port


def _started(start) -> Iterator:
    """A stand-in this benchmark starts, stopped when its block ends."""
    server = start()
    try:
        yield server
    finally:
        server.stop()


@contextlib.contextmanager
def arango_standin() -> Iterator:
    """The ArangoDB stand-in (`standins.arango.fixture.ArangoStandin`)."""
    from standins.arango.fixture import ArangoStandin, start_standin

    given = _given("arango")
    if given:
        yield ArangoStandin(_Running(given.get("pid")), _port(given["url"]), given["username"], given["password"])
        return
    yield from _started(start_standin)


def graph_store(server, db_name: str):
    """The graph store's client (`tarnelle.ArangoClient`) on the ArangoDB stand-in `server`, database
    `db_name`, connected through the host's settings as a host connects it."""
    from quorvane.config import settings
    from quorvane.storage import tarnelle

    settings.arango_url = server.url
    settings.arango_user = server.username
    settings.arango_password = server.password
    settings.arango_db = db_name
    store = tarnelle.ArangoClient()
    store.connect()
    return store


@contextlib.contextmanager
def qdrant_standin() -> Iterator:
    """The Qdrant stand-in (`standins.qdrant.fixture.QdrantStandin`)."""
    from standins.qdrant.fixture import QdrantStandin, start_standin

    given = _given("qdrant")
    if given:
        yield QdrantStandin(_Running(given.get("pid")), _port(given["url"]))
        return
    yield from _started(start_standin)


class _GivenRedis:
    """A running redis-server, as much of `fixtures.redis_server.RedisServer` as benchmarks use."""

    def __init__(self, url: str, pid: int | None) -> None:
        self.url = url
        self.port = _port(url)
        self.proc = _Running(pid)

    def client(self):
        import redis

        return redis.Redis.from_url(self.url, decode_responses=True)


@contextlib.contextmanager
def redis_server() -> Iterator:
    """A redis-server (`fixtures.redis_server.RedisServer` when the benchmark starts it)."""
    from fixtures.redis_server import RedisServer

    given = _given("redis")
    if given:
        yield _GivenRedis(given["url"], given.get("pid"))
        return
    server = RedisServer()
    server.start()
    try:
        yield server
    finally:
        server.close()
