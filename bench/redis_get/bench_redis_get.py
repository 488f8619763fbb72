"""Round trips of the native Redis client against redis-py's asyncio client (with hiredis):
sequential GETs, and GETs 100 at a time (ours and redis-py's pool: 100 concurrent `get`s;
redis-py also as its users fetch many keys: one pipeline of 100 GETs).

Run: .venv/bin/python bench/redis_get/bench_redis_get.py [--rounds N] [--ops N] [--smoke]
Starts its own redis-server on a free loopback port. The clients take turns round by round in
one event loop; prints microseconds per GET, medians and spread of the rounds.
"""
import argparse
import asyncio
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import servers  # noqa: E402
from interleaved import interleave_async  # noqa: E402
from quorvane.storage import pelloran  # noqa: E402

AT_ONCE = 100


async def sequential(client, n):
    for _ in range(n):
        await client.get("k")


async def concurrent(client, n):
    for _ in range(n // AT_ONCE):
        await asyncio.gather(*(client.get("k") for _ in range(AT_ONCE)))


async def pipelined(client, n):
    for _ in range(n // AT_ONCE):
        async with client.pipeline(transaction=False) as pipe:
            for _ in range(AT_ONCE):
                pipe.get("k")
            await pipe.execute()


async def measure(url, rounds, ops):
    import redis.asyncio

    ours = pelloran.Redis.from_url(url)
    peer = redis.asyncio.Redis.from_url(url)
    await ours.set("k", "v")
    results = [
        ("sequential GET", await interleave_async(
            {"pelloran": lambda: sequential(ours, ops), "redis-py": lambda: sequential(peer, ops)}, rounds)),
        (f"GET, {AT_ONCE} at once (per GET)", await interleave_async(
            {"pelloran": lambda: concurrent(ours, ops * 10), "redis-py": lambda: concurrent(peer, ops * 10),
             "redis-py pipeline": lambda: pipelined(peer, ops * 10)}, rounds)),
    ]
    await ours.aclose()
    await peer.aclose()
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--ops", type=int, default=2000, help="sequential GETs per round (ten times as many at once)")
    ap.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                    "benchmark still works (200 operations, one round)")
    args = ap.parse_args()
    if args.smoke:
        args.rounds, args.ops = 1, 200
    import redis

    with servers.redis_server() as server:
        results = asyncio.run(measure(server.url, args.rounds, args.ops))
    print(f"redis-py {redis.__version__}; microseconds per GET, median (lowest-highest) of {args.rounds} "
          "interleaved rounds; ratio: median of per-round ratios")
    print("| workload | client | µs per GET | ratio (peer / pelloran) |\n|---|---|---:|---:|")
    for (name, t), n in zip(results, (args.ops, args.ops * 10)):
        for side in t:
            ratio = "" if side == "pelloran" else f"**{t.ratio(side, 'pelloran', 'wall').text(1, 1, 'x')}**"
            print(f"| {name} | {side} | {t[side].wall.text(1e6 / n, 2)} | {ratio} |")
            name = ""


if __name__ == "__main__":
    main()
