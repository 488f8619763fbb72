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


@pytest.fixture
def qclient(qdrant):
    """qdrant-client's synchronous REST client on an empty Qdrant stand-in."""
    from qdrant_client import QdrantClient

    c = QdrantClient(url=qdrant.url, timeout=10, check_compatibility=False)
    yield c
    c.close()


@pytest.fixture
def qhttp(qdrant):
    """Raw requests to the Qdrant stand-in: call(method, path, body=None, raw=None,
    content_type="application/json") returns (status, parsed JSON or None, raw bytes)."""
    import http.client
    import json

    conn = http.client.HTTPConnection(qdrant.host, qdrant.port, timeout=10)

    def call(method, path, body=None, raw=None, content_type="application/json"):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None
                                            else None)
        headers = {"Content-Type": content_type} if data is not None and content_type else {}
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        payload = resp.read()
        try:
            parsed = json.loads(payload) if payload else None
        except ValueError:
            parsed = None
        return resp.status, parsed, payload

    yield call
    conn.close()
