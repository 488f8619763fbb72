"""HTTP/1.1 transport of the stand-in: keep-alive connections, the server's JSON envelope,
fault injection (refusals, dropped connections, delays), the request log and the private
admin routes under /_standin/."""

import json
import logging
import time
from urllib.parse import parse_qsl, unquote, urlsplit

from ..http_server import StandinHandler, StandinHTTPServer as _HTTPServer, json_bytes as _json_bytes
from . import api, wire
from .collections import Store
from .errors import QdrantError

logger = logging.getLogger("standins.qdrant.server")


class Faults:
    """Pending refusals, dropped connections and delays, consumed by matching requests, and
    the log of the requests served."""

    def __init__(self):
        self.rules = []     # dicts: kind, count, path_contains, status, message, seconds
        self.delay = None   # a standing delay: {"seconds", "path_contains"}
        self.log = []

    def clear(self):
        self.rules.clear()
        self.delay = None
        self.log.clear()

    def take(self, path, kinds):
        for rule in self.rules:
            if rule["kind"] not in kinds:
                continue
            pc = rule.get("path_contains")
            if pc and pc not in path:
                continue
            rule["count"] -= 1
            if rule["count"] <= 0:
                self.rules.remove(rule)
            return rule
        return None

    def standing_delay(self, path):
        d = self.delay
        if d and (not d.get("path_contains") or d["path_contains"] in path):
            return d["seconds"]
        return 0.0


class StandinHTTPServer(_HTTPServer):
    def __init__(self, address):
        super().__init__(address, Handler)
        self.store = Store()
        self.faults = Faults()

    def server_close(self):
        super().server_close()
        with self.store.lock:
            self.store.close()


def _reject_constant(name):
    raise ValueError(f"{name} is not valid JSON")


def parse_json(raw):
    """A body as the server reads it: JSON only (no NaN or Infinity), None when empty."""
    if not raw.strip():
        return None
    try:
        return json.loads(raw, parse_constant=_reject_constant)
    except (ValueError, UnicodeDecodeError) as e:
        raise QdrantError(400, f"Format error in JSON body: {e}") from None


class Handler(StandinHandler):
    server_version = "qdrant"
    logger = logger

    def _read_body(self):
        return self.read_body()

    def _send(self, status, data, content_type="application/json"):
        self.send_answer(status, data, [("Content-Type", content_type)], head=self.command == "HEAD")

    def _answer(self, status, result, started):
        self._send(status, _json_bytes({"result": result, "status": "ok",
                                        "time": time.perf_counter() - started}))

    def _error(self, status, message, started):
        if status == 404 and not message:    # no such route: an empty answer
            self._send(404, b"", "text/plain")
            return
        self._send(status, _json_bytes({"status": {"error": message},
                                        "time": time.perf_counter() - started}))

    def _drop(self):
        self.drop()

    def _dispatch(self):
        started = time.perf_counter()
        raw = self._read_body()
        split = urlsplit(self.path)
        path = split.path
        query = dict(parse_qsl(split.query, keep_blank_values=True))
        srv = self.server

        if path.startswith("/_standin/"):
            self._admin(path, raw)
            return
        # Service routes stay out of the log and the faults: qdrant-client asks for the
        # version from a thread of its own, at no fixed moment.
        if self.command == "GET" and path in ("/healthz", "/livez", "/readyz"):
            self._send(200, f"{path[1:]} check passed".encode(), "text/plain")
            return
        if self.command == "GET" and path == "/":    # the version, outside the envelope
            self._send(200, _json_bytes(api.version_info()))
            return

        try:
            body = parse_json(raw)
            parse_error = None
        except QdrantError as e:
            body, parse_error = None, e
        with srv.store.lock:
            srv.faults.log.append({"method": self.command, "path": path, "query": query,
                                   "body": body})
            delay = srv.faults.take(path, ("delay",))
            seconds = delay["seconds"] if delay else srv.faults.standing_delay(path)
            rule = srv.faults.take(path, ("fail", "drop"))
        if seconds:
            time.sleep(seconds)
        if rule is not None:
            if rule["kind"] == "drop":
                self._drop()
            else:
                self._error(rule["status"], rule["message"], started)
            return

        segs = [unquote(s) for s in path.split("/") if s]
        handler = api.route(self.command, segs)
        if handler is None:
            self._error(404, "", started)
            return
        try:
            if parse_error is not None:
                raise parse_error
            with srv.store.lock:
                coll = srv.store.collections.get(segs[1]) if len(segs) > 2 else None
                token = wire.bool_match_ids.set(coll.ids_with_bool if coll else None)
                try:
                    result = handler(srv.store, api.Request(
                        self.command, segs, query, body, self.headers.get("Content-Type", "")))
                finally:
                    wire.bool_match_ids.reset(token)
        except QdrantError as e:
            self._error(e.status, e.message, started)
            return
        except BaseException as e:   # the engine panics with a BaseException
            if isinstance(e, (KeyboardInterrupt, SystemExit)):
                raise
            logger.exception("internal error on %s %s", self.command, path)
            self._error(500, f"Service internal error: {e}", started)
            return
        self._answer(200, result, started)

    def _admin(self, path, raw):
        srv = self.server
        try:
            body = json.loads(raw) if raw.strip() else {}
        except ValueError:
            self._send(400, _json_bytes({"status": {"error": "invalid JSON"}}))
            return
        method = self.command
        with srv.store.lock:
            if path == "/_standin/reset" and method == "POST":
                srv.store.reset()
                srv.faults.clear()
                result = {"reset": True}
            elif path == "/_standin/fail" and method == "POST":
                srv.faults.rules.append({
                    "kind": "fail", "count": int(body.get("count", 1)),
                    "path_contains": body.get("path_contains"),
                    "status": int(body.get("status", 500)),
                    "message": body.get("message") or "Service internal error: injected fault"})
                result = {"ok": True}
            elif path == "/_standin/drop" and method == "POST":
                srv.faults.rules.append({"kind": "drop", "count": int(body.get("count", 1)),
                                         "path_contains": body.get("path_contains")})
                result = {"ok": True}
            elif path == "/_standin/delay" and method == "POST":
                seconds = float(body.get("seconds", 0))
                if body.get("count") is None:
                    srv.faults.delay = ({"seconds": seconds,
                                         "path_contains": body.get("path_contains")}
                                        if seconds > 0 else None)
                else:
                    srv.faults.rules.append({"kind": "delay", "count": int(body["count"]),
                                             "seconds": seconds,
                                             "path_contains": body.get("path_contains")})
                result = {"ok": True}
            elif path == "/_standin/requests" and method == "GET":
                result = {"requests": list(srv.faults.log)}
            elif path == "/_standin/requests" and method == "DELETE":
                srv.faults.log.clear()
                result = {"ok": True}
            else:
                result = None
        if result is None:
            self._send(404, _json_bytes({"status": {"error": "unknown admin route"}}))
        else:
            self._send(200, _json_bytes(result))

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _dispatch

