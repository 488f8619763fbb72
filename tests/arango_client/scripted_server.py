"""A one-port HTTP/1.1 server whose answers a test scripts: a misbehaving ArangoDB, a proxy's
error page, or a server that never answers."""

from __future__ import annotations

import socket
import threading

from fixtures.scripted_http import Raw


class ScriptedServer:
    """Answers every request with `answer(method, path)`, which returns (status, body bytes), a
    `Raw` answer (fixtures.scripted_http: bytes as they are, then a close or a silence), or None
    to leave the request unanswered until the server closes. Records (method, path)."""

    def __init__(self, answer):
        self.answer = answer
        self.requests: list[tuple[str, str]] = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._conns: list[socket.socket] = []
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            worker = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            with self._lock:
                self._threads.append(worker)
            worker.start()

    def _serve(self, conn):
        stream = conn.makefile("rb")
        try:
            while not self._stop.is_set():
                line = stream.readline()
                if not line:
                    return
                method, path = line.decode().split(" ")[:2]
                length = 0
                while True:
                    header = stream.readline()
                    if header in (b"\r\n", b""):
                        break
                    name, _, value = header.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if length:
                    stream.read(length)
                with self._lock:
                    self.requests.append((method, path))
                reply = self.answer(method, path)
                if reply is None:
                    self._stop.wait()
                    return
                if isinstance(reply, Raw):
                    conn.sendall(reply.data)
                    if reply.hang:
                        self._stop.wait()
                    return
                status, body = reply
                head = (f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\n"
                        f"Content-Length: {len(body)}\r\n\r\n").encode()
                conn.sendall(head + (b"" if method == "HEAD" else body))
        except OSError:
            return
        finally:
            stream.close()
            conn.close()

    def close(self):
        self._stop.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self._lock:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            threads = list(self._threads)
        for thread in threads:
            thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
