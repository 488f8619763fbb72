"""The asynchronous HTTP client on the event loop, against a local HTTP server."""

from __future__ import annotations

import asyncio
import gc
import json
import os
import threading

import pytest

from fixtures.sockets import connections_to
from quorvane import _http_testing as ht
from fixtures.threads import run_in_threads


async def get_json(client, url, **kw):
    status, headers, body = await client.request("GET", url, **kw)
    return status, dict((k.lower(), v) for k, v in headers), json.loads(body)


async def test_get_and_post_round_trip(http_server):
    c = ht.HttpClient()
    status, headers, doc = await get_json(c, http_server + "/echo?a=1")
    assert status == 200 and doc["method"] == "GET" and doc["path"] == "/echo?a=1"
    assert headers["content-type"] == "application/json"
    status, _, body = await c.request("POST", http_server + "/echo", b'{"x": 1}', {"Content-Type": "application/json"})
    doc = json.loads(body)
    assert doc["method"] == "POST" and doc["body"] == '{"x": 1}'
    assert doc["headers"]["content-type"] == "application/json"
    assert "expect" not in doc["headers"]
    for method in ("PUT", "PATCH", "DELETE"):
        status, _, body = await c.request(method, http_server + "/echo", b"abc")
        assert json.loads(body)["method"] == method and json.loads(body)["body"] == "abc"
    c.close()


async def test_error_statuses_are_responses(http_server):
    c = ht.HttpClient()
    for code in (400, 404, 409, 500):
        status, _, body = await c.request("GET", http_server + f"/status/{code}")
        assert status == code and json.loads(body) == {"status": {"error": "nope"}}


async def test_chunked_and_large_bodies(http_server):
    c = ht.HttpClient()
    status, _, body = await c.request("GET", http_server + "/chunked")
    assert (status, body) == (200, b"hello world")
    status, _, body = await c.request("GET", http_server + "/big/3000000")
    assert status == 200 and body == b"x" * 3000000
    payload = os.urandom(2_000_000).hex().encode()
    _, _, body = await c.request("POST", http_server + "/echo", payload)
    assert json.loads(body)["body"].encode() == payload


async def test_keep_alive_reuses_one_connection(http_server):
    c = ht.HttpClient()
    ids = set()
    for _ in range(20):
        _, _, doc = await get_json(c, http_server + "/echo")
        ids.add(doc["connection"])
    assert len(ids) == 1
    assert c.connections_opened() == 1


async def test_many_requests_in_flight_each_get_their_own_reply(http_server):
    c = ht.HttpClient()
    delays = [0.05 * (i % 5) for i in range(60)]
    results = await asyncio.gather(*(get_json(c, http_server + f"/delay/{d}?i={i}") for i, d in enumerate(delays)))
    for i, (status, _, doc) in enumerate(results):
        assert status == 200 and doc["path"] == f"/delay/{delays[i]}?i={i}"
    # the connections opened for the burst are kept for the next one
    opened = c.connections_opened()
    await asyncio.gather(*(get_json(c, http_server + "/echo") for _ in range(20)))
    assert c.connections_opened() == opened


async def test_cancelled_request_is_removed_while_others_go_on(http_server):
    port = int(http_server.rsplit(":", 1)[1])
    gc.collect()
    before = connections_to(port)  # other clients may hold some to the same server
    c = ht.HttpClient()
    slow = asyncio.create_task(c.request("GET", http_server + "/delay/5"))
    others = [asyncio.create_task(get_json(c, http_server + f"/delay/0.2?i={i}")) for i in range(5)]
    await asyncio.sleep(0.05)
    slow.cancel()
    with pytest.raises(asyncio.CancelledError):
        await slow
    done = await asyncio.gather(*others)
    assert [d["path"] for _, _, d in done] == [f"/delay/0.2?i={i}" for i in range(5)]
    # the client is still fine afterwards, and the cancelled exchange's connection was closed
    status, _, _ = await get_json(c, http_server + "/echo")
    assert status == 200
    assert connections_to(port) - before <= 5  # of the six that served the six requests at once


