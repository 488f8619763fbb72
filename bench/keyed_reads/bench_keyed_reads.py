"""Reads by key that first test for the document, against python-arango on the ArangoDB stand-in:
`get_entity` of a 200 KB entity and `get_commit` (with its repository) of an 8 KB commit.

python-arango does what the Python peer of the graph store does: `has` (a HEAD) and then `get`.
Reports per call the wall time (server included), the client-side CPU time of this process and
the document requests each call makes (counted by the stand-in).

    python bench/keyed_reads/bench_keyed_reads.py [--rounds N] [--calls N] [--smoke]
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

ENTITY_BYTES = 200_000
COMMIT_BYTES = 8_000


def entity(size: int) -> dict:
    line = "    total = compute(total, request.payload)  # step\n"
    return {"_key": "big_entity", "name": "handler", "type": "function", "file": "src/app.py", "repo": "bench",
            "start_line": 1, "end_line": size // len(line), "language": "python",
            "text": (line * (size // len(line) + 1))[:size]}


def commit(size: int) -> dict:
    sha = "3f2a9c" + "0" * 34
    return {"_key": f"bench__{sha}", "commit_sha": sha, "repo": "bench", "author": "Dev <dev@example.com>",
            "message": ("Refactor the request handling and its tests. " * (size // 45 + 1))[:size],
            "files_changed": ["src/app.py", "tests/test_app.py"]}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=50, help="calls per round and side")
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (one round of two calls)")
    args = parser.parse_args()
    if args.smoke:
        args.rounds, args.calls = 1, 2

    with servers.arango_standin() as server:
        ours = servers.graph_store(server, "bench_keyed_reads")
        peer = arango.ArangoClient(hosts=server.url).db("bench_keyed_reads", username=server.username,
                                                         password=server.password)
        big, small = entity(ENTITY_BYTES), commit(COMMIT_BYTES)
        for name, doc in (("code_entities", big), ("commits", small)):
            coll = peer.collection(name)
            if coll.has(doc["_key"]):
                coll.delete(doc["_key"])
            coll.insert(doc)
        entities, commits = peer.collection("code_entities"), peer.collection("commits")

        def peer_entity():
            return entities.get(big["_key"]) if entities.has(big["_key"]) else None

        def peer_commit():
            return commits.get(small["_key"]) if commits.has(small["_key"]) else None

        workloads = [
            (f"get_entity, {ENTITY_BYTES // 1000} KB entity", lambda: ours.get_entity(big["_key"]), peer_entity),
            (f"get_commit, {COMMIT_BYTES // 1000} KB commit",
             lambda: ours.get_commit(small["commit_sha"], repo="bench"), peer_commit)]
        results = []
        for name, mine, theirs in workloads:
            assert mine()["_key"] == theirs()["_key"]
            counts = {side: document_requests(server, call) for side, call in (("ours", mine), ("peer", theirs))}
            times = interleave({"ours": repeat(mine, args.calls), "peer": repeat(theirs, args.calls)}, args.rounds)
            results.append((name, counts, times))
    print_table(results, args.rounds, args.calls)


def repeat(call, n: int):
    def run(_round):
        for _ in range(n):
            call()

    return run


def document_requests(server, call) -> str:
    """The document requests one call makes, as "2 (HEAD, GET)"."""
    server.clear_requests()
    call()
    methods = [r["method"] for r in server.requests() if "/_api/document/" in r["path"]]
    return f"{len(methods)} ({', '.join(methods)})"


def print_table(results: list, rounds: int, calls: int) -> None:
    print(f"per call; median (lowest-highest) of {rounds} interleaved rounds of {calls} calls; "
          "ratio: median of per-round ratios")
    print("| workload | client | document requests | wall ms | client CPU ms |\n|---|---|---|---:|---:|")
    for name, counts, t in results:
        per_call = 1e3 / calls
        print(f"| {name} | tarnelle | {counts['ours']} | {t['ours'].wall.text(per_call, 3)} "
              f"| {t['ours'].cpu.text(per_call, 3)} |")
        print(f"| | python-arango {version('python-arango')} | {counts['peer']} "
              f"| {t['peer'].wall.text(per_call, 3)} | {t['peer'].cpu.text(per_call, 3)} |")
        print(f"| | ratio (python-arango / tarnelle) | | {t.ratio('peer', 'ours', 'wall').text(1, 2, 'x')} "
              f"| **{t.ratio('peer', 'ours', 'cpu').text(1, 2, 'x')}** |")


if __name__ == "__main__":
    main()
