"""Limits of the HTTP clients: connections per client, the size of a reply, time limits too long
to count, a loop that refuses a socket or closes with requests in flight, and the descriptors a
forked child inherits."""

from __future__ import annotations

import asyncio
import json
import logging
import math
import os
import weakref

import pytest

from fixtures.gc_pressure import collect
from fixtures.sockets import connections_to
from quorvane import _http_testing as ht


async def stats(client, server):
    _, _, body = await client.request("GET", server + "/stats")
    return json.loads(body)


async def test_connections_are_capped_and_idle_ones_bounded(http_server):
    """1,500 calls at once on one client: at most 100 connections at a time (the other calls
    wait their turn), and once all are answered at most 20 idle ones stay open."""
    probe = ht.HttpClient()
    _, _, body = await probe.request("GET", http_server + "/stats?reset")
    base = json.loads(body)["open"]  # the probe's own and earlier tests' connections
    c = ht.HttpClient()
    results = await asyncio.gather(*(c.request("GET", http_server + f"/delay/0.02?i={i}") for i in range(1500)))
    assert [json.loads(body)["path"] for _, _, body in results] == [f"/delay/0.02?i={i}" for i in range(1500)]
    now = await stats(probe, http_server)
    assert now["peak"] - base <= 100
    # the server sees a closed connection a moment after the client closed it
    for _ in range(500):
        if now["open"] - base <= 20:
            break
        await asyncio.sleep(0.01)
        now = await stats(probe, http_server)
    assert now["open"] - base <= 20
    # the idle ones serve the next burst
    opened = c.connections_opened()
    await asyncio.gather(*(c.request("GET", http_server + "/echo") for _ in range(20)))
    assert c.connections_opened() == opened
    c.close()
    probe.close()


LIMIT = 1 << 20  # the reply limit the tests give their clients, instead of sending 256 MiB


@pytest.fixture
def small_reply_limit():
    """Clients made during the test keep at most LIMIT bytes of a reply."""
    old = ht.set_reply_limit(LIMIT)
    yield LIMIT
    ht.set_reply_limit(old)


@pytest.mark.parametrize("route", ["big", "chunked"])  # with a Content-Length, and without
@pytest.mark.parametrize("size", [LIMIT - 1, LIMIT, LIMIT + 1, 3 * LIMIT])
async def test_loop_client_keeps_a_reply_up_to_its_limit_and_fails_a_longer_one(http_server, route, size):
    c = ht.HttpClient(max_body=LIMIT)
    url = f"{http_server}/{route}/{size}"
    if size <= LIMIT:
        status, _, body = await c.request("GET", url)
        assert status == 200 and len(body) == size
    else:
        with pytest.raises(ht.HttpProtocolError, match=rf"^The reply is larger than 1 MiB: GET {http_server}/{route}/"):
            await c.request("GET", url)
    assert (await c.request("GET", http_server + "/echo"))[0] == 200
    c.close()


@pytest.mark.parametrize("route", ["big", "chunked"])
@pytest.mark.parametrize("size", [LIMIT - 1, LIMIT, LIMIT + 1, 3 * LIMIT])
def test_blocking_session_never_holds_more_than_its_limit(http_server, route, size):
    """The bound is checked before bytes are kept, and the buffer stops growing at the bound (a
    doubling buffer takes nearly twice the bound for a reply just under it)."""
    outcome, status, length, capacity, detail = ht.blocking_get(f"{http_server}/{route}/{size}", LIMIT)
    if size <= LIMIT:
        assert (outcome, status, length) == ("response", 200, size)
    else:
        assert (outcome, detail) == ("too_large", "the reply is larger than 1 MiB")
    assert capacity <= LIMIT


