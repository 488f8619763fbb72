"""What the number of a key's forms costs the scrubber: a hostile error body scrubbed for a key
servers write in one form against a key they write in four, what an ordinary error body that holds
no secret costs, what bodies of backslashes that escape nothing cost, and the cost of building a
scrubber.

A key of plain letters and digits is written the same way by every JSON encoder; a key holding
`/`, `<` and `'` is written four ways (as it is, `/` as `\\/`, `<` as `\\u003c`, `'` as `\\u0027`).
The body is the key and a space, repeated to the size asked; in the last case the key is written
with every character escaped (`\\u0071\\u006B...`), which only a scrubber that decodes escapes
finds. Four cases hold no secret, scrubbed for the key and a URL's user and password (what the
Qdrant client registers), and for the key alone: "clean body", JSON error lines of words, numbers
and punctuation with no backslash, and "escape-heavy", those lines quoted as one JSON string (a
`\\"` or `\\n` every few bytes, and each accented letter as `\\u00XX`). Two hostile bodies that hold
no secret either, scrubbed for the key and the URL's login: "backslashes that escape nothing",
`\\q` repeated (`q` is the key's first byte), and "dense mix", backslashes every few bytes that
escape nothing (before letters, the key's first byte among them, before a `u` with no digits, a
lone UTF-16 surrogate), short escapes, and the key's first byte before escapes of other bytes. Per
case:

- scrub: the scrubber alone on the body (`quorvane._testing.scrub`), wall time, and CPU time per
  MiB;
- Qdrant: `AsyncQdrantClient.count` against a loopback server that answers with the body as a
  401, and the longest gap seen by a probe task that wakes every 5 ms (the stall every other task
  on the loop sees);
- build: one scrubber made with the key, and with a URL's user and password besides (what the
  Qdrant and provider clients register), in microseconds per scrubber.

    python bench/secret_scrub/bench_scrub_forms.py [--mib 256] [--rounds 3] [--cases NAME,...] [--no-client]
        [--no-build] [--smoke]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import random
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "host"), str(Path(__file__).parent)]

from bench_secret_scrub import measure  # noqa: E402
from fixtures.scripted_http import ScriptedHttp  # noqa: E402
from quorvane import _testing  # noqa: E402
from quorvane.storage import vossik  # noqa: E402

KEYS = {
    "one form": "qk-0123456789abcdef0123",
    "four forms": "qk-0123/4567<89ab'cdef0",
    "every character escaped": "qk-0123456789abcdef0123",
    "clean body": "qk-0123456789abcdef0123",
    "escape-heavy": "qk-0123456789abcdef0123",
    "clean body (key alone)": "qk-0123456789abcdef0123",
    "escape-heavy (key alone)": "qk-0123456789abcdef0123",
    "backslashes that escape nothing": "qk-0123456789abcdef0123",
    "dense mix": "qk-0123456789abcdef0123",
}
DENSE_PIECES = ["\\q", "\\z", "\\uZZ", "\\ud800", "q\\n", "q\\u0041", "\\n", '\\"', "q", " "]
URL_CREDENTIALS = ("reader", "pa%24%24w0rd")
WORDS = ("error request failed collection points vector dimension expected got status payload index segment "
         "shard timeout value field query filter limit offset update version données réponse clé déjà reçu "
         "the of and to in is for with on not at by from").split()


def error_lines(size: int) -> str:
    """JSON error lines of words, numbers and punctuation, about `size` bytes."""
    rng = random.Random(5)
    lines, total = [], 0
    while total < size:
        record = {"status": {"error": " ".join(rng.choices(WORDS, k=12)) + f" at {rng.randrange(10**6)}"},
                  "time": rng.random(), "id": rng.randrange(10**9)}
        line = json.dumps(record, ensure_ascii=False)
        lines.append(line)
        total += len(line.encode()) + 1
    return "\n".join(lines)


def body_of(name: str, key: str, size: int) -> bytes:
    if name == "backslashes that escape nothing":
        return b"\\q" * (size // 2)
    if name == "dense mix":
        block = "".join(random.Random(3).choices(DENSE_PIECES, k=(1 << 20) // 3)).encode()
        return (block * (size // len(block) + 1))[:size]
    if name.startswith(("clean body", "escape-heavy")):
        # a MiB of lines repeated: the scrubber's cost does not depend on the text repeating
        block = error_lines(min(size, 1 << 20))
        block = json.dumps(block) if name.startswith("escape-heavy") else block
        block_bytes = (block + "\n").encode()
        return (block_bytes * (size // len(block_bytes) + 1))[:size]
    written = "".join(f"\\u{ord(c):04X}" for c in key) if "escaped" in name else key
    return ((written + " ") * (size // (len(written) + 1))).encode()


def credentials_of(name: str):
    return URL_CREDENTIALS if name in ("clean body", "escape-heavy", "backslashes that escape nothing",
                                       "dense mix") else None


def scrub_seconds(body: bytes, key: str, url_credentials, rounds: int) -> tuple[float, float]:
    """Median wall and CPU seconds of a scrub of `body`."""
    walls, cpus = [], []
    for _ in range(rounds):
        start, cpu = time.perf_counter(), time.process_time()
        _testing.scrub(body, [key], url_credentials=url_credentials)
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - cpu)
    return statistics.median(walls), statistics.median(cpus)


async def qdrant_seconds(body: bytes, key: str, url_credentials, rounds: int) -> tuple[float, float]:
    async with ScriptedHttp(lambda request: (401, b"", body)) as srv:
        url = srv.url
        if url_credentials:
            url = url.replace("://", f"://{url_credentials[0]}:{url_credentials[1]}@", 1)
        client = vossik.AsyncQdrantClient(url=url, api_key=key, timeout=600)
        results = [await measure(lambda: client.count("c")) for _ in range(rounds)]
        await client.close()
    return statistics.median(r[0] for r in results), statistics.median(r[2] for r in results)


def build_microseconds(key: str, url_credentials, count: int = 20_000) -> float:
    times = []
    for _ in range(5):
        start = time.perf_counter()
        _testing.build_scrubbers(count, [key], url_credentials=url_credentials)
        times.append((time.perf_counter() - start) / count)
    return min(times) * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=float, default=256, help="body size in MiB")
    parser.add_argument("--rounds", type=int, default=3, help="runs per key (median shown)")
    parser.add_argument("--cases", default=",".join(KEYS), help="the cases to run, by name, comma-separated")
    parser.add_argument("--no-client", action="store_true", help="leave out the Qdrant client's run")
    parser.add_argument("--no-build", action="store_true", help="leave out the build's cost")
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (a small body, one round)")
    args = parser.parse_args()
    if args.smoke:
        args.mib, args.rounds = 0.05, 1
    size = int(args.mib * (1 << 20))
    cases = args.cases.split(",")
    unknown = set(cases) - set(KEYS)
    if unknown:
        parser.error(f"unknown cases {sorted(unknown)}: the cases are {list(KEYS)}")
    print(f"| case | scrub {args.mib:g} MiB, s | scrub CPU ms/MiB | Qdrant count: wall s "
          "| Qdrant count: loop stall s | build us | build with URL credentials us |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name in cases:
        key, credentials = KEYS[name], credentials_of(name)
        body = body_of(name, key, size)
        scrub, cpu = scrub_seconds(body, key, credentials, args.rounds)
        wall = stall = build = build_url = float("nan")
        if not args.no_client:
            wall, stall = asyncio.run(qdrant_seconds(body, key, credentials, args.rounds))
        del body
        if not args.no_build:
            build = build_microseconds(key, None, 2_000 if args.smoke else 20_000)
            build_url = build_microseconds(key, URL_CREDENTIALS, 2_000 if args.smoke else 20_000)
        print(f"| {name} | {scrub:.2f} | {cpu * 1e3 / args.mib:.2f} | {wall:.2f} | {stall:.2f} | {build:.2f} "
              f"| {build_url:.2f} |", flush=True)


if __name__ == "__main__":
    main()
