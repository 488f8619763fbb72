"""Fixtures of the vector store tests: settings pointed at the Qdrant stand-in, a small
embedding size, a clean process-wide slot, and a recording client double."""

from __future__ import annotations

from fixtures.gc_pressure import _gc_every_allocation  # noqa: F401  (autouse)

import types
import uuid

import pytest

from quorvane.storage import vossik

DIM = 8


class SmallEmbeddings:
    dimension = DIM


@pytest.fixture(autouse=True)
def _small_vectors(monkeypatch):
    import quorvane.embeddings as embeddings

    monkeypatch.setattr(embeddings, "get_embedding_service", lambda: SmallEmbeddings())
    vossik._qdrant_storage = None
    yield
    vossik._qdrant_storage = None


@pytest.fixture
def qurl(qdrant, settings):
    settings.qdrant_url = qdrant.url
    return qdrant.url


@pytest.fixture
async def store(qurl):
    s = vossik.QdrantStorage()
    await s.connect()
    yield s
    await s.close()


def pid(n: int) -> str:
    return str(uuid.UUID(int=n))


def vec(*xs: float) -> list[float]:
    out = list(xs) + [0.0] * (DIM - len(xs))
    return out[:DIM]


def sparse(indices, values):
    return vossik.models.SparseVector(indices=list(indices), values=list(values))


def entity(n: int, **fields):
    e = {"id": pid(n), "file": fields.pop("file", f"f{n}.py"), "repo": fields.pop("repo", "r1")}
    e.update(fields)
    return e


class Recorder:
    """Stands in for the Qdrant client: records each call and answers from `replies`."""

    def __init__(self, replies=None):
        self.calls: list[tuple[str, dict]] = []
        self.replies = dict(replies or {})

    def __getattr__(self, name):
        async def call(*args, **kwargs):
            self.calls.append((name, {"args": args, **kwargs}))
            reply = self.replies.get(name)
            if isinstance(reply, list) and reply and callable(reply[0]):
                return reply.pop(0)()
            if callable(reply):
                return reply()
            return reply

        return call


def scored(id_, score, payload):
    return types.SimpleNamespace(id=id_, score=score, payload=payload)


@pytest.fixture
def recorder():
    return Recorder()
