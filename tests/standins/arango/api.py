"""HTTP API handlers: databases, collections, documents, indexes, named graphs, cursors.

Each handler takes a Request and returns (status, body, extra headers) or raises
ArangoError. The caller holds the server lock."""

import itertools
import json
import time

from .errors import ArangoError
from .evaluator import execute
from .storage import Database, Journal, new_rev, valid_collection_name

_cursor_ids = itertools.count(1000)


class Request:
    __slots__ = ("method", "parts", "query", "headers", "raw", "db", "server", "_body")

    def __init__(self, method, parts, query, headers, raw, db, server):
        self.method = method
        self.parts = parts      # path segments after /_api
        self.query = query      # dict of query parameters (last value wins)
        self.headers = headers
        self.raw = raw
        self.db = db
        self.server = server
        self._body = None

    def body(self, default=None):
        if self._body is None:
            if not self.raw:
                if default is not None:
                    return default
                raise ArangoError(600, "VPackError error: Expecting digit", code=400)
            try:
                self._body = json.loads(self.raw)
            except ValueError:
                raise ArangoError(600, "VPackError error: Expecting digit", code=400) from None
        return self._body

    def flag(self, name, default=False):
        v = self.query.get(name)
        if v is None:
            return default
        return v.lower() in ("true", "1", "yes", "on", "")


def ok(body, status=200, headers=None):
    if isinstance(body, dict) and "error" not in body and status < 300:
        body = dict(body)
        body.setdefault("error", False)
        body.setdefault("code", status)
    return status, body, headers or {}


def method_not_allowed():
    raise ArangoError(405, "method not supported", code=405)


def not_found():
    raise ArangoError(404, "unknown path", code=404)


# databases -----------------------------------------------------------------------

def api_database(req):
    p, m = req.parts, req.method
    server = req.server
    if p == ["database", "current"] and m == "GET":
        db = req.db
        return ok({"result": {"name": db.name, "id": db.id, "path": "none",
                              "isSystem": db.name == "_system", "sharding": "",
                              "replicationFactor": 1, "writeConcern": 1}})
    if p == ["database", "user"] and m == "GET":
        return ok({"result": sorted(server.databases)})
    if req.db.name != "_system":
        raise ArangoError(1230, code=403)
    if p == ["database"]:
        if m == "GET":
            return ok({"result": sorted(server.databases)})
        if m == "POST":
            body = req.body()
            name = body.get("name") if isinstance(body, dict) else None
            if not isinstance(name, str) or not name or name.startswith("_") or "/" in name \
                    or len(name.encode()) > 128 or name != name.strip():
                raise ArangoError(1229)
            if name in server.databases:
                raise ArangoError(1207, "duplicate database name", code=409)
            server.databases[name] = Database(name)
            return ok({"result": True}, 201)
        method_not_allowed()
    if len(p) == 2 and m == "DELETE":
        name = p[1]
        if name == "_system":
            raise ArangoError(1230, code=403)
        if name not in server.databases:
            raise ArangoError(1228)
        del server.databases[name]
        return ok({"result": True})
    not_found()


# collections ---------------------------------------------------------------------

def api_collection(req):
    p, m, db = req.parts, req.method, req.db
    if len(p) == 1:
        if m == "GET":
            exclude = req.flag("excludeSystem")
            result = [c.describe() for c in db.collections.values()
                      if not (exclude and c.is_system)]
            return ok({"result": result})
        if m == "POST":
            body = req.body()
            if not isinstance(body, dict):
                raise ArangoError(10, "bad parameter")
            name = body.get("name")
            ctype = body.get("type", 2)
            if ctype not in (2, 3):
                raise ArangoError(1218)
            if not isinstance(name, str) or not valid_collection_name(name) \
                    or (name.startswith("_") and not body.get("isSystem")):
                raise ArangoError(1208, "illegal name")
            if name in db.collections:
                raise ArangoError(1207, f"duplicate name: {name}")
            coll = db.create_collection(name, ctype) if not name.startswith("_") else None
            if coll is None:
                raise ArangoError(1208, "illegal name")
            coll.wait_for_sync = bool(body.get("waitForSync", False))
            return ok(coll.properties())
        method_not_allowed()
    coll = db.collection(p[1])
    rest = p[2:]
    if not rest:
        if m == "GET":
            return ok(coll.describe())
        if m == "DELETE":
            if coll.is_system and not req.flag("isSystem"):
                raise ArangoError(11, "forbidden", code=403)
            for g in db.graphs.values():
                if p[1] in _graph_collections(g):
                    raise ArangoError(1942, "must not drop collection while part of graph",
                                      code=400)
            del db.collections[p[1]]
            return ok({"id": coll.id})
        method_not_allowed()
    what = rest[0]
    if what == "properties":
        if m == "GET":
            return ok(coll.properties())
        if m == "PUT":
            body = req.body()
            if isinstance(body, dict) and "waitForSync" in body:
                coll.wait_for_sync = bool(body["waitForSync"])
            return ok(coll.properties())
    if what == "count" and m == "GET":
        d = coll.properties()
        d["count"] = len(coll.docs)
        return ok(d)
    if what == "truncate" and m == "PUT":
        coll.truncate()
        return ok(coll.describe())
    if what in ("load", "unload", "loadIndexesIntoMemory", "compact") and m == "PUT":
        return ok(coll.describe())
    if what == "revision" and m == "GET":
        d = coll.properties()
        d["revision"] = "0"
        return ok(d)
    if what == "checksum" and m == "GET":
        return ok({"checksum": str(len(coll.docs)), "revision": "0"})
    if what == "figures" and m == "GET":
        d = coll.properties()
        d["count"] = len(coll.docs)
        d["figures"] = {"indexes": {"count": len(coll.all_indexes()), "size": 0},
                        "documentsSize": 0}
        return ok(d)
    not_found()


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
            raise ArangoError(1200, "conflict, _rev values do not match", code=412)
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


