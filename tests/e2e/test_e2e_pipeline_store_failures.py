"""The reference host's pipeline when a store fails in the middle of its work: a server killed,
frozen or answering with a server error ends a full run with the store client's own error, and a
watcher's batch meets that error again at once for its later changes, sending nothing more; no
file is blamed for it, and a store's wait is never reported as a file's own work. A file's own
failure (one the native core refuses) still fails that file alone."""

from __future__ import annotations

import logging

import pytest
from pipeline_support import REPO, Relay, graph_entities, ref, watch_one_batch

from quorvane.storage import pelloran, tarnelle, vossik

FILES = ("f0.py", "f1.py", "f2.py", "f3.py")


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / REPO
    root.mkdir()
    for number, name in enumerate(FILES):
        (root / name).write_text(f"def step_{number}():\n    return {number}\n")
    return root


class Faulty:
    """One store reached through a relay, with a short request limit, that a test can fail."""

    def __init__(self, store: str, relay: Relay, server) -> None:
        self.store, self.relay, self._server = store, relay, server

    def fail(self, fault: str) -> None:
        if fault == "killed":
            self.relay.kill()
        elif fault == "frozen":
            self.relay.freeze()
        elif self.store == "graph":
            self._server.fail_next(status=503, error_num=503, message="service unavailable")
        else:
            self._server.fail_next(status=503)


@pytest.fixture(params=["graph", "vectors"])
async def faulty(request, stores, arango, settings, monkeypatch):
    """The graph store or the vector store behind a relay, whose client gives up after a second."""
    if request.param == "graph":
        relay = Relay(arango.url)

        class ShortLimit(tarnelle.ArangoDBClient):
            def __init__(self, hosts="http://127.0.0.1:8529", request_timeout=1.0):
                super().__init__(hosts, request_timeout=request_timeout)

        monkeypatch.setattr(tarnelle, "ArangoDBClient", ShortLimit)
        monkeypatch.setattr(settings, "arango_url", relay.url)
        graph = tarnelle.ArangoClient()
        graph.connect()
        monkeypatch.setattr(tarnelle, "_arango_client", graph)
        yield Faulty("graph", relay, arango)
        graph.close()
    else:
        relay = Relay(stores.qdrant_server.url)
        await stores.vectors._client.close()
        stores.vectors._client = vossik.AsyncQdrantClient(url=relay.url, timeout=1.0)
        yield Faulty("vectors", relay, stores.qdrant_server)
    relay.kill()


def store_error(faulty: Faulty) -> tuple[type, ...]:
    """The errors the store's own client raises."""
    if faulty.store == "graph":
        return (tarnelle.ArangoDBClient.ArangoError,)
    return (vossik.HttpError, vossik.UnexpectedResponse)


def warnings_of(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING and "pipeline" in r.name]


@pytest.mark.parametrize("fault", ["killed", "frozen", "a server error"])
async def test_a_store_failing_mid_run_ends_the_full_index_with_its_own_error(faulty, tree, monkeypatch, caplog,
                                                                              fault):
    monkeypatch.setattr(ref.stores, "STORE_WAIT_REPORT", 0.2)
    reports: list = []

    def progress(report) -> None:
        reports.append(report)
        if report.files_done == 1 and report.waiting_for is None:
            faulty.fail(fault)

    caplog.set_level(logging.WARNING)
    with pytest.raises(store_error(faulty)) as caught:
        await ref.IndexingPipeline(REPO).index_repository(tree, progress=progress)
    assert ref.store_failure(caught.value)
    assert warnings_of(caplog) == []  # no file is blamed for the store
    assert max(r.files_done for r in reports) == 1
    waits = [r for r in reports if r.waiting_for is not None]
    if fault == "frozen":  # the wait is the store's, not the next file's
        store = {"graph": "the graph store", "vectors": "the vector store"}[faulty.store]
        assert waits and {(r.waiting_for, r.next_file) for r in waits} == {(store, None)}
        assert reports[-1] == waits[-1]
    else:
        assert waits == []


@pytest.mark.parametrize("fault", ["killed", "frozen"])
async def test_a_store_failing_mid_batch_fails_the_batchs_later_changes_at_once(faulty, stores, tree, monkeypatch,
                                                                                caplog, fault):
    from quorvane import watcher

    batch = {(watcher.Change.added, str(tree / name)) for name in FILES}
    stored_after: list[int] = []  # entities the graph store holds after each change

    def on_result(result) -> None:
        if not stored_after:
            faulty.fail(fault)
        stored_after.append(len(graph_entities(stores.graph)))

    caplog.set_level(logging.WARNING, logger="quorvane.watcher")
    results = await watch_one_batch(monkeypatch, tree, batch, on_result=on_result)
    assert [r["status"] for r in results] == ["indexed", "error", "error", "error"]
    assert len({r["error"] for r in results[1:]}) == 1  # the one error of the store, again at once
    # the later changes sent nothing: the graph store holds what it held after the failure
    assert len(set(stored_after[1:])) == 1
    commit_step = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Commit processing error")]
    assert commit_step == [f"Commit processing error (non-fatal): {results[1]['error']}"]


async def test_a_store_failure_is_kept_for_its_grant_only(stores, tree):
    pipeline = ref.IndexingPipeline(REPO)
    async with pelloran.IndexLock(stores.cache, REPO) as lock:
        stores.qdrant_server.fail_next(status=503, path_contains="points")
        with pytest.raises(vossik.UnexpectedResponse) as first:
            await pipeline.index_file(tree / "f0.py", repo_root=tree, lock=lock)
        seen = len(stores.qdrant_server.requests)
        with pytest.raises(vossik.UnexpectedResponse) as again:  # the same grant: failed at once
            await pipeline.remove_file("f1.py", lock=lock)
        assert again.value is first.value
        assert len(stores.qdrant_server.requests) == seen
    async with pelloran.IndexLock(stores.cache, REPO) as lock:  # the next grant tries the store again
        assert (await pipeline.index_file(tree / "f0.py", repo_root=tree, lock=lock))["status"] == "indexed"
    assert "step_0" in graph_entities(stores.graph)


async def test_a_file_the_native_core_refuses_fails_alone(stores, tree, core, monkeypatch, caplog):
    real = core.sparse_embed_batch

    def refusing(texts: str, profile: str) -> str:
        if "step_2" in texts:
            raise ValueError("text refused")
        return real(texts, profile)

    monkeypatch.setattr(core, "sparse_embed_batch", refusing)
    caplog.set_level(logging.WARNING)
    totals = await ref.IndexingPipeline(REPO).index_repository(tree)
    assert (totals["files"], totals["failed"]) == (3, ["f2.py"])
    assert [m for m in warnings_of(caplog) if "f2.py" in m] == ["Failed to index f2.py: text refused"]
    assert "f2.py" not in stores.graph.load_change_detection_state(REPO)["stat_cache"]  # the next run takes it again
