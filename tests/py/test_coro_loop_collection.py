"""A loop closed with loop.close() while a native coroutine waits on it is collected with its
task and coroutine: what the coroutine waits on, a temporary of its await expression or a local
of its frame, is seen by the garbage collector."""
import asyncio
import logging
import weakref

import pytest

from fixtures.gc_pressure import collect

from quorvane import _coro_testing as ct


async def never():
    await asyncio.get_running_loop().create_future()


AWAITABLES = {
    "future": lambda: asyncio.get_running_loop().create_future(),
    "sleep": lambda: asyncio.sleep(3600),
    "host coroutine": never,
    "task": lambda: asyncio.ensure_future(never()),
    "native coroutine": lambda: ct.sleep_then(3600, None),
}


async def host_await_made(make):
    return await make()


HOLDERS = {"temporary": ct.await_made, "local": ct.await_local, "host coroutine (control)": host_await_made}
CASES = {f"{kind} in a {holder}": (HOLDERS[holder], make) for holder in HOLDERS for kind, make in AWAITABLES.items()}
# the bridge's own awaits: qv::py::sleep's coroutine as a temporary, a task held in a local
CASES["ct.sleep_then"] = (lambda make: ct.sleep_then(3600, None), None)
CASES["ct.in_task"] = (lambda make: ct.in_task(never()), None)


def left_on_closed_loops(waiter, make, loops=5):
    """Runs waiter(make) as a task on each of `loops` new loops, closes each loop with the task
    waiting, and returns how many loops, tasks and coroutines a collection leaves."""
    refs = []
    for _ in range(loops):
        loop = asyncio.new_event_loop()
        coro = waiter(make)
        task = loop.create_task(coro)
        for _ in range(3):
            loop.run_until_complete(asyncio.sleep(0))
        assert not task.done()
        refs.append((weakref.ref(loop), weakref.ref(task), weakref.ref(coro)))
        loop.close()
        del loop, coro, task
    collect()
    return [sum(ref() is not None for ref in kind) for kind in zip(*refs)]


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_loop_closed_while_a_coroutine_waits_is_collected(case, caplog):
    caplog.set_level(logging.CRITICAL, logger="asyncio")  # "Task was destroyed but it is pending!"
    assert left_on_closed_loops(*CASES[case]) == [0, 0, 0]
