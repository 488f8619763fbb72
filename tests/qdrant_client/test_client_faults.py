"""The Qdrant client and the vector store against a scripted loopback server that answers as a
faulty or hostile server would: huge arrays, no answer at all, transport failures (said in words
that name the server), a null result, an error reply that quotes the request's secrets, bytes
that are not UTF-8; and request values nested too deep or inside themselves."""

from __future__ import annotations

import asyncio
import base64
import gc
import json
import logging
import math

import pytest

from fixtures.error_values import reachable
from fixtures.scripted_http import ScriptedHttp as Scripted
from fixtures.scripted_http import JSON_ENCODERS, MISBEHAVIOURS, misbehaving, always, quoting_headers
from quorvane.storage import vossik

models = vossik.models
Client = vossik.AsyncQdrantClient

COLLECTIONS = b'{"result": {"collections": [{"name": "code_entities"}]}, "status": "ok"}'
INFO = (b'{"result": {"status": "green", "config": {"params": {"vectors": {"dense": {"size": 8, '
        b'"distance": "Cosine"}}, "sparse_vectors": {"sparse": {"modifier": "idf"}}}}}, "status": "ok"}')


def store_server(points_reply: bytes):
    """Answers a connecting vector store (the collection exists, hybrid) and then `points_reply`
    to every request on the collection's points."""

    def answer(request):
        if request.path == "/collections":
            return 200, b"", COLLECTIONS
        if request.path == "/collections/code_entities":
            return 200, b"", INFO
        return 200, b"", points_reply

    return answer


# ---- replies with more elements than simdjson counts ------------------------------------------

BIG = 16_777_217  # two past the 24-bit count simdjson's arrays keep


def big_array() -> bytes:
    return b"[" + b"0," * (BIG - 1) + b"0]"


@pytest.mark.slow
async def test_reply_arrays_longer_than_24_bits_are_read_whole(settings):
    gc.disable()  # a collection at every allocation would walk the 16.8M-item list again and again
    try:
        scroll_reply = b'{"result": {"points": [{"id": 1, "vector": ' + big_array() + b'}], "next_page_offset": null}}'
        async with Scripted(always(scroll_reply)) as srv:
            c = Client(url=srv.url, timeout=120)
            records, _ = await c.scroll("c", with_vectors=True)
            assert len(records[0].vector) == BIG
            del records
            await c.close()
        # the vector store's hits, read straight from the reply's JSON
        hits_reply = b'{"result": {"points": [{"id": 1, "score": 0.5, "payload": {"big": ' + big_array() + b'}}]}}'
        async with Scripted(store_server(hits_reply)) as srv:
            settings.qdrant_url = srv.url
            store = vossik.QdrantStorage()
            store._client = Client(url=srv.url, timeout=120)
            [hit] = await store.search([0.0] * 8)
            assert hit["id"] == "1" and len(hit["big"]) == BIG
            await store.close()
    finally:
        gc.enable()


# ---- values nested too deep or inside themselves ----------------------------------------------

DEPTH = 200_000


def deep_list():
    v: list = [0.5]
    for _ in range(DEPTH):
        v = [v]
    return v


def deep_filter():
    f = models.Filter()
    for _ in range(DEPTH):
        f = models.Filter(must=f)
    return f


def self_filter():
    f = models.Filter(must=[])
    f.must.append(models.Filter(should=[f]))
    return f


def self_dict():
    d: dict = {}
    d["inner"] = {"again": d}
    return d


@pytest.mark.parametrize(
    "make, error",
    [(deep_list, RecursionError), (deep_filter, RecursionError), (self_filter, ValueError), (self_dict, ValueError)],
)
async def test_values_nested_too_deep_or_inside_themselves_are_refused(make, error):
    gc.disable()  # building 200,000 levels under a collection per allocation takes minutes
    try:
        value = make()
        async with Scripted(always(b'{"result": {"count": 0}}')) as srv:
            c = Client(url=srv.url)
            with pytest.raises(error):
                await c.count("c", count_filter=value)
            with pytest.raises(error):
                await c.upsert("c", [models.PointStruct(id=1, vector={"dense": value})])
            with pytest.raises(error):
                models.PointStruct(id=1, vector=value).model_dump()
            if error is ValueError:
                with pytest.raises(ValueError, match="Circular reference detected"):
                    await c.count("c", count_filter=value)
            assert srv.requests == []
            await c.close()
        del value  # a chain of 200,000 models is freed without a recursion per level
    finally:
        gc.enable()


