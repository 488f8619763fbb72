"""The stand-in's HTTP API: status codes, bodies and error bodies as the server gives
them, checked with raw HTTP and with python-arango as the client."""

import base64
import http.client
import json

import pytest
from arango.exceptions import (AQLQueryExecuteError, CollectionCreateError,
                               DocumentInsertError, DocumentUpdateError, IndexCreateError)


class Raw:
    """One keep-alive HTTP/1.1 connection to the stand-in."""

    def __init__(self, server, password=None):
        self.conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        pw = server.password if password is None else password
        self.auth = "Basic " + base64.b64encode(f"{server.username}:{pw}".encode()).decode()

    def __call__(self, method, path, body=None, headers=None, auth=True):
        h = dict(headers or {})
        if auth:
            h["Authorization"] = self.auth
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            h["Content-Type"] = "application/json"
        self.conn.request(method, path, body=data, headers=h)
        resp = self.conn.getresponse()
        payload = resp.read()
        return resp.status, (json.loads(payload) if payload else None), resp

    def close(self):
        self.conn.close()


@pytest.fixture
def raw(arango):
    r = Raw(arango)
    yield r
    r.close()


def assert_error(result, status, error_num):
    code, body, _ = result
    assert code == status
    assert body["error"] is True and body["code"] == status and body["errorNum"] == error_num
    assert isinstance(body["errorMessage"], str) and body["errorMessage"]
    return body


# --- authentication, routing, connections -------------------------------------------------

@pytest.mark.parametrize("password, send", [(None, False), ("wrong", True)])
def test_missing_or_wrong_credentials_get_401(arango, password, send):
    r = Raw(arango, password=password)
    try:
        status, body, resp = r("GET", "/_api/version", auth=send)
        assert status == 401
        assert body == {"error": True, "code": 401, "errorNum": 401,
                        "errorMessage": "not authorized to execute this request"}
        assert resp.getheader("Www-Authenticate")
        status, _, resp = r("GET", "/_api/version", auth=send,
                            headers={"X-Omit-Www-Authenticate": "1"})
        assert status == 401 and resp.getheader("Www-Authenticate") is None
    finally:
        r.close()


def test_bare_api_means_system_database(raw):
    status, body, _ = raw("GET", "/_api/database/current")
    assert status == 200 and body["result"]["name"] == "_system"
    status, body, _ = raw("GET", "/_db/_system/_api/database/current")
    assert body["result"]["isSystem"] is True


def test_unknown_database_and_unknown_path(raw):
    assert_error(raw("GET", "/_db/nope/_api/collection"), 404, 1228)
    assert_error(raw("GET", "/_api/no_such_thing"), 404, 404)


def test_requests_share_one_keep_alive_connection(raw):
    raw("GET", "/_api/version")
    sock = raw.conn.sock
    for _ in range(5):
        status, _, resp = raw("GET", "/_api/collection")
        assert status == 200
    assert raw.conn.sock is sock
    # an error reply keeps the connection open too
    raw("GET", "/_api/collection/nope")
    raw("GET", "/_api/version")
    assert raw.conn.sock is sock


def test_invalid_json_body_is_refused(raw):
    assert_error(raw("POST", "/_api/collection", body="{not json"), 400, 600)


# --- databases -----------------------------------------------------------------------

def test_databases_create_list_current_drop(raw, client, arango):
    sys_db = client.db("_system", username=arango.username, password=arango.password)
    assert sys_db.has_database("t") is False
    assert sys_db.create_database("t") is True
    assert sys_db.has_database("t") is True
    assert "t" in sys_db.databases()
    assert_error(raw("POST", "/_api/database", {"name": "t"}), 409, 1207)
    assert_error(raw("POST", "/_api/database", {"name": "_bad"}), 400, 1229)
    status, body, _ = raw("GET", "/_db/t/_api/database/current")
    assert body["result"]["name"] == "t" and body["result"]["isSystem"] is False
    assert_error(raw("POST", "/_db/t/_api/database", {"name": "u"}), 403, 1230)
    assert sys_db.delete_database("t") is True
    assert_error(raw("DELETE", "/_api/database/t"), 404, 1228)


def test_reset_drops_databases_and_user_collections(arango, raw):
    raw("POST", "/_api/database", {"name": "gone"})
    raw("POST", "/_api/collection", {"name": "gone_too"})
    arango.reset()
    _, body, _ = raw("GET", "/_api/database")
    assert body["result"] == ["_system"]
    _, body, _ = raw("GET", "/_api/collection?excludeSystem=true")
    assert body["result"] == []


