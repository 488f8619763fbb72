"""Conformance of the native coroutine bridge with what asyncio does to a coroutine."""
import asyncio
import collections.abc
import gc
import types
import weakref

import pytest

from quorvane import _coro_testing as ct


async def host_value(value, steps=1):
    for _ in range(steps):
        await asyncio.sleep(0)
    return value


class Pending:
    """An awaitable that yields once and returns `value`."""

    def __init__(self, value=None):
        self.value = value

    def __await__(self):
        yield None
        return self.value


@types.coroutine
def generator_coroutine(value):
    """A generator marked by types.coroutine: awaitable, though it has no __await__."""
    yield from asyncio.sleep(0).__await__()
    return value


async def host_raise(exc):
    await asyncio.sleep(0)
    raise exc


def test_is_a_coroutine_for_asyncio():
    coro = ct.await_value(Pending())
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    coro.close()


def test_body_starts_at_first_send_not_at_call():
    log = []

    async def probe():
        log.append("awaited")
        return 5

    coro = ct.await_value(probe())
    assert log == []
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == 5
    assert log == ["awaited"]


def test_yields_of_inner_awaitable_pass_up_unchanged():
    sentinel = object()

    class Yielder:
        def __await__(self):
            got = yield sentinel
            return ("resumed with", got)

    coro = ct.await_value(Yielder())
    assert coro.send(None) is sentinel
    with pytest.raises(StopIteration) as info:
        coro.send("x")
    assert info.value.value == ("resumed with", "x")


def test_throw_is_forwarded_into_the_inner_awaitable():
    seen = []

    class Catcher:
        def __await__(self):
            try:
                yield "waiting"
            except KeyError as e:
                seen.append(e)
                return "handled"

    coro = ct.await_value(Catcher())
    assert coro.send(None) == "waiting"
    err = KeyError("k")
    with pytest.raises(StopIteration) as info:
        coro.throw(err)
    assert info.value.value == "handled"
    assert seen == [err]


def test_close_is_forwarded_and_frame_released():
    log = []
    closed = []

    class Inner:
        def __await__(self):
            try:
                yield "w"
            finally:
                closed.append(True)

    coro = ct.guarded(Inner(), log)
    coro.send(None)
    coro.close()
    assert closed == [True]
    assert log == ["released"]
    coro.close()  # idempotent


def test_close_of_a_body_that_keeps_awaiting_raises_runtime_error():
    coro = ct.ignore_exit(Pending())  # catches GeneratorExit and awaits again
    coro.send(None)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        coro.close()


def test_finished_coroutine_cannot_be_reused():
    coro = ct.await_value(host_value(1, steps=0))
    with pytest.raises(StopIteration):
        coro.send(None)
    with pytest.raises(RuntimeError, match="already awaited"):
        coro.send(None)


def test_non_none_first_send_is_refused():
    coro = ct.await_value(Pending())
    with pytest.raises(TypeError):
        coro.send(1)
    coro.close()


def test_throw_before_start_raises_without_running_the_body():
    log = []
    coro = ct.guarded(Pending(), log)
    with pytest.raises(ValueError):
        coro.throw(ValueError("early"))
    assert log == []  # the body never ran, so its guard was never made


def test_results_and_exceptions_cross_both_ways():
    async def main():
        assert await ct.await_value(host_value({"a": 1})) == {"a": 1}
        err = LookupError("original")
        with pytest.raises(LookupError) as info:
            await ct.await_value(host_raise(err))
        assert info.value is err  # the original object, not a copy
        kind, caught = await ct.await_catch(host_raise(err))
        assert kind == "caught" and caught is err
        with pytest.raises(ValueError, match="bad input"):
            await ct.raise_value_error("bad input")
        with pytest.raises(RuntimeError, match="StopIteration"):
            await ct.raise_stop_iteration()

    asyncio.run(main())


def test_not_awaitable_raises_type_error_inside_the_body():
    async def main():
        with pytest.raises(TypeError, match="can't be used in 'await'"):
            await ct.await_value(42)

    asyncio.run(main())


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: ct.await_value(host_value(3)), id="host-coroutine"),
        pytest.param(lambda: ct.await_value(generator_coroutine(3)), id="types-coroutine-generator"),
        pytest.param(lambda: ct.sleep_then(0, 3), id="asyncio-sleep"),
        pytest.param(lambda: ct.future_soon(3), id="loop-future"),
        pytest.param(lambda: ct.in_task(host_value(3)), id="task-created-in-cpp"),
        pytest.param(lambda: ct.await_all([host_value(1), host_value(2)]), id="sequential"),
    ],
)
def test_awaitables_of_every_kind(make):
    async def main():
        return await make()

    result = asyncio.run(main())
    assert result in (3, [1, 2])


