"""The embedding provider's call on loops dropped without close(): a call that waits on one keeps
neither the loop nor its descriptors."""

from __future__ import annotations

from fixtures.dropped_loops import left_by_dropped_loops
from fixtures.sockets import SilentServer
from quorvane import embeddings


def test_a_loop_dropped_without_close_while_a_call_waits_is_collected(monkeypatch):
    """A provider that never answers: each loop dropped while the call waits is collected with its
    task, and its connection is closed, though the client outlives the loops."""
    silent = SilentServer()
    monkeypatch.setenv("OPENAI_BASE_URL", silent.url + "/v1")
    client = embeddings.EmbeddingProviderClient()
    try:
        left = left_by_dropped_loops(lambda: client.embed_async(model="openai/m", input=["a"], num_retries=0),
                                     lambda i: silent.heard() > i, before_counting=silent.drop_connections)
        assert left == (0, 0)
    finally:
        silent.close()
