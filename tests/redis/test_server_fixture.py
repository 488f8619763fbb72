"""The suite's redis-server: one per session, emptied for each test, and a machine without it
fails the tests that need it instead of skipping them."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def run_pytest(tmp_path, body: str, **env) -> subprocess.CompletedProcess:
    test = tmp_path / "test_uses_redis.py"
    test.write_text(body)
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "fixtures.redis_server",
         "-c", str(ROOT / "pytest.ini"),
         "--rootdir", str(ROOT), str(test)],
        cwd=ROOT, capture_output=True, text=True, env=dict(os.environ, **env), timeout=120)


def test_a_missing_redis_server_fails_the_tests(tmp_path):
    proc = run_pytest(tmp_path, "def test_needs_it(redis_server):\n    pass\n",
                      QUORVANE_REDIS_SERVER=str(tmp_path / "no-such-redis-server"))
    assert proc.returncode == 1, proc.stdout
    assert "1 error" in proc.stdout and "skipped" not in proc.stdout
    assert "redis-server is not installed" in proc.stdout


def test_one_server_serves_the_session_and_each_test_finds_it_empty(tmp_path):
    proc = run_pytest(tmp_path, (
        "import pytest\n"
        "ports = []\n"
        "@pytest.mark.parametrize('n', range(3))\n"
        "def test_shared(redis_server, n):\n"
        "    r = redis_server.client()\n"
        "    assert r.dbsize() == 0\n"
        "    r.set('left-behind', n)\n"
        "    ports.append(redis_server.port)\n"
        "    assert len(set(ports)) == 1\n"
        "    with pytest.raises(RuntimeError, match='own_redis_server'):\n"
        "        redis_server.stop()\n"
        "@pytest.mark.own_redis_server\n"
        "def test_own(redis_server):\n"
        "    assert redis_server.port not in ports\n"
        "    redis_server.restart()\n"
        "    assert redis_server.client().ping()\n"))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "4 passed" in proc.stdout


def test_a_port_taken_by_another_server_is_never_mistaken_for_ours():
    """Another process (another test session's server) takes the chosen port before
    redis-server binds it: the start moves to a new port instead of greeting the other one, whose
    pauses would otherwise hang this session's clients."""
    import socket
    import threading

    from fixtures.redis_server import RedisServer

    squatter = socket.socket()
    squatter.bind(("127.0.0.1", 0))
    squatter.listen()
    squatter.settimeout(0.05)
    taken = squatter.getsockname()[1]
    done = threading.Event()

    def answer_like_redis():
        while not done.is_set():
            try:
                conn, _ = squatter.accept()
            except OSError:
                continue
            with conn:
                conn.recv(64)
                conn.sendall(b"+PONG\r\n")

    answering = threading.Thread(target=answer_like_redis)
    answering.start()
    server = RedisServer()
    server.port = taken
    try:
        server.start()
        assert server.port != taken
        assert server.client().info("server")["process_id"] == server.proc.pid
        # a restart keeps its URL
        server.restart()
        assert server.client().info("server")["process_id"] == server.proc.pid
    finally:
        server.close()
        done.set()
        answering.join()
        squatter.close()


def test_the_servers_start_and_their_unix_socket_is_reached_under_a_long_temporary_directory(tmp_path):
    """A unix socket's address holds 107 bytes: the servers' directories under a TMPDIR longer than
    that still serve their socket, to this process's clients (native and redis-py alike)."""
    long_tmp = tmp_path / ("t" * 60) / ("m" * 60)
    long_tmp.mkdir(parents=True)
    proc = run_pytest(tmp_path, (
        "import os, pytest, redis\n"
        "from quorvane.storage import pelloran\n"
        "async def check(server):\n"
        "    assert server.dir.startswith(os.environ['TMPDIR']) and len(server.dir) > 120\n"
        "    assert redis.Redis(unix_socket_path=server.unix_socket).ping()\n"
        "    c = pelloran.Redis.from_url(f'unix://{server.unix_socket}')\n"
        "    assert await c.ping() is True\n"
        "    await c.aclose()\n"
        "async def test_shared(redis_server):\n"
        "    await check(redis_server)\n"
        "@pytest.mark.own_redis_server\n"
        "async def test_own(redis_server):\n"
        "    await check(redis_server)\n"
        "    redis_server.restart()\n"
        "    await check(redis_server)\n"), TMPDIR=str(long_tmp))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "2 passed" in proc.stdout
    assert [name for name in os.listdir(long_tmp) if name.startswith("redis-test-")] == []


def test_a_server_that_does_not_start_says_why(tmp_path, monkeypatch):
    from fixtures.redis_server import RedisServer

    fake = tmp_path / "redis-server"
    # it quotes its arguments, as redis-server quotes a configuration line it refuses
    fake.write_text('#!/usr/bin/env bash\necho "# Fatal: cannot be used: $*" >> redis.log\nexit 1\n')
    fake.chmod(0o755)
    monkeypatch.setenv("QUORVANE_REDIS_SERVER", str(fake))
    server = RedisServer(password="hunter2-secret")
    try:
        with pytest.raises(RuntimeError) as info:
            server.start()
    finally:
        server.close()
    said = str(info.value)
    assert said.startswith("redis-server did not start: # Fatal: cannot be used: "), said
    assert "--requirepass ***" in said and "hunter2-secret" not in said
