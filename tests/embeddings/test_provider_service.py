"""EmbeddingService against the fake provider over HTTP: batching, task types, spans, errors."""

from __future__ import annotations

import asyncio
import json
import logging

import pytest

from quorvane import embeddings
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
