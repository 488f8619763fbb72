"""Collections and documents through the ArangoDB client, on the stand-in."""

from __future__ import annotations

import pytest


@pytest.fixture
def things(database):
    return database.create_collection("things")


def test_collections_are_created_with_their_kind(database):
    assert not database.has_collection("things")
    assert database.create_collection("things").name == "things"
    database.create_collection("links", edge=True)
    assert database.has_collection("things") and database.has_collection("links")
    rows = database.aql.execute(
        "FOR c IN @names RETURN c", bind_vars={"names": ["things", "links"]}
    )
    assert rows == ["things", "links"]
    links = database.collection("links")
    links.insert({"_key": "e1", "_from": "things/a", "_to": "things/b"})
    assert links.get("e1")["_from"] == "things/a"


def test_insert_get_has_and_count(things):
    meta = things.insert({"_key": "k1", "name": "one", "nested": {"a": 1}})
    assert meta["_key"] == "k1" and meta["_id"] == "things/k1" and meta["_rev"]
    assert things.has("k1") and things.has("things/k1") and things.has({"_key": "k1"})
    assert not things.has("missing")
    doc = things.get("k1")
    assert doc["name"] == "one" and doc["nested"] == {"a": 1}
    assert things.get("missing") is None
    assert things.count() == 1


def test_update_merges_and_keeps_nulls_replace_replaces(things):
    things.insert({"_key": "k1", "a": 1, "b": 2, "nested": {"x": 1}})
    things.update({"_key": "k1", "b": None, "c": 3, "nested": {"y": 2}})
    doc = things.get("k1")
    assert doc["a"] == 1 and doc["b"] is None and doc["c"] == 3 and doc["nested"] == {"x": 1, "y": 2}
    things.replace({"_key": "k1", "only": True})
    doc = things.get("k1")
    assert "a" not in doc and doc["only"] is True


def test_delete_and_truncate(things, errors):
    things.insert({"_key": "k1"})
    things.insert({"_key": "k2"})
    assert things.delete("k1") is True
    assert not things.has("k1")
    assert things.delete("k1", ignore_missing=True) is False
    with pytest.raises(errors.DocumentDeleteError) as info:
        things.delete("k1")
    assert info.value.http_code == 404 and info.value.error_code == 1202
    assert things.truncate() is True
    assert things.count() == 0


def test_duplicate_insert_raises_with_server_fields(things, errors):
    things.insert({"_key": "k1"})
    with pytest.raises(errors.DocumentInsertError) as info:
        things.insert({"_key": "k1"})
    err = info.value
    assert isinstance(err, errors.ArangoServerError)
    assert err.http_code == 409 and err.error_code == 1210
    assert str(err).startswith("[HTTP 409][ERR 1210] ")
    assert err.error_message in str(err)


def test_update_of_missing_document_raises(things, errors):
    with pytest.raises(errors.DocumentUpdateError) as info:
        things.update({"_key": "nope", "a": 1})
    assert info.value.http_code == 404


@pytest.mark.parametrize("document", [{"name": "no key"}, "other/k1", {"_id": "other/k1"}, 42])
def test_unusable_document_arguments_are_refused_before_sending(things, errors, arango, document):
    arango.clear_requests()
    with pytest.raises(errors.DocumentParseError):
        things.get(document)
    assert arango.requests() == []


@pytest.mark.parametrize("key", ["a/b", "../../_api/database", "a?b=c", "a#b", "a%2Fb", "sp ace", "ü"])
def test_keys_stay_inside_their_path_segment(things, arango, errors, key):
    """A key is percent-encoded into one segment: it never reaches another route."""
    arango.clear_requests()
    doc_id = "things/" + key
    try:
        assert things.get(doc_id) is None
    except errors.ArangoServerError as err:  # the server may refuse the key as illegal
        assert err.http_code in (400, 404)
    assert not things.has(doc_id)
    paths = [r["path"] for r in arango.requests()]
    assert paths and all(p.startswith("/_db/clienttest/_api/document/things/") for p in paths)
    assert all(p.count("/") == 6 for p in paths), paths


def test_collection_names_are_encoded(database, arango):
    arango.clear_requests()
    assert not database.has_collection("x/../../_api/database")
    assert arango.requests()[-1]["path"] == "/_db/clienttest/_api/collection/x%2F..%2F..%2F_api%2Fdatabase"


def test_add_index_sends_the_spec_and_answers_the_index(things):
    index = things.add_index({"type": "persistent", "fields": ["repo", "file"], "unique": True})
    assert index["type"] == "persistent" and index["fields"] == ["repo", "file"] and index["unique"] is True
    assert "code" not in index and "error" not in index
    again = things.add_index({"type": "persistent", "fields": ["repo", "file"], "unique": True})
    assert again["id"] == index["id"]
