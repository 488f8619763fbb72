"""Fixtures of the repository state store tests: a connected ArangoClient on the stand-in.

Test modules import the fixtures they use from here (`from state_fixtures import store`).
"""

from __future__ import annotations

import logging

import pytest

from quorvane.storage import tarnelle


@pytest.fixture
def store(arango, settings):
    settings.arango_url = arango.url
    settings.arango_user = arango.username
    settings.arango_password = arango.password
    settings.arango_db = "statestore"
    client = tarnelle.ArangoClient()
    client.connect()
    yield client
    client.close()


@pytest.fixture
def unconnected():
    return tarnelle.ArangoClient()


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="quorvane.storage.tarnelle")
    return caplog


def debug_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "quorvane.storage.tarnelle" and r.levelno == logging.DEBUG]


def aql_requests(arango):
    """The cursor requests the stand-in served since its last reset or clear."""
    return [r for r in arango.requests() if "/_api/cursor" in r["path"] and r["method"] == "POST"]
