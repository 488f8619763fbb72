"""The REST endpoints: each reads its path, query parameters and body, works on the store
and returns the `result` of the server's envelope."""

import qdrant_edge as qe

from . import wire
from .collections import field_schema
from .errors import QdrantError, bad_request, not_found, validation_error, wrong_input
from .wire import expect_object, invalid_type, point_id, point_ids, require

VERSION = "1.19.0"
ORDERINGS = ("weak", "medium", "strong")


class Request:
    def __init__(self, method, segs, query, body, content_type=""):
        self.method = method
        self.segs = segs
        self.query = query
        self.body = body
        self.content_type = content_type

    def json(self):
        """The JSON body, which every endpoint that reads one requires, sent as JSON."""
        mime = self.content_type.split(";")[0].strip().lower()
        if not (mime == "application/json" or mime.endswith("+json")):
            raise QdrantError(400, "Content type error")
        if self.body is None:
            raise QdrantError(400, "Format error in JSON body: EOF while parsing a value at "
                                   "line 1 column 0")
        return self.body


def _bool_param(query, name):
    v = query.get(name)
    if v is None:
        return None
    if v not in ("true", "false"):
        raise QdrantError(400, f"Query deserialize error: provided string was not `true` or "
                               f"`false` while parsing `{name}`")
    return v == "true"


def update_params(query):
    """`wait`, `ordering` and `timeout` of a write; the stand-in applies every write before
    it answers, so `wait` only chooses the status it reports."""
    wait = _bool_param(query, "wait")
    ordering = query.get("ordering")
    if ordering is not None and ordering not in ORDERINGS:
        raise QdrantError(400, f"Query deserialize error: unknown variant `{ordering}`, "
                               "expected one of `weak`, `medium`, `strong`")
    read_params(query)
    return bool(wait)


def read_params(query):
    timeout = query.get("timeout")
    if timeout is not None:
        if not timeout.isdigit():
            raise QdrantError(400, "Query deserialize error: invalid digit found in string")
        if int(timeout) < 1:
            raise validation_error([("timeout", f"value {timeout} invalid, must be 1 or larger")],
                                   "query parameters")
    consistency = query.get("consistency")
    if consistency is not None and consistency not in ("majority", "quorum", "all") and \
            not consistency.isdigit():
        raise QdrantError(400, "Query deserialize error: data did not match any variant of "
                               "untagged enum ReadConsistency")


def run(op, *args):
    """Calls the engine and answers its refusals as the server does."""
    try:
        return op(*args)
    except QdrantError:
        raise
    except Exception as e:
        msg = str(e)
        if msg.startswith("No point with id "):
            pid = msg[len("No point with id "):].split()[0]
            raise not_found(f"No point with id {pid} found") from e
        if msg.startswith("Validation failed: "):
            raise bad_request(msg[len("Validation failed: "):]) from e
        raise wrong_input(msg) from e


def update_result(coll, wait):
    return {"operation_id": coll.next_operation(),
            "status": "completed" if wait else "acknowledged"}


# --- service -----------------------------------------------------------------------

def version_info():
    return {"title": "qdrant - vector search engine", "version": VERSION}


def list_collections(store, req):
    return {"collections": [{"name": n} for n in store.collections]}


# --- collections -------------------------------------------------------------------

def collection(store, req):
    name = req.segs[1]
    if req.method == "GET":
        return store.get(name).info()
    if req.method == "PUT":
        read_params(req.query)
        store.create(name, req.json())
        return True
    if req.method == "DELETE":
        read_params(req.query)
        return store.delete(name)
    raise _no_route()


def collection_exists(store, req):
    return {"exists": req.segs[1] in store.collections}


def create_index(store, req):
    coll = store.get(req.segs[1])
    wait = update_params(req.query)
    body = expect_object(req.json(), "struct CreateFieldIndex")
    field = require(body, "field_name")
    if not isinstance(field, str):
        raise invalid_type(field, "a string")
    schema, params = field_schema(body.get("field_schema"))
    run(coll.shard.update, qe.UpdateOperation.create_field_index(field, schema))
    if params is not None:
        coll.index_params[field] = params
    else:
        coll.index_params.pop(field, None)
    return update_result(coll, wait)


def delete_index(store, req):
    coll = store.get(req.segs[1])
    wait = update_params(req.query)
    field = req.segs[3]
    run(coll.shard.update, qe.UpdateOperation.delete_field_index(field))
    coll.index_params.pop(field, None)
    return update_result(coll, wait)


# --- points: writes ----------------------------------------------------------------