def _write_result(req, coll, new, old, single=True):
    out = _doc_header(new)
    if old is not None:
        out["_oldRev"] = old["_rev"]
    if req.flag("returnNew"):
        out["new"] = new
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
    new, old = coll.insert(body, Journal(), overwrite_mode=mode,
                           keep_null=req.flag("keepNull", True),
                           merge_objects=req.flag("mergeObjects", True))
    return new, old


def _insert(req, coll):
    body = req.body()
    if isinstance(body, list):
        items = []
        for doc in body:
            try:
                new, old = _insert_one(req, coll, doc)
                items.append(_write_result(req, coll, new, old, single=False))
            except ArangoError as e:
                items.append(_error_item(e))
        return _write_status(req, coll), items, _error_codes_header(items)
    new, old = _insert_one(req, coll, body)
    return _write_result(req, coll, new, old)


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
                    coll.indexes.remove(idx)
                    return ok({"id": f"{coll.name}/{idx.iid}"})
                method_not_allowed()
        raise ArangoError(1212)
    not_found()


# named graphs ------------------------------------------------------------------------

def _graph_collections(g):
    names = set(g["orphanCollections"])
    for ed in g["edgeDefinitions"]:
        names.add(ed["collection"])
        names.update(ed["from"])
        names.update(ed["to"])
    return names


def _graph_body(g):
    return dict(g)


def _check_edge_definition(ed):
    if not isinstance(ed, dict):
        raise ArangoError(1923)
    coll = ed.get("collection")
    frm, to = ed.get("from"), ed.get("to")
    if not isinstance(coll, str) or not coll or not isinstance(frm, list) \
            or not isinstance(to, list) or not frm or not to \
            or not all(isinstance(x, str) and x for x in frm + to):
        raise ArangoError(1923)
    return {"collection": coll, "from": sorted(set(frm)), "to": sorted(set(to))}


def _ensure_graph_collections(db, edge_defs, orphans):
    for ed in edge_defs:
        c = db.collections.get(ed["collection"])
        if c is not None and c.type != 3:
            raise ArangoError(1944)
    for ed in edge_defs:
        for name in ed["from"] + ed["to"]:
            if name not in db.collections:
                db.create_collection(name, 2)
        if ed["collection"] not in db.collections:
            db.create_collection(ed["collection"], 3)
    for name in orphans:
        if name not in db.collections:
            db.create_collection(name, 2)


def _check_edge_conflicts(db, defs, skip_graph=None):
    for ed in defs:
        for other_name, g in db.graphs.items():
            if other_name == skip_graph:
                continue
            for oed in g["edgeDefinitions"]:
                if oed["collection"] == ed["collection"] and \
                        (oed["from"] != ed["from"] or oed["to"] != ed["to"]):
                    raise ArangoError(1921, f"{ed['collection']} edge collection already "
                                            "used in edge def", code=400)


def _graph_status(req):
    return 201 if req.flag("waitForSync") else 202


