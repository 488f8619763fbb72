"""EmbeddingService against the fake provider over HTTP: batching, task types, spans, errors."""

from __future__ import annotations

import asyncio
import json
import logging

import pytest

from quorvane import embeddings
from fixtures.polling import until
from standins.provider.server import vector_for


def texts_of(requests):
    return [r["body"]["input"] for r in requests]


def test_task_type_map_and_resolution():
    assert list(embeddings._TASK_TYPE_MAP.items()) == [
        ("retrieval.passage", "RETRIEVAL_DOCUMENT"),
        ("retrieval.query", "RETRIEVAL_QUERY"),
        ("retrieval.document", "RETRIEVAL_DOCUMENT"),
        ("code_retrieval.query", "CODE_RETRIEVAL_QUERY"),
    ]


@pytest.mark.parametrize("task, provider_task", [
    ("retrieval.query", "RETRIEVAL_QUERY"),
    ("code_retrieval.query", "CODE_RETRIEVAL_QUERY"),
    ("RETRIEVAL_QUERY", "RETRIEVAL_QUERY"),
    ("Retrieval.Query", "RETRIEVAL.QUERY"),
    ("clustering", "CLUSTERING"),
])
def test_resolve_task_type(provider_settings, task, provider_task):
    assert embeddings.EmbeddingService()._resolve_task_type(task) == provider_task


def test_task_that_is_not_text_fails_before_a_span(provider_settings, spans):
    with pytest.raises(AttributeError):
        embeddings.EmbeddingService().encode(["x"], task=3)
    assert spans.spans == []


def test_constructor_reads_five_settings(provider_settings):
    svc = embeddings.EmbeddingService()
    assert (svc._model, svc._batch_size, svc._dimension, svc._timeout, svc._max_retries) == (
        "openai/fake-embed", 2, 8, 5.0, 2)
    assert svc.dimension == 8


def test_missing_setting_fails_constructor(provider_settings):
    del provider_settings.embedding_timeout
    with pytest.raises(AttributeError):
        embeddings.EmbeddingService()


@pytest.mark.parametrize("count, batches", [(2, [2]), (3, [2, 1]), (5, [2, 2, 1])])
def test_encode_batches_and_debug_lines(provider_settings, fake_provider, caplog, count, batches):
    texts = [f"text number {i}" for i in range(count)]
    caplog.set_level(logging.DEBUG, logger="quorvane.embeddings")
    vectors = embeddings.EmbeddingService().encode(texts)
    assert vectors == [vector_for(t, 8) for t in texts]
    assert [len(b) for b in texts_of(fake_provider.requests)] == batches
    lines = [r.getMessage() for r in caplog.records if r.name == "quorvane.embeddings"]
    n = len(batches)
    assert lines == ([] if n == 1 else [f"Embedded batch {i}/{n}" for i in range(1, n + 1)])


def test_encode_async_batches(provider_settings, fake_provider):
    texts = [f"t{i}" for i in range(5)]
    vectors = asyncio.run(embeddings.EmbeddingService().encode_async(texts))
    assert vectors == [vector_for(t, 8) for t in texts]
    assert [len(b) for b in texts_of(fake_provider.requests)] == [2, 2, 1]


def test_empty_list_makes_no_request_span_or_log(provider_settings, fake_provider, spans, caplog):
    caplog.set_level(logging.DEBUG)
    svc = embeddings.EmbeddingService()
    first = svc.encode([])
    assert first == [] and first is not svc.encode([])
    assert asyncio.run(svc.encode_async([])) == []
    assert fake_provider.requests == [] and spans.spans == []
    assert not [r for r in caplog.records if r.name.startswith("quorvane.embeddings")]


def test_default_tasks_of_single_forms(settings, fake_provider):
    settings.embedding_provider = "provider"
    settings.embedding_model = "gemini/fake-embed"
    settings.embedding_dimension = 4
    svc = embeddings.EmbeddingService()
    assert svc.encode_single("alpha") == vector_for("alpha", 4)
    assert asyncio.run(svc.encode_single_async("beta")) == vector_for("beta", 4)
    tasks = [r["body"]["requests"][0]["taskType"] for r in fake_provider.requests]
    assert tasks == ["RETRIEVAL_DOCUMENT", "RETRIEVAL_QUERY"]


def test_encode_span_attributes(provider_settings, fake_provider, spans):
    long_text = "x" * 500
    embeddings.EmbeddingService().encode([long_text, "b", "c"], task="retrieval.query")
    [span] = spans.spans
    assert (span.name, span.kind, span.tracer_name, span.ended) == (
        "embeddings.encode", "EMBEDDING", "quorvane.embeddings", True)
    assert list(span.attributes) == ["embedding.model_name", "metadata.embedding.task",
                                     "metadata.embedding.text_count", "input.value", "output.value"]
    assert span.attributes["embedding.model_name"] == "openai/fake-embed"
    assert span.attributes["metadata.embedding.task"] == "retrieval.query"
    assert span.attributes["metadata.embedding.text_count"] == 3
    assert json.loads(span.attributes["input.value"]) == {"task": "retrieval.query", "text_preview": "x" * 200}
    assert json.loads(span.attributes["output.value"]) == {"vectors_count": 3, "vector_dimension": 8}


