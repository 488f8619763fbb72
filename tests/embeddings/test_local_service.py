"""LocalEmbeddingService through the native core double, and get_embedding_service."""

from __future__ import annotations

import asyncio
import json
import logging
import threading

import pytest

from quorvane import embeddings

MISSING = ("Rust core capability 'local_dense' required for local embedding but not found. Available: "
           "['commit_history']. Rebuild the Rust extension: maturin develop --release")


@pytest.fixture(autouse=True)
def _fresh_capabilities(monkeypatch):
    from quorvane import dastrow

    monkeypatch.setattr(dastrow, "_cached_capabilities", None)


def calls(core, name):
    return [c for c in core.control.calls if c[0] == name]


def test_construction_probes_and_logs_in_order(core, settings, caplog):
    caplog.set_level(logging.INFO, logger="quorvane.embeddings")
    core.control.dimension = 12
    svc = embeddings.LocalEmbeddingService()
    assert svc.dimension == 12 and svc._dimension == 12
    assert (svc._model_name, svc._batch_size) == ("local-mini", 32)
    assert calls(core, "local_embed_single") == [("local_embed_single", "test", "local-mini")]
    assert [r.getMessage() for r in caplog.records] == [
        "Loading local embedding model 'local-mini' (first run downloads ~640MB)...",
        "Local embedding model loaded: model=local-mini, dimension=12",
    ]


def test_missing_capability_raises_before_settings_or_logs(core, settings, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    core.control.capabilities = ["commit_history"]
    monkeypatch.delattr(settings, "local_embedding_model")  # would fail if it were read
    with pytest.raises(RuntimeError) as info:
        embeddings.LocalEmbeddingService()
    assert str(info.value) == MISSING
    assert not [r for r in caplog.records if r.name == "quorvane.embeddings"]


def test_missing_native_core_counts_as_missing_capability(no_core):
    with pytest.raises(RuntimeError, match="Available: \\[\\]"):
        embeddings.LocalEmbeddingService()


def test_encode_is_one_batch_call_and_ignores_the_task(core):
    svc = embeddings.LocalEmbeddingService()
    core.control.calls.clear()
    a = svc.encode(["first text", "second"], task="retrieval.query")
    b = svc.encode(["first text", "second"])
    assert a == b and len(a) == 2 and len(a[0]) == svc.dimension
    [first, second] = calls(core, "local_embed_batch")
    assert first == second
    assert first[1] == json.dumps({"texts": ["first text", "second"], "model": "local-mini", "batch_size": 32})


def test_empty_lists_make_no_native_call(core):
    svc = embeddings.LocalEmbeddingService()
    core.control.calls.clear()
    assert svc.encode([]) == []
    assert asyncio.run(svc.encode_async([])) == []
    assert core.control.calls == []


def test_single_forms_with_an_empty_text(core):
    svc = embeddings.LocalEmbeddingService()
    core.control.calls.clear()
    svc.encode_single("")
    assert calls(core, "local_embed_single") == [("local_embed_single", "", "local-mini")]
    asyncio.run(svc.encode_single_async(""))
    [(_, request)] = calls(core, "local_embed_batch")
    assert json.loads(request)["texts"] == [""]


def test_async_forms_run_on_a_pool_thread(core, monkeypatch):
    svc = embeddings.LocalEmbeddingService()
    seen = []
    real = core.local_embed_batch

    def spy(request):
        seen.append(threading.current_thread() is threading.main_thread())
        return real(request)

    monkeypatch.setattr(core, "local_embed_batch", spy)
    vector = asyncio.run(svc.encode_single_async("query text"))
    assert vector == svc.encode_single("query text")
    assert seen == [False]


@pytest.mark.parametrize("reply, error", [
    ("not json", json.JSONDecodeError),
    ('{"other": []}', KeyError),
])
def test_bad_batch_replies(core, monkeypatch, reply, error):
    svc = embeddings.LocalEmbeddingService()
    monkeypatch.setattr(core, "local_embed_batch", lambda request: reply)
    with pytest.raises(error):
        svc.encode(["x"])
    with pytest.raises(error):
        asyncio.run(svc.encode_async(["x"]))


def test_native_errors_propagate_unchanged(core):
    svc = embeddings.LocalEmbeddingService()
    boom = OSError("model file missing")
    core.control.failures["local_embed_single"] = boom
    with pytest.raises(OSError) as info:
        svc.encode_single("x")
    assert info.value is boom


def test_single_async_of_an_empty_reply_is_an_index_error(core, monkeypatch):
    svc = embeddings.LocalEmbeddingService()
    monkeypatch.setattr(core, "local_embed_batch", lambda request: '{"vectors": []}')
    with pytest.raises(IndexError):
        asyncio.run(svc.encode_single_async("x"))


@pytest.mark.parametrize("provider, cls", [
    ("local", embeddings.LocalEmbeddingService),
    ("Local", embeddings.EmbeddingService),
    ("local ", embeddings.EmbeddingService),
    ("remote", embeddings.EmbeddingService),
])
def test_get_embedding_service_picks_by_setting(settings, provider, cls):
    settings.embedding_provider = provider
    svc = embeddings.get_embedding_service()
    assert type(svc) is cls
    settings.embedding_provider = "local" if provider != "local" else "remote"
    assert embeddings.get_embedding_service() is svc


def test_failed_construction_leaves_the_slot_empty(core, settings):
    core.control.capabilities = []
    with pytest.raises(RuntimeError):
        embeddings.get_embedding_service()
    assert embeddings._embedding_service is None
    from quorvane import dastrow

    dastrow._cached_capabilities = None
    core.control.capabilities = ["local_dense"]
    assert isinstance(embeddings.get_embedding_service(), embeddings.LocalEmbeddingService)


def test_local_vectors_rank_related_code_first(core):
    svc = embeddings.LocalEmbeddingService()
    docs = ["def acquire_lock(self, name): take the redis lock with a fencing token",
            "def embed_texts(texts): call the embedding provider in batches",
            "class FileWatcher: watch a directory tree for changes"]
    vectors = svc.encode(docs)
    query = svc.encode_single("how is the lock acquired")

    def cos(a, b):
        return sum(x * y for x, y in zip(a, b))

    scores = [cos(query, v) for v in vectors]
    assert scores.index(max(scores)) == 0


async def test_cancelled_async_encode_leaves_the_service_working(core, monkeypatch):
    import time

    svc = embeddings.LocalEmbeddingService()
    real = core.local_embed_batch
    monkeypatch.setattr(core, "local_embed_batch", lambda request: (time.sleep(0.05), real(request))[1])
    task = asyncio.create_task(svc.encode_async(["slow"]))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await svc.encode_single_async("after") == svc.encode_single("after")


def test_gc_every_allocation(core):
    import gc

    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        svc = embeddings.LocalEmbeddingService()
        for _ in range(3):
            assert asyncio.run(svc.encode_async(["a", "b"])) == svc.encode(["a", "b"])
    finally:
        gc.set_threshold(*old)
