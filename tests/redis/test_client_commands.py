"""The native Redis client against a real redis-server: commands, replies, errors."""
import asyncio
import contextlib

import pytest

from quorvane.storage import pelloran

Redis = pelloran.Redis


@pytest.fixture
async def client(redis_server):
    c = Redis.from_url(redis_server.url, encoding="utf-8", decode_responses=True)
    yield c
    await c.aclose()


async def test_ping_get_set_roundtrip(client, redis_server):
    assert await client.ping() is True
    assert await client.get("missing") is None
    assert await client.set("k", "välue ✓") is True
    assert await client.get("k") == "välue ✓"
    assert redis_server.client().get("k") == "välue ✓"


async def test_set_with_ex_and_nx(client, redis_server):
    assert await client.set("k", "1", ex=30) is True
    assert 0 < await client.ttl("k") <= 30
    assert await client.set("k", "2", nx=True) is None
    assert await client.get("k") == "1"
    assert await client.set("n", 5, ex=10, nx=True) is True
    assert await client.get("n") == "5"


@pytest.mark.parametrize(
    "value, stored",
    [("text", "text"), (b"raw", "raw"), (42, "42"), (-7, "-7"), (1.5, "1.5"), (10**30, str(10**30))],
)
async def test_argument_encoding(client, value, stored):
    await client.set("k", value)
    assert await client.get("k") == stored


@pytest.mark.parametrize("value", [None, True, {"a": 1}, [1]])
async def test_unsendable_argument_raises_data_error(client, value):
    with pytest.raises(Redis.DataError, match="Invalid input of type"):
        await client.set("k", value)


async def test_delete_exists_ttl(client, redis_server):
    r = redis_server.client()
    r.set("a", "1")
    r.set("b", "1")
    r.set("c", "1", ex=100)
    assert await client.exists("a", "b", "zz") == 2
    assert await client.ttl("a") == -1
    assert await client.ttl("zz") == -2
    assert 0 < await client.ttl("c") <= 100
    assert await client.delete("a", "b", "zz") == 2
    assert await client.exists("a") == 0


async def test_scan_iter_walks_every_matching_key(client, redis_server):
    r = redis_server.client()
    for i in range(250):
        r.set(f"search:{i}", "x")
    r.set("other", "x")
    keys = [k async for k in client.scan_iter(match="search:*")]
    assert sorted(keys) == sorted(f"search:{i}" for i in range(250))
    assert sorted([k async for k in client.scan_iter()]) == sorted(keys + ["other"])
    assert [k async for k in client.scan_iter(match="nothing*")] == []


SCRIPT = "\nreturn {tonumber(ARGV[1]) + 1, KEYS[1], redis.call('get', KEYS[1])}\n"


async def test_eval_sends_the_script_text_every_time(client, redis_server):
    r = redis_server.client()
    r.set("k", "v")
    before = r.info("commandstats")
    for n in (41, 2, 1):
        assert await client.eval(SCRIPT, 1, "k", n) == [n + 1, "k", "v"]
    stats = r.info("commandstats")
    assert stats["cmdstat_eval"]["calls"] - before.get("cmdstat_eval", {"calls": 0})["calls"] == 3
    assert "cmdstat_evalsha" not in stats


async def test_error_replies_raise_response_error(client, redis_server):
    redis_server.client().set("s", "text")
    with pytest.raises(Redis.ResponseError, match="WRONGTYPE"):
        await client.execute_command("LPUSH", "s", "x")
    with pytest.raises(Redis.ResponseError, match="invalid expire"):
        await client.set("k", "v", ex=-5)
    with pytest.raises(Redis.ResponseError):
        await client.eval("return redis.call('nope')", 0)
    assert await client.ping() is True  # the connection stays in step
    assert issubclass(Redis.NoScriptError, Redis.ResponseError)
    assert issubclass(Redis.ResponseError, Redis.RedisError)
    assert issubclass(Redis.ConnectionError, ConnectionError)


async def test_script_error_inside_a_table_reply_is_not_raised(client):
    reply = await client.eval("return {1, redis.error_reply('bad thing')}", 0)
    assert reply[0] == 1 and isinstance(reply[1], Redis.ResponseError)


