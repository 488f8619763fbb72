"""The client across event loops, processes and threads: a loop closed with a write still
scheduled, a fork in the middle of a loop turn, two threads each running a loop, a loop dropped
without close() while a call waits, reconnects on one loop."""
import asyncio
import os
import threading

import pytest

from fixtures.dropped_loops import WritersCounted
from fixtures.threads import run_in_threads
from quorvane.storage import pelloran

Redis = pelloran.Redis


def queue_then_stop(loop, coro):
    """Runs `coro` on `loop` until its command is queued, then stops the loop before the
    write scheduled for the end of that turn has run."""
    task = loop.create_task(coro)
    loop.call_soon(loop.stop)
    loop.run_forever()
    assert not task.done()
    return task


def test_loop_closed_before_its_scheduled_write_ran(redis_server):
    client = Redis.from_url(redis_server.url)
    loop = asyncio.new_event_loop()
    assert loop.run_until_complete(client.ping()) is True
    task = queue_then_stop(loop, client.set("k", "never sent"))
    task.cancel()
    loop.close()

    async def later():
        await asyncio.wait_for(client.set("k", "v"), 5)
        return await asyncio.wait_for(client.get("k"), 5)

    assert asyncio.run(later()) == "v"  # writes go out on the next loop
    assert asyncio.run(later()) == "v"
    asyncio.run(client.aclose())


def test_fork_with_a_write_scheduled_in_the_same_turn(redis_server):
    client = Redis.from_url(redis_server.url)

    async def child_work(i):
        await asyncio.wait_for(client.set(f"child{i}", str(i)), 5)
        return await asyncio.wait_for(client.get(f"child{i}"), 5)

    async def parent():
        await client.ping()
        codes = []
        for i in range(8):
            written = asyncio.ensure_future(client.get("parent"))
            queued = asyncio.ensure_future(client.set("parent", str(i)))
            await asyncio.sleep(0)  # the GET is written; the SET behind it waits for the turn's end
            pid = os.fork()
            if pid == 0:
                code = 3
                try:
                    code = 0 if asyncio.run(child_work(i)) == str(i) else 1
                except BaseException:
                    code = 2
                os._exit(code)
            _, status = os.waitpid(pid, 0)
            codes.append(os.waitstatus_to_exitcode(status))
            assert await asyncio.wait_for(written, 5) == (str(i - 1) if i else None)
            assert await asyncio.wait_for(queued, 5) is True
        assert codes == [0] * 8
        assert await client.get("parent") == "7"
        await client.aclose()

    asyncio.run(parent())
    raw = redis_server.client()
    assert [raw.get(f"child{i}") for i in range(8)] == [str(i) for i in range(8)]


def test_two_threads_with_two_loops_share_one_client(redis_server):
    client = Redis.from_url(redis_server.url)
    start = threading.Barrier(2)

    def worker(i):
        async def work():
            start.wait()
            for n in range(300):
                await asyncio.wait_for(client.set(f"t{i}", f"{i}:{n}"), 5)
                got = await asyncio.wait_for(
                    asyncio.gather(client.get(f"t{i}"), client.ping(), client.exists(f"t{i}")), 5)
                assert got == [f"{i}:{n}", True, 1]
            return "done"

        return asyncio.run(work())

    assert run_in_threads(2, worker) == {0: "done", 1: "done"}

    async def after():  # the main thread's own loop gets a working connection too
        assert await client.ping() is True
        await client.aclose()

    asyncio.run(after())


@pytest.mark.own_redis_server
def test_close_from_another_thread_fails_the_waiting_caller(redis_server):
    client = Redis.from_url(redis_server.url)
    connected = threading.Event()

    def waiter(_):
        async def work():
            await client.ping()
            redis_server.pause()
            call = asyncio.ensure_future(client.get("k"))
            await asyncio.sleep(0.05)
            connected.set()  # this loop now waits in its selector while the other thread closes
            with pytest.raises(Redis.ConnectionError):
                await asyncio.wait_for(call, 5)
            return "failed as expected"

        return asyncio.run(work())

    def closer():
        connected.wait(10)
        asyncio.run(client.aclose())

    t = threading.Thread(target=closer)
    t.start()
    try:
        assert run_in_threads(1, waiter) == {0: "failed as expected"}
    finally:
        t.join(30)
        redis_server.resume()


