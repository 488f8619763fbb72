"""Helpers of the hybrid search tests: a small indexed corpus and ways to look at Redis and the
Qdrant stand-in."""

from __future__ import annotations

import json
import uuid

DIM = 32

# (file, name, language, text) of the indexed code entities
CORPUS = [
    ("src/parser.py", "parse_config", "python", "def parse_config(path): read the yaml config file and parse it"),
    ("src/parser.py", "ConfigError", "python", "class ConfigError(Exception): raised when the config is invalid"),
    ("src/cache.py", "lru_cache_get", "python", "def lru_cache_get(key): look up a key in the lru cache"),
    ("src/http.go", "ServeHTTP", "go", "func ServeHTTP(w, r) handles an http request and writes the response"),
    ("src/tokenize.rs", "tokenize", "rust", "fn tokenize(text) splits source text into tokens for the parser"),
    ("lib/retry.py", "retry_backoff", "python", "def retry_backoff(fn): retry with exponential backoff and jitter"),
    ("lib/mailer.go", "SendMail", "go", "func SendMail(to, body) sends an email through the smtp server"),
    ("web/app.ts", "renderPage", "typescript", "function renderPage(props) renders the page component to html"),
]


def point_id(n: int) -> str:
    return str(uuid.UUID(int=n + 1))


def entities(repo: str = "api", profile: str = "v1") -> list[dict]:
    out = []
    for n, (file, name, language, text) in enumerate(CORPUS):
        out.append({"id": point_id(n), "name": name, "type": "function", "file": file, "repo": repo,
                    "language": language, "text": text, "start_line": n + 1, "end_line": n + 5,
                    "sparse_profile": profile})
    return out


async def index(store, ents: list[dict]) -> None:
    """Writes the entities with the local dense and sparse vectors of their texts."""
    from quorvane.embeddings import get_embedding_service
    from quorvane.sparse import get_sparse_service
    from quorvane.storage import vossik

    texts = [e["text"] for e in ents]
    dense = get_embedding_service().encode(texts)
    sparse = [vossik.models.SparseVector(indices=s.indices, values=s.values)
              for s in get_sparse_service().embed_batch(texts)]
    await store.upsert_hybrid(ents, dense, sparse)


def search_keys(redis_server) -> list[str]:
    return sorted(redis_server.client().scan_iter(match="search:*"))


def cached(redis_server, key: str):
    raw = redis_server.client().get(key)
    return None if raw is None else json.loads(raw)


def queries(qdrant) -> list[dict]:
    """The bodies of the point queries the stand-in served."""
    return [r["body"] for r in qdrant.requests() if r["path"].endswith("/points/query")]


def debug_lines(caplog, prefix: str) -> list[str]:
    return [r.getMessage() for r in caplog.records
            if r.name == "quorvane.search.hybrid" and r.getMessage().startswith(prefix)]


async def canned_server(body: str):
    """An HTTP server on the running loop that answers every request with `body` (status 200)."""
    import asyncio

    data = body.encode()

    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.decode("latin-1").split("\r\n"):
                    if line.lower().startswith("content-length:"):
                        length = int(line.split(":", 1)[1])
                await reader.readexactly(length)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                             + str(len(data)).encode() + b"\r\n\r\n" + data)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    return f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}", server