def _points_of(body):
    """The points of an upsert body: a list of point structs, or a batch of columns."""
    if "points" in body:
        items = body["points"]
        if not isinstance(items, list):
            raise wire.no_variant("PointInsertOperations")
        points = []
        for i, p in enumerate(items):
            if not isinstance(p, dict) or "id" not in p or "vector" not in p:
                raise wire.no_variant("PointInsertOperations")
            pid = point_id(p["id"])
            vec = wire.point_vector(p["vector"], f"points[{i}].vector")
            points.append((pid, vec, wire.payload(p.get("payload"))))
        return points
    if "batch" in body:
        b = expect_object(body["batch"], "struct Batch")
        ids = point_ids(require(b, "ids"))
        vectors = require(b, "vectors")
        payloads = b.get("payloads")
        if isinstance(vectors, dict):
            columns = {}
            for name, col in vectors.items():
                if not isinstance(col, list):
                    raise wire.no_variant("BatchVectorStruct")
                columns[name] = col
            rows = [{name: col[i] for name, col in columns.items() if i < len(col)}
                    for i in range(len(ids))]
            if any(len(col) != len(ids) for col in columns.values()):
                raise validation_error([("batch", "number of ids and vectors must be equal")])
        elif isinstance(vectors, list):
            if len(vectors) != len(ids):
                raise validation_error([("batch", "number of ids and vectors must be equal")])
            rows = vectors
        else:
            raise wire.no_variant("BatchVectorStruct")
        if payloads is not None:
            if not isinstance(payloads, list):
                raise invalid_type(payloads, "a sequence")
            if len(payloads) != len(ids):
                raise validation_error([("batch", "number of ids and payloads must be equal")])
        return [(pid, wire.point_vector(rows[i], f"batch.vectors[{i}]"),
                 wire.payload(payloads[i]) if payloads is not None else None)
                for i, pid in enumerate(ids)]
    raise wire.no_variant("PointInsertOperations")


UPDATE_MODES = {"upsert": qe.UpdateMode.Upsert, "insert_only": qe.UpdateMode.InsertOnly,
                "update_only": qe.UpdateMode.UpdateOnly}


def upsert_points(store, req):
    coll = store.get(req.segs[1])
    wait = update_params(req.query)
    body = expect_object(req.json(), "PointInsertOperations")
    if body.get("shard_key") is not None:
        raise wire.not_served("shard keys")
    points = _points_of(body)
    condition = wire.filter_(body.get("update_filter"), "update_filter")
    mode = body.get("update_mode")
    if mode is not None and mode not in UPDATE_MODES:
        raise wire.format_error(f"unknown variant `{mode}`, expected one of `upsert`, "
                                "`insert_only`, `update_only`")
    for _, vec, _ in points:
        coll.check_vectors(vec)
    engine_points = [qe.Point(pid, vec, pl) for pid, vec, pl in points]
    kwargs = {}
    if condition is not None:
        kwargs["condition"] = condition
    if mode is not None:
        kwargs["update_mode"] = UPDATE_MODES[mode]
    run(coll.shard.update, qe.UpdateOperation.upsert_points(engine_points, **kwargs))
    return update_result(coll, wait)


def _selector(body):
    """A points selector: a list of ids, or a filter."""
    if "points" in body:
        return point_ids(body["points"]), None
    if "filter" in body:
        f = wire.filter_(body["filter"])
        return None, f if f is not None else qe.Filter()
    raise wire.no_variant("PointsSelector")


def delete_points(store, req):
    coll = store.get(req.segs[1])
    wait = update_params(req.query)
    body = expect_object(req.json(), "PointsSelector")
    if body.get("shard_key") is not None:
        raise wire.not_served("shard keys")
    ids, flt = _selector(body)
    if ids is not None:
        op = qe.UpdateOperation.delete_points(ids)
    else:
        op = qe.UpdateOperation.delete_points_by_filter(flt)
    run(coll.shard.update, op)
    return update_result(coll, wait)


def set_payload(store, req):
    """POST merges the given fields into each point's payload; PUT replaces the payload."""
    coll = store.get(req.segs[1])
    wait = update_params(req.query)
    body = expect_object(req.json(), "struct SetPayload")
    if body.get("shard_key") is not None:
        raise wire.not_served("shard keys")
    pl = require(body, "payload")
    if not isinstance(pl, dict):
        raise invalid_type(pl, "a map")
    key = body.get("key")
    if key is not None and not isinstance(key, str):
        raise invalid_type(key, "a string")
    ids = None if body.get("points") is None else point_ids(body["points"])
    flt = wire.filter_(body.get("filter"))
    if ids is None and flt is None:
        raise bad_request("Either list of point ids or filter must be provided")
    overwrite = req.method == "PUT"
    if ids is not None:
        make = qe.UpdateOperation.overwrite_payload if overwrite else qe.UpdateOperation.set_payload
        op = run(make, ids, pl, key)
    else:
        make = (qe.UpdateOperation.overwrite_payload_by_filter if overwrite
                else qe.UpdateOperation.set_payload_by_filter)
        op = run(make, flt, pl, key)
    run(coll.shard.update, op)
    return update_result(coll, wait)


