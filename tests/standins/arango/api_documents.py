"""HTTP API: documents and indexes."""

from .api import method_not_allowed, not_found, ok
from .errors import ArangoError
from .storage import Journal, revision_conflict


# documents -------------------------------------------------------------------------

def _doc_header(doc):
    return {"_id": doc["_id"], "_key": doc["_key"], "_rev": doc["_rev"]}


def _etag(doc):
    return {"Etag": f'"{doc["_rev"]}"'}


def _if_match(req):
    v = req.headers.get("if-match")
    return v.strip('"') if v else None


def _write_status(req, coll):
    return 201 if (req.flag("waitForSync") or coll.wait_for_sync) else 202


def _error_item(e):
    return {"error": True, "errorNum": e.error_num, "errorMessage": e.message}


def _error_codes_header(items):
    counts = {}
    for it in items:
        if isinstance(it, dict) and it.get("error") is True:
            counts[it["errorNum"]] = counts.get(it["errorNum"], 0) + 1
    if not counts:
        return {}
    return {"X-Arango-Error-Codes": ",".join(f"{k}:{v}" for k, v in counts.items())}


def api_document(req):
    p, m, db = req.parts, req.method, req.db
    if len(p) < 2:
        not_found()
    coll = db.collection(p[1])
    if len(p) == 2:
        if m == "POST":
            return _insert(req, coll)
        if m in ("PATCH", "PUT"):
            return _modify_many(req, coll, m == "PUT")
        if m == "DELETE":
            return _remove_many(req, coll)
        if m == "GET":
            raise ArangoError(405, "method not supported", code=405)
        method_not_allowed()
    key = "/".join(p[2:])
    if m in ("GET", "HEAD"):
        doc = coll.get(key)
        if doc is None:
            if m == "HEAD":
                return 404, None, {}
            raise ArangoError(1202)
        inm = req.headers.get("if-none-match")
        if inm and inm.strip('"') == doc["_rev"]:
            return 304, None, _etag(doc)
        im = _if_match(req)
        if im and im != doc["_rev"]:
            if m == "HEAD":
                return 412, None, _etag(doc)
            raise revision_conflict(doc)
        if m == "HEAD":
            return 200, None, _etag(doc)
        return 200, doc, _etag(doc)
    if m in ("PATCH", "PUT"):
        body = req.body()
        if not isinstance(body, dict):
            raise ArangoError(1227)
        rev = _if_match(req)
        if rev is None and not req.flag("ignoreRevs", True) and "_rev" in body:
            rev = body["_rev"]
        if m == "PUT":
            new, old = coll.replace(key, body, rev=rev)
        else:
            new, old = coll.update(key, body, keep_null=req.flag("keepNull", True),
                                   merge_objects=req.flag("mergeObjects", True), rev=rev)
        return _write_result(req, coll, new, old)
    if m == "DELETE":
        old = coll.remove(key, rev=_if_match(req))
        out = _doc_header(old)
        if req.flag("returnOld"):
            out["old"] = old
        if req.flag("silent"):
            out = {}
        return _write_status(req, coll), out, _etag(old)
    method_not_allowed()


def _write_result(req, coll, new, old, single=True, ignored=False):
    out = _doc_header(new)
    if old is not None:
        out["_oldRev"] = old["_rev"]
    if req.flag("returnNew"):
        # an insert that left an existing document alone (overwriteMode=ignore) wrote nothing new
        out["new"] = None if ignored else new
    if req.flag("returnOld") and old is not None:
        out["old"] = old
    if req.flag("silent"):
        out = {}
    if not single:
        return out
    return _write_status(req, coll), out, _etag(new)


def _insert_one(req, coll, body):
    mode = req.query.get("overwriteMode")
    if mode is None and req.flag("overwrite"):
        mode = "replace"
    if mode not in (None, "conflict", "ignore", "replace", "update"):
        raise ArangoError(10, "invalid overwriteMode")
    ignored = mode == "ignore" and isinstance(body, dict) and \
        isinstance(body.get("_key"), str) and coll.get(body["_key"]) is not None
    new, old = coll.insert(body, Journal(), overwrite_mode=mode,
                           keep_null=req.flag("keepNull", True),
                           merge_objects=req.flag("mergeObjects", True))
    return new, old, ignored