async def test_non_utf8_reply_raises_unicode_error_and_keeps_the_stream(client, redis_server):
    redis_server.client().set("bin", "x")
    import redis as redis_py

    raw = redis_py.Redis(port=redis_server.port)
    raw.set("bin", b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        await client.get("bin")
    assert await client.get("missing") is None


async def test_large_values_cross_in_pieces(client):
    big = "x" * (3 * 1024 * 1024) + "é"
    await client.set("big", big)
    assert await client.get("big") == big


async def test_concurrent_commands_get_their_own_replies(client):
    async def one(i):
        await client.set(f"k{i}", str(i))
        return await client.get(f"k{i}")

    results = await asyncio.gather(*(one(i) for i in range(500)))
    assert results == [str(i) for i in range(500)]


async def test_cancelled_caller_keeps_its_place_and_later_callers_get_their_replies(
        client, redis_server):
    r = redis_server.client()
    r.set("slow", "S")
    r.set("after", "A")
    # BLPOP-free: queue many commands, cancel a middle one after it is written.
    tasks = [asyncio.create_task(client.get("slow")) for _ in range(3)]
    victim = asyncio.create_task(client.get("slow"))
    later = asyncio.create_task(client.get("after"))
    await asyncio.sleep(0)  # everything is written in one go
    victim.cancel()
    assert await later == "A"
    assert [await t for t in tasks] == ["S", "S", "S"]
    with pytest.raises(asyncio.CancelledError):
        await victim
    assert await client.get("after") == "A"


@pytest.mark.own_redis_server
async def test_cancel_while_server_is_paused_then_resume(client, redis_server):
    await client.set("k", "v")
    redis_server.pause()
    try:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.get("k"), 0.2)
        pending = asyncio.create_task(client.set("k", "w"))
        await asyncio.sleep(0.05)
    finally:
        redis_server.resume()
    assert await pending is True
    assert await client.get("k") == "w"  # the timed-out GET's late reply was dropped


def test_client_survives_many_event_loops(redis_server):
    client = Redis.from_url(redis_server.url)
    for i in range(10):
        async def step():
            await client.set("k", str(i))
            return await client.get("k")

        assert asyncio.run(step()) == str(i)


@pytest.mark.own_redis_server
async def test_reconnects_after_server_restart(client, redis_server):
    await client.set("k", "v")
    redis_server.restart()
    with pytest.raises(Redis.ConnectionError):
        await client.get("k")  # the dropped connection fails what was in flight
    assert await client.ping() is True  # the next command connects again
    assert await client.get("k") is None  # the restarted server has no data


@pytest.mark.own_redis_server
async def test_unreachable_server_raises_connection_error(redis_server):
    redis_server.stop()
    client = Redis.from_url(f"redis://127.0.0.1:{redis_server.port}/0")
    with pytest.raises(Redis.ConnectionError, match=f"127.0.0.1:{redis_server.port}"):
        await client.ping()
    redis_server.start()
    assert await client.ping() is True
    await client.aclose()


@contextlib.asynccontextmanager
async def redis_that(kind, closed_port, tmp_path):
    """The host part of the URL of a server that refuses, has no socket, or takes the connection
    and closes it after the first command: at once, or in the middle of its reply."""
    if kind == "refuses":
        yield f"127.0.0.1:{closed_port}"
        return
    if kind == "has-no-socket":
        yield str(tmp_path / "no.sock")
        return

    async def serve(reader, writer):
        await reader.read(65536)
        if kind == "closes-mid-reply":
            writer.write(b"$10\r\nabc")
            await writer.drain()
        writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    try:
        yield f"127.0.0.1:{server.sockets[0].getsockname()[1]}"
    finally:
        server.close()


@pytest.mark.parametrize("userinfo, db", [("", ""), (":pw-in-url@", "/2")], ids=["plain", "with-auth-and-db"])
@pytest.mark.parametrize("kind, words", [
    ("refuses", "Cannot reach Redis at {url}: the connection was refused"),
    ("has-no-socket", "Cannot reach Redis at {url}: No such file or directory"),
    ("closes-at-once", "Redis at {url} closed the connection before a whole answer"),
    ("closes-mid-reply", "Redis at {url} closed the connection before a whole answer"),
])
async def test_a_transport_failure_names_redis_its_url_and_what_happened(closed_port, tmp_path, kind, words,
                                                                        userinfo, db):
    async with redis_that(kind, closed_port, tmp_path) as where:
        if kind == "has-no-socket":
            given, shown = f"unix://{userinfo}{where}" + (db and "?db=2"), f"unix://{where}" + (db and "?db=2")
        else:
            given, shown = f"redis://{userinfo}{where}{db}", f"redis://{where}{db}"
        client = Redis.from_url(given)
        with pytest.raises(Redis.ConnectionError) as info:
            await client.ping()
        await client.aclose()
    assert str(info.value) == words.format(url=shown)


async def test_after_aclose_no_command_connects(client, redis_server):
    from fixtures.polling import until
    from fixtures.redis_server import connections_besides

    raw = redis_server.client()
    assert await client.ping() is True
    made_before = client.get("k")  # made before the close, started after it

    async def scan():
        return [key async for key in client.scan_iter(match="*")]

    await client.aclose()
    calls = [
        lambda: made_before,
        client.ping,
        lambda: client.get("k"),
        lambda: client.set("k", "v", ex=30, nx=True),
        lambda: client.delete("k"),
        lambda: client.exists("k"),
        lambda: client.ttl("k"),
        lambda: client.eval("return 1", 0),
        lambda: client.execute_command("PING"),
        scan,
        # another loop, on another thread, gets no connection of its own either
        lambda: asyncio.to_thread(lambda: asyncio.run(client.ping())),
    ]
    for call in calls:
        with pytest.raises(Redis.ConnectionError, match="Redis client is closed"):
            await call()
    await until(lambda: not connections_besides(raw))
    await client.aclose()  # again: nothing happens


