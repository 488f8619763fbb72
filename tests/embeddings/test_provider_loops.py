"""The embedding provider's call on loops dropped without close(): a call that waits on one keeps
neither the loop nor its descriptors."""

from __future__ import annotations

import pytest

from fixtures.dropped_loops import WritersCounted, left_by_dropped_loops
from fixtures.sockets import SilentServer, never_accepting
from quorvane import embeddings


@pytest.mark.parametrize("point", ["connect", "reply"])
def test_a_loop_dropped_without_close_while_a_call_waits_is_collected(point, monkeypatch):
    """A provider whose connect never ends, or that never answers: each loop dropped while the call
    waits is collected with its task, and its connection is closed, though the client outlives
    the loops."""
    monkeypatch.setattr(WritersCounted, "writers", 0)
    silent = SilentServer()
    with never_accepting() as never_accepted:
        if point == "connect":
            url, waiting = never_accepted, lambda i: WritersCounted.writers > i
        else:
            url, waiting = silent.url, lambda i: silent.heard() > i
        monkeypatch.setenv("OPENAI_BASE_URL", url + "/v1")
        client = embeddings.EmbeddingProviderClient()
        try:
            left = left_by_dropped_loops(lambda: client.embed_async(model="openai/m", input=["a"], num_retries=0),
                                         waiting, new_loop=WritersCounted, before_counting=silent.drop_connections)
            assert left == (0, 0)
        finally:
            silent.close()
