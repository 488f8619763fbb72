"""HTTP API: databases and collections."""

import unicodedata

from .api import method_not_allowed, not_found, ok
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
                if p[1] in graph_collections(g):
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