async def test_cancel_at_every_point_of_an_exchange(http_server):
    c = ht.HttpClient()
    for delay in (0, 0.001, 0.005, 0.02):
        task = asyncio.create_task(c.request("GET", http_server + "/big/2000000"))
        await asyncio.sleep(delay)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        status, _, doc = await get_json(c, http_server + "/echo")
        assert status == 200 and doc["method"] == "GET"


async def test_wait_for_timeout_and_client_timeout(http_server):
    c = ht.HttpClient()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(c.request("GET", http_server + "/delay/2"), 0.1)
    with pytest.raises(ht.HttpTimeoutError) as info:
        await c.request("GET", http_server + "/delay/2", timeout=0.2)
    assert isinstance(info.value, TimeoutError) and isinstance(info.value, ht.HttpError)
    assert str(info.value) == f"The server at {http_server} did not answer within 0.2 s (GET /delay/2)"
    c2 = ht.HttpClient(timeout=0.2)
    with pytest.raises(ht.HttpTimeoutError):
        await c2.request("GET", http_server + "/delay/2")


async def test_refused_connection(closed_port):
    c = ht.HttpClient()
    with pytest.raises(ht.HttpConnectError) as info:
        await c.request("GET", f"http://127.0.0.1:{closed_port}/x")
    assert isinstance(info.value, ConnectionError)
    assert str(info.value) == f"Cannot reach the server at http://127.0.0.1:{closed_port}: the connection was refused (GET /x)"


@pytest.mark.parametrize(
    "path, kind",
    [("/drop", ht.HttpConnectError), ("/drop-mid", ht.HttpConnectError), ("/garbage", ht.HttpProtocolError)],
)
async def test_dropped_and_malformed_replies(http_server, path, kind):
    c = ht.HttpClient()
    with pytest.raises(kind) as info:
        await c.request("GET", http_server + path)
    assert path in str(info.value)
    status, _, _ = await c.request("GET", http_server + "/echo")
    assert status == 200


async def test_secrets_never_in_errors(closed_port):
    c = ht.HttpClient()
    url = f"http://admin:hunter2@127.0.0.1:{closed_port}/p?api_key=topsecret#frag"
    with pytest.raises(ht.HttpConnectError) as info:
        await c.request("POST", url, b"{}", {"Authorization": "Bearer topsecret"})
    text = str(info.value) + repr(info.value)
    assert "hunter2" not in text and "topsecret" not in text and "admin" not in text
    assert ht.redacted_url(url) == f"http://127.0.0.1:{closed_port}/p"


@pytest.mark.parametrize("value", ["a\r\nX-Injected: yes", "a\nb", "a\rb", "a\x00", "a\x1f", "a\x7f"])
async def test_a_header_value_holding_a_control_character_is_refused_before_sending(value):
    from fixtures.scripted_http import ScriptedHttp, always

    async with ScriptedHttp(always(b"{}")) as srv:
        c = ht.HttpClient()
        with pytest.raises(ValueError, match=r'^the value of HTTP header "X-Key" holds a control character'):
            await c.request("GET", srv.url + "/x", headers={"X-Key": value})
        assert srv.requests == []
        status, _, _ = await c.request("GET", srv.url + "/x", headers={"X-Key": "a\tb"})  # a tab is allowed
        assert status == 200 and srv.requests[0].headers["x-key"] == "a\tb"
        c.close()


async def test_bad_url_and_closed_client(http_server):
    c = ht.HttpClient()
    with pytest.raises(ValueError):
        await c.request("GET", "ftp://127.0.0.1/x")
    c.close()
    c.close()
    with pytest.raises(RuntimeError, match="client has been closed"):
        await c.request("GET", http_server + "/echo")


