"""The servers: those the command line names, and those the demo starts itself."""

from __future__ import annotations

import argparse
import os
import shutil
import urllib.parse

from demo_parts import DemoFailure


def start_servers(args: argparse.Namespace, settings, owner) -> str:
    """Points the settings at the servers the command line names and starts the others; each one
    started is given to `owner` (the stop path's `own`) at once, so that a later failure still
    stops it. Returns the servers' names for the servers line.

    The servers the demo starts are its own (`owned`): each runs in a session of its own, so
    Ctrl-C in the terminal reaches only the demo, which stops them after its last request, and
    each ends when the demo ends, killed or not."""
    return ", ".join([use_arango(args.arango_url, settings, owner), use_qdrant(args.qdrant_url, settings, owner),
                      use_redis(args.redis_url, settings, owner)])


def use_arango(url: str | None, settings, owner) -> str:
    limit_graph_store_requests(seconds_from_environment("QUORVANE_DEMO_ARANGO_TIMEOUT", None))
    if url:
        # a login in the URL is the one to use; the URL itself goes on without it
        settings.arango_url, user, password = split_credentials(url)
        if user is not None:
            settings.arango_user = user
        if password is not None:
            settings.arango_password = password
        return f"ArangoDB {settings.arango_url}"
    from standins.arango.fixture import start_standin

    arango = start_standin(owned=True)
    owner.own(arango.stop)
    settings.arango_url, settings.arango_user, settings.arango_password = (
        arango.url, arango.username, arango.password)
    return f"ArangoDB stand-in {arango.url}"


def limit_graph_store_requests(seconds: float | None) -> None:
    """The graph store's client takes `seconds` as its request limit (None: its own)."""
    if seconds is None:
        return
    from quorvane.storage import tarnelle

    class LimitedClient(tarnelle.ArangoDBClient):
        def __init__(self, hosts="http://127.0.0.1:8529", request_timeout=seconds):
            super().__init__(hosts, request_timeout=request_timeout)

    tarnelle.ArangoDBClient = LimitedClient


def use_qdrant(url: str | None, settings, owner) -> str:
    if url:
        settings.qdrant_url = url
        return f"Qdrant {safe_url(url)}"
    from standins.qdrant.fixture import start_standin as start_qdrant

    qdrant = start_qdrant(owned=True)
    owner.own(qdrant.stop, qdrant.scratch)  # the stand-in removes its shards' folder when it stops
    settings.qdrant_url = qdrant.url
    return f"Qdrant stand-in {qdrant.url}"


def use_redis(url: str | None, settings, owner) -> str:
    if url:
        settings.redis_url = url
        return f"Redis {safe_url(url)}"
    if not (shutil.which("redis-server") or os.path.exists("/usr/bin/redis-server")):
        raise DemoFailure("redis-server is not installed: run bash tools/setup, or pass --redis-url")
    from fixtures.redis_server import RedisServer

    redis = RedisServer(owned=True)
    owner.own(redis.close, redis.dir)  # also removes its directory when the start is interrupted
    redis.start()
    settings.redis_url = redis.url
    return f"redis-server {redis.url}"


def safe_url(url: str) -> str:
    """The URL without its user information (a password may be in it)."""
    parts = urllib.parse.urlsplit(url)
    if parts.username is None and parts.password is None:
        return url
    host = parts.hostname or ""
    if parts.port:
        host = f"{host}:{parts.port}"
    return urllib.parse.urlunsplit((parts.scheme, host, parts.path, parts.query, parts.fragment))


def split_credentials(url: str) -> tuple[str, str | None, str | None]:
    """(URL without its user information, user name, password), the last two decoded."""
    parts = urllib.parse.urlsplit(url)
    user = urllib.parse.unquote(parts.username) if parts.username is not None else None
    password = urllib.parse.unquote(parts.password) if parts.password is not None else None
    return safe_url(url), user, password


def seconds_from_environment(name: str, default: float | None) -> float | None:
    """A time limit from the environment variable `name`, or `default` when it is not set."""
    value = os.environ.get(name)
    if not value:
        return default
    try:
        seconds = float(value)
    except ValueError:
        seconds = float("nan")
    if not 0 < seconds < float("inf"):
        raise DemoFailure(f"{name} must be a positive number of seconds, not {value!r}")
    return seconds