def test_a_loop_collected_after_another_took_the_connection_leaves_it_alone(redis_server):
    # A closed loop is often collected much later, while the connection it made already
    # serves another loop: that loop's socket and waiting callers must not be touched.
    import gc

    client = Redis.from_url(redis_server.url)
    old = asyncio.new_event_loop()
    assert old.run_until_complete(client.ping()) is True
    old.close()

    async def on_the_next_loop():
        nonlocal old
        assert await client.ping() is True  # the connection moves to this loop
        pending = asyncio.ensure_future(client.set("k", "v"))
        old = None
        gc.collect()  # the first loop goes away now
        assert await asyncio.wait_for(pending, 5) is True
        return await asyncio.wait_for(client.get("k"), 5)

    gc.disable()  # the first loop must go at the collect above, not earlier
    try:
        assert asyncio.run(on_the_next_loop()) == "v"
    finally:
        gc.enable()
    asyncio.run(client.aclose())


def test_closing_a_loop_the_connection_has_left_spares_the_calls_in_flight_on_the_next(redis_server):
    # The connection made on the first loop moves to the second; the first loop's close notice
    # comes while calls wait there for their replies, and must not fail them ("Event loop closed").
    client = Redis.from_url(redis_server.url)
    first = asyncio.new_event_loop()
    try:
        assert first.run_until_complete(client.ping()) is True

        async def on_the_next_loop():
            assert await client.ping() is True  # the connection moves to this loop
            popped = asyncio.ensure_future(client.execute_command("BLPOP", "list", 10))
            behind = asyncio.ensure_future(client.get("k"))
            await asyncio.sleep(0)  # both written; the BLPOP waits on the server
            first.close()
            redis_server.client().rpush("list", "x")
            return await asyncio.wait_for(asyncio.gather(popped, behind), 15)

        assert asyncio.run(on_the_next_loop()) == [["list", "x"], None]
    finally:
        first.close()
    asyncio.run(client.aclose())


def connection_names(redis_server) -> list[str]:
    return [c["name"] for c in redis_server.client().client_list()]


def test_closing_a_loop_closes_its_connections_before_the_loop_is_collected(redis_server):
    """Twenty loops, each with a client of its own left open, closed and kept: the server lists
    none of their connections once they are closed, as the HTTP clients let theirs go."""
    import gc

    from fixtures.polling import wait_until

    clients, loops = [], []
    gc.disable()  # the loops live on until the end of the test
    try:
        for i in range(20):
            client = Redis.from_url(redis_server.url)
            loop = asyncio.new_event_loop()
            loop.run_until_complete(client.execute_command("CLIENT", "SETNAME", f"closed-loop-{i}"))
            loop.close()
            clients.append(client)
            loops.append(loop)
        wait_until(lambda: not [n for n in connection_names(redis_server) if n.startswith("closed-loop-")])
        # each client serves the next loop with a new connection
        assert asyncio.run(clients[0].ping()) is True
        asyncio.run(clients[0].aclose())
    finally:
        gc.enable()


def test_a_forked_child_closes_its_copy_of_the_connection(redis_server):
    # The child's copy of the socket would keep the connection open on the server after the
    # parent closed it, for as long as the child lives.
    from fixtures.forking import a_child_living_meanwhile
    from fixtures.polling import until

    client = Redis.from_url(redis_server.url)

    async def parent():
        await client.execute_command("CLIENT", "SETNAME", "forked-parent")
        with a_child_living_meanwhile():  # until the parent has looked
            assert "forked-parent" in connection_names(redis_server)
            await client.aclose()
            await until(lambda: "forked-parent" not in connection_names(redis_server))

    asyncio.run(parent())


class CountingLoop(asyncio.SelectorEventLoop):
    """An event loop that counts its own turns."""

    turns = 0

    def _run_once(self):
        self.turns += 1
        super()._run_once()