# --- collections -----------------------------------------------------------------------

def test_collections_lifecycle(db, raw):
    users = db.create_collection("users")
    edges = db.create_collection("links", edge=True)
    props = users.properties()
    assert props["name"] == "users" and props["type"] == 2 and props["edge"] is False
    assert edges.properties()["edge"] is True
    status, body, _ = raw("GET", "/_db/t/_api/collection/links")
    assert status == 200 and body["type"] == 3 and body["name"] == "links"
    assert db.has_collection("users") and not db.has_collection("nope")
    users.insert_many([{}, {}, {}])
    assert users.count() == 3
    _, body, _ = raw("GET", "/_db/t/_api/collection/users/count")
    assert body["count"] == 3
    users.truncate()
    assert users.count() == 0
    with pytest.raises(CollectionCreateError) as e:
        db.create_collection("users")
    assert e.value.error_code == 1207 and e.value.http_code == 409
    assert_error(raw("POST", "/_db/t/_api/collection", {"name": "1bad name"}), 400, 1208)
    assert db.delete_collection("users") is True
    assert_error(raw("GET", "/_db/t/_api/collection/users"), 404, 1203)
    assert_error(raw("DELETE", "/_db/t/_api/collection/users"), 404, 1203)
    names = [c["name"] for c in db.collections() if not c["system"]]
    assert names == ["links"]


# --- documents -----------------------------------------------------------------------

def test_document_insert_get_head_update_replace_remove(db, raw):
    coll = db.create_collection("c")
    meta = coll.insert({"_key": "k", "a": {"x": 1}, "n": 1}, return_new=True)
    assert meta["_id"] == "c/k" and meta["_key"] == "k" and meta["_rev"]
    assert meta["new"]["a"] == {"x": 1}
    status, doc, resp = raw("GET", "/_db/t/_api/document/c/k")
    assert status == 200 and doc["_rev"] == meta["_rev"] and resp.getheader("Etag")
    assert raw("HEAD", "/_db/t/_api/document/c/k")[0] == 200
    assert raw("HEAD", "/_db/t/_api/document/c/zz")[0] == 404
    assert raw("GET", "/_db/t/_api/document/c/k",
               headers={"If-None-Match": f'"{meta["_rev"]}"'})[0] == 304
    assert_error(raw("GET", "/_db/t/_api/document/c/k", headers={"If-Match": '"other"'}),
                 412, 1200)
    assert coll.has("k") and not coll.has("zz")
    assert_error(raw("GET", "/_db/t/_api/document/c/zz"), 404, 1202)
    assert_error(raw("GET", "/_db/t/_api/document/nope/zz"), 404, 1203)

    res = coll.update({"_key": "k", "a": {"y": 2}, "n": None}, return_old=True, return_new=True)
    assert res["old"]["n"] == 1 and res["new"]["a"] == {"x": 1, "y": 2} and res["new"]["n"] is None
    res = coll.update({"_key": "k", "a": {"z": 3}, "n": None}, keep_none=False,
                      merge=False, return_new=True)
    assert res["new"]["a"] == {"z": 3} and "n" not in res["new"]
    res = coll.replace({"_key": "k", "only": 1}, return_new=True)
    assert set(res["new"]) == {"_key", "_id", "_rev", "only"}
    with pytest.raises(DocumentUpdateError) as e:
        coll.update({"_key": "zz", "a": 1})
    assert e.value.error_code == 1202 and e.value.http_code == 404
    assert coll.delete("k")["_key"] == "k"
    assert_error(raw("DELETE", "/_db/t/_api/document/c/k"), 404, 1202)


def test_insert_with_overwrite_modes(db):
    coll = db.create_collection("c")
    coll.insert({"_key": "k", "a": 1, "b": 1})
    with pytest.raises(DocumentInsertError) as e:
        coll.insert({"_key": "k"})
    assert e.value.error_code == 1210 and e.value.http_code == 409
    coll.insert({"_key": "k", "a": 2}, overwrite_mode="update")
    assert coll.get("k")["b"] == 1 and coll.get("k")["a"] == 2
    res = coll.insert({"_key": "k", "c": 3}, overwrite_mode="replace", return_old=True)
    assert res["old"]["a"] == 2 and "a" not in coll.get("k")
    coll.insert({"_key": "k", "d": 4}, overwrite_mode="ignore")
    assert "d" not in coll.get("k")


