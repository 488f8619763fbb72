"""Cursor reading: every batch exactly once, also when a connection dies mid-read, and no cursor
left on the server afterwards, whether the read ended or failed."""

from __future__ import annotations

import base64
import http.client
import json
import socket
import threading

import pytest

from quorvane.storage import tarnelle

QUERY = "FOR i IN 1..7 RETURN i"


class Raw:
    """Plain HTTP requests to the stand-in's database `clienttest`."""

    def __init__(self, server):
        self.conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        token = base64.b64encode(f"{server.username}:{server.password}".encode()).decode()
        self.auth = "Basic " + token

    def __call__(self, method, path, body=None):
        headers = {"Authorization": self.auth}
        data = None if body is None else json.dumps(body)
        if data is not None:
            headers["Content-Type"] = "application/json"
        self.conn.request(method, "/_db/clienttest" + path, body=data, headers=headers)
        resp = self.conn.getresponse()
        payload = resp.read()
        return resp.status, json.loads(payload) if payload else None


@pytest.fixture
def raw(arango, database):
    r = Raw(arango)
    yield r
    r.conn.close()


def cursor_requests(arango):
    return [(r["method"], r["path"].removeprefix("/_db/clienttest")) for r in arango.requests()
            if "/_api/cursor" in r["path"]]


def test_a_batch_asked_for_twice_comes_back_the_same(raw):
    status, first = raw("POST", "/_api/cursor", {"query": QUERY, "batchSize": 3, "options": {"allowRetry": True}})
    assert status == 201 and first["result"] == [1, 2, 3] and first["nextBatchId"] == 2
    cid = first["id"]
    _, second = raw("POST", f"/_api/cursor/{cid}/2")
    _, again = raw("POST", f"/_api/cursor/{cid}/2")
    assert second["result"] == again["result"] == [4, 5, 6] and again["nextBatchId"] == 3
    _, last = raw("POST", f"/_api/cursor/{cid}/3")
    assert last["result"] == [7] and last["hasMore"] is False and "nextBatchId" not in last
    # only the latest batch is kept; the last one stays until the cursor is deleted
    status, body = raw("POST", f"/_api/cursor/{cid}/2")
    assert (status, body["errorNum"]) == (404, 1600)
    assert raw("POST", f"/_api/cursor/{cid}/3")[1]["result"] == [7]
    assert raw("DELETE", f"/_api/cursor/{cid}")[0] == 202
    # a result that fits in one batch is returned right away, without a cursor
    _, single = raw("POST", "/_api/cursor", {"query": QUERY, "options": {"allowRetry": True}})
    assert single["result"] == list(range(1, 8)) and "id" not in single


def test_batches_are_asked_for_by_number_and_the_cursor_is_deleted_after_the_last(database, arango, raw):
    arango.clear_requests()
    assert database.aql.execute(QUERY, batch_size=2) == list(range(1, 8))
    requests = cursor_requests(arango)
    cid = requests[-1][1].rsplit("/", 1)[1]
    assert requests == [("POST", "/_api/cursor")] + [
        ("POST", f"/_api/cursor/{cid}/{n}") for n in (2, 3, 4)] + [("DELETE", f"/_api/cursor/{cid}")]
    assert raw("DELETE", f"/_api/cursor/{cid}")[0] == 404


def test_a_single_batch_needs_one_request(database, arango):
    arango.clear_requests()
    assert database.aql.execute(QUERY) == list(range(1, 8))
    assert cursor_requests(arango) == [("POST", "/_api/cursor")]


def test_a_dropped_next_batch_request_is_sent_again_without_losing_rows(database, arango):
    assert database.has_collection("warm") is False  # the next request goes out on a kept-alive connection
    arango.clear_requests()
    arango.drop_next(path_contains="/_api/cursor/")
    assert database.aql.execute(QUERY, batch_size=2) == list(range(1, 8))
    paths = [p for _, p in cursor_requests(arango)]
    assert paths[1] == paths[2] and paths[1].endswith("/2")


@pytest.mark.parametrize("fault, deleted", [("refused", True), ("dropped", True), ("cleanup dropped too", False)])
def test_a_cursor_abandoned_after_an_error_is_deleted(database, arango, raw, fault, deleted):
    """The read's own error surfaces; the DELETE after it is best-effort and fails silently."""
    arango.clear_requests()
    if fault == "refused":
        arango.fail_next(status=503, error_num=503, message="service unavailable", path_contains="/_api/cursor/")
        expected = tarnelle.ArangoDBClient.AQLQueryExecuteError
    else:
        # libcurl re-sends a request once on a fresh connection: two drops fail the read, a third
        # one the DELETE after it
        arango.drop_next(count=2 if deleted else 3, path_contains="/_api/cursor/")
        expected = tarnelle.ArangoDBClient.ArangoTransportError
    with pytest.raises(expected) as info:
        database.aql.execute(QUERY, batch_size=2)
    if fault == "refused":
        assert info.value.error_message == "service unavailable"
    requests = cursor_requests(arango)
    cid = requests[1][1].split("/")[3]
    assert requests[-1] == ("DELETE", f"/_api/cursor/{cid}")
    assert raw("DELETE", f"/_api/cursor/{cid}")[0] == (404 if deleted else 202)