def api_gharial(req):
    p, m, db = req.parts, req.method, req.db
    if len(p) == 1:
        if m == "GET":
            return ok({"graphs": [_graph_body(g) for g in db.graphs.values()]})
        if m == "POST":
            body = req.body()
            if not isinstance(body, dict):
                raise ArangoError(10)
            name = body.get("name")
            if not isinstance(name, str) or not name:
                raise ArangoError(1922)
            if name in db.graphs:
                raise ArangoError(1925)
            defs_in = body.get("edgeDefinitions") or []
            if not isinstance(defs_in, list):
                raise ArangoError(1923)
            defs = [_check_edge_definition(ed) for ed in defs_in]
            seen = set()
            for ed in defs:
                if ed["collection"] in seen:
                    raise ArangoError(1920)
                seen.add(ed["collection"])
            orphans = body.get("orphanCollections") or []
            if not isinstance(orphans, list) or not all(isinstance(o, str) for o in orphans):
                raise ArangoError(1943, "malformed orphan list", code=400)
            _check_edge_conflicts(db, defs)
            _ensure_graph_collections(db, defs, orphans)
            g = {"_key": name, "_id": f"_graphs/{name}", "_rev": new_rev(),
                 "name": name, "edgeDefinitions": defs,
                 "orphanCollections": [o for o in orphans], "numberOfShards": 1,
                 "replicationFactor": 1, "minReplicationFactor": 1, "writeConcern": 1,
                 "isSmart": False, "isDisjoint": False, "isSatellite": False}
            db.graphs[name] = g
            _store_graph(db, g)
            return ok({"graph": _graph_body(g)}, _graph_status(req))
        method_not_allowed()
    name = p[1]
    g = db.graphs.get(name)
    if g is None:
        raise ArangoError(1924, args=(name,)) if False else ArangoError(
            1924, f"graph '{name}' not found")
    rest = p[2:]
    if not rest:
        if m == "GET":
            return ok({"graph": _graph_body(g)})
        if m == "DELETE":
            drop = req.flag("dropCollections")
            del db.graphs[name]
            db.collections["_graphs"].docs.pop(name, None)
            if drop:
                in_use = set()
                for other in db.graphs.values():
                    in_use |= _graph_collections(other)
                for cname in _graph_collections(g) - in_use:
                    db.collections.pop(cname, None)
            return ok({"removed": True}, _graph_status(req))
        method_not_allowed()
    if rest[0] == "edge":
        if len(rest) == 1:
            if m == "GET":
                return ok({"collections": sorted(ed["collection"]
                                                 for ed in g["edgeDefinitions"])})
            if m == "POST":
                ed = _check_edge_definition(req.body())
                if any(x["collection"] == ed["collection"] for x in g["edgeDefinitions"]):
                    raise ArangoError(1920)
                _check_edge_conflicts(db, [ed])
                _ensure_graph_collections(db, [ed], [])
                g["edgeDefinitions"].append(ed)
                _drop_used_orphans(g)
                _store_graph(db, g)
                return ok({"graph": _graph_body(g)}, _graph_status(req))
            method_not_allowed()
        if len(rest) == 2:
            coll = rest[1]
            pos = [i for i, x in enumerate(g["edgeDefinitions"]) if x["collection"] == coll]
            if m == "PUT":
                ed = _check_edge_definition(req.body())
                if ed["collection"] != coll or not pos:
                    raise ArangoError(1930)
                _check_edge_conflicts(db, [ed], skip_graph=name)
                _ensure_graph_collections(db, [ed], [])
                g["edgeDefinitions"][pos[0]] = ed
                _drop_used_orphans(g)
                _store_graph(db, g)
                return ok({"graph": _graph_body(g)}, _graph_status(req))
            if m == "DELETE":
                if not pos:
                    raise ArangoError(1930)
                del g["edgeDefinitions"][pos[0]]
                _store_graph(db, g)
                if req.flag("dropCollections"):
                    db.collections.pop(coll, None)
                return ok({"graph": _graph_body(g)}, _graph_status(req))
            method_not_allowed()
    if rest[0] == "vertex" and len(rest) == 1 and m == "GET":
        names = set(g["orphanCollections"])
        for ed in g["edgeDefinitions"]:
            names.update(ed["from"])
            names.update(ed["to"])
        return ok({"collections": sorted(names)})
    not_found()


def _store_graph(db, g):
    """Keeps the graph's definition document in _graphs, where the server keeps it."""
    g["_rev"] = new_rev()
    db.collections["_graphs"].docs[g["_key"]] = {
        "_key": g["_key"], "_id": g["_id"], "_rev": g["_rev"],
        "edgeDefinitions": [dict(ed) for ed in g["edgeDefinitions"]],
        "orphanCollections": list(g["orphanCollections"]), "numberOfShards": 1,
        "replicationFactor": 1, "isSmart": False}


def _drop_used_orphans(g):
    used = set()
    for ed in g["edgeDefinitions"]:
        used.update(ed["from"])
        used.update(ed["to"])
    g["orphanCollections"] = [o for o in g["orphanCollections"] if o not in used]


# cursors ---------------------------------------------------------------------------

