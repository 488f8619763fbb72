"""Fixtures of the embedding tests: the fake provider over HTTP, the provider environment, and a
fresh process-wide service slot."""

from __future__ import annotations

from fixtures.gc_pressure import _gc_every_allocation  # noqa: F401  (autouse)

import pytest

from standins.provider import FakeProvider


@pytest.fixture(autouse=True)
def _fresh_embeddings(monkeypatch):
    from quorvane import embeddings

    monkeypatch.setattr(embeddings, "_embedding_service", None)
    # Short back-off so retry tests take milliseconds; the host's client object is put back after.
    monkeypatch.setattr(embeddings, "provider_client", embeddings.EmbeddingProviderClient(backoff_base=0.001,
                                                                                          backoff_max=0.01))
    for name in ("OPENAI_BASE_URL", "OPENAI_API_BASE", "OPENAI_API_KEY", "GEMINI_API_BASE", "GEMINI_API_KEY",
                 "GOOGLE_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    yield


@pytest.fixture
def fake_provider(monkeypatch):
    """A running fake provider; both APIs' endpoints point at it, with no key set."""
    fake = FakeProvider().start()
    monkeypatch.setenv("OPENAI_BASE_URL", fake.url + "/v1")
    monkeypatch.setenv("GEMINI_API_BASE", fake.url + "/v1beta")
    yield fake
    fake.stop()


@pytest.fixture
def provider_settings(settings, fake_provider):
    """Settings for the provider service against the fake: batch size 2, 8-entry vectors."""
    settings.embedding_provider = "provider"
    settings.embedding_model = "openai/fake-embed"
    settings.embedding_batch_size = 2
    settings.embedding_dimension = 8
    settings.embedding_timeout = 5.0
    settings.embedding_max_retries = 2
    return settings


@pytest.fixture
def spans():
    from quorvane import observability

    return observability
