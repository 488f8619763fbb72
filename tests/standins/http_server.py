"""The HTTP/1.1 scaffolding every stand-in server shares: keep-alive connections, request
bodies (plain or chunked), answers whose headers and body leave in one write on a socket without
Nagle's delay, dropped connections, a threaded server, and the fault injection and request log
behind the private admin routes under /_standin/. Each stand-in adds its routes."""

from __future__ import annotations

import json
import logging
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def json_bytes(body) -> bytes:
    """Compact UTF-8 JSON, as the servers send it (no NaN or Infinity)."""
    return json.dumps(body, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")


class StandinHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Without TCP_NODELAY an answer written in two parts waits for the client's delayed ACK
    # (about 40 ms per keep-alive request); StreamRequestHandler.setup() sets it from this.
    disable_nagle_algorithm = True
    sys_version = ""
    logger = logging.getLogger("standins.http")

    def log_message(self, fmt, *args):
        self.logger.debug("%s " + fmt, self.address_string(), *args)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, socket.timeout):  # the client went away mid-request
            self.close_connection = True

    def read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send_answer(self, status: int, data: bytes, headers: list[tuple[str, str]], *,
                    keep_alive_header: bool = False, head: bool = False) -> None:
        """Status line, `headers`, Content-Length and (when closing) Connection, then the body,
        in one write."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        if self.close_connection:
            self.send_header("Connection", "Close" if keep_alive_header else "close")
        elif keep_alive_header:
            self.send_header("Connection", "Keep-Alive")
        self._headers_buffer.append(b"\r\n")
        if data and not head:
            self._headers_buffer.append(data)
        self.flush_headers()

    def drop(self) -> None:
        """Closes the connection without an answer."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class StandinHTTPServer(ThreadingHTTPServer):
    """One thread per connection. server_close() ends them: a client's idle keep-alive connection
    would otherwise keep its thread waiting for the next request after the server stopped (a
    thread a later test's fork would inherit)."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, *args, **kwargs):
        self._serving: dict = {}  # connection socket -> the thread serving it
        self._serving_lock = threading.Lock()
        super().__init__(*args, **kwargs)

    def process_request_thread(self, request, client_address):
        with self._serving_lock:
            self._serving[request] = threading.current_thread()
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self._serving_lock:
                self._serving.pop(request, None)

    def server_close(self):
        super().server_close()
        with self._serving_lock:
            serving = dict(self._serving)
        for connection in serving:
            try:
                connection.shutdown(socket.SHUT_RDWR)  # the thread reads the end of its connection
            except OSError:
                pass
        for thread in serving.values():
            thread.join(10)

    def handle_error(self, request, client_address):
        # A client that gave up (its time-out) leaves a broken pipe behind: not worth a traceback.
        import sys

        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class Faults:
    """Pending refusals, dropped connections and delays, consumed by matching requests, and the
    log of the requests served. Callers hold their server's lock.

    A refusal carries `status` and `message` (and `error_num` where the server's error bodies
    have one); every rule may name `path_contains`, a text the request path must hold."""

    def __init__(self, *, fail_message: str, error_num: int | None = None):
        self.rules: list[dict] = []   # dicts: kind, count, path_contains, and the kind's fields
        self.delay: dict | None = None  # a standing delay: {"seconds", "path_contains"}
        self.log: list[dict] = []
        self._fail_message = fail_message
        self._error_num = error_num

    def clear(self) -> None:
        self.rules.clear()
        self.delay = None
        self.log.clear()

    def take(self, path: str, kinds=("fail", "drop")) -> dict | None:
        """The first rule of one of `kinds` that matches `path`, counted down."""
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

    def standing_delay(self, path: str) -> float:
        d = self.delay
        if d and (not d.get("path_contains") or d["path_contains"] in path):
            return d["seconds"]
        return 0.0

    def _add(self, kind: str, body: dict, **fields) -> dict:
        self.rules.append({"kind": kind, "count": int(body.get("count", 1)),
                           "path_contains": body.get("path_contains"), **fields})
        return {"ok": True}

    def _fail(self, body: dict) -> dict:
        fields = {"status": int(body.get("status", 500)),
                  "message": body.get("message") or self._fail_message}
        if self._error_num is not None:
            fields["error_num"] = int(body.get("error_num", self._error_num))
        return self._add("fail", body, **fields)

    def _set_delay(self, body: dict) -> dict:
        seconds = float(body.get("seconds", 0))
        if body.get("count") is not None:
            return self._add("delay", body, seconds=seconds)
        self.delay = ({"seconds": seconds, "path_contains": body.get("path_contains")}
                      if seconds > 0 else None)
        return {"ok": True}

    def _clear_log(self, body: dict) -> dict:
        self.log.clear()
        return {"ok": True}

    _ADMIN_ROUTES = {
        ("POST", "/_standin/fail"): _fail,
        ("POST", "/_standin/drop"): lambda self, body: self._add("drop", body),
        ("POST", "/_standin/delay"): _set_delay,
        ("GET", "/_standin/requests"): lambda self, body: {"requests": list(self.log)},
        ("DELETE", "/_standin/requests"): _clear_log,
    }

    def admin(self, method: str, path: str, body: dict, reset) -> dict | None:
        """Answers one admin route: `reset()` empties the stand-in's own state for
        POST /_standin/reset. None for a route that does not exist."""
        if (method, path) == ("POST", "/_standin/reset"):
            reset()
            self.clear()
            return {"reset": True}
        route = self._ADMIN_ROUTES.get((method, path))
        return None if route is None else route(self, body)