def delete_payload(store, req):
    coll = store.get(req.segs[1])
    wait = update_params(req.query)
    body = expect_object(req.json(), "struct DeletePayload")
    keys = require(body, "keys")
    if not isinstance(keys, list) or not all(isinstance(k, str) for k in keys):
        raise invalid_type(keys, "a sequence of strings")
    ids = None if body.get("points") is None else point_ids(body["points"])
    flt = wire.filter_(body.get("filter"))
    if ids is None and flt is None:
        raise bad_request("Either list of point ids or filter must be provided")
    op = (qe.UpdateOperation.delete_payload(ids, keys) if ids is not None
          else qe.UpdateOperation.delete_payload_by_filter(flt, keys))
    run(coll.shard.update, op)
    return update_result(coll, wait)


def clear_payload(store, req):
    coll = store.get(req.segs[1])
    wait = update_params(req.query)
    ids, flt = _selector(expect_object(req.json(), "PointsSelector"))
    op = (qe.UpdateOperation.clear_payload(ids) if ids is not None
          else qe.UpdateOperation.clear_payload_by_filter(flt))
    run(coll.shard.update, op)
    return update_result(coll, wait)


# --- points: reads -----------------------------------------------------------------

def get_points(store, req):
    coll = store.get(req.segs[1])
    read_params(req.query)
    body = expect_object(req.json(), "struct PointRequest")
    ids = point_ids(require(body, "ids"))
    records = run(coll.shard.retrieve, ids, wire.with_payload(body.get("with_payload"), True),
                  wire.with_vector(body.get("with_vector"), False))
    return [wire.record_out(r) for r in records]


def get_point(store, req):
    coll = store.get(req.segs[1])
    read_params(req.query)
    raw = req.segs[3]
    pid = point_id(int(raw) if raw.isdigit() else raw)
    records = run(coll.shard.retrieve, [pid], True, True)
    if not records:
        raise not_found(f"No point with id {raw} found")
    return wire.record_out(records[0])


def scroll_points(store, req):
    coll = store.get(req.segs[1])
    read_params(req.query)
    body = req.json()
    points, next_offset = run(coll.shard.scroll, wire.scroll_request(body))
    return {"points": [wire.record_out(r) for r in points],
            "next_page_offset": None if next_offset is None else wire.id_out(next_offset)}


def count_points(store, req):
    coll = store.get(req.segs[1])
    read_params(req.query)
    body = req.json()
    return {"count": run(coll.shard.count, wire.count_request(body))}


def _check_query_vectors(coll, request_body):
    """Refuses a query on a vector the collection lacks, with the server's message, before
    the engine sees it."""
    def walk(node):
        if not isinstance(node, dict):
            return
        q = node.get("query")
        using = node.get("using") or ""
        if isinstance(q, dict) and "nearest" in q:
            q = q["nearest"]
        if isinstance(q, list) or (isinstance(q, dict) and "indices" in q):
            is_sparse = isinstance(q, dict)
            if is_sparse and using not in coll.sparse_names:
                if using in coll.dense:
                    raise wrong_input("Wrong usage of sparse vectors")
                raise wrong_input(f"Not existing vector name error: {using}")
            if not is_sparse and q and not isinstance(q[0], list):
                if using not in coll.dense:
                    if using in coll.sparse_names:
                        raise wrong_input("Wrong usage of sparse vectors")
                    raise wrong_input(f"Not existing vector name error: {using}")
                if len(q) != coll.dense[using]:
                    raise wrong_input(f"Vector dimension error: expected dim: "
                                      f"{coll.dense[using]}, got {len(q)}")
        pre = node.get("prefetch")
        for p in (pre if isinstance(pre, list) else [pre] if pre else []):
            walk(p)
    walk(request_body)


def query_points(store, req):
    coll = store.get(req.segs[1])
    read_params(req.query)
    body = req.json()
    request = wire.query_request(body)
    _check_query_vectors(coll, body)
    points = run(coll.shard.query, request)
    return {"points": [wire.scored_out(p) for p in points]}