def _insert(req, coll):
    body = req.body()
    if isinstance(body, list):
        items = []
        for doc in body:
            try:
                new, old, ignored = _insert_one(req, coll, doc)
                items.append(_write_result(req, coll, new, old, single=False, ignored=ignored))
            except ArangoError as e:
                items.append(_error_item(e))
        return _write_status(req, coll), items, _error_codes_header(items)
    new, old, ignored = _insert_one(req, coll, body)
    return _write_result(req, coll, new, old, ignored=ignored)


def _modify_many(req, coll, replace):
    body = req.body()
    if not isinstance(body, list):
        raise ArangoError(10, "expecting array of documents", code=400)
    items = []
    for doc in body:
        try:
            if not isinstance(doc, dict):
                raise ArangoError(1227)
            key = doc.get("_key")
            if not isinstance(key, str):
                raise ArangoError(1226 if "_key" not in doc else 1221)
            if replace:
                new, old = coll.replace(key, doc)
            else:
                new, old = coll.update(key, doc, keep_null=req.flag("keepNull", True),
                                       merge_objects=req.flag("mergeObjects", True))
            items.append(_write_result(req, coll, new, old, single=False))
        except ArangoError as e:
            items.append(_error_item(e))
    return _write_status(req, coll), items, _error_codes_header(items)


def _remove_many(req, coll):
    body = req.body()
    if not isinstance(body, list):
        raise ArangoError(10, "expecting array of documents", code=400)
    items = []
    for doc in body:
        try:
            key = doc.get("_key") if isinstance(doc, dict) else doc
            if not isinstance(key, str):
                raise ArangoError(1226)
            old = coll.remove(key)
            out = _doc_header(old)
            if req.flag("returnOld"):
                out["old"] = old
            items.append(out)
        except ArangoError as e:
            items.append(_error_item(e))
    return _write_status(req, coll), items, _error_codes_header(items)


# indexes ---------------------------------------------------------------------------

_INDEX_TYPES = {"persistent": "persistent", "hash": "persistent", "skiplist": "persistent"}


def api_index(req):
    p, m, db = req.parts, req.method, req.db
    if len(p) == 1:
        name = req.query.get("collection")
        if not name:
            raise ArangoError(1203, "collection or view not found")
        coll = db.collection(name)
        if m == "GET":
            idx = [i.describe() for i in coll.all_indexes()]
            return ok({"indexes": idx, "identifiers": {i["id"]: i for i in idx}})
        if m == "POST":
            body = req.body()
            if not isinstance(body, dict):
                raise ArangoError(10, "expecting object")
            kind = _INDEX_TYPES.get(body.get("type"))
            if kind is None:
                raise ArangoError(10, "invalid index type")
            fields = body.get("fields")
            if not isinstance(fields, list) or not fields or \
                    not all(isinstance(f, str) and f for f in fields):
                raise ArangoError(10, "invalid index fields")
            unique = bool(body.get("unique", False))
            sparse = bool(body.get("sparse", False))
            name = body.get("name")
            existing = coll.find_index(kind, fields, unique, sparse)
            if existing is not None:
                d = existing.describe()
                d["isNewlyCreated"] = False
                return ok(d, 200)
            if name is not None and any(i.name == name for i in coll.all_indexes()):
                raise ArangoError(1207, "duplicate value: index name already in use")
            idx = coll.add_index(kind, list(fields), unique, sparse, name)
            d = idx.describe()
            d["isNewlyCreated"] = True
            return ok(d, 201)
        method_not_allowed()
    if len(p) == 3:
        coll = db.collection(p[1])
        for idx in coll.all_indexes():
            if idx.iid == p[2] or idx.name == p[2]:
                if m == "GET":
                    return ok(idx.describe())
                if m == "DELETE":
                    if idx.kind in ("primary", "edge"):
                        raise ArangoError(1214, "cannot drop primary or edge index", code=403)
                    coll.drop_index(idx)
                    return ok({"id": f"{coll.name}/{idx.iid}"})
                method_not_allowed()
        raise ArangoError(1212)
    not_found()
