"""The Qdrant stand-in on the wire: the envelope, REST defaults, refusals of bad bodies, and
the fault injection and request log that other tests use."""

import http.client
import json
import socket
import time

import pytest

HYBRID = {"vectors": {"dense": {"size": 4, "distance": "Cosine"}},
          "sparse_vectors": {"sparse": {"modifier": "idf"}}}


def point(pid, dense, indices=(1,), values=(1.0,), **payload):
    return {"id": pid, "vector": {"dense": dense, "sparse": {"indices": list(indices),
                                                            "values": list(values)}},
            "payload": payload}


@pytest.fixture
def coll(qhttp):
    """A hybrid collection "c" with twelve points: ids 1..12, file f<id % 3>."""
    status, body, _ = qhttp("PUT", "/collections/c", HYBRID)
    assert status == 200 and body["result"] is True
    pts = [point(i, [1, i / 10, 0, 0], [i % 5], [1.0], file=f"f{i % 3}") for i in range(1, 13)]
    status, body, _ = qhttp("PUT", "/collections/c/points?wait=true", {"points": pts})
    assert status == 200, body
    return qhttp


def error_of(body):
    return body["status"]["error"]


class TestEnvelope:
    def test_result_status_time(self, qhttp):
        status, body, _ = qhttp("GET", "/collections")
        assert status == 200
        assert list(body) == ["result", "status", "time"]
        assert body["result"] == {"collections": []}
        assert body["status"] == "ok"
        assert isinstance(body["time"], float)

    def test_error_body(self, qhttp):
        status, body, _ = qhttp("GET", "/collections/missing")
        assert status == 404
        assert body["status"] == {"error": "Not found: Collection `missing` doesn't exist!"}
        assert "result" not in body

    def test_version_outside_the_envelope(self, qhttp):
        status, body, _ = qhttp("GET", "/")
        assert status == 200
        assert body["title"] == "qdrant - vector search engine"
        assert body["version"].startswith("1.19.")

    def test_unknown_route(self, qhttp):
        status, _, raw = qhttp("GET", "/no/such/route")
        assert status == 404 and raw == b""
        status, _, raw = qhttp("POST", "/collections")
        assert status == 404 and raw == b""

    @pytest.mark.parametrize("method, path", [
        ("PATCH", "/collections/c"), ("GET", "/collections/c/snapshots"),
        ("POST", "/collections/c/points/query/groups"), ("GET", "/telemetry")])
    def test_endpoints_not_served_say_so(self, coll, method, path):
        status, body, _ = coll(method, path, {})
        assert status == 501
        assert error_of(body) == f"Not served by the Qdrant stand-in: {method} {path}"

    def test_update_result(self, coll):
        status, body, _ = coll("PUT", "/collections/c/points?wait=true",
                               {"points": [point(50, [0, 0, 0, 1])]})
        assert body["result"]["status"] == "completed"
        assert isinstance(body["result"]["operation_id"], int)
        _, body2, _ = coll("PUT", "/collections/c/points", {"points": [point(51, [0, 0, 0, 1])]})
        assert body2["result"]["status"] == "acknowledged"
        assert body2["result"]["operation_id"] > body["result"]["operation_id"]

    def test_keep_alive(self, qdrant):
        conn = http.client.HTTPConnection(qdrant.host, qdrant.port, timeout=5)
        try:
            conn.request("GET", "/collections")
            conn.getresponse().read()
            sock = conn.sock
            conn.request("GET", "/collections")
            assert conn.getresponse().status == 200
            assert conn.sock is sock
        finally:
            conn.close()

    def test_listens_on_loopback_only(self, qdrant):
        assert qdrant.url.startswith("http://127.0.0.1:")
        with socket.socket() as s:
            s.connect(("127.0.0.1", qdrant.port))