def test_multiple_documents_answer_per_document(db, raw):
    db.create_collection("c")
    status, body, resp = raw("POST", "/_db/t/_api/document/c",
                             [{"_key": "a"}, {"_key": "a"}, {"_key": "bad key"}, {"_key": "b"}])
    assert status == 202
    assert body[0]["_key"] == "a" and body[3]["_key"] == "b"
    assert body[1]["error"] is True and body[1]["errorNum"] == 1210
    assert body[2]["error"] is True and body[2]["errorNum"] == 1221
    assert resp.getheader("X-Arango-Error-Codes") == "1210:1,1221:1"
    status, body, _ = raw("DELETE", "/_db/t/_api/document/c", ["a", "zz"])
    assert body[0]["_key"] == "a" and body[1]["errorNum"] == 1202


@pytest.mark.parametrize("key, valid", [
    ("abc", True), ("A-b_c:d.e@f(g)h+i,j=k;l$m!n*o'p%q", True), ("0", True), ("x" * 254, True),
    ("x" * 255, False), ("", False), ("a b", False), ("a/b", False), ("ä", False),
    ("a#b", False), ("a?b", False), ('a"b', False), (5, False), (None, False),
])
def test_document_key_rules(db, key, valid):
    coll = db.create_collection("c")
    if valid:
        assert coll.insert({"_key": key})["_key"] == key
    else:
        with pytest.raises(DocumentInsertError) as e:
            coll.insert({"_key": key})
        assert e.value.error_code == 1221 and e.value.http_code == 400


def test_generated_keys_are_unique(db):
    coll = db.create_collection("c")
    keys = {coll.insert({})["_key"] for _ in range(50)}
    assert len(keys) == 50


@pytest.mark.parametrize("edge", [
    {}, {"_from": "v/a"}, {"_to": "v/a"}, {"_from": "v/a", "_to": "nokey"},
    {"_from": "v/a", "_to": "v/"}, {"_from": "/a", "_to": "v/a"}, {"_from": 1, "_to": "v/a"},
    {"_from": "v/a", "_to": "v/a/b"}, {"_from": "v/a b", "_to": "v/a"},
])
def test_edges_need_valid_from_and_to(db, edge):
    coll = db.create_collection("e", edge=True)
    with pytest.raises(DocumentInsertError) as e:
        coll.insert(edge)
    assert e.value.error_code == 1233 and e.value.http_code == 400


def test_edge_with_valid_endpoints_is_stored(db):
    coll = db.create_collection("e", edge=True)
    meta = coll.insert({"_from": "v/a", "_to": "w/b", "t": 1})
    doc = coll.get(meta["_key"])
    assert doc["_from"] == "v/a" and doc["_to"] == "w/b"
    with pytest.raises(DocumentUpdateError) as e:
        coll.update({"_key": meta["_key"], "_to": "bad"})
    assert e.value.error_code == 1233


# --- indexes -------------------------------------------------------------------------

def test_index_creation_is_idempotent_and_hash_is_persistent(db, raw):
    db.create_collection("c")
    fdef = {"type": "hash", "fields": ["repo", "file"], "unique": False}
    status, first, _ = raw("POST", "/_db/t/_api/index?collection=c", fdef)
    assert status == 201 and first["isNewlyCreated"] is True and first["type"] == "persistent"
    status, again, _ = raw("POST", "/_db/t/_api/index?collection=c", fdef)
    assert status == 200 and again["isNewlyCreated"] is False and again["id"] == first["id"]
    status, other, _ = raw("POST", "/_db/t/_api/index?collection=c",
                           dict(fdef, type="persistent", unique=True))
    assert status == 201 and other["id"] != first["id"]
    _, listing, _ = raw("GET", "/_db/t/_api/index?collection=c")
    assert [i["type"] for i in listing["indexes"]] == ["primary", "persistent", "persistent"]
    assert_error(raw("POST", "/_db/t/_api/index?collection=nope", fdef), 404, 1203)
    assert_error(raw("POST", "/_db/t/_api/index?collection=c", {"type": "hash", "fields": []}),
                 400, 10)


