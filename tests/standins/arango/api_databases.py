"""HTTP API: databases and collections."""

import unicodedata

from .api import dispatch, method_not_allowed, not_found, ok
from .api_graphs import graph_collections
from .errors import ArangoError
from .storage import Database, valid_collection_name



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
                    or len(name.encode()) > 128 or name != name.strip() \
                    or unicodedata.normalize("NFC", name) != name:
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

def _list_collections(req):
    exclude = req.flag("excludeSystem")
    return ok({"result": [c.describe() for c in req.db.collections.values()
                          if not (exclude and c.is_system)]})


def _create_collection(req):
    db, body = req.db, req.body()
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


def _describe(req, coll):
    return ok(coll.describe())


def _drop_collection(req, coll):
    if coll.is_system and not req.flag("isSystem"):
        raise ArangoError(11, "forbidden", code=403)
    for g in req.db.graphs.values():
        if coll.name in graph_collections(g):
            raise ArangoError(1942, "must not drop collection while part of graph", code=400)
    del req.db.collections[coll.name]
    return ok({"id": coll.id})


def _properties(req, coll):
    return ok(coll.properties())


def _set_properties(req, coll):
    body = req.body()
    if isinstance(body, dict) and "waitForSync" in body:
        coll.wait_for_sync = bool(body["waitForSync"])
    return ok(coll.properties())


def _with_count(req, coll):
    d = coll.properties()
    d["count"] = len(coll.docs)
    return ok(d)


def _truncate(req, coll):
    coll.truncate()
    return ok(coll.describe())


def _revision(req, coll):
    d = coll.properties()
    d["revision"] = "0"
    return ok(d)


def _checksum(req, coll):
    return ok({"checksum": str(len(coll.docs)), "revision": "0"})


def _figures(req, coll):
    d = coll.properties()
    d["count"] = len(coll.docs)
    d["figures"] = {"indexes": {"count": len(coll.all_indexes()), "size": 0},
                    "documentsSize": 0}
    return ok(d)


def _unknown(req, *args):
    not_found()


def _get_only(handler):
    return {"GET": handler, None: _unknown}


def _put_only(handler):
    return {"PUT": handler, None: _unknown}


# The routes of one collection, after its name; the collection is looked up first.
_COLLECTION_ROUTES = [
    ((), {"GET": _describe, "DELETE": _drop_collection}),
    (("properties",), {"GET": _properties, "PUT": _set_properties, None: _unknown}),
    (("count",), _get_only(_with_count)),
    (("truncate",), _put_only(_truncate)),
    *(((what,), _put_only(_describe))
      for what in ("load", "unload", "loadIndexesIntoMemory", "compact")),
    (("revision",), _get_only(_revision)),
    (("checksum",), _get_only(_checksum)),
    (("figures",), _get_only(_figures)),
]


def api_collection(req):
    p = req.parts
    if len(p) == 1:
        return dispatch([((), {"GET": _list_collections, "POST": _create_collection})], req, ())
    return dispatch(_COLLECTION_ROUTES, req, p[2:], req.db.collection(p[1]))
