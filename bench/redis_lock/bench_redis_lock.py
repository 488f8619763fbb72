"""Lock round trips and cache get/set: pelloran's native client vs redis-py's asyncio client
(with hiredis) sending the same commands and scripts to the same redis-server.

Run: .venv/bin/python bench/redis_lock/bench_redis_lock.py [--rounds N] [--ops N] [--smoke]
Starts its own redis-server on a free loopback port. Both clients are driven through the same
`RedisCache` (redis-py swapped in through `pelloran.Redis`), in one event loop, taking turns
round by round; prints microseconds per operation, medians and spread of the rounds.

Fetching 100 cached values at once is measured both ways for redis-py: 100 concurrent `get`s
over its connection pool (what `RedisCache.get` under `asyncio.gather` does), and one pipeline
of 100 GETs with the same JSON decoding, which is how redis-py's users fetch many keys at once.
Ours runs the 100 concurrent `get`s: its client puts the commands of one loop turn in one write.
"""
import argparse
import asyncio
import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import servers  # noqa: E402
from interleaved import interleave_async  # noqa: E402

CONCURRENT = 100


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
    for _ in range(n // CONCURRENT):
        await asyncio.gather(*(cache.get("hot") for _ in range(CONCURRENT)))


async def pipelined_get(cache, n):
    """redis-py's way to fetch many keys: one pipeline (no transaction), JSON decoded as the cache does."""
    for _ in range(n // CONCURRENT):
        async with cache._client.pipeline(transaction=False) as pipe:
            for _ in range(CONCURRENT):
                pipe.get("hot")
            raw = await pipe.execute()
        [json.loads(r) if r else None for r in raw]


async def run(url, rounds, ops):
    import redis.asyncio

    from quorvane.config import settings
    from quorvane.storage import pelloran

    settings.redis_url = url
    native = pelloran.Redis
    caches = {}
    for name, client_cls in (("ours", native), ("redis-py", redis.asyncio.Redis)):
        pelloran.Redis = client_cls
        caches[name] = pelloran.RedisCache()
        await caches[name].connect()
    pelloran.Redis = native
    await caches["ours"].set("hot", {"a": 1})
    ours, peer = caches["ours"], caches["redis-py"]
    workloads = [
        ("lock acquire+release (2 scripts)", {"ours": lambda: lock_round_trips(ours, ops),
                                              "redis-py": lambda: lock_round_trips(peer, ops)}),
        ("cache set+get (JSON, 2 commands)", {"ours": lambda: cache_get_set(ours, ops),
                                              "redis-py": lambda: cache_get_set(peer, ops)}),
        (f"cache get, {CONCURRENT} at once (per get)", {
            "ours": lambda: cache_concurrent_get(ours, ops),
            "redis-py": lambda: cache_concurrent_get(peer, ops),
            "redis-py pipeline": lambda: pipelined_get(peer, ops)}),
    ]
    results = [(name, await interleave_async(sides, rounds)) for name, sides in workloads]
    for cache in caches.values():
        await cache.close()
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9, help="interleaved rounds per workload")
    ap.add_argument("--ops", type=int, default=2000, help="operations per round")
    ap.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                    "benchmark still works (100 operations, one round)")
    args = ap.parse_args()
    if args.smoke:
        args.rounds, args.ops = 1, 100
    import redis

    with servers.redis_server() as server:
        results = asyncio.run(run(server.url, args.rounds, args.ops))
    scale = 1e6 / args.ops
    print(f"redis-py {redis.__version__}; microseconds per operation, median (lowest-highest) of {args.rounds} "
          f"interleaved rounds of {args.ops}; ratio: median of per-round ratios (wall)")
    print("| workload | client | µs per operation | ratio (peer / pelloran) |\n|---|---|---:|---:|")
    for name, t in results:
        for side in t:
            ratio = "" if side == "ours" else f"**{t.ratio(side, 'ours', 'wall').text(1, 1, 'x')}**"
            label = "pelloran" if side == "ours" else side
            print(f"| {name} | {label} | {t[side].wall.text(scale)} | {ratio} |")
            name = ""


if __name__ == "__main__":
    main()
