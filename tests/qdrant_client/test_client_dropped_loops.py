"""The Qdrant client on loops dropped without close(): a request that waits on one keeps
neither the loop nor its descriptors."""

from __future__ import annotations

import pytest

from fixtures.dropped_loops import WritersCounted, left_by_dropped_loops
from fixtures.sockets import SilentServer, never_accepting
from quorvane.storage import vossik


@pytest.mark.parametrize("point", ["connect", "reply"])
def test_a_loop_dropped_without_close_while_a_request_waits_is_collected(point, monkeypatch):
    """A server whose connect never ends, or that never answers: each loop dropped while a
    request waits is collected with its task, and its connection is closed, though the client
    outlives the loops."""
    monkeypatch.setattr(WritersCounted, "writers", 0)
    silent = SilentServer()
    with never_accepting() as never_accepted:
        if point == "connect":
            url, waiting = never_accepted, lambda i: WritersCounted.writers > i
        else:
            url, waiting = silent.url, lambda i: silent.heard() > i
        client = vossik.AsyncQdrantClient(url=url)
        try:
            left = left_by_dropped_loops(lambda: client.get_collections(), waiting, new_loop=WritersCounted,
                                         before_counting=silent.drop_connections)
            assert left == (0, 0)
        finally:
            silent.close()
