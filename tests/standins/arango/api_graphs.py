"""HTTP API: named graphs (gharial)."""

from .api import dispatch, not_found, ok
from .errors import ArangoError
from .storage import new_rev


# named graphs ------------------------------------------------------------------------

def graph_collections(g):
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


def _ensuregraph_collections(db, edge_defs, orphans):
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


def _list_graphs(req):
    return ok({"graphs": [_graph_body(g) for g in req.db.graphs.values()]})


def _edge_definitions_of(body):
    defs_in = body.get("edgeDefinitions") or []
    if not isinstance(defs_in, list):
        raise ArangoError(1923)
    defs = [_check_edge_definition(ed) for ed in defs_in]
    seen = set()
    for ed in defs:
        if ed["collection"] in seen:
            raise ArangoError(1920)
        seen.add(ed["collection"])
    return defs


def _create_graph(req):
    db, body = req.db, req.body()
    if not isinstance(body, dict):
        raise ArangoError(10)
    name = body.get("name")
    if not isinstance(name, str) or not name:
        raise ArangoError(1922)
    if name in db.graphs:
        raise ArangoError(1925)
    defs = _edge_definitions_of(body)
    orphans = body.get("orphanCollections") or []
    if not isinstance(orphans, list) or not all(isinstance(o, str) for o in orphans):
        raise ArangoError(1943, "malformed orphan list", code=400)
    _check_edge_conflicts(db, defs)
    _ensuregraph_collections(db, defs, orphans)
    g = {"_key": name, "_id": f"_graphs/{name}", "_rev": new_rev(),
         "name": name, "edgeDefinitions": defs,
         "orphanCollections": list(orphans), "numberOfShards": 1,
         "replicationFactor": 1, "minReplicationFactor": 1, "writeConcern": 1,
         "isSmart": False, "isDisjoint": False, "isSatellite": False}
    db.graphs[name] = g
    _store_graph(db, g)
    return ok({"graph": _graph_body(g)}, _graph_status(req))


def _get_graph(req, g):
    return ok({"graph": _graph_body(g)})


def _drop_graph(req, g):
    db, name = req.db, g["name"]
    del db.graphs[name]
    db.collections["_graphs"].pop_raw(name)
    if req.flag("dropCollections"):
        in_use = set()
        for other in db.graphs.values():
            in_use |= graph_collections(other)
        for cname in graph_collections(g) - in_use:
            db.collections.pop(cname, None)
    return ok({"removed": True}, _graph_status(req))


def _list_edge_definitions(req, g):
    return ok({"collections": sorted(ed["collection"] for ed in g["edgeDefinitions"])})


def _add_edge_definition(req, g):
    ed = _check_edge_definition(req.body())
    if any(x["collection"] == ed["collection"] for x in g["edgeDefinitions"]):
        raise ArangoError(1920)
    _check_edge_conflicts(req.db, [ed])
    _ensuregraph_collections(req.db, [ed], [])
    g["edgeDefinitions"].append(ed)
    return _edge_definitions_changed(req, g)


def _edge_definition_position(g, coll):
    for i, x in enumerate(g["edgeDefinitions"]):
        if x["collection"] == coll:
            return i
    raise ArangoError(1930)


def _replace_edge_definition(req, g, coll):
    ed = _check_edge_definition(req.body())
    if ed["collection"] != coll:
        raise ArangoError(1930)
    pos = _edge_definition_position(g, coll)
    _check_edge_conflicts(req.db, [ed], skip_graph=g["name"])
    _ensuregraph_collections(req.db, [ed], [])
    g["edgeDefinitions"][pos] = ed
    return _edge_definitions_changed(req, g)


def _edge_definitions_changed(req, g):
    _drop_used_orphans(g)
    _store_graph(req.db, g)
    return ok({"graph": _graph_body(g)}, _graph_status(req))


def _remove_edge_definition(req, g, coll):
    del g["edgeDefinitions"][_edge_definition_position(g, coll)]
    _store_graph(req.db, g)
    if req.flag("dropCollections"):
        req.db.collections.pop(coll, None)
    return ok({"graph": _graph_body(g)}, _graph_status(req))


def _list_vertex_collections(req, g):
    names = set(g["orphanCollections"])
    for ed in g["edgeDefinitions"]:
        names.update(ed["from"])
        names.update(ed["to"])
    return ok({"collections": sorted(names)})


def _unknown(req, *args):
    not_found()


# /_api/gharial, then the routes of one graph (after its name), the graph looked up first.
_ROUTES = [
    ((), {"GET": _list_graphs, "POST": _create_graph}),
]
_GRAPH_ROUTES = [
    ((), {"GET": _get_graph, "DELETE": _drop_graph}),
    (("edge",), {"GET": _list_edge_definitions, "POST": _add_edge_definition}),
    (("edge", "*"), {"PUT": _replace_edge_definition, "DELETE": _remove_edge_definition}),
    (("vertex",), {"GET": _list_vertex_collections, None: _unknown}),
]


def api_gharial(req):
    p = req.parts
    if len(p) == 1:
        return dispatch(_ROUTES, req, ())
    g = req.db.graphs.get(p[1])
    if g is None:
        raise ArangoError(1924, f"graph '{p[1]}' not found")
    return dispatch(_GRAPH_ROUTES, req, p[2:], g)


def _store_graph(db, g):
    """Keeps the graph's definition document in _graphs, where the server keeps it."""
    g["_rev"] = new_rev()
    db.collections["_graphs"].put_raw(g["_key"], {
        "_key": g["_key"], "_id": g["_id"], "_rev": g["_rev"],
        "edgeDefinitions": [dict(ed) for ed in g["edgeDefinitions"]],
        "orphanCollections": list(g["orphanCollections"]), "numberOfShards": 1,
        "replicationFactor": 1, "isSmart": False})


def _drop_used_orphans(g):
    used = set()
    for ed in g["edgeDefinitions"]:
        used.update(ed["from"])
        used.update(ed["to"])
    g["orphanCollections"] = [o for o in g["orphanCollections"] if o not in used]
