"""Round trips of the native Redis client alone: sequential GETs and GETs 100 at a time.

Run: .venv/bin/python bench/redis_get/bench_redis_get.py [--rounds N]
Starts its own redis-server on a free loopback port; prints the best of 5 runs.
"""
import argparse
import asyncio
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "host")]

from fixtures.redis_server import RedisServer  # noqa: E402
from quorvane.storage import pelloran  # noqa: E402


async def measure(url, rounds):
    client = pelloran.Redis.from_url(url)
    await client.set("k", "v")
    sequential, concurrent = [], []
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(rounds):
            await client.get("k")
        sequential.append((time.perf_counter() - t0) / rounds * 1e6)
        t0 = time.perf_counter()
        for _ in range(rounds // 100):
            await asyncio.gather(*(client.get("k") for _ in range(100)))
        concurrent.append((time.perf_counter() - t0) / (rounds // 100 * 100) * 1e6)
    await client.aclose()
    return min(sequential), min(concurrent)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5000)
    args = ap.parse_args()
    server = RedisServer()
    server.start()
    try:
        seq, conc = asyncio.run(measure(server.url, args.rounds))
    finally:
        server.close()
    print(f"sequential GET {seq:.1f} us, 100 concurrent {conc:.2f} us per GET")


if __name__ == "__main__":
    main()