async def test_close_fails_requests_in_flight(http_server):
    c = ht.HttpClient()
    task = asyncio.create_task(c.request("GET", http_server + "/delay/2"))
    await asyncio.sleep(0.05)
    c.close()
    with pytest.raises(ht.HttpConnectError, match="closed"):
        await task


async def test_gc_threshold_one(http_server):
    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        c = ht.HttpClient()
        for _ in range(3):
            results = await asyncio.gather(*(get_json(c, http_server + f"/echo?i={i}") for i in range(10)))
            assert [d["path"] for _, _, d in results] == [f"/echo?i={i}" for i in range(10)]
            t = asyncio.create_task(c.request("GET", http_server + "/delay/1"))
            await asyncio.sleep(0.01)
            t.cancel()
            with pytest.raises(asyncio.CancelledError):
                await t
    finally:
        gc.set_threshold(*old)


def test_one_client_across_loops_and_closed_loop(http_server):
    c = ht.HttpClient()
    for _ in range(3):
        status, _, _ = asyncio.run(c.request("GET", http_server + "/echo"))
        assert status == 200
    # a loop closed while a request is in flight: the next loop is unaffected
    loop = asyncio.new_event_loop()
    task = loop.create_task(c.request("GET", http_server + "/delay/2"))
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.close()
    status, _, _ = asyncio.run(c.request("GET", http_server + "/echo"))
    assert status == 200
    del task, loop
    gc.collect()
    status, _, _ = asyncio.run(c.request("GET", http_server + "/echo"))
    assert status == 200


def test_two_threads_two_loops(http_server):
    c = ht.HttpClient()

    async def go(n):
        res = await asyncio.gather(*(get_json(c, http_server + f"/delay/0.01?t={n}&i={i}") for i in range(20)))
        assert [d["path"] for _, _, d in res] == [f"/delay/0.01?t={n}&i={i}" for i in range(20)]

    run_in_threads(2, lambda n: asyncio.run(go(n)))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_child_uses_fresh_connections(http_server):
    c = ht.HttpClient()
    assert asyncio.run(c.request("GET", http_server + "/echo"))[0] == 200
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            status, _, _ = asyncio.run(c.request("GET", http_server + "/echo"))
            code = 0 if status == 200 else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert asyncio.run(c.request("GET", http_server + "/echo"))[0] == 200


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_closes_its_copy_of_the_connection(http_server):
    # The child's copy of a kept-alive socket would keep the connection open on the server
    # after the parent closed it, for as long as the child lives.
    import urllib.request

    from fixtures.forking import a_child_living_meanwhile
    from fixtures.polling import until

    def open_ids():
        with urllib.request.urlopen(http_server + "/stats") as r:
            return json.loads(r.read())["open_ids"]

    c = ht.HttpClient()

    async def parent():
        _, _, body = await c.request("GET", http_server + "/echo")
        conn = json.loads(body)["connection"]
        with a_child_living_meanwhile():  # until the parent has looked
            assert conn in open_ids()
            c.close()
            await until(lambda: conn not in open_ids())

    asyncio.run(parent())


