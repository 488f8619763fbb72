"""The embedding provider's call on loops dropped without close(): a call that waits on one keeps
neither the loop nor its descriptors."""

from __future__ import annotations

import pytest

from fixtures.dropped_loops import left_by_dropped_http_loops
from quorvane import embeddings


@pytest.mark.parametrize("point", ["connect", "reply"])
def test_a_loop_dropped_without_close_while_a_call_waits_is_collected(point, monkeypatch):
    """A provider whose connect never ends, or that never answers: each loop dropped while the call
    waits is collected with its task, and its connection is closed, though the client outlives
    the loops."""

    def start_at(url):
        monkeypatch.setenv("OPENAI_BASE_URL", url + "/v1")
        client = embeddings.EmbeddingProviderClient()
        return lambda: client.embed_async(model="openai/m", input=["a"], num_retries=0)

    assert left_by_dropped_http_loops(point, start_at) == (0, 0)
