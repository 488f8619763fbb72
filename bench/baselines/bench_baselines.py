"""File baselines against the same work in Python: `FileBaselineStore.upsert_batch` of 1,000 source
files of 2-50 KB, and the Python peer (hashlib SHA-256, zlib level 3, base64, documents keyed by the
same rule, one UPSERT query through python-arango with the query text tarnelle sends).

Reports per batch the wall time (stand-in included), the CPU time of this process (the stand-in
runs in its own process), and the encoding alone (hash, line count, compression, base64 and the
documents, no database call).

    python bench/baselines/bench_baselines.py [--rounds N] [--smoke]
"""

from __future__ import annotations

import argparse
import base64
import datetime as dt
import hashlib
import random
import re
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import arango  # noqa: E402  python-arango, the peer

import servers  # noqa: E402
from interleaved import interleave  # noqa: E402
from quorvane.config import settings  # noqa: E402
from quorvane.indexer import quimbrel  # noqa: E402
from quorvane.storage import tarnelle  # noqa: E402

N_FILES = 1000
REPO = "bench"
_KEY = re.compile(r"[^A-Za-z0-9_\-]")


def source_files(seed: int) -> list[tuple[str, str, str]]:
    """N_FILES Python-like files of 2-50 KB, a few with non-ASCII text."""
    rng = random.Random(seed)
    words = ["request", "payload", "handler", "result", "config", "session", "value", "index", "cache", "token"]
    files = []
    for i in range(N_FILES):
        target = rng.randint(2 * 1024, 50 * 1024)
        lines, size = [], 0
        while size < target:
            a, b, c = rng.choice(words), rng.choice(words), rng.choice(words)
            line = rng.choice([
                f"def {a}_{b}_{i}({c}):\n", f"    {a} = {b}.get('{c}', {rng.randint(0, 999)})\n",
                f"    return {a}({b}, {c})\n", f"# {a} {b} {c} — größe {rng.random():.4f}\n", "\n",
                f"class {a.title()}{b.title()}:\n    \"\"\"{c} holder.\"\"\"\n"])
            lines.append(line)
            size += len(line.encode())
        files.append((f"src/pkg_{i % 40}/module_{i}.py", "".join(lines), "python"))
    return files


def python_key(repo: str, path: str) -> str:
    key = _KEY.sub("_", f"{repo}__{path}")
    return ("e" + key if key.startswith("_") else key)[:254]


def python_documents(items) -> list[dict]:
    indexed_at = dt.datetime.now(dt.timezone.utc).isoformat()
    docs = []
    limit = 256 * 1024
    for path, content, language in items:
        data = content.encode("utf-8")
        if len(data) > limit:
            continue
        docs.append({"repo": REPO, "file": path, "content_hash": hashlib.sha256(data).hexdigest(),
                     "line_count": content.count("\n"), "language": language or "",
                     "content_zlib_b64": base64.b64encode(zlib.compress(data, 3)).decode("ascii"),
                     "indexed_at": indexed_at, "_key": python_key(REPO, path)})
    return docs


class _CountingClient:
    """Stands in for the graph client when only the encoding is measured."""

    def upsert_file_baselines_batch(self, documents):
        return len(documents)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (20 files, one round)")
    args = parser.parse_args()
    global N_FILES
    if args.smoke:
        N_FILES, args.rounds = 20, 1
    batches = [source_files(seed) for seed in range(args.rounds + 1)]
    total = sum(len(c.encode()) for _, c, _ in batches[0])

    with servers.arango_standin() as server:
        settings.arango_url, settings.arango_user = server.url, server.username
        settings.arango_password, settings.arango_db = server.password, "bench"
        client = tarnelle.get_arango()
        store = quimbrel.FileBaselineStore(REPO)

        # The batch query text exactly as the graph store sends it, for python-arango to replay.
        captured = {}
        real_list = client._aql_list

        def capture(aql, bind_vars=None):
            captured["aql"] = aql
            return real_list(aql, bind_vars=bind_vars)

        client._aql_list = capture
        assert store.upsert_batch(batches[0][:1]) == 1
        del client._aql_list
        query = captured["aql"]

        peer = arango.ArangoClient(hosts=server.url).db("bench", username=server.username, password=server.password)

        def ours(batch):
            assert store.upsert_batch(batch) == N_FILES

        def python(batch):
            rows = list(peer.aql.execute(query, bind_vars={"documents": python_documents(batch)}))
            assert len(rows) == N_FILES

        upsert = interleave({"ours": lambda r: ours(batches[r]), "python": lambda r: python(batches[r])},
                            args.rounds)

        quimbrel.get_arango = lambda: _CountingClient()
        encoding = interleave({"ours": lambda r: store.upsert_batch(batches[r]),
                               "python": lambda r: python_documents(batches[r])}, args.rounds)
        quimbrel.get_arango = tarnelle.get_arango

    print(f"{N_FILES} files, {total / 1e6:.1f} MB of text per batch, median (lowest-highest) of "
          f"{args.rounds} interleaved batches; ratio: median of per-round ratios")
    print("| measure | quimbrel ms | Python ms | ratio (Python / quimbrel) |")
    print("|---|---:|---:|---:|")
    for label, t, kind in [("upsert_batch, wall", upsert, "wall"), ("upsert_batch, client CPU", upsert, "cpu"),
                           ("encoding only (no database call), wall", encoding, "wall")]:
        print(f"| {label} | {getattr(t['ours'], kind).text(1e3, 0)} | {getattr(t['python'], kind).text(1e3, 0)} "
              f"| {t.ratio('python', 'ours', kind).text(1, 2, 'x')} |")


if __name__ == "__main__":
    main()