class TestDefaults:
    def test_query_defaults_limit_10_without_payload(self, coll):
        _, body, _ = coll("POST", "/collections/c/points/query",
                          {"query": [1, 0, 0, 0], "using": "dense"})
        pts = body["result"]["points"]
        assert len(pts) == 10
        assert all(set(p) == {"id", "version", "score"} for p in pts)

    def test_scroll_defaults_limit_10_with_payload(self, coll):
        _, body, _ = coll("POST", "/collections/c/points/scroll", {})
        res = body["result"]
        assert [p["id"] for p in res["points"]] == list(range(1, 11))
        assert res["next_page_offset"] == 11
        assert all(set(p) == {"id", "payload"} for p in res["points"])

    def test_last_scroll_page_has_null_offset(self, coll):
        _, body, _ = coll("POST", "/collections/c/points/scroll", {"offset": 11, "limit": 5})
        assert [p["id"] for p in body["result"]["points"]] == [11, 12]
        assert body["result"]["next_page_offset"] is None

    def test_count_is_exact_by_default(self, coll):
        _, body, _ = coll("POST", "/collections/c/points/count", {})
        assert body["result"] == {"count": 12}

    def test_floats_as_float32_in_shortest_form(self, qhttp):
        qhttp("PUT", "/collections/d", {"vectors": {"size": 3, "distance": "Dot"}})
        qhttp("PUT", "/collections/d/points?wait=true",
              {"points": [{"id": 1, "vector": [0.1, 0.2, 1e-8]}]})
        _, body, raw = qhttp("POST", "/collections/d/points/scroll", {"with_vector": True})
        assert body["result"]["points"][0]["vector"] == [0.1, 0.2, 1e-8]
        _, body, _ = qhttp("POST", "/collections/d/points/query", {"query": [1.0, 0, 0]})
        assert body["result"]["points"][0]["score"] == 0.1

    def test_uuid_forms_answer_canonical(self, coll):
        canonical = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"
        for given in ("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0", "0f1e2d3c4b5a49688776a5b4c3d2e1f0",
                      "{0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0}",
                      "urn:uuid:0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"):
            status, body, _ = coll("PUT", "/collections/c/points?wait=true",
                                   {"points": [point(given, [0, 0, 1, 0], file="u")]})
            assert status == 200, body
        _, body, _ = coll("POST", "/collections/c/points/scroll", {"filter": {"must": [
            {"key": "file", "match": {"value": "u"}}]}})
        assert [p["id"] for p in body["result"]["points"]] == [canonical]


