"""Releasing a coroutine's frame runs Python code (a parameter's __del__, a socket closing)
and so can run a garbage collection that walks the coroutine object: the object must no
longer point at the frame by then. Each case runs in a child process, where a walk of freed
memory shows as a crash instead of taking the test session down."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

PRELUDE = textwrap.dedent(
    """
    import gc
    from quorvane import _coro_testing as ct

    walked = []

    class CollectsOnRelease:
        # An awaitable whose release walks every tracked object, the coroutine included.
        def __init__(self, value=None):
            self.value = value

        def __await__(self):
            return self.value
            yield

        def __del__(self):
            gc.collect()
            walked.append(len(gc.get_referents(coro)))
    """
)

CASES = {
    "finished": """
        coro = ct.await_value(CollectsOnRelease(7))
        try:
            coro.send(None)
        except StopIteration as stop:
            assert stop.value == 7
    """,
    "closed_before_start": """
        coro = ct.await_value(CollectsOnRelease())
        coro.close()
    """,
    "thrown_into_before_start": """
        coro = ct.await_value(CollectsOnRelease())
        try:
            coro.throw(ValueError("early"))
        except ValueError:
            pass
    """,
    "body_raised": """
        class Fails:
            def __await__(self):
                raise KeyError("inner")
                yield
            def __del__(self):
                gc.collect()
                walked.append(len(gc.get_referents(coro)))
        coro = ct.await_value(Fails())
        try:
            coro.send(None)
        except KeyError:
            pass
    """,
    "many_under_low_threshold": """
        gc.set_threshold(1)
        for i in range(300):
            coro = ct.await_value(CollectsOnRelease(i))
            try:
                coro.send(None)
            except StopIteration:
                pass
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_frame_release_is_safe_during_a_collection(case):
    script = PRELUDE + textwrap.dedent(CASES[case]) + "\nassert walked, 'release ran no Python code'\nprint('ok')\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok"


PRODUCTION = textwrap.dedent(
    """
    import asyncio, gc, sys
    from quorvane.storage import pelloran

    class AllocatesOnRelease:
        def __del__(self):
            [object() for _ in range(50)]
            gc.collect()

    async def main(url):
        for i in range(200):
            assert await pelloran._resolve_redis_result(AllocatesOnRelease()) is not None
            assert await pelloran.Redis.from_url(url).ping() is True

    gc.set_threshold(1)
    asyncio.run(main(sys.argv[1]))
    print("ok")
    """
)


def test_production_coroutines_under_a_low_collection_threshold(redis_url):
    proc = subprocess.run([sys.executable, "-c", PRODUCTION, redis_url], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": str(Path(__file__).resolve().parents[1] / "host")})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok"
