"""Graph store against python-arango on the ArangoDB stand-in: a fenced upsert of 1,000 entities
and a 1,000-row AQL read, the same requests from both clients.

Reports per call the wall time (server included) and the client-side CPU time of this process
(the stand-in runs in its own process, so process CPU is what the client spends: serialising,
HTTP, parsing into Python objects).

    python bench/arango/bench_arango.py [--rounds N] [--smoke]
"""

from __future__ import annotations

import argparse
import sys
from importlib.metadata import version
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import arango  # noqa: E402  python-arango, the peer

import servers  # noqa: E402
from interleaved import interleave  # noqa: E402
from quorvane.config import settings  # noqa: E402
from quorvane.storage import tarnelle  # noqa: E402

N_ENTITIES = 1000


def entities(round_no: int) -> list[dict]:
    text = "def handler(request):\n    return process(request.payload)\n" * 8
    return [
        {"id": f"e{i}", "name": f"handler_{i}", "type": "function", "file": f"src/mod_{i % 50}.py", "repo": "bench",
         "start_line": i, "end_line": i + 10, "language": "python", "text": text, "round": round_no}
        for i in range(N_ENTITIES)
    ]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (20 entities, one round)")
    args = parser.parse_args()
    global N_ENTITIES
    if args.smoke:
        N_ENTITIES, args.rounds = 20, 1

    with servers.arango_standin() as server:
        settings.arango_url, settings.arango_user = server.url, server.username
        settings.arango_password, settings.arango_db = server.password, "bench"
        ours = tarnelle.ArangoClient()
        ours.connect()
        fence_query, fence_bind_vars = capture_fence_query(ours)
        results = measure(server, ours, fence_query, fence_bind_vars, args.rounds)
    print_table(results, args.rounds)


def capture_fence_query(ours) -> tuple[str, dict]:
    """The fencing query exactly as the graph store sends it, for python-arango to replay: its
    text and its bind variables, of which the peer replaces only the entities and the token."""
    captured = {}
    real_dicts = ours._aql_dicts

    def capture(aql, bind_vars=None):
        captured["aql"], captured["bind_vars"] = aql, dict(bind_vars or {})
        return real_dicts(aql, bind_vars=bind_vars)

    ours._aql_dicts = capture
    ours.upsert_entities_with_fencing("bench", entities(0)[:1], 0, "bench-owner")
    del ours._aql_dicts
    return captured["aql"], captured["bind_vars"]


def measure(server, ours, fence_query: str, fence_bind_vars: dict, rounds: int) -> list:
    """(workload, interleaved timings) of the fenced upsert and the AQL read."""
    batches = [entities(r) for r in range(rounds + 1)]
    peer = arango.ArangoClient(hosts=server.url).db("bench", username=server.username, password=server.password)
    token = [1]

    def ours_upsert(r):
        token[0] += 1
        assert ours.upsert_entities_with_fencing("bench", batches[r], token[0], "bench-owner") == N_ENTITIES

    def peer_upsert(r):
        token[0] += 1
        prepared = [dict(e, _key=e["id"]) for e in batches[r]]
        rows = list(peer.aql.execute(fence_query, bind_vars=dict(
            fence_bind_vars, entities=prepared, lock_token=token[0])))
        assert rows[0]["written"] == N_ENTITIES

    read = f"FOR e IN code_entities SORT e.start_line LIMIT {N_ENTITIES} RETURN e"

    def ours_read(_):
        assert len(ours._aql_list(read)) == N_ENTITIES

    def peer_read(_):
        assert len(list(peer.aql.execute(read))) == N_ENTITIES

    results = []
    for name, mine, theirs in [(f"fenced upsert, {N_ENTITIES:,} entities", ours_upsert, peer_upsert),
                               (f"AQL read, {N_ENTITIES:,} rows", ours_read, peer_read)]:
        results.append((name, interleave({"ours": mine, "peer": theirs}, rounds)))
    return results


def print_table(results: list, rounds: int) -> None:
    print(f"median (lowest-highest) of {rounds} interleaved rounds; ratio: median of per-round ratios")
    print("| workload | client | wall ms | client CPU ms |\n|---|---|---:|---:|")
    for name, t in results:
        print(f"| {name} | tarnelle | {t['ours'].wall.text(1e3)} | {t['ours'].cpu.text(1e3, 2)} |")
        print(f"| | python-arango {version("python-arango")} | {t['peer'].wall.text(1e3)} | {t['peer'].cpu.text(1e3, 2)} |")
        print(f"| | ratio (python-arango / tarnelle) | {t.ratio('peer', 'ours', 'wall').text(1, 2, 'x')} "
              f"| **{t.ratio('peer', 'ours', 'cpu').text(1, 2, 'x')}** |")


if __name__ == "__main__":
    main()