def test_async_span_name_and_short_preview(provider_settings, fake_provider, spans):
    asyncio.run(embeddings.EmbeddingService().encode_async(["0123456789"]))
    [span] = spans.spans
    assert span.name == "embeddings.encode_async"
    assert json.loads(span.attributes["input.value"])["text_preview"] == "0123456789"


def test_vector_dimension_is_the_configured_one(provider_settings, fake_provider, spans, monkeypatch):
    # The provider answers 8 entries while the service was configured for 16.
    provider_settings.embedding_dimension = 16
    svc = embeddings.EmbeddingService()
    monkeypatch.setattr(svc, "_dimension", 16)

    real = embeddings.provider_client

    class EightWide:
        def embed(self, **kw):
            return real.embed(**{**kw, "dimensions": 8})

    monkeypatch.setattr(embeddings, "provider_client", EightWide())
    [vector] = svc.encode(["a"])
    assert len(vector) == 8 and svc.dimension == 16
    assert json.loads(spans.spans[0].attributes["output.value"])["vector_dimension"] == 16


@pytest.mark.parametrize("mode", ["blocking", "async"])
def test_provider_error_in_second_of_three_batches(provider_settings, fake_provider, spans, mode):
    fake_provider.faults = ["ok", "400"]
    svc = embeddings.EmbeddingService()
    with pytest.raises(embeddings.EmbeddingProviderError) as info:
        if mode == "blocking":
            svc.encode(["a", "b", "c", "d", "e"])
        else:
            asyncio.run(svc.encode_async(["a", "b", "c", "d", "e"]))
    [span] = spans.spans
    assert span.errors == [info.value] and span.ended and span.exit_exception is embeddings.EmbeddingProviderError
    assert "output.value" not in span.attributes
    assert len(fake_provider.requests) == 2


def test_reply_item_without_embedding_is_a_recorded_key_error(provider_settings, spans, monkeypatch):
    class NoVectors:
        def embed(self, **kw):
            return type("Reply", (), {"data": [{"vector": [1.0]}]})()

    monkeypatch.setattr(embeddings, "provider_client", NoVectors())
    with pytest.raises(KeyError):
        embeddings.EmbeddingService().encode(["a"])
    assert isinstance(spans.spans[0].errors[0], KeyError)


def test_failing_output_attribute_is_recorded(provider_settings, fake_provider, spans, monkeypatch):
    boom = ValueError("span store full")

    def refuse(span, attributes):
        raise boom

    monkeypatch.setattr(embeddings, "set_span_attributes", refuse)
    with pytest.raises(ValueError) as info:
        embeddings.EmbeddingService().encode(["a"])
    assert info.value is boom and spans.spans[0].errors == [boom]


def test_errors_before_the_span_are_not_recorded(provider_settings, spans, monkeypatch):
    def broken(value):
        raise RuntimeError("cannot serialise")

    monkeypatch.setattr(embeddings, "serialize_for_span", broken)
    with pytest.raises(RuntimeError, match="cannot serialise"):
        embeddings.EmbeddingService().encode(["a"])
    assert spans.spans == []


def test_client_is_looked_up_at_call_time_with_six_arguments(provider_settings, monkeypatch):
    seen = []

    class Recorder:
        def embed(self, **kw):
            seen.append(("embed", kw))
            return type("Reply", (), {"data": [{"embedding": [float(i)]} for i in range(len(kw["input"]))]})()

        async def embed_async(self, **kw):
            seen.append(("embed_async", kw))
            return self.embed(**kw)

    svc = embeddings.EmbeddingService()
    monkeypatch.setattr(embeddings, "provider_client", Recorder())
    assert svc.encode(["a", "b", "c"], task="code_retrieval.query") == [[0.0], [1.0], [0.0]]
    assert asyncio.run(svc.encode_single_async("q")) == [0.0]
    assert seen[0] == ("embed", {"model": "openai/fake-embed", "input": ["a", "b"], "dimensions": 8,
                                 "task_type": "CODE_RETRIEVAL_QUERY", "timeout": 5.0, "num_retries": 2})
    assert [s[0] for s in seen] == ["embed", "embed", "embed_async", "embed"]
    assert seen[2][1]["task_type"] == "RETRIEVAL_QUERY" and seen[2][1]["input"] == ["q"]


def test_single_of_an_empty_reply_is_an_index_error(provider_settings, monkeypatch):
    class Empty:
        def embed(self, **kw):
            return type("Reply", (), {"data": []})()

    monkeypatch.setattr(embeddings, "provider_client", Empty())
    with pytest.raises(IndexError):
        embeddings.EmbeddingService().encode_single("a")


async def test_cancellation_at_the_request_is_not_recorded(provider_settings, fake_provider, spans):
    fake_provider.faults = ["slow:0.5"]
    task = asyncio.create_task(embeddings.EmbeddingService().encode_async(["a", "b", "c"]))
    while not fake_provider.requests:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    [span] = spans.spans
    assert span.errors == [] and span.ended and span.exit_exception is asyncio.CancelledError


