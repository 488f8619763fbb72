"""Failure paths of the ArangoDB client: unreachable servers, refused and dropped requests,
credentials, closing, and the GIL during a transfer."""

from __future__ import annotations

import base64
import json
import socket
import threading

import pytest

from quorvane.storage import tarnelle
from fixtures.threads import run_in_threads
from scripted_server import ScriptedServer


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_unreachable_server_raises_transport_error_without_credentials():
    client = tarnelle.ArangoDBClient(hosts=f"http://admin:hunter2secret@127.0.0.1:{_free_port()}")
    db = client.db("x", username="admin", password="pw-hunter2secret")
    with pytest.raises(tarnelle.ArangoDBClient.ArangoTransportError) as info:
        db.has_collection("c")
    assert isinstance(info.value, ConnectionError)
    text = str(info.value) + repr(info.value) + repr(client) + repr(db)
    assert "hunter2secret" not in text and "admin:" not in text
    assert "127.0.0.1" in str(info.value)


def test_wrong_password_is_a_server_error_without_the_password(arango):
    client = tarnelle.ArangoDBClient(hosts=arango.url)
    db = client.db("_system", username=arango.username, password="wrong-pass-xyz")
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError) as info:
        db.has_database("_system")
    assert info.value.http_code == 401
    assert "wrong-pass-xyz" not in str(info.value) and arango.password not in str(info.value)
    assert "Authorization" not in str(info.value)


def test_refused_request_carries_the_servers_fields(database, arango, errors):
    arango.fail_next(status=503, error_num=503, message="service unavailable")
    with pytest.raises(errors.ArangoServerError) as info:
        database.has_collection("c")
    err = info.value
    assert (err.http_code, err.error_code, err.error_message) == (503, 503, "service unavailable")
    assert str(err) == "[HTTP 503][ERR 503] service unavailable"


def test_dropped_connection_is_a_transport_error_and_the_next_request_reconnects(arango, errors):
    client = tarnelle.ArangoDBClient(hosts=arango.url)
    db = client.db("_system", username=arango.username, password=arango.password)
    arango.drop_next()
    with pytest.raises(errors.ArangoTransportError):
        db.has_collection("c")
    assert db.has_collection("c") is False


def test_drop_on_a_kept_alive_connection_is_retried_once_on_a_fresh_one(database, arango, errors):
    """libcurl re-sends a request whose reused connection died before any answer; a second drop,
    on the fresh connection, is an error."""
    assert database.has_collection("c") is False
    arango.drop_next()
    assert database.has_collection("c") is False
    arango.drop_next(count=2)
    with pytest.raises(errors.ArangoTransportError):
        database.has_collection("c")


def test_closed_client_refuses_requests_and_closes_twice(arango, errors):
    client = tarnelle.ArangoDBClient(hosts=arango.url)
    db = client.db("_system", username=arango.username, password=arango.password)
    assert db.has_database("_system")
    client.close()
    client.close()
    with pytest.raises(errors.ArangoTransportError):
        db.has_database("_system")


def test_invalid_url_is_refused_without_echoing_it():
    with pytest.raises(ValueError) as info:
        tarnelle.ArangoDBClient(hosts="ftp://user:s3cr3t@host")
    assert "s3cr3t" not in str(info.value)


def test_threads_share_one_client(database):
    database.create_collection("t")
    coll = database.collection("t")

    def work(n):
        for i in range(20):
            coll.insert({"_key": f"k{n}_{i}"})
            assert coll.has(f"k{n}_{i}")

    run_in_threads(6, work)
    assert coll.count() == 120


def test_gil_is_released_while_a_request_is_in_flight():
    """A server that answers only after Python code in another thread has run: a client holding
    the GIL during the transfer would never see the answer."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    may_answer = threading.Event()

    def serve():
        conn, _ = listener.accept()
        with conn:
            conn.recv(65536)
            may_answer.wait(10)
            body = b'{"error":false,"code":200,"result":["_system"]}'
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                         + str(len(body)).encode() + b"\r\n\r\n" + body)

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    result = []
    client = tarnelle.ArangoDBClient(hosts=f"http://127.0.0.1:{port}")
    db = client.db("_system", username="root", password="")
    caller = threading.Thread(target=lambda: result.append(db.has_database("_system")), daemon=True)
    caller.start()
    # This thread needs the GIL to set the event the server waits for.
    may_answer.set()
    caller.join(10)
    listener.close()
    assert result == [True]


def test_database_names_are_encoded_into_one_segment(arango, errors):
    client = tarnelle.ArangoDBClient(hosts=[arango.url, "http://unused:1"])
    arango.clear_requests()
    db = client.db("x/../_system", username=arango.username, password=arango.password)
    with pytest.raises(errors.ArangoServerError):
        db.has_collection("c")
    assert arango.requests()[-1]["path"] == "/_db/x%2F..%2F_system/_api/collection/c"


def test_comma_separated_hosts_use_the_first(arango):
    client = tarnelle.ArangoDBClient(hosts=f"{arango.url},http://unused:1")
    assert client.db("_system", username=arango.username, password=arango.password).has_database("_system")


USER, PASSWORD = "admin", "pw-hunter2/x"
PAIR = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
QUOTED = f"not authorized: Authorization: Basic {PAIR} ({USER}:{PASSWORD})"


@pytest.mark.parametrize("body", [
    json.dumps({"error": True, "code": 401, "errorNum": 11, "errorMessage": QUOTED}).encode(),
    json.dumps({"error": True, "code": 401, "errorNum": 11, "errorMessage": {"authorization": "Basic " + PAIR}}).encode(),
    # a proxy's page, cut at 200 bytes: the credentials start before the cut and end after it
    b"<html><body>" + b"." * 141 + QUOTED.encode() + b"</body></html>",
], ids=["error-message", "error-message-not-text", "proxy-page"])
def test_credentials_quoted_in_an_error_reply_stay_out_of_the_error(body):
    with ScriptedServer(lambda method, path: (401, body)) as server:
        db = tarnelle.ArangoDBClient(hosts=server.url, request_timeout=10).db("x", username=USER, password=PASSWORD)
        with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError) as info:
            db.has_collection("c")
    e = info.value
    assert e.http_code == 401 and "Basic ***" in str(e)
    for text in (str(e), repr(e), repr(e.args), repr(e.error_message)):
        for secret in (PAIR[:8], PASSWORD):
            assert secret not in text


@pytest.mark.parametrize("call", [
    lambda coll: coll.delete("k", rev="1\r\nX-Injected: yes"),
    lambda coll: coll.update({"_key": "k", "_rev": "1\nX-Injected: yes", "v": 1}),
    lambda coll: coll.replace({"_key": "k", "_rev": "1\x00", "v": 1}),
], ids=["delete", "update", "replace"])
def test_a_rev_holding_a_control_character_is_refused_before_sending(call):
    with ScriptedServer(lambda method, path: (200, b"{}")) as server:
        coll = tarnelle.ArangoDBClient(hosts=server.url, request_timeout=10).db("x", username="u", password="p").collection("c")
        with pytest.raises(ValueError, match=r"^rev holds a control character \(such as CR or LF\)"):
            call(coll)
        assert server.requests == []
