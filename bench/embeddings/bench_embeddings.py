"""Provider embedding service against httpx on the fake provider: `encode_async` of 10,000 short
texts in batches of 32 (313 sequential requests, 384-entry vectors), against the same requests made
with httpx's AsyncClient; and blocking `encode` against httpx's Client.

Reports per run the wall time and the CPU time of this process. The fake provider runs in its own
process, so process CPU is what the client side spends: writing request bodies, HTTP, reading the
replies into Python lists.

    python bench/embeddings/bench_embeddings.py [--rounds N] [--texts N]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import httpx  # noqa: E402  the peer

from quorvane import embeddings  # noqa: E402
from quorvane.config import settings  # noqa: E402

BATCH = 32
DIMENSION = 384


def start_provider() -> tuple[subprocess.Popen, str]:
    # A module of the stand-ins package (it shares their HTTP server base): run it as one.
    proc = subprocess.Popen([sys.executable, "-m", "standins.provider.server"], stdout=subprocess.PIPE, text=True,
                            cwd=ROOT / "tests")
    port = int(proc.stdout.readline())
    return proc, f"http://127.0.0.1:{port}"


def corpus(n: int) -> list[str]:
    return [f"def handler_{i}(request): return process(request.payload_{i % 97})" for i in range(n)]


def bodies(texts: list[str]) -> list[dict]:
    return [{"model": "bench-embed", "input": texts[i:i + BATCH], "encoding_format": "float",
             "dimensions": DIMENSION} for i in range(0, len(texts), BATCH)]


async def httpx_async(client: httpx.AsyncClient, url: str, texts: list[str]) -> list[list[float]]:
    vectors: list[list[float]] = []
    for body in bodies(texts):
        reply = await client.post(url, json=body, headers={"Authorization": "Bearer bench-key"}, timeout=30.0)
        reply.raise_for_status()
        vectors.extend(item["embedding"] for item in reply.json()["data"])
    return vectors


def httpx_blocking(client: httpx.Client, url: str, texts: list[str]) -> list[list[float]]:
    vectors: list[list[float]] = []
    for body in bodies(texts):
        reply = client.post(url, json=body, headers={"Authorization": "Bearer bench-key"}, timeout=30.0)
        reply.raise_for_status()
        vectors.extend(item["embedding"] for item in reply.json()["data"])
    return vectors


def measure(run, rounds: int) -> tuple[float, float]:
    """Median wall and CPU seconds per run, after one warm-up run."""
    run()
    walls, cpus = [], []
    for _ in range(rounds):
        w0, c0 = time.perf_counter(), time.process_time()
        run()
        walls.append(time.perf_counter() - w0)
        cpus.append(time.process_time() - c0)
    return statistics.median(walls), statistics.median(cpus)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--texts", type=int, default=10_000)
    args = parser.parse_args()
    proc, base = start_provider()
    try:
        os.environ["OPENAI_BASE_URL"] = base + "/v1"
        os.environ["OPENAI_API_KEY"] = "bench-key"
        settings.embedding_model = "openai/bench-embed"
        settings.embedding_batch_size = BATCH
        settings.embedding_dimension = DIMENSION
        settings.embedding_timeout = 30.0
        settings.embedding_max_retries = 0
        svc = embeddings.EmbeddingService()
        texts = corpus(args.texts)
        url = base + "/v1/embeddings"

        loop = asyncio.new_event_loop()
        async_client = httpx.AsyncClient()
        blocking_client = httpx.Client()
        expected = loop.run_until_complete(httpx_async(async_client, url, texts))
        assert loop.run_until_complete(svc.encode_async(texts)) == expected
        assert svc.encode(texts) == expected == httpx_blocking(blocking_client, url, texts)

        rows = [
            ("encode_async", "quorvane.embeddings",
             measure(lambda: loop.run_until_complete(svc.encode_async(texts)), args.rounds)),
            ("encode_async", f"httpx {httpx.__version__} AsyncClient",
             measure(lambda: loop.run_until_complete(httpx_async(async_client, url, texts)), args.rounds)),
            ("encode", "quorvane.embeddings", measure(lambda: svc.encode(texts), args.rounds)),
            ("encode", f"httpx {httpx.__version__} Client",
             measure(lambda: httpx_blocking(blocking_client, url, texts), args.rounds)),
        ]
        loop.run_until_complete(async_client.aclose())
        blocking_client.close()
        loop.close()
        requests = len(bodies(texts))
        print(f"{args.texts} texts, {requests} requests of {BATCH}, {DIMENSION}-entry vectors, "
              f"median of {args.rounds}")
        print("| workload | client | wall ms | client CPU ms | CPU us per request |")
        print("|---|---|---:|---:|---:|")
        for i in range(0, len(rows), 2):
            (work, ours_name, (ow, oc)), (_, peer_name, (pw, pc)) = rows[i], rows[i + 1]
            print(f"| {work} | {ours_name} | {ow * 1e3:.1f} | {oc * 1e3:.1f} | {oc * 1e6 / requests:.0f} |")
            print(f"| | {peer_name} | {pw * 1e3:.1f} | {pc * 1e3:.1f} | {pc * 1e6 / requests:.0f} |")
            print(f"| | ratio (httpx / ours) | {pw / ow:.2f}x | **{pc / oc:.2f}x** | |")
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