def test_a_sequential_get_takes_two_loop_turns(redis_server):
    # One turn writes the command and waits, the next reads the reply; a write deferred to
    # the end of the turn costs a third.
    client = Redis.from_url(redis_server.url)
    loop = CountingLoop()

    async def gets(n):
        for _ in range(n):
            await client.get("k")

    try:
        loop.run_until_complete(gets(5))  # connected
        before = loop.turns
        loop.run_until_complete(gets(100))
        assert loop.turns - before <= 2 * 100 + 2
        loop.run_until_complete(client.aclose())
    finally:
        loop.close()


class LoopThatPausesWhenAsked(asyncio.SelectorEventLoop):
    """A host's loop class: asked whether it is closed from the thread `pause_for`, it lets
    `other_thread_go` and waits for `other_thread_done` before answering."""

    pause_for = None

    def __init__(self):
        super().__init__()
        self.asked = threading.Event()
        self.resume = threading.Event()

    def is_closed(self):
        if self.pause_for == threading.get_ident():
            self.pause_for = None
            self.asked.set()
            self.resume.wait(10)
        return super().is_closed()


def blocked_pop(client, started: threading.Event):
    """On a new loop in this thread: a BLPOP of "list" that waits on the server until something
    is pushed; `started` is set once the call has taken its connection."""

    async def work():
        call = asyncio.ensure_future(client.execute_command("BLPOP", "list", 10))
        await asyncio.sleep(0)
        started.set()
        return await asyncio.wait_for(call, 15)

    return asyncio.run(work())


def test_a_claim_made_while_asking_the_old_loop_yields_to_one_made_meanwhile(redis_server):
    # Thread A asks the connection's closed loop whether it may take the connection over; while
    # the answer is pending (Python runs, so other threads do too) thread B takes it for a BLPOP
    # that waits on the server. A must then leave the connection to B, not tear B's down.
    client = Redis.from_url(redis_server.url)
    old = LoopThatPausesWhenAsked()
    assert old.run_until_complete(client.ping()) is True
    old.close()

    def thread_a(_):
        old.pause_for = threading.get_ident()
        return asyncio.run(asyncio.wait_for(client.execute_command("RPUSH", "list", "x"), 10))

    def thread_b():
        assert old.asked.wait(10)
        results["b"] = blocked_pop(client, old.resume)

    results = {}
    b = threading.Thread(target=thread_b)
    b.start()
    try:
        assert run_in_threads(1, thread_a) == {0: 1}
    finally:
        old.resume.set()
        b.join(30)
    assert results == {"b": ["list", "x"]}
    asyncio.run(client.aclose())


def test_a_loop_collected_while_another_thread_claims_its_connection(redis_server, monkeypatch):
    # The loop a connection was made on is collected on thread A; while A lets go of the
    # connection's socket, thread B takes the connection over for a BLPOP that waits on the
    # server. What A lets go of must be the old loop's alone: B's call must not fail ("Event loop
    # closed") nor be left without its reply.
    import gc
    import socket

    armed = {}
    let_go = threading.Event()  # A lets go of the old socket (or has finished collecting)
    b_started = threading.Event()

    class SocketThatPausesOnClose(socket.socket):
        def close(self):
            if armed.get("thread") == threading.get_ident():
                armed.clear()
                let_go.set()
                b_started.wait(10)
            super().close()

    monkeypatch.setattr(socket, "socket", SocketThatPausesOnClose)
    client = Redis.from_url(redis_server.url)

    def thread_a(_):
        loop = asyncio.new_event_loop()
        assert loop.run_until_complete(client.ping()) is True
        loop.close()
        armed["thread"] = threading.get_ident()
        del loop
        gc.collect()
        let_go.set()
        return "collected"

    def thread_b():
        assert let_go.wait(10)
        results["b"] = blocked_pop(client, b_started)

    results = {}
    b = threading.Thread(target=thread_b)
    b.start()
    try:
        assert run_in_threads(1, thread_a) == {0: "collected"}
        assert b_started.wait(10)
        redis_server.client().rpush("list", "x")
    finally:
        b_started.set()
        b.join(30)
    assert results == {"b": ["list", "x"]}
    asyncio.run(client.aclose())


