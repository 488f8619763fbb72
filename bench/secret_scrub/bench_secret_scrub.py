"""Error replies that repeat the client's key: how long the event loop stops while a client takes the
key out of the reply and raises its error.

A scripted loopback server answers every request with a 401 whose body is the key and a space,
repeated up to the size asked. Per size and client, the call that meets it is timed (wall and this
process's CPU), and a probe task that wakes every 5 ms records the longest gap between two of its
wake-ups: the stall every other task on the loop sees. Clients: the Qdrant client
(`AsyncQdrantClient.count`, whose `UnexpectedResponse` keeps the whole scrubbed body) and the
embedding provider's `embed_async` (whose error keeps a 300-byte excerpt). The ArangoDB client is
blocking: its call is timed on a worker thread against a server that answers in its error format.

    python bench/secret_scrub/bench_secret_scrub.py [--sizes 0.5,1,2,4] [--rounds 3] [--smoke]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "host")]

from fixtures.scripted_http import ScriptedHttp  # noqa: E402
from quorvane import embeddings  # noqa: E402
from quorvane.storage import tarnelle, vossik  # noqa: E402

KEY = "qk-0123456789abcdef0123"


def body_of(size: int, arango: bool = False) -> bytes:
    text = (KEY + " ") * (size // (len(KEY) + 1))
    if arango:
        return json.dumps({"error": True, "code": 401, "errorNum": 11, "errorMessage": text}).encode()
    return text.encode()


async def measure(call) -> tuple[float, float, float]:
    """Wall and CPU seconds of `call()` (which must raise), and the longest gap the probe saw."""
    gaps = [0.0]
    stop = False

    async def probe():
        last = time.perf_counter()
        while not stop:
            await asyncio.sleep(0.005)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    task = asyncio.create_task(probe())
    await asyncio.sleep(0.02)
    wall, cpu = time.perf_counter(), time.process_time()
    try:
        await call()
    except Exception:  # noqa: BLE001 - the error is the point
        pass
    else:
        raise AssertionError("the call did not fail")
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    await asyncio.sleep(0.02)
    stop = True
    await task
    return wall, cpu, max(gaps)


async def run(sizes: list[float], rounds: int) -> None:
    rows = []
    for mb in sizes:
        size = int(mb * 1_000_000)
        plain, arango = body_of(size), body_of(size, arango=True)
        async with ScriptedHttp(lambda request: (401, b"", arango if "/_db/" in request.path else plain)) as srv:
            qdrant = vossik.AsyncQdrantClient(url=srv.url, api_key=KEY, timeout=60)
            os.environ["OPENAI_BASE_URL"] = srv.url + "/v1"
            os.environ["OPENAI_API_KEY"] = KEY
            provider = embeddings.EmbeddingProviderClient()
            db = tarnelle.ArangoDBClient(hosts=srv.url, request_timeout=60).db("x", username="u", password=KEY)
            loop = asyncio.get_running_loop()
            calls = {
                "Qdrant count": lambda: qdrant.count("c"),
                "provider embed_async": lambda: provider.embed_async(model="m", input=["a"], timeout=60),
                "ArangoDB has_collection (thread)": lambda: loop.run_in_executor(None, db.has_collection, "c"),
            }
            for name, call in calls.items():
                results = [await measure(call) for _ in range(rounds)]
                rows.append((mb, name, *(statistics.median(r[i] for r in results) for i in range(3))))
            await qdrant.close()
    print("| reply MB | client | wall ms | client CPU ms | longest loop stall ms |")
    print("|---:|---|---:|---:|---:|")
    for mb, name, wall, cpu, gap in rows:
        print(f"| {mb:g} | {name} | {wall * 1e3:,.1f} | {cpu * 1e3:,.1f} | {gap * 1e3:,.1f} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="0.5,1,2,4", help="reply sizes in MB, comma-separated")
    parser.add_argument("--rounds", type=int, default=3, help="calls per size and client (median shown)")
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (one small reply, one round)")
    args = parser.parse_args()
    if args.smoke:
        args.sizes, args.rounds = "0.05", 1
    asyncio.run(run([float(s) for s in args.sizes.split(",")], args.rounds))


if __name__ == "__main__":
    main()