# ---- a server that accepts and never answers ---------------------------------------------------


def never(request):
    return None


async def test_requests_are_bounded_without_a_timeout_given(settings):
    async with Scripted(never) as srv:
        async with asyncio.timeout(60):  # the test's own bound: a regression fails instead of hanging
            settings.qdrant_url = srv.url
            store = vossik.QdrantStorage()
            with pytest.raises(vossik.HttpTimeoutError):
                await store.connect()  # opens the client from the URL alone
            c = Client(url=srv.url, timeout=3600)
            with pytest.raises(vossik.HttpTimeoutError):
                await c.scroll("c", timeout=1)  # the server's time limit bounds the request too
            await c.close()
            await store.close()


# ---- what a transport failure says ------------------------------------------------------------


@pytest.mark.parametrize("kind, error, words", [
    ("refuses", vossik.HttpConnectError, "Cannot reach Qdrant at {url}: the connection was refused"),
    ("never-accepts", vossik.HttpTimeoutError, "Cannot reach Qdrant at {url}: no connection within 0.3 s"),
    ("silent", vossik.HttpTimeoutError, "Qdrant at {url} did not answer within 0.3 s"),
    ("stalls", vossik.HttpTimeoutError, "Qdrant at {url} began its answer but did not finish it within 0.3 s"),
    ("cuts-headers", vossik.HttpConnectError,
     "Qdrant at {url} closed the connection before a whole answer: the reply ended inside its headers"),
], ids=MISBEHAVIOURS)
async def test_a_transport_failure_names_qdrant_its_url_and_what_happened(kind, error, words, closed_port):
    async with misbehaving(kind, closed_port) as url:
        c = Client(url=url.replace("http://", "http://user:pw-in-url@"), timeout=0.3)
        with pytest.raises(error) as info:
            await c.get_collections()
        await c.close()
    assert str(info.value) == words.format(url=url) + " (GET /collections)"


# ---- a 200 reply without a result --------------------------------------------------------------

CALLS = [
    ("upsert", lambda c: c.upsert("c", [models.PointStruct(id=1, vector=[0.1])]), "Upsert returned None result"),
    ("count", lambda c: c.count("c"), "Count points returned None result"),
    ("scroll", lambda c: c.scroll("c"), "Scroll points API returned None result"),
    ("query_points", lambda c: c.query_points("c", query=[0.1]), "Search returned None"),
    ("delete", lambda c: c.delete("c", [1]), "Delete points returned None"),
    ("set_payload", lambda c: c.set_payload("c", {"a": 1}, [1]), "Set payload returned None"),
    ("get_collections", lambda c: c.get_collections(), "Get collections returned None"),
    ("get_collection", lambda c: c.get_collection("c"), "Get collection returned None"),
    ("collection_exists", lambda c: c.collection_exists("c"), "Collection exists returned None"),
    ("create_collection", lambda c: c.create_collection("c"), "Create collection returned None"),
    ("delete_collection", lambda c: c.delete_collection("c"), "Delete collection returned None"),
    ("create_payload_index", lambda c: c.create_payload_index("c", "f", "keyword"), "Create field index returned None"),
]


@pytest.mark.parametrize("reply", [b'{"result": null, "status": "ok"}', b'{"status": "ok"}'])
@pytest.mark.parametrize("name, call, message", CALLS, ids=[c[0] for c in CALLS])
async def test_a_reply_without_result_fails_as_in_qdrant_client(reply, name, call, message):
    async with Scripted(always(reply)) as srv:
        c = Client(url=srv.url)
        with pytest.raises(AssertionError, match=f"^{message}$"):
            await call(c)
        await c.close()


