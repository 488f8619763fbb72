"""The stand-in against the server's documentation on finer points: the body of a 412,
batches fetched by number without retries, insert-or-ignore with returnNew, database names in NFC,
and keepNull=false on nested attributes."""

import unicodedata

import pytest

from standins.test_arango_http import Raw


@pytest.fixture
def raw(arango, db):
    r = Raw(arango)
    yield r
    r.close()


def test_a_412_names_the_current_revision(db, raw):
    db.create_collection("c")
    meta = db.collection("c").insert({"_key": "k", "v": 1})
    for method, body in [("GET", None), ("PATCH", {"v": 2}), ("PUT", {"v": 3}), ("DELETE", None)]:
        status, answer, _ = raw(method, "/_db/t/_api/document/c/k", body, headers={"If-Match": '"_stale"'})
        assert status == 412, method
        assert (answer["errorNum"], answer["_id"], answer["_key"], answer["_rev"]) == (
            1200, "c/k", "k", meta["_rev"]), method


def test_the_next_batch_by_number_without_retries_allowed(raw):
    status, first, _ = raw("POST", "/_db/t/_api/cursor", {"query": "FOR i IN 1..5 RETURN i", "batchSize": 2})
    assert status == 201 and first["nextBatchId"] == 2
    cid = first["id"]
    status, second, _ = raw("POST", f"/_db/t/_api/cursor/{cid}/2")
    assert status == 200 and second["result"] == [3, 4] and second["nextBatchId"] == 3
    # asking again for a batch already fetched needs allowRetry
    status, again, _ = raw("POST", f"/_db/t/_api/cursor/{cid}/2")
    assert (status, again["errorNum"]) == (404, 1600)
    status, last, _ = raw("POST", f"/_db/t/_api/cursor/{cid}/3")
    assert status == 200 and last["result"] == [5] and last["hasMore"] is False
    # without allowRetry the cursor is gone after its last batch
    status, gone, _ = raw("DELETE", f"/_db/t/_api/cursor/{cid}")
    assert (status, gone["errorNum"]) == (404, 1600)


def test_insert_ignoring_an_existing_key_returns_new_as_null(db, raw):
    db.create_collection("c")
    meta = db.collection("c").insert({"_key": "k", "v": 1})
    status, answer, _ = raw("POST", "/_db/t/_api/document/c?overwriteMode=ignore&returnNew=true",
                            {"_key": "k", "v": 2})
    assert status in (201, 202)
    assert answer["new"] is None and answer["_key"] == "k" and answer["_rev"] == meta["_rev"]
    assert db.collection("c").get("k")["v"] == 1
    status, fresh, _ = raw("POST", "/_db/t/_api/document/c?overwriteMode=ignore&returnNew=true",
                           {"_key": "n", "v": 5})
    assert fresh["new"]["v"] == 5


def test_a_database_name_not_in_nfc_is_refused(raw):
    decomposed = unicodedata.normalize("NFD", "caf\u00e9")
    assert decomposed != "caf\u00e9"
    status, answer, _ = raw("POST", "/_api/database", {"name": decomposed})
    assert (status, answer["errorNum"]) == (400, 1229)
    status, _, _ = raw("POST", "/_api/database", {"name": "caf\u00e9"})
    assert status == 201


@pytest.mark.parametrize("stored, patch, merge, expected", [
    ({"a": 1}, {"a": {"b": None, "c": 1}}, True, {"a": {"c": 1}}),
    ({"a": 1}, {"a": {"b": None, "c": 1}}, False, {"a": {"c": 1}}),
    ({"a": {"b": 1, "d": 2}}, {"a": {"b": None, "e": {"f": None}}}, True, {"a": {"d": 2, "e": {}}}),
    ({}, {"a": {"x": {"y": None, "z": 0}}}, True, {"a": {"x": {"z": 0}}}),
    ({}, {"a": [{"y": None}]}, True, {"a": [{"y": None}]}),
], ids=["new object", "new object, no merge", "merged object", "deeply nested", "objects in arrays stay"])
def test_keep_null_false_removes_nested_null_attributes(db, raw, stored, patch, merge, expected):
    db.create_collection("c")
    db.collection("c").insert({"_key": "k", **stored})
    status, _, _ = raw("PATCH", f"/_db/t/_api/document/c/k?keepNull=false&mergeObjects={str(merge).lower()}", patch)
    assert status in (201, 202)
    doc = db.collection("c").get("k")
    assert {k: v for k, v in doc.items() if not k.startswith("_")} == expected
