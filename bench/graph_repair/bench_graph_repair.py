"""Endpoint reconciliation and import-source backfill over N relationship edges (10,000 by default)
on the ArangoDB stand-in.

Three passes, each on a freshly seeded database:
  * reconcile, rewrite: N "calls" edges parked on symbol vertices whose names are now indexed as
    code entities; every edge is resolved again and rewritten;
  * reconcile, no-op: the same edges, but the names are still unknown; every edge is resolved to the
    symbol vertex it already has (refreshing that vertex) and left unchanged;
  * backfill: N "imports" edges whose source label is an absolute path; every edge is written again
    from its relative file and the old edge deleted.

Per pass it reports wall time and client CPU time per edge (the stand-in runs in its own process,
so the CPU time of this process is the client's own work), and the requests per edge by kind,
counted by the stand-in. Wall time minus client CPU is time spent waiting for answers.

    python bench/graph_repair/bench_graph_repair.py [--edges N] [--smoke]
"""

from __future__ import annotations

import argparse
import collections
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import servers  # noqa: E402
from quorvane.config import settings  # noqa: E402
from quorvane.storage import tarnelle  # noqa: E402

REPO = "bench"
N_FILES = 200
N_NAMES = 1000


def insert(client, collection: str, docs: list[dict]) -> None:
    for i in range(0, len(docs), 5000):
        client._aql_list("FOR d IN @docs INSERT d INTO @@col",
                         bind_vars={"docs": docs[i:i + 5000], "@col": collection})


def parked_calls(n: int) -> list[dict]:
    """Calls from an indexed entity to a name parked on its symbol vertex."""
    edges = []
    for i in range(n):
        file, target = f"src/mod_{i % N_FILES}.py", f"helper_{i % N_NAMES}"
        edges.append({
            "_key": f"c{i}", "_from": f"code_entities/caller_{i % N_FILES}",
            "_to": f"symbol_nodes/{REPO}__symbol__{target}", "from_name": f"caller_{i % N_FILES}",
            "to_name": target, "type": "calls", "from_kind": "code_entity", "to_kind": "symbol",
            "resolution_status": "calls:code_entity_to_symbol", "repo": REPO, "file": file, "line": i % 400 + 1,
        })
    return edges


def callers() -> list[dict]:
    return [{"_key": f"caller_{f}", "name": f"caller_{f}", "file": f"src/mod_{f}.py", "repo": REPO,
             "start_line": 1, "end_line": 400, "type": "function"} for f in range(N_FILES)]


def helpers() -> list[dict]:
    return [{"_key": f"helper_{h}", "name": f"helper_{h}", "file": f"lib/util_{h % 20}.py", "repo": REPO,
             "start_line": h, "end_line": h + 5, "type": "function"} for h in range(N_NAMES)]


def symbols() -> list[dict]:
    return [{"_key": f"{REPO}__symbol__helper_{h}", "name": f"helper_{h}", "kind": "symbol", "repo": REPO}
            for h in range(N_NAMES)]


def absolute_imports(n: int) -> list[dict]:
    return [{"_key": f"i{i}", "_from": f"files/old_{i % N_FILES}", "_to": f"symbol_nodes/old_mod_{i}",
             "from_name": f"/home/dev/{REPO}/src/mod_{i % N_FILES}.py", "to_name": f"pkg.mod_{i}",
             "type": "imports", "repo": REPO, "file": f"src/mod_{i % N_FILES}.py", "line": i % 50 + 1}
            for i in range(n)]


def fresh_client(server) -> tarnelle.ArangoClient:
    server.reset()
    client = tarnelle.ArangoClient()
    client.connect()
    return client


def run(server, label: str, n: int, seed, work) -> dict:
    client = fresh_client(server)
    seed(client)
    server.clear_requests()
    w0, c0 = time.perf_counter(), time.process_time()
    result = work(client)
    wall, cpu = time.perf_counter() - w0, time.process_time() - c0
    kinds = collections.Counter()
    for r in server.requests():
        path = r["path"]
        kind = "aql" if "/_api/cursor" in path else path.split("/_api/document/")[-1].split("/")[0]
        kinds[f"{r['method']} {kind}"] += 1
    total = sum(kinds.values())
    return {"label": label, "result": result, "wall_ms": wall * 1e3 / n, "cpu_ms": cpu * 1e3 / n,
            "requests": total / n, "by_kind": {k: v / n for k, v in sorted(kinds.items())},
            "wait_ms_per_request": (wall - cpu) * 1e3 / total if total else 0.0}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--edges", type=int, default=10000)
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (100 edges)")
    args = parser.parse_args()
    n = 100 if args.smoke else args.edges

    with servers.arango_standin() as server:
        settings.arango_url, settings.arango_user = server.url, server.username
        settings.arango_password, settings.arango_db = server.password, "bench"

        def seed_rewrite(c):
            insert(c, "code_entities", callers() + helpers())
            insert(c, "symbol_nodes", symbols())
            insert(c, "relationships", parked_calls(n))

        def seed_noop(c):
            insert(c, "code_entities", callers())
            insert(c, "symbol_nodes", symbols())
            insert(c, "relationships", parked_calls(n))

        def seed_backfill(c):
            insert(c, "relationships", absolute_imports(n))

        rows = [
            run(server, "reconcile, every edge rewritten", n, seed_rewrite,
                lambda c: c.reconcile_relationship_endpoints(REPO, limit=n)),
            run(server, "reconcile, every edge unchanged", n, seed_noop,
                lambda c: c.reconcile_relationship_endpoints(REPO, limit=n)),
            run(server, "backfill, every edge rewritten", n, seed_backfill,
                lambda c: c.backfill_import_relationship_sources(REPO, limit=n)),
        ]

    print(f"{n} edges per pass")
    print("| pass | wall ms/edge | client CPU ms/edge | requests/edge | wait ms/request | result |")
    print("|---|---:|---:|---:|---:|---|")
    for r in rows:
        print(f"| {r['label']} | {r['wall_ms']:.3f} | {r['cpu_ms']:.3f} | {r['requests']:.2f} | "
              f"{r['wait_ms_per_request']:.3f} | {r['result']} |")
    for r in rows:
        print(f"{r['label']}: " + ", ".join(f"{k} {v:.2f}" for k, v in r["by_kind"].items()))


if __name__ == "__main__":
    main()