async def test_vector_store_upsert_fails_on_a_reply_without_result(settings):
    async with Scripted(store_server(b'{"result": null, "status": "ok"}')) as srv:
        settings.qdrant_url = srv.url
        store = vossik.QdrantStorage()
        await store.connect()
        with pytest.raises(AssertionError, match="Upsert returned None result"):
            await store.upsert_hybrid([{"id": "00000000-0000-0000-0000-000000000001", "file": "a.py", "repo": "r"}],
                                      [[0.1] * 8], [models.SparseVector(indices=[1], values=[0.5])])
        await store.close()


@pytest.mark.parametrize(
    "reply, call",
    [
        (b'{"result": {}}', lambda c: c.count("c")),
        (b'{"result": {"count": "many"}}', lambda c: c.count("c")),
        (b'{"result": {"next_page_offset": null}}', lambda c: c.scroll("c")),
        (b'{"result": {}}', lambda c: c.query_points("c", query=[0.1])),
        (b'{"result": 3}', lambda c: c.collection_exists("c")),
        (b'{"result": {"exists": 1}}', lambda c: c.collection_exists("c")),
        (b'{"result": {}}', lambda c: c.get_collections()),
        (b'{"result": []}', lambda c: c.get_collection("c")),
        (b'{"result": {"operation_id": 1}}', lambda c: c.upsert("c", [])),
        (b'{"result": {}}', lambda c: c.create_collection("c")),
        (b'[1, 2]', lambda c: c.count("c")),
    ],
)
async def test_a_result_of_the_wrong_shape_is_a_response_handling_error(reply, call):
    async with Scripted(always(reply)) as srv:
        c = Client(url=srv.url)
        with pytest.raises(vossik.ResponseHandlingException) as info:
            await call(c)
        assert isinstance(info.value.source, ValueError)
        await c.close()


async def test_error_reply_with_header_bytes_outside_utf8():
    async with Scripted(always(b'{"status": {"error": "no"}}', 404, b"X-Odd: caf\xe9\r\n")) as srv:
        c = Client(url=srv.url)
        with pytest.raises(vossik.UnexpectedResponse) as info:
            await c.get_collection("c")
        assert info.value.status_code == 404 and info.value.headers["X-Odd"] == "caf\xe9"
        await c.close()


# ---- secrets quoted back by the server -------------------------------------------------------

KEY = "qk-9f8e7d6c5b4a"
USER, PASSWORD = "reader", "pa%24%24w0rd"  # "pa$$w0rd" percent-encoded in the URL


def echo(request):
    """Refuses every request, quoting its head (request line and headers) in the body and its
    credentials in a header, as some proxies and debugging servers do."""
    auth = request.headers["authorization"].encode()
    quoted = request.head.replace(b"\r\n", b" | ")
    return 401, b"X-Seen-Auth: " + auth + b"\r\n", b'{"status": {"error": "refused: ' + quoted + b'"}}'


SECRETS = [KEY, PASSWORD, "pa$$w0rd", base64.b64encode(f"{USER}:pa$$w0rd".encode()).decode()]


async def test_secrets_quoted_in_an_error_reply_stay_out_of_errors_and_logs(settings, caplog):
    caplog.set_level(logging.DEBUG)
    async with Scripted(echo) as srv:
        url = srv.url.replace("http://", f"http://{USER}:{PASSWORD}@")
        c = Client(url=url, api_key=KEY)
        with pytest.raises(vossik.UnexpectedResponse) as info:
            await c.get_collections()
        e = info.value
        assert e.status_code == 401 and b"refused: GET /collections" in e.content
        shown = [str(e), repr(e), e.content.decode(), repr(e.headers)]
        store = vossik.QdrantStorage()
        store._client = c
        assert await store.detect_schema() == "missing"
        assert "Failed to detect schema: Unexpected Response: 401" in caplog.text
        shown.append(caplog.text)
        for text in shown:
            for secret in SECRETS:
                assert secret not in text
        assert "***" in e.content.decode() and e.headers["X-Seen-Auth"] == "Basic ***"
        await c.close()