class Cursor:
    __slots__ = ("id", "rows", "pos", "batch_size", "count", "extra", "batch_id", "last",
                 "allow_retry")

    def __init__(self, rows, batch_size, count, extra, allow_retry):
        self.id = str(next(_cursor_ids))
        self.rows = rows
        self.pos = 0
        self.batch_size = batch_size
        self.count = count
        self.extra = extra
        self.batch_id = 0
        self.last = None
        self.allow_retry = allow_retry

    def next_batch(self, status):
        batch = self.rows[self.pos:self.pos + self.batch_size]
        self.pos += len(batch)
        self.batch_id += 1
        has_more = self.pos < len(self.rows)
        out = {"result": batch, "hasMore": has_more, "cached": False}
        if has_more or self.allow_retry:
            out["id"] = self.id
        if has_more:
            out["nextBatchId"] = self.batch_id + 1
        if self.count is not None:
            out["count"] = self.count
        out["extra"] = self.extra
        out["error"] = False
        out["code"] = status
        self.last = out
        return out


def api_cursor(req):
    p, m, db = req.parts, req.method, req.db
    if len(p) == 1:
        if m != "POST":
            method_not_allowed()
        body = req.body()
        if not isinstance(body, dict):
            raise ArangoError(10, "query is empty", code=400)
        query = body.get("query")
        if not isinstance(query, str):
            raise ArangoError(1502, code=400)
        bind_vars = body.get("bindVars")
        if bind_vars is not None and not isinstance(bind_vars, dict):
            raise ArangoError(1550)
        batch_size = body.get("batchSize", 1000)
        if not isinstance(batch_size, int) or isinstance(batch_size, bool) or batch_size < 1:
            raise ArangoError(10, "expecting non-zero value for batchSize", code=400)
        options = body.get("options") or {}
        started = time.perf_counter()
        rows, ctx = execute(req.server, db, query, bind_vars)
        extra = {"warnings": ctx.warnings, "stats": {
            "writesExecuted": ctx.writes_executed, "writesIgnored": ctx.writes_ignored,
            "documentLookups": 0, "seeks": 0,
            "scannedFull": ctx.scanned_full, "scannedIndex": ctx.scanned_index,
            "cursorsCreated": 0, "cursorsRearmed": 0, "cacheHits": 0, "cacheMisses": 0,
            "filtered": ctx.filtered, "httpRequests": 0,
            "executionTime": time.perf_counter() - started, "peakMemoryUsage": 0,
            "intermediateCommits": 0}}
        if options.get("fullCount"):
            extra["stats"]["fullCount"] = len(rows)
        cur = Cursor(rows, batch_size, len(rows) if body.get("count") else None, extra,
                     bool(options.get("allowRetry")))
        out = cur.next_batch(201)
        if out["hasMore"] or cur.allow_retry:
            db.cursors[cur.id] = cur
        return 201, out, {}
    cur = db.cursors.get(p[1])
    if cur is None:
        raise ArangoError(1600, "cursor not found: disposed or unknown cursor")
    if len(p) == 2:
        if m in ("POST", "PUT"):
            out = cur.next_batch(200)
            if not out["hasMore"] and not cur.allow_retry:
                del db.cursors[cur.id]
            return 200, out, {}
        if m == "DELETE":
            del db.cursors[cur.id]
            return 202, {"id": cur.id, "error": False, "code": 202}, {}
        method_not_allowed()
    if len(p) == 3 and m == "POST":
        if not cur.allow_retry:
            raise ArangoError(1600, "cursor not found: disposed or unknown cursor")
        if p[2] == str(cur.batch_id) and cur.last is not None:
            return 200, cur.last, {}
        if p[2] == str(cur.batch_id + 1):
            return 200, cur.next_batch(200), {}
        raise ArangoError(10, "batch id not found", code=400)
    not_found()


# misc --------------------------------------------------------------------------------

def api_version(req):
    return ok({"server": "arango", "version": "3.12.4", "license": "community"})


def api_engine(req):
    return ok({"name": "rocksdb", "supports": {"dfdb": False, "indexes": [
        "primary", "edge", "persistent"]}})


def api_query(req):
    """Parses a query without running it (the validation endpoint)."""
    from .parser import parse
    if req.method != "POST" or len(req.parts) != 1:
        method_not_allowed()
    body = req.body()
    query = body.get("query") if isinstance(body, dict) else None
    if not isinstance(query, str) or not query.strip():
        raise ArangoError(1502)
    parsed = parse(query)
    colls = []
    for ref in parsed.collections:
        if ref[0] == "coll" and ref[1] not in colls:
            colls.append(ref[1])
    return ok({"parsed": True, "collections": colls, "bindVars": parsed.bind_names,
               "ast": []})


ROUTES = {
    "database": api_database,
    "collection": api_collection,
    "document": api_document,
    "index": api_index,
    "gharial": api_gharial,
    "cursor": api_cursor,
    "version": api_version,
    "engine": api_engine,
    "query": api_query,
}
