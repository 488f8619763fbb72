"""The reference host's indexing pipeline, loaded from examples/host (the suite's own
`quorvane.indexer.pipeline` is the double), and readers of what it left in the stores."""

from __future__ import annotations

import importlib.util
import sys
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
REPO = "shop"

_spec = importlib.util.spec_from_file_location(
    "reference_pipeline", ROOT / "examples" / "host" / "quorvane" / "indexer" / "pipeline.py")
ref = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = ref  # dataclasses look their module up by name
_spec.loader.exec_module(ref)


PRICING = '''"""Prices."""

TAX_RATE = 0.2


def with_tax(amount):
    return round(amount * (1 + TAX_RATE), 2)


@cached
@other
def apply_discount(amount, percent):
    if percent > 100:
        raise ValueError("too much")
    return amount * (100 - percent) / 100


class Till(Base, mixins.Printable):
    def total(self, amount):
        return with_tax(apply_discount(amount, 0))

    def total(self, amount, percent):
        return with_tax(amount)
'''


async def points(store, repo: str = REPO) -> dict[str, dict]:
    """Payloads of the stored points by entity name (the last one of a name wins)."""
    out: dict[str, dict] = {}
    async for page in store.scroll_all_points(repo):
        for p in page:
            out[p.payload["name"]] = p.payload
    return out


def graph_entities(graph, repo: str = REPO) -> dict[str, dict]:
    return {e["name"]: e for e in graph._aql_dicts(
        "FOR e IN code_entities FILTER e.repo == @repo RETURN e", bind_vars={"repo": repo})}


class LockThatLooksHeld:
    """A lock whose every check passed just before it expired: the owner id and token of a
    real grant, and an `assert_held` that finds nothing wrong."""

    def __init__(self, owner_id: str, fencing_token: int) -> None:
        self.owner_id, self.fencing_token, self.lock_lost = owner_id, fencing_token, False

    async def assert_held(self, force: bool = False) -> None:
        return None


class Pause:
    """Holds the worker thread of the first call it wraps, once that call has returned, until
    `resume` is set, as a writer stalls when its lock expires in the middle of a file."""

    def __init__(self) -> None:
        self.paused = threading.Event()
        self.resume = threading.Event()

    def after(self, call):
        def paused(*args, **kwargs):
            result = call(*args, **kwargs)
            if not self.paused.is_set():
                self.paused.set()
                self.resume.wait(timeout=10)
            return result

        return paused


class PausedGraph(Pause):
    """The graph store's client; its first call of `step` (the fenced upsert unless told) pauses."""

    def __init__(self, graph, step: str = "upsert_entities_with_fencing") -> None:
        super().__init__()
        self._graph, self._step = graph, step

    def __getattr__(self, name: str):
        call = getattr(self._graph, name)
        return self.after(call) if name == self._step else call