def refuse_naming_credentials(request):
    """Refuses every request naming the Basic credentials it was given, decoded (as servers that
    say which user and password they refused do), and its api-key."""
    auth = request.headers.get("authorization", "")
    user, _, password = base64.b64decode(auth.split()[-1]).decode().partition(":") if auth else ("", "", "")
    text = f"refused {auth}: user {user!r}, password {password!r}, key {request.headers.get('api-key')!r}"
    return 403, b"X-Refused: " + text.encode() + b"\r\n", json.dumps({"status": {"error": text}}).encode()


@pytest.mark.parametrize("userinfo, api_key, hidden", [
    # a user without a password is a token: libcurl sends it as the Basic pair "user:"
    ("tok%2Fen-9f8e@", None, ["tok%2Fen-9f8e", "tok/en-9f8e", base64.b64encode(b"tok/en-9f8e:").decode()]),
    # the key is the start of the password: the password goes as a whole, in the form it went out
    ("reader:k3y-0042%2Fmore@", "k3y-0042",
     ["k3y-0042", "/more", "k3y-0042%2Fmore", base64.b64encode(b"reader:k3y-0042/more").decode()]),
], ids=["token", "key-inside-password"])
async def test_every_credential_sent_stays_out_of_errors_and_logs(settings, caplog, userinfo, api_key, hidden):
    caplog.set_level(logging.DEBUG)
    async with Scripted(refuse_naming_credentials) as srv:
        c = Client(url=srv.url.replace("http://", "http://" + userinfo), api_key=api_key)
        with pytest.raises(vossik.UnexpectedResponse) as info:
            await c.get_collections()
        assert srv.requests[0].headers["authorization"] == "Basic " + hidden[-1]
        e = info.value
        assert e.status_code == 403 and b"refused Basic ***: user " in e.content
        store = vossik.QdrantStorage()
        store._client = c
        assert await store.detect_schema() == "missing"
        shown = [str(e), repr(e), repr(e.args), e.content.decode(), repr(e.headers), caplog.text,
                 repr([r.args for r in caplog.records])]
        for text in shown:
            for secret in hidden:
                assert secret not in text
        await c.close()


async def test_a_large_error_reply_full_of_the_key_is_scrubbed_whole():
    copies = 2_000_000 // (len(KEY) + 8)
    body = json.dumps({"status": {"error": f"bad key {KEY} " * copies}}).encode()
    async with Scripted(always(body, 401)) as srv:
        c = Client(url=srv.url, api_key=KEY)
        with pytest.raises(vossik.UnexpectedResponse) as info:
            await c.count("c")
        content = info.value.content.decode()
        assert KEY not in content and content.count("bad key *** ") == copies
        assert str(info.value).endswith(repr(content.encode()[:200] + b" (...)"))
        await c.close()


ODD_KEY = 'qk-7/"q\\<é>&=\'\u2028😀'  # every character some JSON encoder escapes
ODD_PASSWORD = "s3cr3t/???"  # its Basic pair's base64 holds "/" and "="


@pytest.mark.parametrize("encoder", JSON_ENCODERS)
async def test_secrets_quoted_in_a_json_error_body_are_found_in_their_escaped_forms(encoder):
    encode = JSON_ENCODERS[encoder]
    pair = base64.b64encode(f"{USER}:{ODD_PASSWORD}".encode()).decode()
    assert {"/", "="} <= set(pair)
    async with Scripted(quoting_headers(encode)) as srv:
        url = srv.url.replace("http://", f"http://{USER}:s3cr3t%2F%3F%3F%3F@")
        c = Client(url=url, api_key=ODD_KEY)
        with pytest.raises(vossik.UnexpectedResponse) as info:
            await c.get_collections()
        await c.close()
    e = info.value
    quoted = json.loads(e.content)["status"]["error"]
    assert "api-key: ***" in quoted and "authorization: Basic ***" in quoted
    for secret in (ODD_KEY, ODD_PASSWORD, pair):
        written = encode(secret)[1:-1]  # as the encoder writes it inside a string
        for text in (quoted, e.content.decode(), str(e)):
            assert secret not in text and written not in text