class LoopThread:
    """An event loop running in its own thread (debug mode: asyncio then refuses scheduling
    from other threads), and a way to run coroutines on it from the test's thread."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.loop.set_debug(True)
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def submit(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


def test_close_on_one_thread_fails_requests_of_a_loop_running_on_another(http_server):
    """Closing a client shared by two threads: the other loop's request fails on its own
    thread at once (it is not left waiting), and that loop keeps working."""
    c = ht.HttpClient()
    other = LoopThread()
    try:
        pending = other.submit(c.request("GET", http_server + "/delay/30"))
        assert other.submit(asyncio.sleep(0.2)).result(10) is None  # the request is in flight there

        async def close_here():
            assert (await c.request("GET", http_server + "/echo"))[0] == 200
            c.close()

        asyncio.run(close_here())
        with pytest.raises(ht.HttpConnectError, match="closed"):
            pending.result(5)  # at once: not at the loop's next timer (libcurl's, 10 s away)
        assert other.submit(asyncio.sleep(0, "still running")).result(10) == "still running"
        # the closed client's sockets were let go by the loop that watched them
        assert other.submit(asyncio.sleep(0.05)).result(10) is None
        assert len(other.loop._selector.get_map()) == 1  # only the loop's own wake-up pipe
    finally:
        other.stop()


def test_close_with_no_loop_running_then_a_closed_loop(http_server):
    """close() outside any loop: a loop that sits idle is told when it runs again; a closed
    one is not touched."""
    c = ht.HttpClient()
    idle = asyncio.new_event_loop()
    task = idle.create_task(c.request("GET", http_server + "/delay/30"))
    idle.run_until_complete(asyncio.sleep(0.1))
    closed = asyncio.new_event_loop()
    closed.run_until_complete(c.request("GET", http_server + "/echo"))
    closed.close()
    c.close()
    idle.run_until_complete(asyncio.wait([task], timeout=10))
    assert isinstance(task.exception(), ht.HttpConnectError)
    idle.close()


def test_request_given_up_on_another_thread_is_withdrawn_by_its_loop(http_server):
    """A coroutine started on one loop and closed from another thread: its request is removed
    and its future cancelled by the loop that owns them, which goes on working."""
    c = ht.HttpClient()
    other = LoopThread()
    try:
        started = {}

        told = threading.Event()

        async def start_one():
            coro = c.request("GET", http_server + "/delay/30")
            started["fut"] = coro.send(None)
            started["fut"].add_done_callback(lambda f: told.set())
            started["coro"] = coro

        other.submit(start_one()).result(10)
        fut = started["fut"]
        started["coro"].close()  # here, on the test's thread
        assert told.wait(5)  # its callbacks ran on its loop
        assert fut.cancelled()
        status, _, _ = other.submit(c.request("GET", http_server + "/echo")).result(10)
        assert status == 200
    finally:
        other.stop()
        c.close()


_OUT_OF_MEMORY_SCRIPT = r"""
import asyncio, resource, sys
from quorvane import _http_testing as ht

resource.setrlimit(resource.RLIMIT_AS, (400 << 20, 400 << 20))

async def serve(reader, writer):
    try:
        await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 4294000000\r\n\r\n")
        chunk = b"x" * (1 << 20)
        for _ in range(1024):
            writer.write(chunk)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    url = "http://127.0.0.1:%d/big" % server.sockets[0].getsockname()[1]
    c = ht.HttpClient(max_body=0)  # no reply limit: memory runs out first
    try:
        await c.request("GET", url)
    except MemoryError as e:
        print("MemoryError", e)
    server.close()

asyncio.run(asyncio.wait_for(main(), 60))
"""


@pytest.mark.skipif(bool(os.environ.get("QUORVANE_SANITIZERS")), reason="address-space limits break the sanitizers")
def test_reply_too_large_for_memory_fails_the_request():
    """A server announcing a body of 4 GB, then sending more than memory allows: the request
    fails with MemoryError (nothing is thrown through libcurl, nothing waits forever)."""
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", _OUT_OF_MEMORY_SCRIPT], capture_output=True, text=True, timeout=120,
                          env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("MemoryError The response does not fit in memory: GET http://127.0.0.1:")


@pytest.mark.parametrize("path", ["/echo", "/big/2000000", "/drop-mid", "/delay/0.05"])
async def test_cancelled_at_every_await(http_server, path):
    """A request cancelled at each await, before and after its reply came: the cancellation
    passes through, and the client's next request gets its own reply."""
    from fixtures.stepping import cancel_at_every_suspension

    c = ht.HttpClient()
    for _ in range(3):
        await cancel_at_every_suspension(lambda: c.request("GET", http_server + path))
        _, _, doc = await get_json(c, http_server + "/echo?after")
        assert doc["path"] == "/echo?after"
