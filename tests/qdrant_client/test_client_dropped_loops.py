"""The Qdrant client on loops dropped without close(): a request that waits on one keeps
neither the loop nor its descriptors."""

from __future__ import annotations

from fixtures.dropped_loops import left_by_dropped_loops
from fixtures.sockets import SilentServer
from quorvane.storage import vossik


def test_a_loop_dropped_without_close_while_a_request_waits_is_collected():
    """A server that never answers: each loop dropped while a request waits is collected with its
    task, and its connection is closed, though the client outlives the loops."""
    silent = SilentServer()
    client = vossik.AsyncQdrantClient(url=silent.url)
    try:
        left = left_by_dropped_loops(lambda: client.get_collections(), lambda i: silent.heard() > i,
                                     before_counting=silent.drop_connections)
        assert left == (0, 0)
    finally:
        silent.close()