def test_a_close_while_another_loop_is_asked_for_the_connection_leaves_none_to_open(redis_server):
    from fixtures.polling import wait_until
    from fixtures.redis_server import connections_besides

    # Thread A looks for a connection for its loop: the client's one serves thread B's running
    # loop, where a BLPOP waits on the server. While A asks B's loop about itself (Python runs,
    # other threads too), the main thread closes the client: A must then fail, not open a
    # connection of its own.
    client = Redis.from_url(redis_server.url)
    b_loop = LoopThatPausesWhenAsked()
    b_waiting = threading.Event()

    def on_b(i):
        if i == 0:
            async def work():
                assert await client.ping() is True
                call = asyncio.ensure_future(client.execute_command("BLPOP", "list", 10))
                await asyncio.sleep(0)
                b_waiting.set()
                with pytest.raises(Redis.ConnectionError, match="closed by the client"):
                    await asyncio.wait_for(call, 15)
                return "closed"

            try:
                return b_loop.run_until_complete(work())
            finally:
                b_loop.close()
        assert b_waiting.wait(10)
        b_loop.pause_for = threading.get_ident()
        with pytest.raises(Redis.ConnectionError, match="Redis client is closed"):
            asyncio.run(asyncio.wait_for(client.ping(), 10))
        return "refused"

    def closer():
        assert b_loop.asked.wait(10)
        asyncio.run(client.aclose())
        b_loop.resume.set()

    t = threading.Thread(target=closer)
    t.start()
    try:
        assert run_in_threads(2, on_b) == {0: "closed", 1: "refused"}
    finally:
        b_loop.resume.set()
        t.join(30)
    raw = redis_server.client()
    wait_until(lambda: connections_besides(raw) == [])


@pytest.mark.own_redis_server
def test_a_close_does_not_reconnect_a_caller_waiting_for_a_connect_on_another_loop(redis_server):
    from fixtures.polling import wait_until
    from fixtures.redis_server import connections_besides

    # Thread B's loop connects (its SELECT waits on the paused server) and a second caller there
    # waits for that connect; the main thread closes the client. The close ends the connect and
    # wakes the second caller, which looks again: it must fail, not connect for itself (the
    # server is resumed by then, so a connect would succeed).
    client = Redis.from_url(redis_server.url[: -len("/0")] + "/1")
    waiting = threading.Event()

    def on_b(_):
        async def work():
            connecting = asyncio.ensure_future(client.ping())
            await asyncio.sleep(0.05)
            waiting_for_it = asyncio.ensure_future(client.ping())
            await asyncio.sleep(0.05)
            waiting.set()
            done = await asyncio.wait_for(asyncio.gather(connecting, waiting_for_it, return_exceptions=True), 15)
            return [f"{type(r).__name__}: {r}" for r in done]

        return asyncio.run(work())

    def closer():
        assert waiting.wait(10)
        asyncio.run(client.aclose())
        redis_server.resume()

    redis_server.pause()
    t = threading.Thread(target=closer)
    t.start()
    try:
        connecting, waiting_for_it = run_in_threads(1, on_b)[0]
    finally:
        t.join(30)
        if redis_server.paused:
            redis_server.resume()
    assert connecting.startswith("ConnectionError")
    assert waiting_for_it == "ConnectionError: Redis client is closed"
    raw = redis_server.client()
    wait_until(lambda: connections_besides(raw) == [])


@pytest.fixture
def full_listener():
    """The port of a loopback listener whose full queue leaves a connect waiting."""
    from fixtures.sockets import never_accepting

    with never_accepting() as url:
        yield int(url.rsplit(":", 1)[1])


@pytest.mark.parametrize("stage", ["look-up", "connect"])
def test_a_loop_closed_while_a_connect_waits_is_collected(redis_server, full_listener, stage):
    """A URL that names a host is looked up on the loop, then the socket connects; closed with a
    bare close() while either never ends, the loop is collected with the caller's task, and the
    client serves the next loop."""
    import gc
    import socket
    import weakref

    from fixtures.gc_pressure import collect

    class NeverAnswers(asyncio.SelectorEventLoop):
        async def getaddrinfo(self, *args, **kwargs):
            if stage == "look-up":
                await self.create_future()
            return [(socket.AF_INET, socket.SOCK_STREAM, 6, "", ("127.0.0.1", full_listener))]

    client = Redis.from_url(f"redis://localhost:{redis_server.port}/0")
    loop = NeverAnswers()
    task = loop.create_task(client.ping())
    loop.run_until_complete(asyncio.sleep(0.05))
    assert not task.done()
    loop.close()
    kept = [weakref.ref(loop), weakref.ref(task)]
    del loop, task
    collect()
    assert [ref() for ref in kept] == [None, None]
    assert gc.garbage == []
    # the next loop looks the host up as usual
    assert asyncio.run(client.ping()) is True
    asyncio.run(client.aclose())


