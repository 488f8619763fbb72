"""Event-loop turns per Redis GET: the native client against redis-py's asyncio client (with
hiredis), counted by a loop that counts its own turns. Unlike time, the count does not depend
on the machine's load: it is what a GET costs the loop (each turn is a select and a pass over
the ready callbacks, and every other task on the loop waits for it).

Run: .venv/bin/python bench/redis_get/bench_redis_turns.py [--ops N] [--smoke]
Starts its own redis-server on a free loopback port (bench/servers.py). Prints turns per GET for sequential GETs
and for GETs 100 at a time (redis-py also as one pipeline of 100).
"""
import argparse
import asyncio
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import servers  # noqa: E402
from bench_redis_get import AT_ONCE, concurrent, pipelined, sequential  # noqa: E402  (the same workloads)
from quorvane.storage import pelloran  # noqa: E402


class CountingLoop(asyncio.SelectorEventLoop):
    """An event loop that counts its own turns."""

    turns = 0

    def _run_once(self):
        self.turns += 1
        super()._run_once()


def turns_per_get(loop, work, n):
    loop.run_until_complete(work(n // 10))  # connected, pool filled
    before = loop.turns
    loop.run_until_complete(work(n))
    return (loop.turns - before) / n


def measure(url, ops):
    import redis.asyncio

    loop = CountingLoop()
    try:
        ours = pelloran.Redis.from_url(url)
        peer = redis.asyncio.Redis.from_url(url)
        loop.run_until_complete(ours.set("k", "v"))
        rows = [
            ("sequential GET", "pelloran", turns_per_get(loop, lambda n: sequential(ours, n), ops)),
            ("", "redis-py", turns_per_get(loop, lambda n: sequential(peer, n), ops)),
            (f"GET, {AT_ONCE} at once", "pelloran", turns_per_get(loop, lambda n: concurrent(ours, n), ops * 10)),
            ("", "redis-py, over its pool", turns_per_get(loop, lambda n: concurrent(peer, n), ops * 10)),
            ("", "redis-py, one pipeline", turns_per_get(loop, lambda n: pipelined(peer, n), ops * 10)),
        ]
        loop.run_until_complete(ours.aclose())
        loop.run_until_complete(peer.aclose())
    finally:
        loop.close()
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ops", type=int, default=1000, help="sequential GETs (ten times as many at once)")
    ap.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                    "benchmark still works (100 GETs)")
    args = ap.parse_args()
    if args.smoke:
        args.ops = 100
    import redis

    with servers.redis_server() as server:
        rows = measure(server.url, args.ops)
    print(f"redis-py {redis.__version__}; event-loop turns per GET")
    print("| workload | client | turns per GET |\n|---|---|---:|")
    for name, side, turns in rows:
        print(f"| {name} | {side} | {turns:.2f} |")


if __name__ == "__main__":
    main()
