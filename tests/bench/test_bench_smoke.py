"""Every benchmark, run briefly: a benchmark that no longer runs (a query it replays that the
graph store has changed, an API it calls that moved) is found by the suite, not by the next
person who measures. Each bench/*/bench_*.py takes --smoke (a run of a second or two) and runs
against the suite's servers, which it finds through QUORVANE_BENCH_SERVERS (bench/servers.py)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BENCHMARKS = sorted(ROOT.glob("bench/*/bench_*.py"))


def test_benchmarks_are_found():
    assert len(BENCHMARKS) >= 10, BENCHMARKS


@pytest.mark.parametrize("script", BENCHMARKS, ids=[p.relative_to(ROOT / "bench").as_posix() for p in BENCHMARKS])
def test_benchmark_runs(script, arango, qdrant, redis_server):
    given = {
        "arango": {"url": arango.url, "username": arango.username, "password": arango.password,
                   "pid": arango.proc.pid},
        "qdrant": {"url": qdrant.url, "pid": qdrant.proc.pid},
        "redis": {"url": redis_server.url, "pid": redis_server.proc.pid},
    }
    env = dict(os.environ, QUORVANE_BENCH_SERVERS=json.dumps(given),
               PYTHONPATH=os.pathsep.join(str(ROOT / p) for p in ("examples/host", "tests/host", "tests")))
    proc = subprocess.run([sys.executable, str(script), "--smoke"], cwd=str(ROOT), env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, (f"{script.relative_to(ROOT)} --smoke (every benchmark takes --smoke) exited with "
                                  f"{proc.returncode}:\n{proc.stdout[-3000:]}\n{proc.stderr[-5000:]}")
    assert proc.stdout.strip(), "the benchmark printed no results"
