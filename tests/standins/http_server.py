"""The HTTP/1.1 scaffolding every stand-in server shares: keep-alive connections, request
bodies (plain or chunked), answers whose headers and body leave in one write on a socket without
Nagle's delay, dropped connections, and a threaded server. Each stand-in adds its routes."""

from __future__ import annotations

import json
import logging
import socket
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
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that gave up (its time-out) leaves a broken pipe behind: not worth a traceback.
        import sys

        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)