class TestRefusals:
    @pytest.mark.parametrize("path, body, status, text", [
        # point ids: unsigned 64-bit integers or UUIDs only
        ("/collections/c/points", {"points": [point(-1, [1, 0, 0, 0])]}, 400,
         "Format error in JSON body: value -1 is not a valid point ID, valid values are "
         "either an unsigned integer or a UUID"),
        ("/collections/c/points", {"points": [point("abc", [1, 0, 0, 0])]}, 400,
         "Format error in JSON body: value abc is not a valid point ID"),
        ("/collections/c/points", {"points": [point(2**64, [1, 0, 0, 0])]}, 400,
         "is not a valid point ID"),
        ("/collections/c/points", {"points": [point(1.5, [1, 0, 0, 0])]}, 400,
         "is not a valid point ID"),
        # vectors
        ("/collections/c/points", {"points": [point(1, [1, 0])]}, 400,
         "Wrong input: Vector dimension error: expected dim: 4, got 2"),
        ("/collections/c/points", {"points": [{"id": 1, "vector": {"other": [1, 0, 0, 0]}}]},
         400, "Wrong input: Not existing vector name error: other"),
        ("/collections/c/points", {"points": [{"id": 1, "vector": "x"}]}, 400,
         "Format error in JSON body: "),
        ("/collections/c/points", {"points": [{"id": 1}]}, 400, "Format error in JSON body: "),
        ("/collections/c/points", {"nothing": []}, 400, "Format error in JSON body: "),
        # sparse vectors the engine would crash on or silently accept
        ("/collections/c/points", {"points": [point(1, [1, 0, 0, 0], [1, 2], [1.0])]}, 422,
         "Validation error in JSON body: [points[0].vector.sparse.values: must be the same "
         "length as indices]"),
        ("/collections/c/points", {"points": [point(1, [1, 0, 0, 0], [3, 3], [1.0, 2.0])]},
         422, "Validation error in JSON body: [points[0].vector.sparse.indices: must be unique]"),
        ("/collections/c/points/query", {"query": {"indices": [1, 2], "values": [1.0]},
                                         "using": "sparse"}, 422, "must be the same length"),
        ("/collections/c/points/query", {"prefetch": [{"query": {"indices": [1, 1],
                                                                 "values": [1.0, 1.0]},
                                                       "using": "sparse"}],
                                         "query": {"fusion": "rrf"}}, 422, "must be unique"),
        # limits
        ("/collections/c/points/query", {"query": [1, 0, 0, 0], "using": "dense", "limit": 0},
         422, "Validation error in JSON body: [limit: value 0 invalid, must be 1 or larger]"),
        ("/collections/c/points/query", {"prefetch": [{"query": [1, 0, 0, 0], "using": "dense",
                                                       "limit": 0}], "query": {"fusion": "rrf"}},
         422, "must be 1 or larger"),
        ("/collections/c/points/scroll", {"limit": 0}, 422, "must be 1 or larger"),
        ("/collections/c/points/query", {"query": [1, 0, 0, 0], "using": "dense", "limit": -1},
         400, "Format error in JSON body: "),
        # query vectors
        ("/collections/c/points/query", {"query": [1, 0, 0, 0]}, 400,
         "Wrong input: Not existing vector name error: "),
        ("/collections/c/points/query", {"query": [1, 0, 0], "using": "dense"}, 400,
         "Wrong input: Vector dimension error: expected dim: 4, got 3"),
        ("/collections/c/points/query", {"query": {"fusion": "rrf"}}, 400, "Bad request: "),
        ("/collections/c/points/query", {"query": {"fusion": "max"}}, 400,
         "Format error in JSON body: "),
        # filters refuse unknown fields and malformed conditions
        ("/collections/c/points/scroll", {"filter": {"must": [], "nope": 1}}, 400,
         "Format error in JSON body: unknown field `nope`"),
        ("/collections/c/points/scroll", {"filter": {"must": [{"key": "a", "match": {
            "value": None}}]}}, 400, "Format error in JSON body: "),
        ("/collections/c/points/scroll", {"filter": {"must": [{"key": "a", "match": {
            "value": 1.5}}]}}, 400, "Format error in JSON body: "),
        ("/collections/c/points/scroll", {"filter": {"must": [{"key": "a", "match": {
            "any": [1, "x"]}}]}}, 400, "Format error in JSON body: "),
        ("/collections/c/points/scroll", {"filter": {"must": [{"foo": 1}]}}, 400,
         "Format error in JSON body: "),
        ("/collections/c/points/scroll", {"with_payload": {"include": ["a"], "x": 1}}, 400,
         "Format error in JSON body: "),
        # set payload needs a target
        ("/collections/c/points/payload", {"payload": {"a": 1}}, 400, "Bad request: "),
        ("/collections/c/points/payload", {"points": [1]}, 400,
         "Format error in JSON body: missing field `payload`"),
    ])
    def test_bad_bodies(self, coll, path, body, status, text):
        method = "PUT" if path == "/collections/c/points" else "POST"
        got, answer, raw = coll(method, path, body)
        assert got == status, answer
        assert text in error_of(answer)
        _, count, _ = coll("POST", "/collections/c/points/count", {})
        assert count["result"]["count"] == 12

    def test_server_survives_refused_sparse_vectors(self, coll):
        for _ in range(3):
            coll("PUT", "/collections/c/points",
                 {"points": [point(1, [1, 0, 0, 0], [1, 2], [1.0])]})
        status, _, _ = coll("GET", "/collections/c")
        assert status == 200

    @pytest.mark.parametrize("raw", [b"{", b"[1,", b'{"limit": NaN}', b"\xff"])
    def test_invalid_json(self, coll, raw):
        status, body, _ = coll("POST", "/collections/c/points/scroll", raw=raw)
        assert status == 400
        assert error_of(body).startswith("Format error in JSON body: ")

    @pytest.mark.parametrize("body, status", [
        ({"vectors": {"size": 0, "distance": "Cosine"}}, 422),
        ({"vectors": {"size": 4, "distance": "Cos"}}, 400),
        ({"vectors": {"size": 4}}, 400),
        ({"vectors": {"a": {"size": 4, "distance": "Dot"}},
          "sparse_vectors": {"s": {"modifier": "bm25"}}}, 400),
        ({"vectors": {"size": 4, "distance": "Dot"},
          "quantization_config": {"scalar": {"type": "int8", "quantile": 0.2}}}, 422),
        ({"vectors": {"size": 4, "distance": "Dot"}, "shard_number": 0}, 422),
    ])
    def test_bad_collection_configs(self, qhttp, body, status):
        got, answer, _ = qhttp("PUT", "/collections/x", body)
        assert got == status, answer
        assert qhttp("GET", "/collections/x")[0] == 404

    @pytest.mark.parametrize("content_type",
                             [None, "text/plain", "application/x-www-form-urlencoded"])
    def test_bodies_must_be_sent_as_json(self, coll, content_type):
        status, body, _ = coll("POST", "/collections/c/points/count", {}, content_type=content_type)
        assert (status, error_of(body)) == (400, "Content type error")
        status, _, _ = coll("POST", "/collections/c/points/count", {},
                            content_type="application/json; charset=utf-8")
        assert status == 200

    @pytest.mark.parametrize("method, path", [
        ("PUT", "/collections/x"), ("POST", "/collections/c/points/scroll"),
        ("POST", "/collections/c/points/query"), ("PUT", "/collections/c/points")])
    def test_bodies_are_required(self, coll, method, path):
        status, body, _ = coll(method, path, raw=b"")
        assert status == 400
        assert error_of(body).startswith("Format error in JSON body: EOF while parsing")

    @pytest.mark.parametrize("path, body", [
        ("/collections/c/points/count", {"filter": {"must": [
            {"key": "at", "range": {"lt": "not a date"}}]}}),
        ("/collections/c/points/payload", {"payload": {"a": 1}, "points": [1], "key": "b["}),
    ])
    def test_values_the_engine_cannot_read(self, coll, path, body):
        status, answer, _ = coll("POST", path, body)
        assert status == 400, answer

    def test_bad_query_parameters(self, coll):
        status, body, _ = coll("PUT", "/collections/c/points?wait=yes",
                               {"points": [point(1, [1, 0, 0, 0])]})
        assert status == 400
        status, body, _ = coll("PUT", "/collections/c/points?ordering=fast",
                               {"points": [point(1, [1, 0, 0, 0])]})
        assert status == 400
        status, body, _ = coll("POST", "/collections/c/points/scroll?timeout=0", {})
        assert status == 422

    def test_point_not_found(self, coll):
        status, body, _ = coll("GET", "/collections/c/points/999")
        assert status == 404
        assert error_of(body) == "Not found: No point with id 999 found"
        status, body, _ = coll("POST", "/collections/c/points/payload",
                               {"payload": {"a": 1}, "points": [999]})
        assert status == 404
        assert error_of(body) == "Not found: No point with id 999 found"

    def test_index_needs_a_schema(self, coll):
        status, body, _ = coll("PUT", "/collections/c/index", {"field_name": "file"})
        assert status == 400
        status, body, _ = coll("PUT", "/collections/c/index", {"field_name": "file",
                                                               "field_schema": "word"})
        assert status == 400

    @pytest.mark.parametrize("method, path, body", [
        ("POST", "/collections/c/points/query", {"query": {"recommend": {"positive": [1]}},
                                                 "using": "dense"}),
        ("POST", "/collections/c/points/scroll", {"order_by": "file"}),
        ("PUT", "/collections/y", {"vectors": {}}),
        ("PUT", "/collections/y", {"vectors": {"size": 2, "distance": "Dot"},
                                   "strict_mode_config": {"enabled": True}}),
    ])
    def test_features_not_served_say_so(self, coll, method, path, body):
        status, answer, _ = coll(method, path, body)
        assert status == 501
        assert "Qdrant stand-in" in error_of(answer)