class LookUpsCounted(WritersCounted):
    """Counts the host look-ups its callers start, for all its kind; with `answers` false, a
    look-up never ends."""

    answers = True
    look_ups = 0

    async def getaddrinfo(self, *args, **kwargs):
        LookUpsCounted.look_ups += 1
        if not self.answers:
            await self.create_future()
        return await super().getaddrinfo(*args, **kwargs)


def blocked_pops(raw) -> int:
    return sum(c["cmd"] == "blpop" for c in raw.client_list())


@pytest.mark.parametrize("point", ["look-up", "connect", "a connect another caller makes", "reply", "blocking pop"])
def test_a_loop_dropped_without_close_while_a_call_waits_is_collected(redis_server, full_listener, point,
                                                                      monkeypatch):
    """Dropped without close() while a call waits (for the host's look-up, the socket's connect, a
    connect another call started, a reply that never comes, a BLPOP on an empty list), each loop
    is collected with its tasks and its descriptors are closed, though the client outlives the
    loops; it then serves the next loop."""
    from fixtures.dropped_loops import left_by_dropped_loops
    from fixtures.polling import wait_until
    from fixtures.sockets import SilentServer

    silent = SilentServer()
    raw = redis_server.client()
    raw.ping()  # its own connection is open before the count starts
    monkeypatch.setattr(LookUpsCounted, "answers", point != "look-up")
    monkeypatch.setattr(LookUpsCounted, "look_ups", 0)
    monkeypatch.setattr(WritersCounted, "writers", 0)
    url, call, waiting = {
        "look-up": (f"redis://localhost:{redis_server.port}/0", "ping",
                    lambda i: LookUpsCounted.look_ups > i),
        "connect": (f"redis://127.0.0.1:{full_listener}/0", "ping", lambda i: WritersCounted.writers > i),
        "a connect another caller makes": (f"redis://127.0.0.1:{full_listener}/0", "two pings",
                                           lambda i: WritersCounted.writers > i),
        "reply": (f"redis://127.0.0.1:{silent.port}/0", "ping", lambda i: silent.heard() > i),
        "blocking pop": (redis_server.url, "blpop", lambda i: blocked_pops(raw) > i),
    }[point]
    client = Redis.from_url(url)

    async def two_pings():
        return await asyncio.gather(client.ping(), client.ping())

    start = {
        "ping": client.ping,
        "two pings": two_pings,
        "blpop": lambda: client.execute_command("BLPOP", "never-pushed", 0),
    }[call]
    try:
        assert left_by_dropped_loops(start, waiting, new_loop=LookUpsCounted,
                                     before_counting=silent.drop_connections) == (0, 0)
        if point == "blocking pop":
            wait_until(lambda: blocked_pops(raw) == 0)  # the server sees the connections go
            assert asyncio.run(client.ping()) is True
        asyncio.run(client.aclose())
    finally:
        silent.close()
        raw.close()


def test_reconnects_on_one_loop_add_no_listener_and_leave_nothing_held(redis_server):
    """A connection the server ends, made again on the same loop time after time: the loop tells
    it of its close once, and keeps nothing for the calls that ended."""
    from quorvane import _testing

    async def reconnect(client):
        await client.execute_command("QUIT")
        while True:  # the loss may be noticed by the next call, which then fails
            try:
                return await client.ping()
            except Redis.ConnectionError:
                pass

    async def main():
        client = Redis.from_url(redis_server.url)
        seen = []
        for _ in range(5):
            assert await reconnect(client) is True
            seen.append((_testing.loop_listeners(), _testing.loop_held()))
        await client.aclose()
        return seen

    assert asyncio.run(main()) == [(1, 0)] * 5
