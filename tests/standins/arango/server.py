"""HTTP/1.1 transport of the stand-in: keep-alive connections, Basic authentication,
routing under /_db/{name}/ and /_api/, fault injection and the private admin routes (both
shared with the other stand-ins)."""

import base64
import hmac
import json
import logging
import threading
import time
from urllib.parse import parse_qsl, unquote, urlsplit

from ..http_server import Faults, StandinHandler, StandinHTTPServer as _HTTPServer, json_bytes as _json_bytes
from .api import Request
from .routes import ROUTES
from .errors import ArangoError
from .storage import Server

logger = logging.getLogger("standins.arango.server")


class StandinHTTPServer(_HTTPServer):
    def __init__(self, address, username, password, use_indexes=True):
        super().__init__(address, Handler)
        self.state = Server(use_indexes=use_indexes)
        self.lock = threading.Lock()
        self.faults = Faults(fail_message="internal error", error_num=4)
        self.credentials = f"{username}:{password}".encode()

    def authorized(self, header):
        scheme, _, token = header.strip().partition(" ")
        if scheme.lower() != "basic":
            return False
        try:
            given = base64.b64decode(token.strip(), validate=True)
        except ValueError:
            return False
        return hmac.compare_digest(given, self.credentials)


class Handler(StandinHandler):
    server_version = "ArangoDB"
    logger = logger

    def _read_body(self):
        return self.read_body()

    def _send(self, status, body, headers=None, head=False):
        data = b"" if body is None else _json_bytes(body)
        fields = [("Content-Type", "application/json; charset=utf-8"), ("Server", "ArangoDB"),
                  ("X-Content-Type-Options", "nosniff"), *(headers or {}).items()]
        self.send_answer(status, data, fields, keep_alive_header=True, head=head)

    def _drop(self):
        self.drop()

    def _dispatch(self):
        raw = self._read_body()
        method = self.command
        split = urlsplit(self.path)
        path = split.path
        query = dict(parse_qsl(split.query, keep_blank_values=True))
        head = method == "HEAD"
        srv = self.server

        if not srv.authorized(self.headers.get("Authorization", "")):
            extra = {} if self.headers.get("X-Omit-Www-Authenticate") is not None else \
                {"Www-Authenticate": 'Basic, realm="ArangoDB"'}
            self._send(401, ArangoError(401).body(), extra, head)
            return

        if path.startswith("/_standin/"):
            self._admin(method, path, raw)
            return

        with srv.lock:
            srv.faults.log.append({"method": method, "path": path})
            delay = srv.faults.take(path, ("delay",))
            seconds = delay["seconds"] if delay else srv.faults.standing_delay(path)
            rule = srv.faults.take(path)
        if seconds:
            time.sleep(seconds)
        if rule is not None:
            if rule["kind"] == "drop":
                self._drop()
                return
            body = {"error": True, "code": rule["status"], "errorNum": rule["error_num"],
                    "errorMessage": rule["message"]}
            self._send(rule["status"], body, None, head)
            return

        segs = [unquote(s) for s in path.split("/") if s]
        db_name = "_system"
        if len(segs) >= 2 and segs[0] == "_db":
            db_name = segs[1]
            segs = segs[2:]
        try:
            with srv.lock:
                status, body, headers = self._route(method, segs, query, raw, db_name)
        except ArangoError as e:
            self._send(e.code, e.body(), None, head)
            return
        except Exception:   # a fault of the stand-in itself: answer like the server would
            logger.exception("internal error on %s %s", method, path)
            self._send(500, ArangoError(4).body(), None, head)
            return
        if head and status >= 400 and body is not None:
            body = None
        self._send(status, body, headers, head)

    def _route(self, method, segs, query, raw, db_name):
        srv = self.server
        db = srv.state.databases.get(db_name)
        if db is None:
            raise ArangoError(1228)
        if len(segs) >= 2 and segs[0] == "_api" and segs[1] in ROUTES:
            headers = {k.lower(): v for k, v in self.headers.items()}
            req = Request(method, segs[1:], query, headers, raw, db, srv.state)
            return ROUTES[segs[1]](req)
        if segs[:2] == ["_admin", "server"] and segs[2:] in (["availability"], ["role"]):
            return 200, {"mode": "default", "role": "SINGLE", "error": False,
                         "code": 200}, {}
        raise ArangoError(404, "unknown path", code=404)

    def _admin(self, method, path, raw):
        srv = self.server
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            self._send(400, {"error": True, "code": 400, "errorNum": 600,
                             "errorMessage": "invalid JSON"})
            return
        with srv.lock:
            result = srv.faults.admin(method, path, body, srv.state.reset)
        if result is None:
            self._send(404, ArangoError(404, "unknown path", code=404).body())
        else:
            self._send(200, result)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _dispatch


def serve(port, username, password, ready=None, use_indexes=True):
    httpd = StandinHTTPServer(("127.0.0.1", port), username, password, use_indexes)
    if ready is not None:
        ready(httpd.server_address[1])
    try:
        httpd.serve_forever(poll_interval=0.2)
    finally:
        httpd.server_close()