@pytest.mark.parametrize("batch", [0, 1, 2])
async def test_cancel_while_each_batch_is_in_flight(provider_settings, fake_provider, spans, batch):
    fake_provider.faults = ["ok"] * batch + ["slow:0.3"]
    svc = embeddings.EmbeddingService()
    task = asyncio.create_task(svc.encode_async(["a", "b", "c", "d", "e"]))
    while len(fake_provider.requests) < batch + 1:
        await asyncio.sleep(0.005)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert spans.spans[0].errors == [] and spans.spans[0].exit_exception is asyncio.CancelledError
    assert await svc.encode_async(["z"]) == [vector_for("z", 8)]


async def test_cancel_during_the_back_off(provider_settings, fake_provider, spans, monkeypatch):
    monkeypatch.setattr(embeddings, "provider_client", embeddings.EmbeddingProviderClient(backoff_base=5))
    fake_provider.faults = ["503"]
    task = asyncio.create_task(embeddings.EmbeddingService().encode_async(["a"]))
    while not fake_provider.requests:
        await asyncio.sleep(0.005)
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert len(fake_provider.requests) == 1 and spans.spans[0].errors == []


async def test_cancel_after_each_early_loop_turn(provider_settings, fake_provider, spans):
    svc = embeddings.EmbeddingService()
    for turns in range(12):
        task = asyncio.create_task(svc.encode_async(["a", "b", "c"]))
        for _ in range(turns):
            await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
    assert all(s.ended for s in spans.spans)
    assert await svc.encode_async(["z"]) == [vector_for("z", 8)]


async def test_loop_closed_with_a_request_pending(provider_settings, fake_provider):
    import threading

    fake_provider.faults = ["slow:0.3"]
    svc = embeddings.EmbeddingService()
    done = {}

    async def in_flight():
        task = asyncio.ensure_future(svc.encode_async(["a"]))
        await until(lambda: fake_provider.requests)  # the provider holds it for 0.3 s
        return task

    def other_loop():
        loop = asyncio.new_event_loop()
        task = loop.run_until_complete(in_flight())
        loop.close()
        done["task"] = task

    t = threading.Thread(target=other_loop)
    t.start()
    t.join()
    assert not done["task"].done()
    del done["task"]
    # The client works on this loop afterwards.
    assert await svc.encode_async(["b"]) == [vector_for("b", 8)]


def test_gc_every_allocation(provider_settings, fake_provider):
    import gc

    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        svc = embeddings.EmbeddingService()
        for _ in range(3):
            assert asyncio.run(svc.encode_async(["a", "b", "c"])) == [vector_for(t, 8) for t in "abc"]
            assert svc.encode(["d"]) == [vector_for("d", 8)]
    finally:
        gc.set_threshold(*old)


def test_threads_share_one_service(provider_settings, fake_provider):
    from concurrent.futures import ThreadPoolExecutor

    svc = embeddings.EmbeddingService()

    def work(i):
        texts = [f"thread {i} text {k}" for k in range(5)]
        return svc.encode(texts) == [vector_for(t, 8) for t in texts]

    with ThreadPoolExecutor(4) as pool:
        assert all(pool.map(work, range(8)))


def test_two_threads_two_loops(provider_settings, fake_provider):
    import threading

    svc = embeddings.EmbeddingService()
    results = {}

    def work(i):
        results[i] = asyncio.run(svc.encode_async([f"loop {i}", "x", "y"]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: [vector_for(f"loop {i}", 8), vector_for("x", 8), vector_for("y", 8)] for i in range(2)}


# The fake provider serves from a thread of this process; the child never touches that thread.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_child_embeds_with_both_forms(provider_settings, fake_provider):
    import os

    svc = embeddings.EmbeddingService()
    asyncio.run(svc.encode_async(["warm the loop client"]))
    svc.encode(["warm the blocking client"])
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        ok = False
        try:
            ok = asyncio.run(svc.encode_async(["child"])) == [vector_for("child", 8)] \
                and svc.encode(["child 2"]) == [vector_for("child 2", 8)]
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert asyncio.run(svc.encode_async(["parent"])) == [vector_for("parent", 8)]


@pytest.mark.parametrize("mode", ["blocking", "async"])
def test_key_stays_out_of_spans_and_logs(provider_settings, fake_provider, spans, monkeypatch, caplog, mode):
    secret = "sk-live-should-never-show"
    monkeypatch.setenv("OPENAI_API_KEY", secret)
    fake_provider.key = "another-key"
    fake_provider.faults = ["503"]
    caplog.set_level(logging.DEBUG)
    svc = embeddings.EmbeddingService()
    with pytest.raises(embeddings.EmbeddingProviderError):
        if mode == "blocking":
            svc.encode(["a"])
        else:
            asyncio.run(svc.encode_async(["a"]))
    [span] = spans.spans
    shown = repr(span.attributes) + " ".join(str(e) + repr(e.args) for e in span.errors)
    shown += " ".join(r.getMessage() for r in caplog.records)
    assert "HTTP 401" in shown and "retry 1 of 2" in shown
    assert secret not in shown