@pytest.mark.parametrize("chunk", [1, 3000, 4096, 16_384, 100_000, LIMIT])
@pytest.mark.parametrize("spare", [0, 64])  # the JSON reader's padding, kept free after the body
@pytest.mark.parametrize("total", [LIMIT // 2 + 1, LIMIT - 1, LIMIT, 3 * LIMIT])
def test_a_bounded_buffer_takes_its_bound_once_instead_of_doubling_near_it(chunk, spare, total):
    """A body grows by doubling while it is small; near the bound it moves once into a buffer of
    the bound: never a buffer past the bound, and never one near it copied into another (a reply
    just under 256 MiB took 512 MiB that way)."""
    moves, kept = ht.bounded_growth(chunk, total, LIMIT, spare)
    assert kept == (total <= LIMIT)
    for copied, before, after in moves:
        assert after <= LIMIT + spare
        assert 2 * copied <= LIMIT + spare  # the old buffer's bytes and their copy, side by side
    assert moves and moves[-1][2] >= min(total, LIMIT)


async def test_qdrant_client_fails_a_reply_longer_than_the_limit(http_server, small_reply_limit):
    from quorvane.storage import vossik

    client = vossik.AsyncQdrantClient(url=f"{http_server}/chunked/{64 * LIMIT}", timeout=60)
    with pytest.raises(vossik.HttpProtocolError, match="^The reply is larger than 1 MiB: GET http://"):
        await client.get_collections()
    await client.close()


@pytest.mark.parametrize("mode", ["async", "blocking"])
def test_provider_fails_a_reply_longer_than_the_limit(http_server, small_reply_limit, monkeypatch, mode):
    """No time limit (the call's default): only the bound ends a reply that goes on and on."""
    from quorvane import embeddings

    monkeypatch.setenv("OPENAI_BASE_URL", f"{http_server}/chunked/{64 * LIMIT}")
    client = embeddings.EmbeddingProviderClient()
    call = {"model": "m", "input": ["a"], "num_retries": 2}
    with pytest.raises(embeddings.EmbeddingProviderError, match="failed: (T|t)he reply is larger than 1 MiB") as info:
        client.embed(**call) if mode == "blocking" else asyncio.run(client.embed_async(**call))
    assert "attempts" not in str(info.value)  # not retried


@pytest.mark.parametrize("seconds, ms", [
    (0, 0), (-1, 0), (math.nan, 0), (math.inf, 0), (1e16, 0), (9.3e15, 0), (3e6, 0),  # no limit
    (0.0001, 1), (0.25, 250), (1.0001, 1001), (2e6, 2_000_000_000),
])
def test_time_limits_in_milliseconds(seconds, ms):
    assert ht.curl_milliseconds(seconds) == ms


@pytest.mark.parametrize("where", ["client", "request", "connect"])
@pytest.mark.parametrize("seconds", [math.inf, 1e16])
async def test_time_limits_too_long_to_count_mean_no_limit(http_server, where, seconds):
    options = {"client": {"timeout": seconds}, "connect": {"connect_timeout": seconds}}.get(where, {})
    c = ht.HttpClient(**options)
    status, _, _ = await c.request("GET", http_server + "/delay/0.1", timeout=seconds if where == "request" else None)
    assert status == 200


async def test_qdrant_client_with_an_infinite_timeout_waits_for_the_answer():
    from quorvane.storage import vossik

    async def answer_late(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        await asyncio.sleep(0.1)
        body = b'{"result": {"collections": []}, "status": "ok", "time": 0.0}'
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                     + body)
        await writer.drain()
        writer.close()

    server = await asyncio.start_server(answer_late, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    try:
        client = vossik.AsyncQdrantClient(url=f"http://127.0.0.1:{port}", timeout=math.inf)
        reply = await client.get_collections()
        assert list(reply.collections) == []
        await client.close()
    finally:
        server.close()


class RefusingLoop(asyncio.SelectorEventLoop):
    """A loop that refuses to watch sockets while `refuse` is set."""

    refuse = False

    def add_reader(self, fd, callback, *args):
        if self.refuse:
            raise RuntimeError("this loop watches no sockets")
        return super().add_reader(fd, callback, *args)

    def add_writer(self, fd, callback, *args):
        if self.refuse:
            raise RuntimeError("this loop watches no sockets")
        return super().add_writer(fd, callback, *args)


def test_a_loop_refusing_a_socket_fails_the_request_instead_of_leaving_it_waiting(http_server):
    loop = RefusingLoop()
    c = ht.HttpClient()
    try:
        loop.refuse = True
        with pytest.raises(ht.HttpConnectError, match="HTTP transfer failed") as info:
            loop.run_until_complete(asyncio.wait_for(c.request("GET", http_server + "/echo"), 10))
        assert "watches no sockets" in str(info.value.__cause__)
        loop.refuse = False
        assert loop.run_until_complete(c.request("GET", http_server + "/echo"))[0] == 200
    finally:
        c.close()
        loop.close()


def test_a_forked_child_leaves_alone_a_file_that_took_a_dropped_sockets_number(http_server):
    """libcurl closes the socket of a transfer the loop refused without its close callback: the
    number is free again and the next file opened takes it. A forked child closes only its
    parent's connection sockets, never that file."""
    loop = RefusingLoop()
    c = ht.HttpClient()
    try:
        loop.refuse = True
        with pytest.raises(ht.HttpConnectError):
            loop.run_until_complete(asyncio.wait_for(c.request("GET", http_server + "/echo"), 10))
    finally:
        c.close()
        loop.close()
    pipes = [os.pipe() for _ in range(16)]  # the lowest free numbers, the dropped socket's among them
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            for _, w in pipes:
                os.write(w, b"x")
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    try:
        assert os.waitstatus_to_exitcode(status) == 0, "the child found a pipe of its own closed"
        assert all(os.read(r, 1) == b"x" for r, _ in pipes)
    finally:
        for r, w in pipes:
            os.close(r)
            os.close(w)


class TimeTravellingLoop(asyncio.SelectorEventLoop):
    """A loop whose clock can be moved forward, so that timers set far ahead come due."""

    ahead = 0.0

    def time(self):
        return super().time() + self.ahead


@pytest.mark.parametrize("years_later", [False, True], ids=["at once", "after a billion seconds"])
def test_closing_a_loop_releases_the_connections_of_its_requests(http_server, years_later, caplog):
    port = int(http_server.rsplit(":", 1)[1])
    before = connections_to(port)
    c = ht.HttpClient()
    loop = TimeTravellingLoop()
    tasks = [loop.create_task(c.request("GET", http_server + f"/delay/30?i={i}")) for i in range(100)]

    async def all_sent():
        while connections_to(port) - before < 100:
            await asyncio.sleep(0.01)

    loop.run_until_complete(asyncio.wait_for(all_sent(), 30))
    if years_later:  # every timer set so far comes due on the next turn, and runs
        loop.ahead = 2e9
        loop.run_until_complete(asyncio.sleep(0.01))
        assert not any(task.done() for task in tasks)
    loop.close()  # the requests can never finish now
    assert connections_to(port) == before
    assert not any(task.done() for task in tasks)  # still held: nothing was let go by collection
    assert asyncio.run(c.request("GET", http_server + "/echo"))[0] == 200
    c.close()
    # Dropped, the closed loop and its never-finished tasks are collected (asyncio says of each
    # that it was destroyed while pending, as it does of any task a closed loop leaves)
    kept = [weakref.ref(loop), *map(weakref.ref, tasks)]
    del loop, tasks
    with caplog.at_level(logging.CRITICAL, logger="asyncio"):
        collect()
    assert not [ref for ref in kept if ref() is not None]


def _loop_client_call(server):
    c = ht.HttpClient()
    loop = asyncio.new_event_loop()  # the parent's; a child runs a loop of its own
    parent = os.getpid()

    def call():
        run = loop.run_until_complete if os.getpid() == parent else asyncio.run
        assert run(c.request("GET", server + "/echo"))[0] == 200

    return call


def _arango_call(server):
    from quorvane.storage import tarnelle

    db = tarnelle.ArangoDBClient(hosts=server).db("x")
    return lambda: db.has_collection("c")


def _provider_call(server):
    from quorvane import embeddings

    client = embeddings.EmbeddingProviderClient()
    return lambda: client.embed(model="m", input=["x"])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("make_call", [_loop_client_call, _arango_call, _provider_call],
                         ids=["loop", "arango", "provider"])
def test_forked_child_closes_the_parents_connections_and_the_parent_keeps_them(http_server, make_call,
                                                                                monkeypatch):
    monkeypatch.setenv("OPENAI_BASE_URL", http_server)
    port = int(http_server.rsplit(":", 1)[1])
    call = make_call(http_server)

    def once():
        try:
            call()
        except Exception as e:  # noqa: BLE001 - the test server answers 404 to the blocking clients
            if isinstance(e, AssertionError):
                raise

    once()
    held = connections_to(port)
    assert held >= 1
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if connections_to(port) == 0 else 2
            once()  # on a connection of its own
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    once()  # on the parent's connection, still open
    assert connections_to(port) == held
