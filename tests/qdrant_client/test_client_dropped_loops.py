"""The Qdrant client on loops dropped without close(): a request that waits on one keeps
neither the loop nor its descriptors."""

from __future__ import annotations

import pytest

from fixtures.dropped_loops import left_by_dropped_http_loops
from quorvane.storage import vossik


@pytest.mark.parametrize("point", ["connect", "reply"])
def test_a_loop_dropped_without_close_while_a_request_waits_is_collected(point):
    """A server whose connect never ends, or that never answers: each loop dropped while a
    request waits is collected with its task, and its connection is closed, though the client
    outlives the loops."""

    def start_at(url):
        client = vossik.AsyncQdrantClient(url=url)
        return lambda: client.get_collections()

    assert left_by_dropped_http_loops(point, start_at) == (0, 0)
