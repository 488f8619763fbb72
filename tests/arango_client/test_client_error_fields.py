"""What an error of the ArangoDB client carries: every field of a server's error reply, whatever
its JSON type, reaches the text and the attributes with the credentials taken out; a redirect is
not an answer; a failure without a reply says what happened."""

from __future__ import annotations

import base64
import json
import socket
import threading

import pytest

from quorvane.storage import tarnelle
from fixtures.error_values import reachable
from fixtures.scripted_http import CUT_IN_HEADERS, STALLED
from fixtures.sockets import never_accepting
from scripted_server import ScriptedServer

Errors = tarnelle.ArangoDBClient
USER = "svc-user"
PASSWORD = "pw'q\"Z-7hunter"  # both quote kinds: Python's repr writes the ' as \'
PAIR = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()


def assert_no_secret(exc, secrets):
    texts = []
    for value in reachable(exc):
        texts += [value] if isinstance(value, str) else [str(value), repr(value)]
    for secret in secrets:
        for form in (secret, secret.replace("'", "\\'")):
            assert not any(form in text for text in texts), (form, texts)


def error_of(reply: dict):
    """The ArangoServerError of a request answered 401 with `reply` as its body."""
    body = json.dumps(reply).encode()
    with ScriptedServer(lambda method, path: (401, body)) as server:
        db = Errors(hosts=server.url, request_timeout=10).db("x", username=USER, password=PASSWORD)
        with pytest.raises(Errors.ArangoServerError) as info:
            db.has_collection("c")
    return info.value


# name: (errorNum, errorMessage) of a 401 reply quoting the credentials somewhere
CRAFTED = {
    "number as text": (PASSWORD, "not authorized"),
    "number as text of the pair": (f"{USER}:{PASSWORD}", "not authorized"),
    "number as object": ({"authorization": "Basic " + PAIR}, "not authorized"),
    "number as list": ([11, PASSWORD], "not authorized"),
    "message as list": (11, ["denied", PASSWORD]),
    "message as object": (11, {"password": PASSWORD, "user": USER}),
    "message as nested list of the pair": (11, [[f"{USER}:{PASSWORD}"]]),
    "message as text": (11, f"denied for {USER}:{PASSWORD} (Basic {PAIR})"),
}


@pytest.mark.parametrize("number, message", CRAFTED.values(), ids=CRAFTED.keys())
def test_no_field_of_an_error_reply_carries_the_credentials(number, message):
    e = error_of({"error": True, "code": 401, "errorNum": number, "errorMessage": message})
    assert e.http_code == 401 and "***" in str(e)
    assert str(e).startswith("[HTTP 401][ERR ")
    assert isinstance(e.error_code, (int, str)) and isinstance(e.error_message, str)
    assert_no_secret(e, [PASSWORD, PAIR])


def test_an_ordinary_error_reply_keeps_the_servers_values():
    e = error_of({"error": True, "code": 401, "errorNum": 11, "errorMessage": "not authorized"})
    assert (e.http_code, e.error_code, e.error_message) == (401, 11, "not authorized")
    assert type(e.error_code) is int
    assert str(e) == "[HTTP 401][ERR 11] not authorized"


def test_a_field_that_is_not_text_is_shown_as_its_json():
    e = error_of({"error": True, "code": 401, "errorNum": "E11", "errorMessage": ["a", {"b": None}]})
    assert (e.error_code, e.error_message) == ("E11", '["a",{"b":null}]')
    assert str(e) == '[HTTP 401][ERR E11] ["a",{"b":null}]'


DOCUMENT = json.dumps({"_key": "k", "_id": "c/k", "_rev": "1", "v": 1}).encode()


@pytest.mark.parametrize("status", [301, 302, 304, 307])
@pytest.mark.parametrize("call", [lambda c: c.has("k"), lambda c: c.get("k")], ids=["has", "get"])
def test_a_redirect_with_a_json_body_is_not_the_document(status, call):
    with ScriptedServer(lambda method, path: (status, DOCUMENT)) as server:
        coll = Errors(hosts=server.url, request_timeout=10).db("x").collection("c")
        with pytest.raises(Errors.ArangoServerError) as info:
            call(coll)
    assert info.value.http_code == status


def _closing_server():
    """A listener that takes each connection and closes it at once; returns (url, stop)."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()

    def stop():
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        thread.join()

    return f"http://127.0.0.1:{listener.getsockname()[1]}", stop


def test_a_refused_connection_is_said_to_be_refused(closed_port):
    db = Errors(hosts=f"http://127.0.0.1:{closed_port}", request_timeout=10).db("x")
    with pytest.raises(Errors.ArangoTransportError) as info:
        db.has_collection("c")
    assert str(info.value) == f"Cannot reach ArangoDB at http://127.0.0.1:{closed_port}: the connection was refused"


def test_a_server_that_takes_the_connection_and_never_answers_is_said_to_be_so():
    with ScriptedServer(lambda method, path: None) as server:
        db = Errors(hosts=server.url, request_timeout=0.25).db("x")
        with pytest.raises(Errors.ArangoTransportError) as info:
            db.has_collection("c")
    assert str(info.value) == f"ArangoDB at {server.url} did not answer within 0.25 s"


def test_a_server_that_closes_the_connection_is_said_to_be_so():
    url, stop = _closing_server()
    try:
        db = Errors(hosts=url, request_timeout=10).db("x")
        with pytest.raises(Errors.ArangoTransportError) as info:
            db.has_collection("c")
    finally:
        stop()
    assert str(info.value).startswith(f"ArangoDB at {url} closed the connection before a whole answer: ")
    assert "Cannot reach" not in str(info.value)


def test_a_kept_alive_connection_whose_server_stops_answering_is_said_not_to_answer():
    listing = b'{"error":false,"code":200,"result":["_system","x"]}'
    with ScriptedServer(lambda method, path: None if "late" in path else (200, listing)) as server:
        db = Errors(hosts=server.url, request_timeout=0.25).db("x")
        assert db.has_database("x")
        with pytest.raises(Errors.ArangoTransportError) as info:
            db.has_collection("late")
    assert len(server.requests) == 2  # the second on the first one's connection
    assert str(info.value) == f"ArangoDB at {server.url} did not answer within 0.25 s"


def test_a_server_that_never_takes_the_connection_is_not_reached():
    """A listener whose queue of connections waiting to be accepted is full: the kernel drops
    further connection requests, so a client's connect waits until its limit."""
    with never_accepting() as url:
        db = Errors(hosts=url, request_timeout=0.25).db("x")
        with pytest.raises(Errors.ArangoTransportError) as info:
            db.has_collection("c")
    assert str(info.value) == f"Cannot reach ArangoDB at {url}: no connection within 0.25 s"


@pytest.mark.parametrize("reply, words", [
    (STALLED, "began its answer but did not finish it within 0.25 s"),
    (CUT_IN_HEADERS, "closed the connection before a whole answer: the reply ended inside its headers"),
], ids=["stalls-mid-answer", "closes-mid-headers"])
def test_an_answer_that_breaks_off_is_said_to_have_done_so(reply, words):
    with ScriptedServer(lambda method, path: reply) as server:
        db = Errors(hosts=server.url, request_timeout=0.25).db("x")
        with pytest.raises(Errors.ArangoTransportError) as info:
            db.has_collection("c")
    assert str(info.value) == f"ArangoDB at {server.url} {words}"
