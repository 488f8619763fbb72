"""Query throughput of the ArangoDB stand-in as the stored code graph grows.

The graph store resolves every relationship end with one or two candidate queries over
`code_entities` and writes the edges of a file with one UPSERT statement. This benchmark stores
N code entities (1,000, 10,000 and 40,000 by default, with the schema's indexes), then measures
against the stand-in process over loopback HTTP (plain http.client, JSON bodies):

  * candidates, file hint: the endpoint candidate query with a file (LIMIT 1);
  * candidates, repository: the same query without a file (LIMIT 6);
  * by file: the entity listing of one file (the three file alternatives, kind and repository
    conditions, SORT, LIMIT);
  * edge upsert: one UPSERT statement of 100 relationship edges (figures are statements/s).

Each workload runs for about --seconds (at least 3 requests); the figure is requests per second.
`--scan-only` starts the stand-in with index use switched off (every FILTER scans).
`--profile N` instead runs the candidate query in-process under cProfile against N entities
and prints the top functions.

    python bench/arango_standin/bench_standin.py [--sizes 1000,10000,40000] [--seconds 3] [--smoke]
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import http.client
import json
import os
import random
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests")]

import servers  # noqa: E402
from standins.arango.fixture import start_standin  # noqa: E402

REPO = "bench"
ENTITY_INDEXES = [["file"], ["name"], ["repo"]]
EDGE_INDEXES = [["repo"], ["from_name"], ["to_name"], ["repo", "from_name"], ["repo", "to_name"],
                ["repo", "file"], ["_from", "repo", "type"], ["_to", "repo", "type"]]

CANDIDATES = ("FOR e IN code_entities FILTER @repo == null OR e.repo == @repo "
              "FILTER e.name == @name OR (STARTS_WITH(e.name, CONCAT(@name, '[')) "
              "AND RIGHT(e.name, 1) == ']') "
              "FILTER @file == null OR e.file == @file "
              "SORT e.start_line ASC LIMIT @limit RETURN { id: e._id, name: e.name, file: e.file }")
BY_FILE = ("FOR e IN code_entities FILTER (e.file == @file_path OR e.file == @filename OR "
           "RIGHT(e.file, LENGTH(@filename) + 1) == CONCAT('/', @filename)) AND "
           "e.type NOT IN @exclude_types AND e.repo == @repo SORT e.start_line ASC LIMIT @limit "
           "RETURN { id: e._id, key: e._key, name: e.name, type: e.type, "
           "start_line: e.start_line, end_line: e.end_line, file: e.file }")
UPSERT = ("FOR doc IN @edges UPSERT { _key: doc._key } INSERT doc UPDATE doc "
          "IN relationships RETURN 1")


def entity(i: int) -> dict:
    f = i // 25
    name = f"func_{i}" if i % 10 else f"Cls_{i // 10}[{i % 3}]"
    return {"_key": f"e{i}", "name": name, "type": "function", "file": f"pkg/sub_{f % 40}/mod_{f}.py",
            "repo": REPO, "start_line": (i % 25) * 10 + 1, "end_line": (i % 25) * 10 + 9,
            "language": "python", "text": "def f():\n    return 1\n" * 4}


class Http:
    def __init__(self, server):
        self.conn = http.client.HTTPConnection(server.host, server.port, timeout=600)
        token = base64.b64encode(f"{server.username}:{server.password}".encode()).decode()
        self.headers = {"Authorization": "Basic " + token, "Content-Type": "application/json"}

    def call(self, method: str, path: str, body=None):
        self.conn.request(method, path, body=json.dumps(body) if body is not None else None,
                          headers=self.headers)
        resp = self.conn.getresponse()
        data = json.loads(resp.read() or b"null")
        if resp.status >= 400:
            raise RuntimeError(f"{method} {path}: {resp.status} {data}")
        return data

    def query(self, text: str, bind: dict) -> list:
        return self.call("POST", "/_db/b/_api/cursor",
                         {"query": text, "bindVars": bind, "batchSize": 1000})["result"]


def setup(h: Http) -> None:
    h.call("POST", "/_api/database", {"name": "b"})
    for name, kind in (("code_entities", 2), ("files", 2), ("symbol_nodes", 2), ("relationships", 3)):
        h.call("POST", "/_db/b/_api/collection", {"name": name, "type": kind})
    for coll, specs, kind in (("code_entities", ENTITY_INDEXES, "hash"),
                              ("relationships", EDGE_INDEXES, "persistent")):
        for fields in specs:
            h.call("POST", f"/_db/b/_api/index?collection={coll}",
                   {"type": kind, "fields": fields, "unique": False})


def fill(h: Http, start: int, stop: int) -> None:
    for i in range(start, stop, 2000):
        docs = [entity(j) for j in range(i, min(stop, i + 2000))]
        h.call("POST", "/_db/b/_api/document/code_entities", docs)


def rate(fn, seconds: float) -> float:
    n, t0 = 0, time.perf_counter()
    while True:
        fn(n)
        n += 1
        el = time.perf_counter() - t0
        if n >= 3 and el >= seconds:
            return n / el


def workloads(h: Http, size: int, seconds: float, rng: random.Random) -> dict:
    def name_of(n):
        return entity(rng.randrange(size))

    def cand_file(n):
        e = name_of(n)
        base = e["name"].split("[")[0]
        h.query(CANDIDATES, {"repo": REPO, "name": base, "file": e["file"], "limit": 1})

    def cand_repo(n):
        e = name_of(n)
        h.query(CANDIDATES, {"repo": REPO, "name": e["name"].split("[")[0], "file": None, "limit": 6})

    def by_file(n):
        e = name_of(n)
        h.query(BY_FILE, {"file_path": e["file"], "filename": e["file"].rsplit("/", 1)[-1],
                          "exclude_types": ["file"], "repo": REPO, "limit": 10000})

    def upsert(n):
        edges = []
        for j in range(100):
            a, b = entity(rng.randrange(size)), entity(rng.randrange(size))
            edges.append({"_key": f"r{size}_{n}_{j}", "_from": f"code_entities/{a['_key']}",
                          "_to": f"code_entities/{b['_key']}", "from_name": a["name"],
                          "to_name": b["name"], "type": "calls", "repo": REPO, "file": a["file"],
                          "line": j + 1})
        h.query(UPSERT, {"edges": edges})

    return {"candidates, file hint": rate(cand_file, seconds),
            "candidates, repository": rate(cand_repo, seconds),
            "by file": rate(by_file, seconds),
            "edge upsert (100 edges)": rate(upsert, seconds)}


def profile(size: int) -> None:
    import cProfile
    import pstats

    from standins.arango.evaluator import execute
    from standins.arango.storage import Server

    srv = Server()
    db = srv.databases["_system"]
    coll = db.create_collection("code_entities")
    for fields in ENTITY_INDEXES:
        coll.add_index("persistent", fields, False, False)
    for i in range(size):
        coll.insert(entity(i))
    rng = random.Random(1)

    def run():
        for _ in range(300):
            e = entity(rng.randrange(size))
            execute(srv, db, CANDIDATES, {"repo": REPO, "name": e["name"].split("[")[0],
                                          "file": None, "limit": 6})
    profiler = cProfile.Profile()  # read in memory: no file another run could overwrite
    profiler.runctx("run()", globals(), {"run": run})
    pstats.Stats(profiler).sort_stats("cumulative").print_stats(25)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,10000,40000")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--scan-only", action="store_true")
    ap.add_argument("--profile", type=int, default=0)
    ap.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                    "benchmark still works (200 entities, a tenth of a second per workload)")
    args = ap.parse_args()
    if args.smoke:
        args.sizes, args.seconds = "200", 0.1
    if args.profile:
        profile(args.profile)
        return
    with contextlib.ExitStack() as stack:
        if args.scan_only:  # a stand-in of its own, started with index use switched off
            os.environ["STANDIN_ARANGO_SCAN_ONLY"] = "1"
            server = start_standin()
            stack.callback(server.stop)
        else:
            server = stack.enter_context(servers.arango_standin())
        h = Http(server)
        setup(h)
        rng = random.Random(7)
        stored = 0
        table = {}
        for size in (int(s) for s in args.sizes.split(",")):
            fill(h, stored, size)
            stored = size
            table[size] = workloads(h, size, args.seconds, rng)
            print(f"{size} entities: " + ", ".join(f"{k} {v:.1f}/s" for k, v in table[size].items()),
                  flush=True)
        sizes = list(table)
        print("\n| workload | " + " | ".join(f"{s:,} entities" for s in sizes) + " |")
        print("|---|" + "---:|" * len(sizes))
        for k in table[sizes[0]]:
            print(f"| {k} | " + " | ".join(f"{table[s][k]:,.1f}" for s in sizes) + " |")


if __name__ == "__main__":
    main()
