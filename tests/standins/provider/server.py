"""Fake embedding provider on 127.0.0.1, for driving the real client over HTTP.

Endpoints:
- POST <prefix>/v1/embeddings                            (OpenAI-compatible)
- POST <prefix>/v1beta/models/<model>:batchEmbedContents (Gemini batch)
- POST /_control                                          (faults and key, for a server in another process)

Every vector is a deterministic function of its text and the asked size (default 8), so a test
can check the order of the reply. Faults are taken one per request from `faults`, in order:

- "ok" answers normally (a placeholder for a request that is not to fail)
- "slow:<seconds>" answers normally after a pause (a client time-out fires first)
- "429", "500", "503", ... answers that status with a JSON error body
- "drop" closes the connection without an answer
- "cut_headers" sends the status line and part of the headers, then closes the connection
- "wrong_count" answers one vector fewer than texts were sent
- "malformed" answers 200 with a body that is not JSON
- "shuffled" (OpenAI only) answers the items in reverse order, each with its right "index"

With `key` set, a request without that key gets 401 whose body echoes the key it was given.

Run alone (`python -m standins.provider.server`) it prints its port and serves until killed.
"""

from __future__ import annotations

import json
import re
import threading
import time
import zlib
from urllib.parse import unquote

from ..http_server import StandinHandler, StandinHTTPServer

_GEMINI_PATH = re.compile(r"^/v1beta/models/([^/:]+):batchEmbedContents$")


def vector_for(text: str, size: int) -> list[float]:
    """The fake model: a short deterministic vector per text."""
    seed = zlib.crc32(text.encode("utf-8", "surrogatepass")) or 1
    return [((seed * (i + 7)) % 1009) / 1009.0 for i in range(size)]


class _Handler(StandinHandler):
    server: "_Server"

    def _send(self, status: int, body: bytes, content_type: str = "application/json") -> None:
        self.send_answer(status, body, [("Content-Type", content_type)])

    def _send_json(self, status: int, value) -> None:
        self._send(status, json.dumps(value).encode())

    def do_POST(self):  # noqa: N802
        fake = self.server.fake
        raw = self.read_body()
        if self.path == "/_control":
            fake.configure(**json.loads(raw))
            self._send_json(200, {"ok": True})
            return
        path = self.path
        api = "openai" if path == "/v1/embeddings" else "gemini" if _GEMINI_PATH.match(path) else None
        if api is None:
            self._send_json(404, {"error": {"message": f"no route {path}"}})
            return
        body = json.loads(raw)
        record = {"api": api, "path": path, "headers": dict(self.headers.items()), "body": body}
        fault = fake.record(record)
        if fault and fault.startswith("slow:"):
            time.sleep(float(fault.split(":", 1)[1]))
            fault = None
        if fault == "drop":
            self.drop()
            return
        if fault == "cut_headers":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
            self.wfile.flush()
            self.drop()
            return
        if fault and fault.isdigit():
            self._send_json(int(fault), {"error": {"code": int(fault), "message": "injected failure"}})
            return
        if fault == "malformed":
            self._send(200, b"<html>not json</html>", "text/html")
            return
        given = self.headers.get("Authorization", "").removeprefix("Bearer ") if api == "openai" \
            else self.headers.get("x-goog-api-key", "")
        if fake.key is not None and given != fake.key:
            self._send_json(401, {"error": {"message": f"Incorrect API key provided: {given}"}})
            return
        if api == "openai":
            texts = body["input"]
            size = body.get("dimensions") or 8
            items = [{"object": "embedding", "index": i, "embedding": vector_for(t, size)}
                     for i, t in enumerate(texts)]
            if fault == "wrong_count":
                items = items[:-1]
            if fault == "shuffled":
                items.reverse()
            self._send_json(200, {"object": "list", "data": items, "model": body["model"],
                                  "usage": {"prompt_tokens": 0, "total_tokens": 0}})
        else:
            model = unquote(_GEMINI_PATH.match(path).group(1))
            reqs = body["requests"]
            out = [{"values": vector_for(r["content"]["parts"][0]["text"], r.get("outputDimensionality") or 8)}
                   for r in reqs]
            if fault == "wrong_count":
                out = out[:-1]
            record["model"] = model
            self._send_json(200, {"embeddings": out})


class _Server(StandinHTTPServer):
    fake: "FakeProvider"


class FakeProvider:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.requests: list[dict] = []
        self.faults: list[str] = []
        self.key: str | None = None
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.fake = self
        self._thread: threading.Thread | None = None

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def configure(self, faults: list[str] | None = None, key: str | None = None, clear: bool = False) -> None:
        with self._lock:
            if clear:
                self.requests.clear()
            if faults is not None:
                self.faults = list(faults)
            self.key = key

    def record(self, request: dict) -> str | None:
        with self._lock:
            self.requests.append(request)
            fault = self.faults.pop(0) if self.faults else None
            return None if fault == "ok" else fault

    def start(self) -> "FakeProvider":
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), name="fake-provider",
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        if self._thread:
            self._thread.join()


def main() -> None:
    fake = FakeProvider()
    print(fake.port, flush=True)
    fake._server.serve_forever()


if __name__ == "__main__":
    main()
