"""Baselines written from several threads at once (the large ones encoded without the GIL), with
eager garbage collection, and encoding in a forked child."""

from __future__ import annotations

import gc
import os

from baseline_support import python_payload, sha256
from quorvane.indexer import quimbrel
from fixtures.threads import run_in_threads


def test_threads_write_and_read_large_baselines(graph):
    texts = {f"f{i}.py": (f"# file {i}\n" + "value = 'ü' * 3\n" * (5000 + i * 300)) for i in range(12)}

    def work(n):
        store = quimbrel.FileBaselineStore(f"repo{n}")
        assert store.upsert_batch([(p, t, "python") for p, t in texts.items()]) == len(texts)
        for p, t in texts.items():
            assert store._compress_text(t) == python_payload(t)
            got = store.get(p)
            assert got["content"] == t and got["content_hash"] == sha256(t)

    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        run_in_threads(3, work)
    finally:
        gc.set_threshold(*old)


def test_encoding_works_in_a_forked_child():
    store = quimbrel.FileBaselineStore("r")
    big = "fork safe\n" * 20_000
    assert store._compress_text(big) == python_payload(big)  # the parent's digest context is in use
    pid = os.fork()
    if pid == 0:
        ok = store._compress_text(big) == python_payload(big) and store._decompress_text(python_payload("é")) == "é"
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
