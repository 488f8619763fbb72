"""Limits of the HTTP client on the event loop: connections per client, time limits too long to
count, a loop that refuses a socket, and the descriptors a forked child inherits."""

from __future__ import annotations

import asyncio
import json
import math
import os
import socket

import pytest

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


def connections_to(port: int) -> int:
    """Descriptors of this process connected to 127.0.0.1:`port`."""
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            copy = os.dup(int(name))
        except OSError:
            continue
        try:
            sock = socket.socket(fileno=copy)
        except OSError:
            os.close(copy)
            continue
        try:
            if sock.getpeername()[1] == port:
                count += 1
        except (OSError, IndexError):
            pass
        finally:
            sock.close()
    return count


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