class AnswerLosingProxy:
    """Passes HTTP/1.1 exchanges on to the stand-in, except that for the next request whose path
    contains `lose` it lets the server do the work and answer, then closes the client's connection
    without passing the answer on: the failure that makes a blind re-send skip a batch."""

    def __init__(self, port):
        self.target = ("127.0.0.1", port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lose = None
        self.lost = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            worker = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(worker)
            worker.start()

    @staticmethod
    def _read_message(stream, head_only=False):
        lines = [stream.readline()]
        if not lines[0]:
            return None, b""
        while lines[-1] not in (b"\r\n", b""):
            lines.append(stream.readline())
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        head = b"".join(lines)
        return head, head + (b"" if head_only else stream.read(length))

    def _serve(self, conn):
        upstream = socket.create_connection(self.target)
        client_in, server_in = conn.makefile("rb"), upstream.makefile("rb")
        try:
            while True:
                head, request = self._read_message(client_in)
                if head is None:
                    return
                upstream.sendall(request)
                method, path = head.split(b" ", 2)[:2]
                _, answer = self._read_message(server_in, head_only=method == b"HEAD")
                if self.lose and self.lose in path.decode():
                    self.lose = None
                    self.lost.append(path.decode())
                    return
                conn.sendall(answer)
        except OSError:
            return
        finally:
            conn.close()
            upstream.close()

    def close(self):
        # shutdown() wakes the thread blocked in accept(); no thread outlives the test, so a
        # later test that forks does not run in a multi-threaded process.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for thread in self.threads:
            thread.join(timeout=5)


def test_an_answer_lost_after_the_server_moved_on_costs_no_rows(arango, database):
    proxy = AnswerLosingProxy(arango.port)
    try:
        client = tarnelle.ArangoDBClient(hosts=f"http://127.0.0.1:{proxy.port}")
        db = client.db("clienttest", username=arango.username, password=arango.password)
        assert db.has_collection("warm") is False
        proxy.lose = "/_api/cursor/"
        assert db.aql.execute(QUERY, batch_size=2) == list(range(1, 8))
        assert len(proxy.lost) == 1 and proxy.lost[0].endswith("/2")
        client.close()
    finally:
        proxy.close()


def _cursor_server(batch):
    """A server whose cursor answers are built by `batch(n)` for the n-th request (0 = creation)."""
    from scripted_server import ScriptedServer

    count = [0]

    def answer(method, path):
        if method == "DELETE":
            return 202, b'{"error":false,"code":202}'
        n = count[0]
        count[0] += 1
        return (201 if n == 0 else 200), json.dumps(batch(n)).encode()

    return ScriptedServer(answer)


def _run_guarded(fn, seconds=60):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as exc:  # noqa: BLE001 - handed back to the test
            out["error"] = exc

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the cursor read did not end"
    return out


@pytest.mark.parametrize("first", [
    {"result": [1, 2], "hasMore": True},
    {"result": [1, 2], "hasMore": True, "id": None},
    {"result": [1, 2], "hasMore": True, "id": ""},
], ids=["no id", "null id", "empty id"])
def test_more_rows_without_a_cursor_id_is_an_error(first):
    with _cursor_server(lambda n: first) as server:
        db = tarnelle.ArangoDBClient(hosts=server.url).db("x")
        with pytest.raises(tarnelle.ArangoDBClient.AQLQueryExecuteError) as info:
            db.aql.execute("FOR i IN 1..9 RETURN i")
    assert "cursor" in str(info.value)


def test_a_cursor_that_never_ends_is_stopped():
    def batch(n):
        return {"result": [], "hasMore": True, "id": "77", "nextBatchId": n + 2}

    with _cursor_server(batch) as server:
        db = tarnelle.ArangoDBClient(hosts=server.url).db("x")
        out = _run_guarded(lambda: db.aql.execute("FOR i IN 1..9 RETURN i"))
        assert isinstance(out.get("error"), tarnelle.ArangoDBClient.AQLQueryExecuteError), out
        assert "cursor" in str(out["error"])
        assert server.requests[-1] == ("DELETE", "/_db/x/_api/cursor/77")


def test_a_cursor_whose_batch_number_does_not_advance_is_stopped():
    def batch(n):
        return {"result": [n], "hasMore": True, "id": "77", "nextBatchId": 2}

    with _cursor_server(batch) as server:
        db = tarnelle.ArangoDBClient(hosts=server.url).db("x")
        out = _run_guarded(lambda: db.aql.execute("FOR i IN 1..9 RETURN i"))
        assert isinstance(out.get("error"), tarnelle.ArangoDBClient.AQLQueryExecuteError), out
