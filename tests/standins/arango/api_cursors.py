"""HTTP API: cursors, query validation, version and engine."""

import itertools
import time

from .api import dispatch, method_not_allowed, not_found, ok
from .errors import ArangoError
from .evaluator import execute

_cursor_ids = itertools.count(1000)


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


def _query_of(body):
    """(query, bind variables, batch size, options) of a cursor request, refused as the server does."""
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
    return query, bind_vars, batch_size, body.get("options") or {}


def _extra(ctx, started):
    """The cursor's `extra`: warnings and the query's statistics."""
    return {"warnings": ctx.warnings, "stats": {
        "writesExecuted": ctx.writes_executed, "writesIgnored": ctx.writes_ignored,
        "documentLookups": 0, "seeks": 0,
        "scannedFull": ctx.scanned_full, "scannedIndex": ctx.scanned_index,
        "cursorsCreated": 0, "cursorsRearmed": 0, "cacheHits": 0, "cacheMisses": 0,
        "filtered": ctx.filtered, "httpRequests": 0,
        "executionTime": time.perf_counter() - started, "peakMemoryUsage": 0,
        "intermediateCommits": 0}}


def _create_cursor(req):
    body = req.body()
    query, bind_vars, batch_size, options = _query_of(body)
    started = time.perf_counter()
    rows, ctx = execute(req.server, req.db, query, bind_vars)
    extra = _extra(ctx, started)
    if options.get("fullCount"):
        extra["stats"]["fullCount"] = len(rows)
    cur = Cursor(rows, batch_size, len(rows) if body.get("count") else None, extra,
                 bool(options.get("allowRetry")))
    out = cur.next_batch(201)
    if out["hasMore"]:
        req.db.cursors[cur.id] = cur
    else:
        # a result that fits in one batch is returned right away: no cursor, no id
        out.pop("id", None)
    return 201, out, {}


def _next_batch(req, cur):
    out = cur.next_batch(200)
    if not out["hasMore"] and not cur.allow_retry:
        del req.db.cursors[cur.id]
    return 200, out, {}


def _batch_by_id(req, cur, batch_id):
    """The latest batch again only with retries allowed; the next one either way (3.11.1 on)."""
    if batch_id == str(cur.batch_id) and cur.last is not None and cur.allow_retry:
        return 200, cur.last, {}
    if batch_id == str(cur.batch_id + 1) and cur.last is not None and cur.last["hasMore"]:
        return _next_batch(req, cur)
    raise ArangoError(1600, "batch id not found")


def _delete_cursor(req, cur):
    del req.db.cursors[cur.id]
    return 202, {"id": cur.id, "error": False, "code": 202}, {}


def _unknown(req, *args):
    not_found()


# The routes of one cursor, after its id; the cursor is looked up first.
_CURSOR_ROUTES = [
    ((), {"POST": _next_batch, "PUT": _next_batch, "DELETE": _delete_cursor}),
    (("*",), {"POST": _batch_by_id, None: _unknown}),
]


def api_cursor(req):
    p = req.parts
    if len(p) == 1:
        return dispatch([((), {"POST": _create_cursor})], req, ())
    cur = req.db.cursors.get(p[1])
    if cur is None:
        raise ArangoError(1600, "cursor not found: disposed or unknown cursor")
    return dispatch(_CURSOR_ROUTES, req, p[2:], cur)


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
