"""Code entities: the single upsert and the fenced batch upsert with its whole decision table, which
a repository's fence recorded alone (`_record_fence`) follows too."""

from __future__ import annotations

import pytest

from quorvane.storage import tarnelle


def _entity(key, **fields):
    return {"id": key, "name": f"n{key}", "type": "function", "file": "src/a.py", "repo": "svc", **fields}


def _cursor_posts(arango):
    return [r for r in arango.requests() if r["method"] == "POST" and r["path"].endswith("/_api/cursor")]


def test_first_fenced_write_creates_the_repo_document_and_writes_every_entity(store, db):
    written = store.upsert_entities_with_fencing("my svc", [_entity("e1"), _entity("e2")], 3, "owner-a")
    assert written == 2
    repo_doc = db.collection("repos").get("my_svc")
    fields = {k: v for k, v in repo_doc.items() if not k.startswith("_")}
    assert set(fields) == {"name", "last_lock_token", "last_lock_owner_id", "lock_fenced_at"}
    assert fields["name"] == "my svc" and fields["last_lock_token"] == 3 and fields["last_lock_owner_id"] == "owner-a"
    assert fields["lock_fenced_at"].endswith("Z") and "T" in fields["lock_fenced_at"]
    stored = db.collection("code_entities").get("e1")
    assert stored["_key"] == "e1" and stored["id"] == "e1" and stored["name"] == "ne1"


def test_configuration_without_token_accepts_and_keeps_its_fields(store, db):
    db.collection("repos").insert({"_key": "svc", "name": "svc", "ingest_commits": True})
    assert store.upsert_entities_with_fencing("svc", [_entity("e1")], 7, None) == 1
    repo_doc = db.collection("repos").get("svc")
    assert repo_doc["ingest_commits"] is True and repo_doc["last_lock_token"] == 7
    assert repo_doc["last_lock_owner_id"] is None


# stored token, stored owner, incoming token, incoming owner, accepted, stale_token
DECISIONS = [
    (None, None, 4, "B", True, False),
    (5, "A", 4, "A", False, True),
    (5, "A", 4, None, False, True),
    (5, "A", 6, "B", True, False),
    (5, "A", 6, None, True, False),
    (5, "A", 5, None, True, False),
    (5, None, 5, "B", True, False),
    (5, "A", 5, "A", True, False),
    (5, "A", 5, "B", False, False),
    ("5", "A", 4, "A", False, True),
]


def _fenced(store, call, token, owner):
    """One fenced call: an upsert of one entity, or the fence recorded alone."""
    if call == "an upsert":
        return store.upsert_entities_with_fencing("svc", [_entity("e1")], token, owner)
    return store._record_fence("svc", token, owner)


@pytest.mark.parametrize("call", ["an upsert", "the fence alone"])
@pytest.mark.parametrize("stored_token, stored_owner, token, owner, accepted, stale", DECISIONS)
def test_fencing_decision_table(store, db, stored_token, stored_owner, token, owner, accepted, stale, call):
    repos = db.collection("repos")
    repos.insert({"_key": "svc", "name": "svc", "last_lock_token": stored_token,
                  "last_lock_owner_id": stored_owner, "lock_fenced_at": "earlier"})
    before = repos.get("svc")
    if accepted:
        assert _fenced(store, call, token, owner) == (1 if call == "an upsert" else True)
        after = repos.get("svc")
        assert after["last_lock_token"] == token and after["last_lock_owner_id"] == owner
        assert after["lock_fenced_at"] != "earlier"
        assert set(after) == set(before)
        assert db.collection("code_entities").has("e1") == (call == "an upsert")
        return
    with pytest.raises(tarnelle.StaleFenceTokenError) as info:
        _fenced(store, call, token, owner)
    err = info.value
    assert isinstance(err, RuntimeError)
    assert (err.repo, err.incoming_token, err.incoming_owner_id) == ("svc", token, owner)
    assert err.current_token == 5 and err.current_owner_id == stored_owner
    assert str(err) == (f"Stale fencing token rejected for repo 'svc' (incoming={token}, current=5, "
                        f"incoming_owner={owner}, current_owner={stored_owner})")
    assert repos.get("svc") == before
    assert not db.collection("code_entities").has("e1")


def test_a_fence_recorded_alone_makes_the_repository_document_as_the_upsert_does(store, db):
    assert store._record_fence("my svc", 3, "owner-a") is True
    fields = {k: v for k, v in db.collection("repos").get("my_svc").items() if not k.startswith("_")}
    assert set(fields) == {"name", "last_lock_token", "last_lock_owner_id", "lock_fenced_at"}
    assert (fields["name"], fields["last_lock_token"], fields["last_lock_owner_id"]) == ("my svc", 3, "owner-a")
    with pytest.raises(tarnelle.StaleFenceTokenError):  # an upsert after it is fenced by it
        store.upsert_entities_with_fencing("my svc", [_entity("e1")], 2, "owner-b")


def test_a_fence_recorded_alone_leaves_another_repositorys_document_of_its_key(store, db, arango):
    store.upsert_entities_with_fencing("my repo", [_entity("e1")], 5, "a")
    before = db.collection("repos").get("my_repo")
    for token in (4, 6):
        assert store._record_fence("my_repo", token, "b") is False
    assert db.collection("repos").get("my_repo") == before
    arango.clear_requests()
    with pytest.raises(ValueError, match="^lock_token must be non-negative$"):
        store._record_fence("svc", -1, "a")
    assert arango.requests() == []