def test_nested_native_coroutines():
    async def main():
        return await ct.nested(ct.await_value(host_value(7)))

    assert asyncio.run(main()) == ("outer", 7)
    coro = ct.nested(Pending())
    assert coro.__qualname__ == "nested"
    coro.close()


def test_create_task_and_gather():
    async def main():
        tasks = [asyncio.create_task(ct.sleep_then(0.001 * i, i)) for i in range(5)]
        gathered = await asyncio.gather(*tasks, ct.future_soon("f"))
        return gathered

    assert asyncio.run(main()) == [0, 1, 2, 3, 4, "f"]


def test_gather_propagates_the_first_error():
    async def main():
        err = OSError("boom")
        with pytest.raises(OSError) as info:
            await asyncio.gather(ct.sleep_then(0, 1), ct.await_value(host_raise(err)))
        assert info.value is err

    asyncio.run(main())


def test_wait_for_timeout_cancels_and_releases():
    log = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(ct.guarded(asyncio.sleep(10), log), 0.01)

    asyncio.run(main())
    assert log == ["released"]


def test_asyncio_timeout_context():
    log = []

    async def main():
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.01):
                await ct.guarded(asyncio.sleep(10), log)

    asyncio.run(main())
    assert log == ["released"]


def test_shield_keeps_inner_native_coroutine_running():
    async def main():
        inner = asyncio.ensure_future(ct.sleep_then(0.02, "done"))
        outer = asyncio.ensure_future(asyncio.shield(inner))
        await asyncio.sleep(0)
        outer.cancel()
        with pytest.raises(asyncio.CancelledError):
            await outer
        return await inner

    assert asyncio.run(main()) == "done"


@pytest.mark.parametrize(
    "steps_before_cancel, expected",
    [(0, []), (1, ["released"]), (2, ["released"])],  # 0: cancelled before the body starts
)
def test_cancel_at_every_await(steps_before_cancel, expected):
    log = []

    async def main():
        never = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(ct.guarded(never, log))
        for _ in range(steps_before_cancel):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(main())
    assert log == expected


def test_body_may_await_while_handling_cancellation():
    log = []

    async def main():
        task = asyncio.create_task(ct.cleanup_then_reraise(asyncio.sleep(10), log))
        await asyncio.sleep(0)
        task.cancel("why")
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == ["cancel seen", "cleanup done"]


def test_async_with_native_context_manager():
    async def main():
        scope = ct.Scope()
        scope.log = []
        async with scope as entered:
            assert entered is scope
        with pytest.raises(KeyError):
            async with scope:
                raise KeyError("x")
        scope.suppress = True
        async with scope:
            raise ValueError("suppressed")
        return scope.log

    assert asyncio.run(main()) == ["enter", "exit", "enter", KeyError, "enter", ValueError]


def test_async_for_native_iterator():
    async def main():
        return [i async for i in ct.count_to(4)]

    assert asyncio.run(main()) == [0, 1, 2, 3]


def test_many_event_loops_in_sequence():
    for i in range(20):
        assert asyncio.run(ct.future_soon(i)) == i
        assert asyncio.run(ct.sleep_then(0, i)) == i


def test_cycle_through_the_frame_is_collected():
    class Holder:
        pass

    async def main():
        holder = Holder()
        fut = asyncio.get_running_loop().create_future()
        coro = ct.await_value(fut)
        holder.coro = coro  # holder -> coro -> (parameter) fut ; fut -> holder via attribute
        fut.holder = holder
        coro.send(None)
        ref = weakref.ref(holder)
        del holder, coro, fut
        gc.collect()
        return ref

    ref = asyncio.run(main())
    gc.collect()
    assert ref() is None


def test_repr_and_introspection():
    coro = ct.await_value(Pending())
    assert "native coroutine" in repr(coro)
    assert coro.cr_running is False
    assert coro.cr_await is None
    coro.send(None)
    assert coro.cr_await is not None
    coro.close()
    assert not isinstance(coro, types.CoroutineType)
