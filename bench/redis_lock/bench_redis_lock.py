"""Lock round trips and cache get/set: pelloran's native client vs redis-py's asyncio client
(with hiredis) sending the same commands and scripts to the same redis-server.

Run: .venv/bin/python bench/redis_lock/bench_redis_lock.py [--rounds N]
Starts its own redis-server on a free loopback port; prints CSV and the ratios.
"""
import argparse
import asyncio
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "host")]

from fixtures.redis_server import RedisServer  # noqa: E402


async def lock_round_trips(cache, n):
    for _ in range(n):
        grant = await cache.acquire_lock_with_token("index:bench")
        await cache.release_lock("index:bench", grant[0])


async def cache_get_set(cache, n):
    value = [{"id": str(i), "score": 0.5, "file": "src/x.py"} for i in range(10)]
    for i in range(n):
        await cache.set(f"k{i % 100}", value)
        await cache.get(f"k{i % 100}")


async def cache_concurrent_get(cache, n):
    await cache.set("hot", {"a": 1})
    await asyncio.gather(*(cache.get("hot") for _ in range(n)))


WORKLOADS = [("lock acquire+release", lock_round_trips, 1),
             ("cache set+get", cache_get_set, 1),
             ("cache get x100 concurrent", cache_concurrent_get, 100)]


async def run(client_cls, url, rounds):
    from quorvane.config import settings
    from quorvane.storage import pelloran

    settings.redis_url = url
    pelloran.Redis = client_cls
    cache = pelloran.RedisCache()
    await cache.connect()
    results = {}
    for name, fn, batch in WORKLOADS:
        await fn(cache, 50)  # warm up (scripts loaded, connection made)
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            if batch == 1:
                await fn(cache, rounds)
            else:
                for _ in range(rounds // batch):
                    await fn(cache, batch)
            best = min(best, time.perf_counter() - t0)
        results[name] = best / rounds * 1e6  # microseconds per operation
    await cache.close()
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5000)
    args = ap.parse_args()
    import redis.asyncio

    from quorvane.storage import pelloran

    native = pelloran.Redis
    server = RedisServer()
    server.start()
    try:
        ours = asyncio.run(run(native, server.url, args.rounds))
        peer = asyncio.run(run(redis.asyncio.Redis, server.url, args.rounds))
    finally:
        server.close()
    print("workload,pelloran_us,redis_py_us,speedup")
    for name, _, _ in WORKLOADS:
        print(f"{name},{ours[name]:.1f},{peer[name]:.1f},{peer[name] / ours[name]:.2f}")


if __name__ == "__main__":
    main()
