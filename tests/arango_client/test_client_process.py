"""The client as a host process uses it: a forked child, frequent garbage collection, many
threads."""

from __future__ import annotations

import gc
import os

import pytest
from fixtures.threads import run_in_threads


def test_a_forked_child_uses_its_own_connections(database):
    database.create_collection("f")
    coll = database.collection("f")
    coll.insert({"_key": "parent", "who": "parent"})
    assert coll.get("parent")["who"] == "parent"  # a kept-alive connection exists before the fork
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports through its exit status
        code = 0
        try:
            for i in range(200):
                coll.insert({"_key": f"c{i}"})
                if coll.get(f"c{i}")["_key"] != f"c{i}":
                    code = 1
        except BaseException:  # noqa: BLE001
            code = 2
        os._exit(code)
    for i in range(200):
        coll.insert({"_key": f"p{i}"})
        assert coll.get(f"p{i}")["_key"] == f"p{i}"
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert coll.count() == 401


def test_requests_under_constant_garbage_collection(database):
    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        database.create_collection("g")
        coll = database.collection("g")

        def work(n):
            for i in range(30):
                coll.insert({"_key": f"k{n}_{i}", "v": [i, {"n": n}]})
                assert coll.get(f"k{n}_{i}")["v"] == [i, {"n": n}]
                assert database.aql.execute("FOR d IN g FILTER d._key == @k RETURN d.v",
                                            bind_vars={"k": f"k{n}_{i}"}, batch_size=1) == [[i, {"n": n}]]

        run_in_threads(4, work)
        assert coll.count() == 120
    finally:
        gc.set_threshold(*old)
