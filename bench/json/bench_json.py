"""The native JSON writer and reader against orjson and the standard library's json, on the
same documents in one run.

Run: .venv/bin/python bench/json/bench_json.py [--repeat N]
Needs the developer build (quorvane._testing). Prints milliseconds per document (best of N)
and checks first that the outputs agree: the json.dumps form byte for byte with json.dumps, the
wire form with json.dumps(separators=(",", ":"), ensure_ascii=False), the reader's values with
json.loads.
"""
import argparse
import json
import random
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import orjson  # noqa: E402

from quorvane import _testing  # noqa: E402


def embeddings(n=1000, dim=768):
    rng = random.Random(1)
    return [[rng.gauss(0.0, 0.05) for _ in range(dim)] for _ in range(n)]


def entities(n=1000):
    rng = random.Random(2)
    kinds = ["function", "class", "method", "module"]
    rows = []
    for i in range(n):
        name = f"handler_{i}_{rng.randrange(10**6)}"
        rows.append({
            "_key": f"repo_{i:06d}",
            "name": name,
            "qualified_name": f"pkg.module_{i % 37}.{name}",
            "entity_type": rng.choice(kinds),
            "file_path": f"src/pkg/module_{i % 37}.py",
            "repo_name": "example/repo",
            "line_start": rng.randrange(1, 4000),
            "line_end": rng.randrange(4000, 8000),
            "signature": f"def {name}(self, request: Request, *, timeout: float = 2.5) -> Response",
            "docstring": "Handles one request.\n\n    Returns the \"response\" and logs\tthe outcome.",
            "decorators": ["staticmethod", "cached"],
            "is_async": bool(i % 2),
            "complexity": rng.random() * 10,
            "parent": None,
            "metadata": {"language": "python", "tokens": rng.randrange(50, 500), "hash": f"{rng.getrandbits(64):016x}"},
            "fence_token": i,
        })
    return rows


def best_ms(fn, arg, repeat):
    fn(arg)
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(arg)
        best = min(best, time.perf_counter() - t0)
    return best * 1e3


def wire_json(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=20)
    args = ap.parse_args()
    docs = {"1,000 x 768 floats": embeddings(), "1,000 entity maps": entities()}
    print("document,operation,quorvane_ms,orjson_ms,json_ms,orjson/quorvane,json/quorvane")
    for label, doc in docs.items():
        wire = _testing.json_dumps_wire(doc)
        assert wire == wire_json(doc), "wire form differs from json.dumps"
        assert _testing.json_dumps(doc) == json.dumps(doc), "default form differs from json.dumps"
        assert _testing.json_loads(wire) == json.loads(wire) == orjson.loads(wire)
        rows = [
            ("write (wire form, bytes)", best_ms(_testing.json_dumps_wire, doc, args.repeat),
             best_ms(orjson.dumps, doc, args.repeat), best_ms(wire_json, doc, args.repeat)),
            ("write (json.dumps form, str)", best_ms(_testing.json_dumps, doc, args.repeat),
             None, best_ms(json.dumps, doc, args.repeat)),
            ("read", best_ms(_testing.json_loads, wire, args.repeat),
             best_ms(orjson.loads, wire, args.repeat), best_ms(json.loads, wire, args.repeat)),
        ]
        for op, ours, orj, std in rows:
            orj_text = f"{orj:.2f}" if orj is not None else ""
            ratio = f"{orj / ours:.2f}" if orj is not None else ""
            print(f"{label},{op},{ours:.2f},{orj_text},{std:.2f},{ratio},{std / ours:.2f}")


if __name__ == "__main__":
    main()
