"""Several processes contending for one repository's IndexLock on one real server."""
import json
import os
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]


def test_processes_never_hold_together_and_tokens_strictly_increase(redis_server):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), str(TESTS / "host")]))
    procs, rounds = 4, 15
    workers = [
        subprocess.Popen([sys.executable, str(Path(__file__).with_name("lock_worker.py")),
                          redis_server.url, str(rounds)], stdout=subprocess.PIPE, env=env, text=True)
        for _ in range(procs)
    ]
    reports = []
    for w in workers:
        out, _ = w.communicate(timeout=120)
        assert w.returncode == 0
        reports.append(json.loads(out))
    all_tokens = []
    for r in reports:
        assert r["overlaps"] == 0
        assert r["tokens"] == sorted(set(r["tokens"]))  # strictly increasing per process
        all_tokens += r["tokens"]
    assert sorted(all_tokens) == list(range(1, procs * rounds + 1))  # no token handed out twice
