"""What the number of a key's forms costs the scrubber: a hostile error body scrubbed for a key
servers write in one form against a key they write in four, and the cost of building a scrubber.

A key of plain letters and digits is written the same way by every JSON encoder; a key holding
`/`, `<` and `'` is written four ways (as it is, `/` as `\\/`, `<` as `\\u003c`, `'` as `\\u0027`).
The body is the key and a space, repeated to the size asked; in the last case the key is written
with every character escaped (`\\u0071\\u006B...`), which only a scrubber that decodes escapes
finds. Per case:

- scrub: the scrubber alone on the body (`quorvane._testing.scrub`), wall time;
- Qdrant: `AsyncQdrantClient.count` against a loopback server that answers with the body as a
  401, and the longest gap seen by a probe task that wakes every 5 ms (the stall every other task
  on the loop sees);
- build: one scrubber made with the key, and with a URL's user and password besides (what the
  Qdrant and provider clients register), in microseconds per scrubber.

    python bench/secret_scrub/bench_scrub_forms.py [--mib 256] [--rounds 3] [--no-client] [--smoke]
"""

from __future__ import annotations

import argparse
import asyncio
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
}
URL_CREDENTIALS = ("reader", "pa%24%24w0rd")


def body_of(key: str, size: int, escaped: bool = False) -> bytes:
    written = "".join(f"\\u{ord(c):04X}" for c in key) if escaped else key
    return ((written + " ") * (size // (len(written) + 1))).encode()


def scrub_seconds(body: bytes, key: str, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        _testing.scrub(body, [key])
        times.append(time.perf_counter() - start)
    return statistics.median(times)


async def qdrant_seconds(body: bytes, key: str, rounds: int) -> tuple[float, float]:
    async with ScriptedHttp(lambda request: (401, b"", body)) as srv:
        client = vossik.AsyncQdrantClient(url=srv.url, api_key=key, timeout=600)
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
    parser.add_argument("--no-client", action="store_true", help="leave out the Qdrant client's run")
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (a small body, one round)")
    args = parser.parse_args()
    if args.smoke:
        args.mib, args.rounds = 0.05, 1
    size = int(args.mib * (1 << 20))
    print(f"| key | scrub {args.mib:g} MiB, s | Qdrant count: wall s | Qdrant count: loop stall s "
          "| build us | build with URL credentials us |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, key in KEYS.items():
        body = body_of(key, size, escaped="escaped" in name)
        scrub = scrub_seconds(body, key, args.rounds)
        wall = stall = float("nan")
        if not args.no_client:
            wall, stall = asyncio.run(qdrant_seconds(body, key, args.rounds))
        del body
        build = build_microseconds(key, None, 2_000 if args.smoke else 20_000)
        build_url = build_microseconds(key, URL_CREDENTIALS, 2_000 if args.smoke else 20_000)
        print(f"| {name} | {scrub:.2f} | {wall:.2f} | {stall:.2f} | {build:.2f} | {build_url:.2f} |", flush=True)


if __name__ == "__main__":
    main()
