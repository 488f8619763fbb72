"""Requests that take too long: the overall time-out, Ctrl-C, close() from another thread, and
threads that share one client without queueing behind a slow request."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from quorvane.storage import tarnelle
from scripted_server import ScriptedServer

Errors = tarnelle.ArangoDBClient
LIST = b'{"error":false,"code":200,"result":["_system","x"]}'


def _hang_on(word):
    return lambda method, path: None if word in path else (200, LIST)


def _in_thread(fn):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as exc:  # noqa: BLE001 - handed back to the test
            out["error"] = exc

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, out


def test_request_timeout_defaults_to_sixty_seconds_and_is_checked():
    assert tarnelle.ArangoDBClient(hosts="http://127.0.0.1:1").request_timeout == 60.0
    assert tarnelle.ArangoDBClient(hosts="http://127.0.0.1:1", request_timeout=2.5).request_timeout == 2.5
    assert tarnelle.ArangoDBClient(hosts="http://127.0.0.1:1", request_timeout=None).request_timeout is None
    for bad in (0, -1, float("nan"), float("inf")):
        with pytest.raises(ValueError):
            tarnelle.ArangoDBClient(hosts="http://127.0.0.1:1", request_timeout=bad)
    for bad in ("5", True):
        with pytest.raises(TypeError):
            tarnelle.ArangoDBClient(hosts="http://127.0.0.1:1", request_timeout=bad)


def test_a_server_that_never_answers_times_out():
    with ScriptedServer(_hang_on("/")) as server:
        db = tarnelle.ArangoDBClient(hosts=server.url, request_timeout=0.3).db("x")
        thread, out = _in_thread(lambda: db.has_database("x"))
        thread.join(20)
        assert not thread.is_alive()
    assert isinstance(out.get("error"), Errors.ArangoTransportError)
    assert str(out["error"]) == f"ArangoDB at {server.url} did not answer within 0.3 s"


def test_threads_sharing_a_client_do_not_wait_for_a_slow_request():
    with ScriptedServer(_hang_on("slow")) as server:
        client = tarnelle.ArangoDBClient(hosts=server.url, request_timeout=120)
        db = client.db("x")
        slow, slow_out = _in_thread(lambda: db.has_collection("slow"))
        while not any("slow" in p for _, p in server.requests):
            time.sleep(0.01)
        fast, fast_out = _in_thread(lambda: [db.has_database("x") for _ in range(5)])
        fast.join(5)
        assert not fast.is_alive() and fast_out.get("value") == [True] * 5
        assert slow.is_alive()
        closer, _ = _in_thread(client.close)
        closer.join(60)
        slow.join(60)  # far below the request's time-out: only the close can end it by then
        assert not closer.is_alive() and not slow.is_alive()
    assert isinstance(slow_out.get("error"), Errors.ArangoTransportError)
    assert "timed out" not in str(slow_out["error"]).lower()
    with pytest.raises(Errors.ArangoTransportError):
        db.has_database("x")


SIGINT_SCRIPT = textwrap.dedent("""
    import os, signal, socket, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)  # not inherited as ignored
    from quorvane.storage import tarnelle
    listener = socket.create_server(("127.0.0.1", 0))  # accepts, never answers
    port = listener.getsockname()[1]
    db = tarnelle.ArangoDBClient(hosts=f"http://127.0.0.1:{port}").db("x")
    sent = []
    def interrupt():
        time.sleep(0.5)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        db.has_database("x")
    except KeyboardInterrupt:
        print("interrupted after %.3f" % (time.monotonic() - sent[0]))
""")


def test_ctrl_c_interrupts_a_blocked_request():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", SIGINT_SCRIPT], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        out, err = proc.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("a blocked request ignored SIGINT")
    # KeyboardInterrupt, not the time-out's transport error (60 s, beyond the wait above)
    assert out.decode().startswith("interrupted after"), err.decode()


LATE_ANSWER_SCRIPT = textwrap.dedent("""
    import os, signal, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)  # not inherited as ignored
    from scripted_server import ScriptedServer
    from quorvane.storage import tarnelle
    BOTH = b'{"error":false,"code":200,"result":["_system","x"]}'
    LATE = b'{"error":false,"code":200,"result":["_system"]}'
    def answer(method, path):
        if "late" in path:
            time.sleep(1.0)  # answered after the caller gave up
            return 200, LATE
        return 200, BOTH
    with ScriptedServer(answer) as server:
        db = tarnelle.ArangoDBClient(hosts=server.url).db("x")
        assert db.has_database("x")
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            db.has_collection("late")
        except KeyboardInterrupt:
            pass
        time.sleep(1.2)
        print([db.has_database("x") for _ in range(3)])
""")


def test_after_ctrl_c_the_next_request_reads_its_own_answer():
    # The interrupted exchange's answer arrives later on its connection; no later request may
    # take it for its own.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", LATE_ANSWER_SCRIPT], capture_output=True, env=env,
                          timeout=30)
    assert proc.stdout.decode().strip() == "[True, True, True]", proc.stderr.decode()
