"""What a developer debugging the host sees of native coroutines: names in task reprs,
inspect's coroutine states, weak references, the never-awaited warning, and CPython's
errors for a finished coroutine."""
import asyncio
import gc
import inspect
import warnings
import weakref

import pytest

from quorvane import _coro_testing as ct
from quorvane import _http_testing
from quorvane.storage import pelloran


class Pending:
    def __await__(self):
        yield None


def test_coroutines_are_named_after_their_bound_function():
    coro = ct.sleep_then(0, 1)
    assert coro.__qualname__ == "sleep_then" and coro.__name__ == "sleep_then"
    assert "sleep_then" in repr(coro)
    coro.close()
    cache = pelloran.RedisCache()
    coro = cache.get_search_results("repo", "query")
    assert coro.__qualname__ == "RedisCache.get_search_results"
    assert coro.__name__ == "get_search_results"
    coro.close()
    named = ct.nested(Pending())  # an explicit name stays
    assert named.__qualname__ == "nested"
    named.close()
    client = _http_testing.HttpClient()
    coro = client.request("GET", "http://127.0.0.1:9/")  # never started: nothing is sent
    assert (coro.__qualname__, coro.__name__) == ("HttpClient.request", "request")
    coro.close()
    client.close()


def test_task_repr_shows_the_qualified_name():
    async def main():
        cache = pelloran.RedisCache()
        task = asyncio.ensure_future(ct.sleep_then(10.0, 0))
        other = asyncio.ensure_future(cache.get_search_results("repo", "query"))
        await asyncio.sleep(0)
        text = repr(task), repr(other)
        task.cancel()
        await asyncio.gather(task, other, return_exceptions=True)
        return text

    text, other = asyncio.run(main())
    assert "coro=<sleep_then()" in text
    assert "RedisCache.get_search_results()" in other


def test_inspect_coroutine_states_and_stack():
    coro = ct.await_value(Pending())
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    coro.send(None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    coro.close()
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED

    async def main():
        task = asyncio.ensure_future(ct.sleep_then(10.0, 0))
        await asyncio.sleep(0)
        stack = task.get_stack()
        task.cancel()
        return stack

    stack = asyncio.run(main())
    assert [f.f_code.co_name for f in stack] == ["sleep_then"]


def test_weak_references():
    coro = ct.await_value(Pending())
    ref = weakref.ref(coro)
    assert ref() is coro
    coro.close()
    del coro
    gc.collect()
    assert ref() is None


def test_never_awaited_warning():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        ct.sleep_then(0, 1)  # dropped at once
        gc.collect()
        coro = ct.sleep_then(0, 1)
        coro.close()  # closed: no warning, as in CPython
        del coro
        gc.collect()
    messages = [str(w.message) for w in seen if issubclass(w.category, RuntimeWarning)]
    assert messages == ["coroutine 'sleep_then' was never awaited"]


@pytest.mark.parametrize("finish", ["run", "close", "throw_before_start", "raise"])
def test_finished_coroutine_refuses_send_and_throw(finish):
    if finish == "raise":
        coro = ct.raise_value_error("boom")
    else:
        coro = ct.await_value(Pending())
    if finish == "run":
        coro.send(None)
        with pytest.raises(StopIteration):
            coro.send(None)
    elif finish == "close":
        coro.close()
    elif finish == "throw_before_start":
        with pytest.raises(KeyError):
            coro.throw(KeyError("early"))
    else:
        with pytest.raises(ValueError):
            coro.send(None)
    for exc in (ValueError("late"), GeneratorExit()):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.throw(exc)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    assert coro.close() is None
