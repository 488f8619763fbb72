"""Which replies count as an answer: keys sent exactly as given, unreadable success replies, and
404s that name the thing asked about (and only those) read as missing."""

from __future__ import annotations

import json

import pytest

from quorvane.storage import tarnelle
from scripted_server import ScriptedServer

Errors = tarnelle.ArangoDBClient


@pytest.mark.parametrize("key", [".", "..", "a..", ".b"])
def test_dot_keys_reach_the_server_as_themselves(database, arango, key):
    database.create_collection("d")
    coll = database.collection("d")
    coll.insert({"_key": key, "v": 1})
    arango.clear_requests()
    assert coll.has(key) is True
    assert coll.get(key)["_key"] == key
    assert arango.requests()[-1]["path"] == f"/_db/clienttest/_api/document/d/{key}"
    coll.update({"_key": key, "v": 2})
    assert coll.get(f"d/{key}")["v"] == 2
    coll.replace({"_key": key, "v": 3})
    assert coll.get({"_key": key})["v"] == 3
    assert coll.delete(key) is True
    assert coll.get(key) is None and coll.has(key) is False


def _db(server):
    return tarnelle.ArangoDBClient(hosts=server.url, request_timeout=10).db("x", username="u", password="p")


HTML = b"<html><body>gateway says hello</body></html>"


@pytest.mark.parametrize("call", [
    lambda db: db.collection("c").get("k"),
    lambda db: db.collection("c").count(),
    lambda db: db.has_collection("c"),
    lambda db: db.has_database("x"),
    lambda db: db.has_graph("g"),
    lambda db: db.graph("g").edge_definitions(),
    lambda db: db.aql.execute("RETURN 1"),
    lambda db: db.collection("c").insert({"_key": "k"}),
], ids=["get", "count", "has_collection", "has_database", "has_graph", "edge_definitions", "aql",
        "insert"])
@pytest.mark.parametrize("body", [HTML, b""], ids=["html", "empty"])
def test_a_success_reply_without_a_readable_body_raises(call, body):
    """A 200 whose body is not JSON is no answer: not 'missing', not 'no rows', not False. (A
    HEAD answer has no body by definition: its 200 is the answer.)"""
    with ScriptedServer(lambda method, path: (200, body)) as server:
        with pytest.raises(Errors.ArangoServerError) as info:
            call(_db(server))
    assert info.value.http_code == 200


@pytest.mark.parametrize("call", [
    lambda db: db.collection("c").get("k"),
    lambda db: db.collection("c").has("k"),
    lambda db: db.collection("c").delete("k", ignore_missing=True),
    lambda db: db.has_collection("c"),
    lambda db: db.has_graph("g"),
], ids=["get", "has", "delete", "has_collection", "has_graph"])
@pytest.mark.parametrize("body", [HTML, b"", json.dumps({"error": True, "code": 404, "errorNum": 1228,
                                                         "errorMessage": "database not found"}).encode()],
                         ids=["proxy page", "no body", "other number"])
def test_a_404_that_names_no_missing_thing_is_an_error(call, body):
    with ScriptedServer(lambda method, path: (404, body)) as server:
        with pytest.raises(Errors.ArangoServerError) as info:
            call(_db(server))
    assert info.value.http_code == 404


def test_a_missing_collection_is_not_a_missing_document(database):
    coll = database.collection("nope")
    for call in (lambda: coll.has("k"), lambda: coll.get("k"), lambda: coll.delete("k", ignore_missing=True)):
        with pytest.raises(Errors.ArangoServerError) as info:
            call()
        assert (info.value.http_code, info.value.error_code) == (404, 1203)


def test_missing_things_named_by_their_numbers_read_as_missing(database):
    database.create_collection("c")
    coll = database.collection("c")
    assert coll.has("k") is False and coll.get("k") is None
    assert coll.delete("k", ignore_missing=True) is False
    assert database.has_collection("nope") is False and database.has_graph("nope") is False


def test_the_existence_test_is_one_get_whatever_it_finds(database, arango):
    """A document there, a document missing and a collection missing: one GET each, whose 404's
    error number tells the last two apart (a HEAD's 404 has none)."""
    database.create_collection("e")
    coll = database.collection("e")
    coll.insert({"_key": "here"})
    for target, expected in [(coll, True), (coll, False), (database.collection("nope"), 1203)]:
        arango.clear_requests()
        if expected == 1203:
            with pytest.raises(Errors.ArangoServerError) as info:
                target.has("k")
            assert (info.value.http_code, info.value.error_code) == (404, 1203)
        else:
            assert target.has("here" if expected else "gone") is expected
        assert [r["method"] for r in arango.requests()] == ["GET"], expected
