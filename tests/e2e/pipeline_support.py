"""The reference host's indexing pipeline, loaded from examples/host (the suite's own
`quorvane.indexer.pipeline` is the double), readers of what it left in the stores, the file watcher
over one batch, and a relay that plays a store's server killed or frozen in the middle of a run."""

from __future__ import annotations

import importlib.util
import selectors
import socket
import sys
import threading
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
REPO = "shop"

PACKAGE = ROOT / "examples" / "host" / "quorvane" / "indexer" / "pipeline"
_spec = importlib.util.spec_from_file_location("reference_pipeline", PACKAGE / "__init__.py",
                                               submodule_search_locations=[str(PACKAGE)])
ref = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = ref  # its modules import each other through the package's name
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


async def watch_one_batch(monkeypatch, root, batch, pipeline_class=None, cache=None, on_result=None) -> list[dict]:
    """Runs the file watcher over one batch of changes, through the reference pipeline (or
    `pipeline_class`) and the cache `cache` when given; returns the change results, each of
    which is also handed to `on_result` when given."""
    from quorvane import watcher

    async def one_batch(path, **kwargs):
        yield batch

    monkeypatch.setattr(watcher, "awatch", one_batch)
    monkeypatch.setattr(watcher, "IndexingPipeline", pipeline_class or ref.IndexingPipeline)
    if cache is not None:
        async def get_redis():
            return cache

        monkeypatch.setattr(watcher, "get_redis", get_redis)
    results: list[dict] = []

    def received(result: dict) -> None:
        results.append(result)
        if on_result is not None:
            on_result(result)

    assert await watcher.FileWatcher(root, REPO).watch(received) is None
    return results


class Relay:
    """A TCP relay on 127.0.0.1 in front of the server at `url`: `url` of the relay is where a
    client goes. `kill()` plays the server's death (every connection closed, new ones refused),
    `freeze()` a server stopped with SIGSTOP (connections are taken, nothing passes either way)."""

    def __init__(self, url: str) -> None:
        target = urllib.parse.urlsplit(url)
        self._target = (target.hostname, target.port)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self._frozen = threading.Event()
        self._killed = threading.Event()
        self._open: list[socket.socket] = []
        self._guard = threading.Lock()
        threading.Thread(target=self._accept, name="relay-accept", daemon=True).start()

    def freeze(self) -> None:
        self._frozen.set()

    def kill(self) -> None:
        self._killed.set()
        for sock in [self._listener, *self._open]:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def _accept(self) -> None:
        while not self._killed.is_set():
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = socket.create_connection(self._target)
            with self._guard:
                self._open += [client, server]
            threading.Thread(target=self._pass_on, args=(client, server), name="relay", daemon=True).start()

    def _pass_on(self, client: socket.socket, server: socket.socket) -> None:
        other = {client: server, server: client}
        with selectors.DefaultSelector() as selector:
            for sock in other:
                selector.register(sock, selectors.EVENT_READ)
            while not self._killed.is_set():
                if self._frozen.is_set():
                    self._killed.wait(0.05)
                    continue
                for key, _ in selector.select(timeout=0.05):
                    try:
                        data = key.fileobj.recv(65536)
                        if data:
                            other[key.fileobj].sendall(data)
                            continue
                    except OSError:
                        pass
                    for sock in other:  # one side closed: so does the other
                        try:
                            sock.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
                    return