class TestCollectionInfo:
    def test_payload_schema_and_echoed_config(self, coll):
        status, body, _ = coll("PUT", "/collections/c/index?wait=true",
                               {"field_name": "file", "field_schema": "keyword"})
        assert status == 200 and body["result"]["status"] == "completed"
        _, body, _ = coll("GET", "/collections/c")
        info = body["result"]
        assert info["status"] == "green"
        assert info["points_count"] == 12
        assert info["payload_schema"] == {"file": {"data_type": "keyword", "points": 12}}
        assert info["config"]["params"]["vectors"] == HYBRID["vectors"]
        assert info["config"]["params"]["sparse_vectors"] == HYBRID["sparse_vectors"]
        assert info["config"]["quantization_config"] is None

    def test_keyword_index_with_parameters(self, coll):
        schema = {"type": "keyword", "is_tenant": True}
        status, body, _ = coll("PUT", "/collections/c/index",
                               {"field_name": "repo", "field_schema": schema})
        assert status == 200, body
        _, body, _ = coll("GET", "/collections/c")
        assert body["result"]["payload_schema"]["repo"]["params"] == schema

    def test_collection_names(self, qhttp):
        status, body, _ = qhttp("PUT", "/collections/a%3Ab", {"vectors": {"size": 2,
                                                                         "distance": "Dot"}})
        assert status == 422
        status, _, _ = qhttp("PUT", "/collections/ok-name_1.x", {"vectors": {
            "size": 2, "distance": "Dot"}})
        assert status == 200
        _, body, _ = qhttp("GET", "/collections/ok-name_1.x/exists")
        assert body["result"] == {"exists": True}


