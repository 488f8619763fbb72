"""Fixtures of the ArangoDB client tests: a client and a fresh database on the stand-in."""

from __future__ import annotations

import pytest

from quorvane.storage import tarnelle


@pytest.fixture
def client(arango):
    c = tarnelle.ArangoDBClient(hosts=arango.url)
    yield c
    c.close()


@pytest.fixture
def database(arango, client):
    system = client.db("_system", username=arango.username, password=arango.password)
    system.create_database("clienttest")
    return client.db("clienttest", username=arango.username, password=arango.password)


@pytest.fixture
def errors():
    return tarnelle.ArangoDBClient
