"""The native JSON writer and reader against orjson and the standard library's json, on the
same documents in one run.

Run: .venv/bin/python bench/json/bench_json.py [--repeat N] [--only TEXT] [--smoke]
Needs the developer build (quorvane._testing). Prints milliseconds per document (medians and
spread of N interleaved rounds) and checks first that the outputs agree: the json.dumps form
byte for byte with json.dumps, the wire form with json.dumps(separators=(",", ":"),
ensure_ascii=False), the reader's values with json.loads.
"""
import argparse
import json
import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests"), str(ROOT / "tests" / "host")]

import orjson  # noqa: E402

from interleaved import interleave  # noqa: E402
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


CODE_LINES = [
    'def {name}(self, request: "Request", *, timeout: float = 2.5) -> Response:',
    '    """Sends one request and returns the "response".',
    "",
    "    Retries on a dropped connection \u2192 at most three times; see the caf\u00e9 notes.",
    '    """',
    '    pattern = re.compile(r"^(\\w+)\\s*=\\s*\"([^\"]*)\"$")',
    "    path = 'C:\\\\data\\\\cache\\\\' + request.key",
    '    log.debug("sending %s to %s\\n", request.method, self._url)',
    "    for attempt in range(3):  # the server answers 503 while it restarts",
    "        try:",
    '            reply = self._session.post(f"{{self._url}}/items/{{request.key}}", json=request.body)',
    "        except ConnectionError as exc:",
    '            raise ClientError(f"\'{{request.key}}\' failed: {{exc}}") from exc',
    "\tif reply.status == 200 and reply.headers.get('Content-Type') == \"application/json\":",
    "            return Response(reply.json(), elapsed=time.monotonic() - start)",
    "    text = '\\t'.join(str(v) for v in values)  # tab-separated, as the report wants",
    '    return {{"ok": False, "error": "gave up", "path": path}}',
]


def code_entities(n=1000):
    """CodeEntity records as the stores receive them: the text is source code (newlines,
    quotes, backslashes, tabs; about one text in nine with a non-ASCII character)."""
    rng = random.Random(3)
    rows = []
    for i in range(n):
        name = f"handler_{i}_{rng.randrange(10**6)}"
        lines = [CODE_LINES[0]] + rng.sample(CODE_LINES[1:], rng.randrange(4, len(CODE_LINES) - 1))
        lines *= rng.choice([1, 1, 2, 3])
        text = "\n".join(line.format(name=name) for line in lines)
        if i % 5:
            text = text.replace("\u2192", "->").replace("\u00e9", "e")
        start = rng.randrange(1, 4000)
        rows.append({
            "id": f"{rng.getrandbits(128):032x}",
            "name": name,
            "type": rng.choice(["function", "method", "class", "chunk"]),
            "file": f"src/pkg/module_{i % 37}.py",
            "repo": "example/repo",
            "start_line": start,
            "end_line": start + len(lines),
            "language": "python",
            "text": text,
            "indexed_at": f"2026-12-18T10:{i % 60:02d}:{i % 59:02d}.{i:06d}+00:00",
            "lock_token": 1000 + i,
            "lock_owner_id": "indexer-7f3a",
        })
    return rows


def wire_json(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=30, help="interleaved rounds per operation")
    ap.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                    "benchmark still works (documents of 20 items, one round)")
    ap.add_argument("--only", default="", help="run only the documents whose label holds this text")
    args = ap.parse_args()
    n = 20 if args.smoke else 1000
    if args.smoke:
        args.repeat = 1
    docs = {f"{n:,} x 768 floats": embeddings(n), f"{n:,} entity maps": entities(n),
            f"{n:,} entities with code": code_entities(n)}
    if args.only:
        docs = {k: v for k, v in docs.items() if args.only in k}
    print(f"ms per document, median (lowest-highest) of {args.repeat} interleaved rounds; "
          "ratio: the peer's time over ours, median of the per-round ratios (above 1: we are faster)")
    print("| document | operation | ours ms | orjson ms | json ms | orjson / ours | json / ours |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for label, doc in docs.items():
        wire = _testing.json_dumps_wire(doc)
        assert wire == wire_json(doc), "wire form differs from json.dumps"
        assert _testing.json_dumps(doc) == json.dumps(doc), "default form differs from json.dumps"
        assert _testing.json_loads(wire) == json.loads(wire) == orjson.loads(wire)
        ops = [
            ("write, wire form (bytes)", {"ours": lambda: _testing.json_dumps_wire(doc),
                                          "orjson": lambda: orjson.dumps(doc), "json": lambda: wire_json(doc)}),
            ("write, `json.dumps` form (str)", {"ours": lambda: _testing.json_dumps(doc),
                                                "json": lambda: json.dumps(doc)}),
            ("read", {"ours": lambda: _testing.json_loads(wire), "orjson": lambda: orjson.loads(wire),
                      "json": lambda: json.loads(wire)}),
        ]
        for op, sides in ops:
            t = interleave(sides, args.repeat, warmup=2)
            cells = [t[n].wall.text(1e3, 2) if n in t else "" for n in ("ours", "orjson", "json")]
            ratios = [t.ratio(n, "ours", "wall").text(1, 2) if n in t else "" for n in ("orjson", "json")]
            print(f"| {label} | {op} | " + " | ".join(cells + ratios) + " |", flush=True)
            label = ""


if __name__ == "__main__":
    main()
