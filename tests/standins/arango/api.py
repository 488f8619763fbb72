"""Shared pieces of the HTTP API handlers. Each handler takes a Request and returns
(status, body, extra headers) or raises ArangoError; the caller holds the server lock."""

import json

from .errors import ArangoError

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


def dispatch(routes, req, parts, *context):
    """Calls the handler of `routes` for `parts`, the path segments the table's shapes describe,
    as handler(req, *context, *wildcards): "*" in a shape stands for any one segment. A shape
    maps methods to handlers; its `None` entry answers the other methods (by default 405)."""
    for shape, methods in routes:
        if len(shape) == len(parts) and all(s == "*" or s == p for s, p in zip(shape, parts)):
            handler = methods.get(req.method) or methods.get(None, _refuse_method)
            return handler(req, *context, *(p for s, p in zip(shape, parts) if s == "*"))
    not_found()


def _refuse_method(req, *args):
    method_not_allowed()


def method_not_allowed():
    raise ArangoError(405, "method not supported", code=405)


def not_found():
    raise ArangoError(404, "unknown path", code=404)
