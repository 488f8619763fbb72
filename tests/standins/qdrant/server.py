"""HTTP/1.1 transport of the stand-in: keep-alive connections, the server's JSON envelope,
fault injection (refusals, dropped connections, delays), the request log and the private
admin routes under /_standin/."""

import json
import logging
import time
from urllib.parse import parse_qsl, unquote, urlsplit

from ..http_server import Faults, StandinHandler, StandinHTTPServer as _HTTPServer, json_bytes as _json_bytes
from . import api, wire
from .collections import Store
from .errors import QdrantError

logger = logging.getLogger("standins.qdrant.server")


class StandinHTTPServer(_HTTPServer):
    def __init__(self, address):
        super().__init__(address, Handler)
        self.store = Store()
        self.faults = Faults(fail_message="Service internal error: injected fault")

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

        if path.startswith("/_standin/"):
            self._admin(path, raw)
            return
        if self._service_route(path):
            return
        try:
            body = parse_json(raw)
            parse_error = None
        except QdrantError as e:
            body, parse_error = None, e
        if self._injected_fault(path, query, body, started):
            return

        segs = [unquote(s) for s in path.split("/") if s]
        handler = api.route(self.command, segs)
        if handler is None:
            self._error(404, "", started)
            return
        try:
            if parse_error is not None:
                raise parse_error
            result = self._run(handler, segs, query, body)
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

    def _service_route(self, path) -> bool:
        """Answers the health and version routes. They stay out of the log and the faults:
        qdrant-client asks for the version from a thread of its own, at no fixed moment."""
        if self.command == "GET" and path in ("/healthz", "/livez", "/readyz"):
            self._send(200, f"{path[1:]} check passed".encode(), "text/plain")
            return True
        if self.command == "GET" and path == "/":    # the version, outside the envelope
            self._send(200, _json_bytes(api.version_info()))
            return True
        return False

    def _injected_fault(self, path, query, body, started) -> bool:
        """Logs the request, waits out a delay, and answers a pending refusal or drop."""
        srv = self.server
        with srv.store.lock:
            srv.faults.log.append({"method": self.command, "path": path, "query": query,
                                   "body": body})
            delay = srv.faults.take(path, ("delay",))
            seconds = delay["seconds"] if delay else srv.faults.standing_delay(path)
            rule = srv.faults.take(path)
        if seconds:
            time.sleep(seconds)
        if rule is None:
            return False
        if rule["kind"] == "drop":
            self._drop()
        else:
            self._error(rule["status"], rule["message"], started)
        return True

    def _run(self, handler, segs, query, body):
        store = self.server.store
        with store.lock:
            coll = store.collections.get(segs[1]) if len(segs) > 2 else None
            token = wire.bool_match_ids.set(coll.ids_with_bool if coll else None)
            try:
                return handler(store, api.Request(
                    self.command, segs, query, body, self.headers.get("Content-Type", "")))
            finally:
                wire.bool_match_ids.reset(token)

    def _admin(self, path, raw):
        srv = self.server
        try:
            body = json.loads(raw) if raw.strip() else {}
        except ValueError:
            self._send(400, _json_bytes({"status": {"error": "invalid JSON"}}))
            return
        with srv.store.lock:
            result = srv.faults.admin(self.command, path, body, srv.store.reset)
        if result is None:
            self._send(404, _json_bytes({"status": {"error": "unknown admin route"}}))
        else:
            self._send(200, _json_bytes(result))

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _dispatch

