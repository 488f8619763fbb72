"""Provider embedding service against httpx on the fake provider: `encode_async` of 10,000 short
texts in batches of 32 (313 sequential requests, 384-entry vectors), against the same requests made
with httpx's AsyncClient; and blocking `encode` against httpx's Client. The httpx peer writes and
reads the bodies with orjson, as a host that cares for speed configures it; the same peer with the
standard library's json (httpx's `json=` and `.json()`) is kept as a second figure. The sides take
turns run by run (medians and the spread of the runs).

Reports per run the wall time and the CPU time of this process. The fake provider runs in its own
process, so process CPU is what the client side spends: writing request bodies, HTTP, reading the
replies into Python lists.

    python bench/embeddings/bench_embeddings.py [--rounds N] [--texts N] [--smoke]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import httpx  # noqa: E402  the peer
import orjson  # noqa: E402

from interleaved import interleave  # noqa: E402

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


HEADERS = {"Authorization": "Bearer bench-key"}
ORJSON_HEADERS = {**HEADERS, "Content-Type": "application/json"}


async def httpx_async(client: httpx.AsyncClient, url: str, texts: list[str]) -> list[list[float]]:
    vectors: list[list[float]] = []
    for body in bodies(texts):
        reply = await client.post(url, json=body, headers=HEADERS, timeout=30.0)
        reply.raise_for_status()
        vectors.extend(item["embedding"] for item in reply.json()["data"])
    return vectors


async def httpx_async_orjson(client: httpx.AsyncClient, url: str, texts: list[str]) -> list[list[float]]:
    vectors: list[list[float]] = []
    for body in bodies(texts):
        reply = await client.post(url, content=orjson.dumps(body), headers=ORJSON_HEADERS, timeout=30.0)
        reply.raise_for_status()
        vectors.extend(item["embedding"] for item in orjson.loads(reply.content)["data"])
    return vectors


def httpx_blocking(client: httpx.Client, url: str, texts: list[str]) -> list[list[float]]:
    vectors: list[list[float]] = []
    for body in bodies(texts):
        reply = client.post(url, json=body, headers=HEADERS, timeout=30.0)
        reply.raise_for_status()
        vectors.extend(item["embedding"] for item in reply.json()["data"])
    return vectors


def httpx_blocking_orjson(client: httpx.Client, url: str, texts: list[str]) -> list[list[float]]:
    vectors: list[list[float]] = []
    for body in bodies(texts):
        reply = client.post(url, content=orjson.dumps(body), headers=ORJSON_HEADERS, timeout=30.0)
        reply.raise_for_status()
        vectors.extend(item["embedding"] for item in orjson.loads(reply.content)["data"])
    return vectors


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--texts", type=int, default=10_000)
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (100 texts, one round)")
    args = parser.parse_args()
    if args.smoke:
        args.texts, args.rounds = 100, 1
    proc, base = start_provider()
    try:
        configure(base)
        texts = corpus(args.texts)
        results = measure(embeddings.EmbeddingService(), base + "/v1/embeddings", texts, args.rounds)
        print_table(results, args.texts, args.rounds, len(bodies(texts)))
    finally:
        proc.terminate()
        proc.wait()


def configure(base: str) -> None:
    """Points the embedding service at the fake provider, with the peers' batch size and no retries."""
    os.environ["OPENAI_BASE_URL"] = base + "/v1"
    os.environ["OPENAI_API_KEY"] = "bench-key"
    settings.embedding_model = "openai/bench-embed"
    settings.embedding_batch_size = BATCH
    settings.embedding_dimension = DIMENSION
    settings.embedding_timeout = 30.0
    settings.embedding_max_retries = 0


def measure(svc, url: str, texts: list[str], rounds: int) -> list:
    """(workload, interleaved timings) of encode_async and encode, once every side has been checked
    to return the same vectors."""
    loop = asyncio.new_event_loop()
    async_client = httpx.AsyncClient()
    blocking_client = httpx.Client()
    expected = loop.run_until_complete(httpx_async(async_client, url, texts))
    assert loop.run_until_complete(svc.encode_async(texts)) == expected
    assert svc.encode(texts) == expected == httpx_blocking(blocking_client, url, texts)

    run = loop.run_until_complete
    assert run(httpx_async_orjson(async_client, url, texts)) == expected
    assert httpx_blocking_orjson(blocking_client, url, texts) == expected
    peer = f"httpx {httpx.__version__}"
    workloads = [
        ("encode_async", {"ours": lambda: run(svc.encode_async(texts)),
                          f"{peer} AsyncClient + orjson": lambda: run(httpx_async_orjson(async_client, url, texts)),
                          f"{peer} AsyncClient + json": lambda: run(httpx_async(async_client, url, texts))}),
        ("encode", {"ours": lambda: svc.encode(texts),
                    f"{peer} Client + orjson": lambda: httpx_blocking_orjson(blocking_client, url, texts),
                    f"{peer} Client + json": lambda: httpx_blocking(blocking_client, url, texts)}),
    ]
    results = [(work, interleave(sides, rounds)) for work, sides in workloads]
    run(async_client.aclose())
    blocking_client.close()
    loop.close()
    return results


def print_table(results: list, texts: int, rounds: int, requests: int) -> None:
    print(f"{texts} texts, {requests} requests of {BATCH}, {DIMENSION}-entry vectors, "
          f"median (lowest-highest) of {rounds} interleaved runs; ratios: median of per-run ratios")
    print("| workload | client | wall ms | client CPU ms | CPU us per request |")
    print("|---|---|---:|---:|---:|")
    for work, t in results:
        for name, side in t.items():
            label = "quorvane.embeddings" if name == "ours" else name
            print(f"| {work} | {label} | {side.wall.text(1e3)} | {side.cpu.text(1e3)} "
                  f"| {side.cpu.median * 1e6 / requests:.0f} |")
            work = ""
        for name in list(t)[1:]:
            print(f"| | ratio ({name.split(' ', 2)[-1]} / ours) | {t.ratio(name, 'ours', 'wall').text(1, 2, 'x')} "
                  f"| **{t.ratio(name, 'ours', 'cpu').text(1, 2, 'x')}** | |")


if __name__ == "__main__":
    main()