class TestFaults:
    def test_fail_next_refuses_without_applying(self, qdrant, coll):
        qdrant.fail_next(503)
        status, body, _ = coll("PUT", "/collections/c/points?wait=true",
                               {"points": [point(77, [1, 0, 0, 0])]})
        assert status == 503
        assert "error" in body["status"]
        assert coll("POST", "/collections/c/points/count", {})[1]["result"]["count"] == 12

    def test_fail_next_by_path_and_count(self, qdrant, coll):
        qdrant.fail_next(500, message="boom", count=2, path_contains="/scroll")
        assert coll("POST", "/collections/c/points/count", {})[0] == 200
        for _ in range(2):
            status, body, _ = coll("POST", "/collections/c/points/scroll", {})
            assert (status, error_of(body)) == (500, "boom")
        assert coll("POST", "/collections/c/points/scroll", {})[0] == 200

    def test_drop_next_closes_the_connection(self, qdrant, coll):
        qdrant.drop_next(path_contains="/count")
        conn = http.client.HTTPConnection(qdrant.host, qdrant.port, timeout=5)
        try:
            conn.request("POST", "/collections/c/points/count", body=b"{}",
                         headers={"Content-Type": "application/json"})
            with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
                conn.getresponse()
        finally:
            conn.close()
        assert coll("POST", "/collections/c/points/count", {})[0] == 200

    @staticmethod
    def _held(qdrant, path):
        """Sends a count request on a socket of its own, without reading the answer, once the
        stand-in has logged it."""
        sock = socket.create_connection(("127.0.0.1", qdrant.port))
        sock.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\n\r\n{}".encode())
        while not any(r["path"] == path for r in qdrant.requests):
            time.sleep(0.01)
        return sock

    @staticmethod
    def _unanswered(sock):
        sock.setblocking(False)
        try:
            sock.recv(1)
        except BlockingIOError:
            return True
        finally:
            sock.close()
        return False

    def test_delays(self, qdrant, coll):
        """A delay holds answers at least that long; requests after the held ones are answered
        while those still wait."""
        qdrant.clear_requests()
        qdrant.delay_next(0.5)
        started = time.monotonic()
        assert coll("GET", "/collections")[0] == 200
        assert time.monotonic() - started >= 0.5
        qdrant.delay_next(120)
        held = self._held(qdrant, "/collections/c/points/count")
        assert coll("GET", "/collections")[0] == 200
        assert self._unanswered(held)
        qdrant.set_delay(0.5, path_contains="/count")
        for _ in range(2):
            started = time.monotonic()
            coll("POST", "/collections/c/points/count", {})
            assert time.monotonic() - started >= 0.5
        qdrant.set_delay(120, path_contains="/count")
        qdrant.clear_requests()
        held = self._held(qdrant, "/collections/c/points/count")
        qdrant.set_delay(0)
        assert coll("POST", "/collections/c/points/count", {})[0] == 200
        assert self._unanswered(held)

    def test_request_log(self, qdrant, coll):
        qdrant.clear_requests()
        coll("GET", "/")     # the version check stays out of the log
        coll("POST", "/collections/c/points/scroll?timeout=5", {"limit": 2})
        log = qdrant.requests
        assert log == [{"method": "POST", "path": "/collections/c/points/scroll",
                        "query": {"timeout": "5"}, "body": {"limit": 2}}]
        assert qdrant.requests() == log

    def test_reset_empties_everything(self, qdrant, coll):
        qdrant.fail_next(500, path_contains="/never")
        qdrant.set_delay(5)
        qdrant.reset()
        assert qdrant.requests == []
        status, body, _ = coll("GET", "/collections")
        assert body["result"] == {"collections": []}
        assert json.loads(json.dumps(qdrant.requests))[0]["path"] == "/collections"


def test_stopping_removes_the_shards():
    import os

    from standins.qdrant.fixture import start_standin

    server = start_standin()
    try:
        conn = http.client.HTTPConnection(server.host, server.port, timeout=5)
        conn.request("PUT", "/collections/c", body=json.dumps(HYBRID),
                     headers={"Content-Type": "application/json"})
        assert conn.getresponse().status == 200
        conn.close()
        assert os.listdir(server.scratch)
    finally:
        server.stop()
    assert server.proc.returncode == 0
    assert not os.path.exists(server.scratch)