def query_batch(store, req):
    coll = store.get(req.segs[1])
    read_params(req.query)
    body = expect_object(req.json(), "struct QueryRequestBatch")
    searches = require(body, "searches")
    if not isinstance(searches, list):
        raise invalid_type(searches, "a sequence")
    requests = [wire.query_request(s) for s in searches]
    for s in searches:
        _check_query_vectors(coll, s)
    return [{"points": [wire.scored_out(p) for p in run(coll.shard.query, r)]}
            for r in requests]


def _no_route():
    return QdrantError(404, "")


# (method, path pattern) -> handler; "*" stands for one path segment.
ROUTES = [
    ("GET", ("collections",), list_collections),
    ("GET", ("collections", "*"), collection),
    ("PUT", ("collections", "*"), collection),
    ("DELETE", ("collections", "*"), collection),
    ("GET", ("collections", "*", "exists"), collection_exists),
    ("PUT", ("collections", "*", "index"), create_index),
    ("DELETE", ("collections", "*", "index", "*"), delete_index),
    ("PUT", ("collections", "*", "points"), upsert_points),
    ("POST", ("collections", "*", "points"), get_points),
    ("POST", ("collections", "*", "points", "delete"), delete_points),
    ("POST", ("collections", "*", "points", "payload"), set_payload),
    ("PUT", ("collections", "*", "points", "payload"), set_payload),
    ("POST", ("collections", "*", "points", "payload", "delete"), delete_payload),
    ("POST", ("collections", "*", "points", "payload", "clear"), clear_payload),
    ("POST", ("collections", "*", "points", "scroll"), scroll_points),
    ("POST", ("collections", "*", "points", "count"), count_points),
    ("POST", ("collections", "*", "points", "query"), query_points),
    ("POST", ("collections", "*", "points", "query", "batch"), query_batch),
    ("GET", ("collections", "*", "points", "*"), get_point),
]


# Endpoints of the server that the stand-in does not serve: answered 501, so a test that
# reaches one learns it from the message, not from a 404 that looks like a wrong path.
UNSERVED = [(m, tuple(p.split("/"))) for m, p in (
    ("GET", "aliases"), ("POST", "collections/aliases"), ("GET", "cluster"),
    ("DELETE", "cluster/peer/*"), ("POST", "cluster/recover"), ("GET", "cluster/telemetry"),
    ("PATCH", "collections/*"), ("GET", "collections/*/aliases"),
    ("GET", "collections/*/cluster"), ("POST", "collections/*/cluster"),
    ("POST", "collections/*/facet"), ("GET", "collections/*/optimizations"),
    ("POST", "collections/*/points/batch"), ("POST", "collections/*/points/query/groups"),
    ("POST", "collections/*/points/search/matrix/offsets"),
    ("POST", "collections/*/points/search/matrix/pairs"),
    ("PUT", "collections/*/points/vectors"), ("POST", "collections/*/points/vectors/delete"),
    ("PUT", "collections/*/shards"), ("GET", "collections/*/shards"),
    ("POST", "collections/*/shards/delete"), ("GET", "collections/*/shards/*/snapshot"),
    ("GET", "collections/*/shards/*/snapshots"), ("POST", "collections/*/shards/*/snapshots"),
    ("DELETE", "collections/*/shards/*/snapshots/*"),
    ("GET", "collections/*/shards/*/snapshots/*"),
    ("PUT", "collections/*/shards/*/snapshots/recover"),
    ("POST", "collections/*/shards/*/snapshots/upload"),
    ("GET", "collections/*/snapshots"), ("POST", "collections/*/snapshots"),
    ("DELETE", "collections/*/snapshots/*"), ("GET", "collections/*/snapshots/*"),
    ("PUT", "collections/*/snapshots/recover"), ("POST", "collections/*/snapshots/upload"),
    ("PUT", "collections/*/vectors/*"), ("DELETE", "collections/*/vectors/*"),
    ("GET", "issues"), ("DELETE", "issues"), ("GET", "metrics"), ("GET", "quotas"),
    ("PUT", "quotas"), ("GET", "snapshots"), ("POST", "snapshots"),
    ("DELETE", "snapshots/*"), ("GET", "snapshots/*"), ("GET", "telemetry"))]


def _matches(pattern, segs):
    return len(pattern) == len(segs) and all(p == "*" or p == s for p, s in zip(pattern, segs))


def _unserved(store, req):
    raise wire.not_served(f"{req.method} /{'/'.join(req.segs)}")


def route(method, segs):
    """The handler for a request, or None. `segs` are the decoded path segments."""
    for m, pattern, handler in ROUTES:
        if m == method and _matches(pattern, segs):
            return handler
    for m, pattern in UNSERVED:
        if m == method and _matches(pattern, segs):
            return _unserved
    return None