@pytest.mark.parametrize("key", ["qk\r\nX-Injected: yes", "qk\nX-Injected: yes", "qk\rX", "qk\x00", "qk\x7f"])
async def test_an_api_key_holding_a_control_character_is_refused_before_sending(key):
    async with Scripted(always(COLLECTIONS)) as srv:
        with pytest.raises(ValueError, match=r"^api_key holds a control character") as info:
            c = Client(url=srv.url, api_key=key)
            await c.get_collections()
        assert key not in str(info.value)
        assert srv.requests == []


CLOSE_WATCH_DELAY = 1e9


class TimerLoop(asyncio.SelectorEventLoop):
    """Records the delays asked of call_later; `long_timer` is set once one of a second or more
    is asked (libcurl asks for the time left of a request's limit once its connection is up)."""

    def __init__(self):
        super().__init__()
        self.delays: list[float] = []
        self.long_timer = asyncio.Event()

    def call_later(self, delay, callback, *args, context=None):
        # The loop engine's own watch for the loop's close (a timer a billion seconds out) is
        # no request's limit.
        if delay != CLOSE_WATCH_DELAY:
            self.delays.append(delay)
            if delay >= 1:
                self.long_timer.set()
        return super().call_later(delay, callback, *args, context=context)


@pytest.mark.parametrize("timeout", [-1, -0.001, -math.inf, math.nan])
def test_a_negative_or_nan_timeout_is_refused_as_the_provider_refuses_it(timeout):
    with pytest.raises(ValueError, match=r"^timeout must be a number of seconds >= 0, or None$"):
        Client(url="http://127.0.0.1:9", timeout=timeout)


@pytest.mark.parametrize("timeout", [None, 0, 0.5, 3, 1e16, math.inf])
def test_a_timeout_of_zero_or_more_is_taken(timeout):
    assert repr(Client(url="http://127.0.0.1:9", timeout=timeout)).startswith("<AsyncQdrantClient http://127.0.0.1:9")


@pytest.mark.parametrize("opened_by", ["client", "store"])
def test_the_default_time_limit_is_five_seconds(settings, opened_by):
    """Seen through the timer libcurl arms on the loop while a server keeps it waiting: at most
    the 5 s limit, and the better part of it (not the connect phase's 10 s, nor a longer limit)."""

    async def main():
        loop = asyncio.get_running_loop()
        arrived = asyncio.Event()

        def never_answer(request):
            arrived.set()
            return None

        async with Scripted(never_answer) as srv:
            settings.qdrant_url = srv.url
            store = vossik.QdrantStorage()
            if opened_by == "client":
                c = Client(url=srv.url)
                pending = asyncio.ensure_future(c.get_collections())
            else:
                pending = asyncio.ensure_future(store.connect())
            await arrived.wait()
            await loop.long_timer.wait()
            pending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await pending
            await (c.close() if opened_by == "client" else store.close())
        return loop.delays

    with asyncio.Runner(loop_factory=TimerLoop) as runner:
        delays = runner.run(main())
    assert max(delays) <= 5.0
    assert [d for d in delays if d >= 1][0] > 2.5


@pytest.mark.parametrize("reply", [
    # a lone surrogate escape sends the reader to json.loads, whose error keeps the document
    b'{"result": {"count": 1}, "echo": "\\ud800 api-key: ' + KEY.encode() + b'", "status": , "time": 0}',
    b'{"result": {"count": 1}, "echo": "api-key: ' + KEY.encode() + b'", "status": ',
    b'{"result": {"count": 1}, "echo": "api-key: ' + KEY.encode() + b' \xff"}',
], ids=["lone-surrogate", "cut-short", "not-utf8"])
async def test_a_success_reply_that_is_not_json_leaves_no_secret_in_any_attribute(reply):
    async with Scripted(always(reply)) as srv:
        c = Client(url=srv.url, api_key=KEY)
        with pytest.raises(vossik.ResponseHandlingException) as info:
            await c.count("c")
        await c.close()
    e = info.value
    assert str(e) == "Qdrant reply is not valid JSON" and isinstance(e.source, ValueError)
    values = list(reachable(e))
    assert e.source in values and e.__cause__ is e.source
    for value in values:
        for text in ((value,) if isinstance(value, str) else (str(value), repr(value))):
            assert KEY not in text, (type(value), text)
        assert not isinstance(value, (bytes, bytearray)) or KEY.encode() not in value
