"""Shared helpers for the stand-in's own tests."""

import pytest
from arango import ArangoClient


@pytest.fixture
def client(arango):
    c = ArangoClient(hosts=arango.url)
    yield c
    c.close()


@pytest.fixture
def db(arango, client):
    """A fresh database `t` opened through python-arango."""
    sys_db = client.db("_system", username=arango.username, password=arango.password)
    sys_db.create_database("t")
    return client.db("t", username=arango.username, password=arango.password)


@pytest.fixture
def aql(db):
    """Runs a query and returns every row."""
    def run(query, bind_vars=None, **kwargs):
        return list(db.aql.execute(query, bind_vars=bind_vars, **kwargs))
    return run