def test_token_zero_is_valid_and_negative_is_refused_before_anything(store, arango, db):
    assert store.upsert_entities_with_fencing("svc", [_entity("e1")], 0, "a") == 1
    arango.clear_requests()
    for entities in ([_entity("e2")], []):
        with pytest.raises(ValueError, match="^lock_token must be non-negative$"):
            store.upsert_entities_with_fencing("svc", entities, -1, "a")
    with pytest.raises(ValueError, match="non-negative"):
        tarnelle.ArangoClient().upsert_entities_with_fencing("svc", [], -1, "a")
    assert arango.requests() == []


def test_empty_batch_returns_zero_and_sends_nothing_even_when_stale(store, arango, db):
    store.upsert_entities_with_fencing("svc", [_entity("e1")], 9, "a")
    arango.clear_requests()
    assert store.upsert_entities_with_fencing("svc", [], 1, "b") == 0
    assert store.upsert_entities_with_fencing("svc", None, 1, "b") == 0
    assert tarnelle.ArangoClient().upsert_entities_with_fencing("svc", [], 1, "b") == 0
    assert arango.requests() == []


@pytest.mark.parametrize("bad", [{"name": "no id"}, {"id": "", "_key": "k"}])
def test_entity_without_key_fails_the_whole_batch_unsent(store, arango, db, bad):
    arango.clear_requests()
    with pytest.raises(ValueError, match="^entity must include 'id' or '_key'$"):
        store.upsert_entities_with_fencing("svc", [_entity("e1"), _entity("e2"), bad], 1, "a")
    assert arango.requests() == []
    assert db.collection("code_entities").count() == 0


def test_id_decides_over_key_and_key_serves_without_id(store, db):
    store.upsert_entities_with_fencing("svc", [{"id": "by-id", "_key": "ignored"}, {"_key": 42}], 1, "a")
    assert db.collection("code_entities").has("by-id") and db.collection("code_entities").has("42")
    assert not db.collection("code_entities").has("ignored")


def test_a_refused_key_fails_the_whole_batch_and_the_ratchet(store, db):
    """Check, ratchet and writes are one query: the database's refusal of one key undoes all."""
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError):
        store.upsert_entities_with_fencing("svc", [_entity("good"), _entity("bad key/with slash")], 4, "a")
    assert db.collection("code_entities").count() == 0
    assert not db.collection("repos").has("svc")


def test_the_whole_batch_is_one_request(store, arango):
    arango.clear_requests()
    entities = [_entity(f"e{i}") for i in range(1000)]
    assert store.upsert_entities_with_fencing("svc", entities, 1, "a") == 1000
    assert len(_cursor_posts(arango)) == 1
    assert len(arango.requests()) == 1


def test_existing_entity_is_updated_field_by_field(store, db):
    store.upsert_entities_with_fencing("svc", [_entity("e1", extra="kept", nested={"a": 1}, gone="x")], 1, "a")
    store.upsert_entities_with_fencing("svc", [{"id": "e1", "name": "renamed", "nested": {"b": 2}, "gone": None}],
                                       1, "a")
    doc = db.collection("code_entities").get("e1")
    assert doc["name"] == "renamed" and doc["extra"] == "kept" and doc["gone"] is None
    assert doc["nested"] == {"a": 1, "b": 2} and doc["id"] == "e1"


def test_callers_maps_stay_unchanged_by_the_fenced_write(store):
    entity = _entity("e1")
    snapshot = dict(entity)
    store.upsert_entities_with_fencing("svc", [entity], 1, "a")
    assert entity == snapshot


def test_repo_names_with_one_key_do_not_share_a_ratchet(store):
    store.upsert_entities_with_fencing("my repo", [_entity("e1")], 5, "a")
    for token in (4, 6):
        with pytest.raises(ValueError, match="belongs to repository 'my repo'") as info:
            store.upsert_entities_with_fencing("my_repo", [_entity("e2")], token, "a")
        assert not isinstance(info.value, tarnelle.StaleFenceTokenError)
    assert store.upsert_entities_with_fencing("my repo", [_entity("e1")], 5, "a") == 1


def test_no_decision_row_is_a_runtime_error(store):
    store._aql_dicts = lambda aql, bind_vars=None: []
    with pytest.raises(RuntimeError, match="^Fencing upsert query returned no decision row$"):
        store.upsert_entities_with_fencing("svc", [_entity("e1")], 1, "a")


def test_decision_row_without_written_counts_the_batch(store):
    store._aql_dicts = lambda aql, bind_vars=None: [{"accepted": True}]
    assert store.upsert_entities_with_fencing("svc", [_entity("e1"), _entity("e2")], 1, "a") == 2


def test_unconnected_writes_raise_not_connected():
    client = tarnelle.ArangoClient()
    for call in (lambda: client.upsert_entity(_entity("e1")),
                 lambda: client.upsert_entities_with_fencing("svc", [_entity("e1")], 1, "a")):
        with pytest.raises(RuntimeError, match="not connected"):
            call()


def test_upsert_entity_inserts_then_merges_and_sets_the_callers_key(store, db):
    entity = {"id": 7, "name": "Foo", "extra": 1}
    assert store.upsert_entity(entity) == "7"
    assert entity["_key"] == "7"
    assert store.upsert_entity({"id": 7, "name": "Bar"}) == "7"
    doc = db.collection("code_entities").get("7")
    assert doc["name"] == "Bar" and doc["extra"] == 1


def test_stale_error_constructor_is_keyword_only():
    with pytest.raises(TypeError):
        tarnelle.StaleFenceTokenError("svc", 1, 2, None, None)
    err = tarnelle.StaleFenceTokenError(repo="r", incoming_token=1, current_token=None, incoming_owner_id=None,
                                        current_owner_id=None)
    assert str(err) == ("Stale fencing token rejected for repo 'r' (incoming=1, current=None, "
                        "incoming_owner=None, current_owner=None)")