def test_edge_collection_lists_edge_index(db):
    db.create_collection("e", edge=True)
    assert [i["type"] for i in db.collection("e").indexes()] == ["primary", "edge"]


def test_unique_index_enforced_on_every_write(db):
    coll = db.create_collection("c")
    coll.add_index({"type": "persistent", "fields": ["repo", "file"], "unique": True})
    coll.insert({"_key": "a", "repo": "r", "file": "f"})
    coll.insert({"_key": "b", "repo": "r", "file": "g"})
    for call in (lambda: coll.insert({"repo": "r", "file": "f"}),
                 lambda: coll.update({"_key": "b", "file": "f"}),
                 lambda: coll.replace({"_key": "b", "repo": "r", "file": "f"})):
        with pytest.raises((DocumentInsertError, DocumentUpdateError, Exception)) as e:
            call()
        assert e.value.error_code == 1210 and e.value.http_code == 409
    assert coll.get("b")["file"] == "g"
    coll.delete("a")
    coll.update({"_key": "b", "file": "f"})
    # a non-sparse unique index treats missing values as null, and null as a value
    coll.insert({"_key": "n1"})
    with pytest.raises(DocumentInsertError):
        coll.insert({"_key": "n2"})


def test_sparse_unique_index_skips_null_values(db):
    coll = db.create_collection("c")
    coll.add_index({"type": "persistent", "fields": ["x"], "unique": True, "sparse": True})
    coll.insert({})
    coll.insert({"x": None})
    coll.insert({"x": 1})
    with pytest.raises(DocumentInsertError):
        coll.insert({"x": 1})


def test_unique_index_refused_over_existing_duplicates(db):
    coll = db.create_collection("commits")
    coll.insert_many([{"repo": "r", "sha": "1"}, {"repo": "r", "sha": "1"}])
    with pytest.raises(IndexCreateError) as e:
        coll.add_index({"type": "hash", "fields": ["repo", "sha"], "unique": True})
    assert e.value.error_code == 1210
    assert [i["type"] for i in coll.indexes()] == ["primary"]
    coll.add_index({"type": "hash", "fields": ["repo", "sha"], "unique": False})


# --- named graphs ----------------------------------------------------------------------

def test_graph_create_get_extend_replace_drop(db, raw):
    g = db.create_graph("code_graph", edge_definitions=[{
        "edge_collection": "relationships",
        "from_vertex_collections": ["code_entities", "symbol_nodes"],
        "to_vertex_collections": ["code_entities"]}])
    assert db.has_collection("relationships") and db.has_collection("symbol_nodes")
    assert db.collection("relationships").properties()["type"] == 3
    assert db.has_graph("code_graph") and not db.has_graph("other")
    assert g.has_edge_definition("relationships")
    g.create_edge_definition("file_contains", ["files"], ["code_entities"])
    assert [d["edge_collection"] for d in g.edge_definitions()] == \
        ["relationships", "file_contains"]
    g.replace_edge_definition("relationships", ["code_entities"], ["files", "code_entities"])
    defs = {d["edge_collection"]: d for d in g.edge_definitions()}
    assert sorted(defs["relationships"]["to_vertex_collections"]) == ["code_entities", "files"]
    assert [x["name"] for x in db.graphs()] == ["code_graph"]
    stored = list(db.aql.execute("FOR g IN _graphs RETURN g"))
    assert [g["_key"] for g in stored] == ["code_graph"] and len(stored[0]["edgeDefinitions"]) == 2
    assert_error(raw("POST", "/_db/t/_api/gharial", {"name": "code_graph",
                                                      "edgeDefinitions": []}), 409, 1925)
    assert_error(raw("GET", "/_db/t/_api/gharial/other"), 404, 1924)
    assert_error(raw("PUT", "/_db/t/_api/gharial/code_graph/edge/nope",
                     {"collection": "nope", "from": ["a"], "to": ["b"]}), 404, 1930)
    assert_error(raw("POST", "/_db/t/_api/gharial",
                     {"name": "g2", "edgeDefinitions": [{"collection": "x"}]}), 400, 1923)
    assert db.delete_graph("code_graph") is True
    assert not db.has_graph("code_graph") and db.has_collection("relationships")
    assert list(db.aql.execute("FOR g IN _graphs RETURN g")) == []