@pytest.fixture
def silent_listener():
    """A loopback port whose accept queue is full, so a connect to it stays in progress."""
    import socket

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(s)
    yield port
    for s in fillers:
        s.close()
    listener.close()


@pytest.mark.parametrize("cancel_caller", [False, True])
async def test_close_while_connecting_ends_the_waiting_caller(silent_listener, redis_server, cancel_caller):
    client = Redis.from_url(f"redis://127.0.0.1:{silent_listener}/0")
    caller = asyncio.create_task(client.ping())
    await asyncio.sleep(0.1)
    assert not caller.done()  # still connecting
    if cancel_caller:
        caller.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(caller, 5)
    else:
        await client.aclose()
        with pytest.raises(Redis.ConnectionError, match="closed while connecting"):
            await asyncio.wait_for(caller, 5)
    # the loop no longer watches the abandoned socket: a fresh client works normally
    other = Redis.from_url(redis_server.url)
    assert await other.ping() is True
    await other.aclose()


async def test_close_while_connecting_ends_every_caller_waiting_for_the_connect(silent_listener):
    # The first caller connects, the second waits for that connect: both fail, and the second
    # does not connect again on its own once the first is gone.
    client = Redis.from_url(f"redis://127.0.0.1:{silent_listener}/0")
    callers = [asyncio.create_task(client.ping()) for _ in range(2)]
    await asyncio.sleep(0.1)
    assert not any(c.done() for c in callers)  # still connecting
    await client.aclose()
    results = await asyncio.wait_for(asyncio.gather(*callers, return_exceptions=True), 5)
    assert [type(r) for r in results] == [Redis.ConnectionError] * 2
    assert "closed while connecting" in str(results[0])


def test_forked_child_makes_its_own_connection(redis_server):
    import os

    client = Redis.from_url(redis_server.url)

    async def use(value):
        await client.set("k", value)
        return await client.get("k")

    async def parent_keeps_connection():
        assert await use("parent") == "parent"
        pid = os.fork()
        if pid == 0:  # child: the inherited socket must not be shared with the parent
            code = 0
            try:
                code = 0 if asyncio.run(use("child")) == "child" else 1
            except BaseException:
                code = 2
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert await client.get("k") == "child"
        assert await use("parent again") == "parent again"

    asyncio.run(parent_keeps_connection())


@pytest.mark.own_redis_server
def test_loop_closed_with_a_command_in_flight(redis_server):
    import gc
    import warnings

    client = Redis.from_url(redis_server.url)
    loop = asyncio.new_event_loop()
    loop.run_until_complete(client.set("k", "v"))
    redis_server.pause()
    try:
        task = loop.create_task(client.get("k"))
        loop.run_until_complete(asyncio.sleep(0.05))
        assert not task.done()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            loop.close()  # abandoned with the GET waiting for its reply
            del task, loop
            gc.collect()
    finally:
        redis_server.resume()

    async def again():
        return await client.get("k")

    assert asyncio.run(again()) == "v"  # a new connection on the new loop


@pytest.mark.parametrize("pause", [False, True])
@pytest.mark.own_redis_server
async def test_write_buffer_is_released_after_large_values(client, redis_server, pause):
    from quorvane import _redis_testing as rt

    value = "v" * (1 << 20)
    await client.ping()
    if pause:  # the socket fills up and the rest waits in the buffer
        redis_server.pause()
    tasks = [asyncio.ensure_future(client.set(f"big{i}", value)) for i in range(64)]
    await asyncio.sleep(0.05)
    if pause:
        redis_server.resume()
    assert await asyncio.gather(*tasks) == [True] * 64
    assert await client.get("big63") == value
    assert rt.write_buffer_capacity(client) <= 64 * 1024


@pytest.mark.parametrize("first", [True, False], ids=["first-command", "after-a-ping"])
async def test_a_command_larger_than_the_socket_buffer_goes_out_whole_on_an_idle_connection(redis_server, first):
    """The command written at once on an idle connection fills the socket buffer many times over:
    the rest must follow as the socket drains."""
    value = "".join(chr(c) for c in range(32, 96)) * (24 * 16384)  # 24 MiB
    client = Redis.from_url(redis_server.url, decode_responses=True)
    if not first:
        assert await client.ping() is True
    assert await asyncio.wait_for(client.set("big", value), 60) is True
    assert await asyncio.wait_for(client.get("big"), 60) == value
    await client.aclose()
