"""The native `with` and `async with` helpers against Python's own statements: the same calls
on the same managers, the same results and the same errors."""

from __future__ import annotations

import asyncio

import pytest

from quorvane import _coro_testing as ct


class Plain:
    def __init__(self, log, suppress=False):
        self.log, self.suppress = log, suppress

    def __enter__(self):
        self.log.append("enter")
        return "value"

    def __exit__(self, tp, exc, tb):
        self.log.append(("exit", tp, repr(exc), tb is not None if exc is not None else tb))
        return self.suppress


class Suppressing(Plain):
    def __init__(self, log):
        super().__init__(log, suppress=True)


class OnInstanceOnly:
    """Methods the instance holds but its type does not: no context manager to Python."""

    def __init__(self, log):
        self.log = log
        self.__enter__ = lambda: log.append("instance enter")
        self.__exit__ = lambda *a: log.append("instance exit")


class NoExit:
    def __init__(self, log):
        self.log = log

    def __enter__(self):
        self.log.append("enter")


class StaticMethods:
    """Special methods that are no plain functions: bound as the interpreter binds them."""

    def __init__(self, log):
        StaticMethods.log = log

    @staticmethod
    def __enter__():
        StaticMethods.log.append("static enter")
        return "static"

    @classmethod
    def __exit__(cls, tp, exc, tb):
        cls.log.append(("class exit", cls.__name__, tp))
        return False


MANAGERS = [Plain, Suppressing, OnInstanceOnly, NoExit, StaticMethods]


def outcome(fn):
    try:
        return "returned", fn()
    except BaseException as e:  # noqa: BLE001 - compared, whatever it is
        return "raised", type(e), str(e)


def python_with(manager, body):
    with manager as value:
        return body(value)


@pytest.mark.parametrize("make", MANAGERS, ids=lambda m: m.__name__)
@pytest.mark.parametrize("fails", [False, True], ids=["body returns", "body raises"])
def test_with_as_python_does_it(make, fails):
    def body(value):
        if fails:
            raise LookupError(f"inside with {value}")
        return f"got {value}"

    logs = [], []
    theirs = outcome(lambda: python_with(make(logs[0]), body))
    ours = outcome(lambda: ct.run_with(make(logs[1]), body))
    assert ours == theirs
    assert logs[1] == logs[0]


async def python_async_with(manager, body):
    async with manager as value:
        return await body(value)


class AsyncPlain:
    def __init__(self, log, suppress=False):
        self.log, self.suppress = log, suppress

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.log.append("aenter")
        return "avalue"

    async def __aexit__(self, tp, exc, tb):
        await asyncio.sleep(0)
        self.log.append(("aexit", tp, repr(exc)))
        return self.suppress


class AsyncSuppressing(AsyncPlain):
    def __init__(self, log):
        super().__init__(log, suppress=True)


class AsyncOnInstanceOnly:
    def __init__(self, log):
        async def aenter():
            log.append("instance aenter")

        self.__aenter__ = aenter
        self.__aexit__ = aenter


class AsyncNotAwaitable:
    def __init__(self, log):
        self.log = log

    def __aenter__(self):
        self.log.append("aenter")
        return "no awaitable"

    async def __aexit__(self, *args):
        self.log.append("aexit")


class AsyncNoExit:
    def __init__(self, log):
        self.log = log

    async def __aenter__(self):
        self.log.append("aenter")


ASYNC_MANAGERS = [AsyncPlain, AsyncSuppressing, AsyncOnInstanceOnly, AsyncNotAwaitable, AsyncNoExit, ct.Scope]


async def async_outcome(make_coro):
    try:
        return "returned", await make_coro()
    except BaseException as e:  # noqa: BLE001 - compared, whatever it is
        return "raised", type(e), str(e)


@pytest.mark.parametrize("make", ASYNC_MANAGERS, ids=lambda m: m.__name__)
@pytest.mark.parametrize("fails", [False, True], ids=["body returns", "body raises"])
async def test_async_with_as_python_does_it(make, fails):
    async def body(value):
        await asyncio.sleep(0)
        if fails:
            raise LookupError("inside async with")
        return "done"

    logs = [], []

    def build(log):
        if make is ct.Scope:
            scope = ct.Scope()
            scope.log = log
            return scope
        return make(log)

    theirs = await async_outcome(lambda: python_async_with(build(logs[0]), body))
    ours = await async_outcome(lambda: ct.run_async_with(build(logs[1]), body))
    assert ours == theirs
    assert logs[1] == logs[0]


async def test_async_with_leaves_on_cancellation():
    log = []
    entered = asyncio.Event()

    async def body(value):
        entered.set()
        await asyncio.sleep(10)

    task = asyncio.create_task(ct.run_async_with(AsyncPlain(log), body))
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log[0] == "aenter" and log[1][0] == "aexit" and log[1][1] is asyncio.CancelledError