def test_graph_refuses_document_collection_as_edge_collection(db, raw):
    db.create_collection("plain")
    assert_error(raw("POST", "/_db/t/_api/gharial", {"name": "g", "edgeDefinitions": [
        {"collection": "plain", "from": ["a"], "to": ["b"]}]}), 400, 1944)


# --- cursors -------------------------------------------------------------------------

def test_cursor_batches_next_and_delete(raw, arango):
    status, first, _ = raw("POST", "/_api/cursor",
                           {"query": "FOR i IN 1..5 RETURN i", "batchSize": 2, "count": True})
    assert status == 201
    assert first["result"] == [1, 2] and first["hasMore"] is True and first["count"] == 5
    assert first["error"] is False and first["code"] == 201
    cid = first["id"]
    status, second, _ = raw("PUT", f"/_api/cursor/{cid}")
    assert status == 200 and second["result"] == [3, 4] and second["hasMore"] is True
    status, last, _ = raw("POST", f"/_api/cursor/{cid}")
    assert last["result"] == [5] and last["hasMore"] is False and "id" not in last
    assert_error(raw("POST", f"/_api/cursor/{cid}"), 404, 1600)
    _, other, _ = raw("POST", "/_api/cursor", {"query": "FOR i IN 1..5 RETURN i", "batchSize": 1})
    status, body, _ = raw("DELETE", f"/_api/cursor/{other['id']}")
    assert status == 202 and body["id"] == other["id"]
    assert_error(raw("DELETE", f"/_api/cursor/{other['id']}"), 404, 1600)
    _, single, _ = raw("POST", "/_api/cursor", {"query": "RETURN 1"})
    assert single["hasMore"] is False and "id" not in single and "count" not in single
    assert_error(raw("POST", "/_api/cursor", {"query": "RETURN @x", "bindVars": {}}), 400, 1551)


def test_cursor_reports_write_statistics(raw):
    raw("POST", "/_api/collection", {"name": "c"})
    _, body, _ = raw("POST", "/_api/cursor", {"query": "FOR i IN 1..3 INSERT {} INTO c"})
    assert body["result"] == [] and body["extra"]["stats"]["writesExecuted"] == 3


def test_python_arango_reads_every_batch(db):
    cursor = db.aql.execute("FOR i IN 1..2345 RETURN { i }", batch_size=500)
    assert [r["i"] for r in cursor] == list(range(1, 2346))


def test_query_error_body(raw):
    body = assert_error(raw("POST", "/_api/cursor", {"query": "FOR x IN nope RETURN x"}),
                        404, 1203)
    assert body["errorMessage"] == "AQL: collection or view not found: nope (while parsing)"
    body = assert_error(raw("POST", "/_api/cursor", {"query": "RETURN 1", "bindVars": {"a": 1}}),
                        400, 1552)
    assert body["errorMessage"] == "AQL: bind parameter 'a' was not declared in the query " \
                                   "(while parsing)"


# --- faults --------------------------------------------------------------------------

def test_fail_next_refuses_matching_requests_with_the_error_body(arango, raw):
    arango.fail_next(status=409, error_num=1200, message="write-write conflict", count=2,
                     path_contains="/_api/cursor")
    assert raw("GET", "/_api/version")[0] == 200
    for _ in range(2):
        body = assert_error(raw("POST", "/_api/cursor", {"query": "RETURN 1"}), 409, 1200)
        assert body["errorMessage"] == "write-write conflict"
    assert raw("POST", "/_api/cursor", {"query": "RETURN 1"})[1]["result"] == [1]


def test_fail_next_reaches_python_arango(arango, db):
    arango.fail_next(status=400, error_num=1501, message="AQL: syntax error")
    with pytest.raises(AQLQueryExecuteError) as e:
        db.aql.execute("RETURN 1")
    assert e.value.error_code == 1501


def test_drop_next_closes_the_connection_without_answer(arango, raw):
    arango.drop_next(path_contains="/_api/version")
    assert raw("GET", "/_api/collection")[0] == 200
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        raw("GET", "/_api/version")
    raw.conn.close()
    assert raw("GET", "/_api/version")[0] == 200


def test_request_log_records_round_trips(arango, db):
    arango.clear_requests()
    db.collection("_graphs").count()
    list(db.aql.execute("RETURN 1"))
    log = arango.requests()
    assert [(r["method"], r["path"]) for r in log] == [
        ("GET", "/_db/t/_api/collection/_graphs/count"), ("POST", "/_db/t/_api/cursor")]
