"""The embedding-provider client against the fake provider over HTTP: both APIs, retries, faults,
errors, and the key kept out of every error, log line and span."""

from __future__ import annotations

import asyncio
import base64
import json
import logging
import math
import socket

import pytest

from fixtures.scripted_http import JSON_ENCODERS, MISBEHAVIOURS, misbehaving, quoting_headers
from fixtures.sockets import never_accepting
from fixtures.scripted_http import ScriptedHttp as Scripted
from quorvane import _testing, embeddings
from standins.provider.server import vector_for

SECRET = "sk-test-s3cr3t-value"


@pytest.fixture
def client():
    return embeddings.EmbeddingProviderClient(backoff_base=0.001, backoff_max=0.01)


def run(client, mode, **kw):
    if mode == "blocking":
        return client.embed(**kw)
    return asyncio.run(client.embed_async(**kw))


MODES = ["blocking", "async"]


@pytest.mark.parametrize("mode", MODES)
def test_openai_request_and_reply(fake_provider, client, monkeypatch, mode):
    monkeypatch.setenv("OPENAI_API_KEY", SECRET)
    reply = run(client, mode, model="openai/fake-embed", input=["a", "b", "c"], dimensions=5,
                task_type="RETRIEVAL_QUERY", timeout=5, num_retries=0)
    assert [item["embedding"] for item in reply.data] == [vector_for(t, 5) for t in "abc"]
    assert [item["index"] for item in reply.data] == [0, 1, 2]
    [req] = fake_provider.requests
    assert req["path"] == "/v1/embeddings"
    assert req["body"] == {"model": "fake-embed", "input": ["a", "b", "c"], "encoding_format": "float",
                           "dimensions": 5}
    assert req["headers"]["Authorization"] == "Bearer " + SECRET


def test_model_without_prefix_goes_to_openai_whole_and_without_key(fake_provider, client):
    client.embed(model="nomic-embed-text", input=["x"])
    [req] = fake_provider.requests
    assert req["body"] == {"model": "nomic-embed-text", "input": ["x"], "encoding_format": "float"}
    assert "Authorization" not in req["headers"]


def test_openai_api_base_is_the_second_choice(fake_provider, client, monkeypatch):
    monkeypatch.delenv("OPENAI_BASE_URL")
    monkeypatch.setenv("OPENAI_API_BASE", fake_provider.url + "/v1/")
    client.embed(model="m", input=["x"])
    assert len(fake_provider.requests) == 1


@pytest.mark.parametrize("mode", MODES)
def test_gemini_request_and_reply(fake_provider, client, monkeypatch, mode):
    monkeypatch.setenv("GEMINI_API_KEY", SECRET)
    reply = run(client, mode, model="gemini/text-embed-x", input=["one", ""], dimensions=3,
                task_type="CODE_RETRIEVAL_QUERY", timeout=5, num_retries=1)
    assert [item["embedding"] for item in reply.data] == [vector_for("one", 3), vector_for("", 3)]
    [req] = fake_provider.requests
    assert req["path"] == "/v1beta/models/text-embed-x:batchEmbedContents"
    assert SECRET not in req["path"] and req["headers"]["x-goog-api-key"] == SECRET
    assert req["body"]["requests"] == [
        {"content": {"parts": [{"text": t}]}, "model": "models/text-embed-x", "taskType": "CODE_RETRIEVAL_QUERY",
         "outputDimensionality": 3} for t in ["one", ""]]


def test_google_api_key_is_the_second_choice(fake_provider, client, monkeypatch):
    monkeypatch.setenv("GOOGLE_API_KEY", SECRET)
    client.embed(model="gemini/m", input=["x"])
    assert fake_provider.requests[0]["headers"]["x-goog-api-key"] == SECRET


def test_items_are_put_in_input_order_by_index(fake_provider, client):
    fake_provider.faults = ["shuffled"]
    reply = client.embed(model="m", input=["a", "b", "c"])
    assert [item["embedding"] for item in reply.data] == [vector_for(t, 8) for t in "abc"]


def test_empty_input_sends_nothing(fake_provider, client):
    assert client.embed(model="m", input=[]).data == []
    assert fake_provider.requests == []


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fault", ["429", "500", "503", "drop", "cut_headers", "slow:1.0"])
def test_retryable_faults_are_retried(fake_provider, client, mode, fault):
    fake_provider.faults = [fault]
    reply = run(client, mode, model="gemini/m", input=["a", "b"], timeout=0.3, num_retries=2)
    assert [item["embedding"] for item in reply.data] == [vector_for("a", 8), vector_for("b", 8)]
    assert len(fake_provider.requests) == 2


@pytest.mark.parametrize("mode", MODES)
def test_retries_run_out(fake_provider, client, mode):
    fake_provider.faults = ["500", "503", "500", "ok"]
    with pytest.raises(embeddings.EmbeddingProviderError) as info:
        run(client, mode, model="m", input=["a"], num_retries=2)
    assert info.value.status_code == 500 and isinstance(info.value, RuntimeError)
    assert "HTTP 500" in str(info.value) and "3 attempts" in str(info.value)
    assert len(fake_provider.requests) == 3


@pytest.mark.parametrize("fault, status, text", [
    ("400", 400, "HTTP 400"),
    ("404", 404, "HTTP 404"),
    ("wrong_count", None, "returned 1 vectors for 2 texts"),
    ("malformed", None, "not JSON"),
])
def test_other_failures_are_not_retried(fake_provider, client, fault, status, text):
    fake_provider.faults = [fault]
    with pytest.raises(embeddings.EmbeddingProviderError) as info:
        client.embed(model="m", input=["a", "b"], num_retries=3)
    assert info.value.status_code == status and text in str(info.value)
    assert len(fake_provider.requests) == 1


def test_wrong_count_from_gemini(fake_provider, client):
    fake_provider.faults = ["wrong_count"]
    with pytest.raises(embeddings.EmbeddingProviderError, match="returned 2 vectors for 3 texts"):
        client.embed(model="gemini/m", input=["a", "b", "c"])


@pytest.mark.parametrize("mode", MODES)
def test_time_out_after_the_last_attempt(fake_provider, client, mode):
    fake_provider.faults = ["slow:1.0", "slow:1.0"]
    with pytest.raises(embeddings.EmbeddingProviderError, match="did not answer within 0.2 s \\(2 attempts\\)$") as info:
        run(client, mode, model="m", input=["a"], timeout=0.2, num_retries=1)
    assert info.value.status_code is None


def test_unreachable_provider(client, monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("OPENAI_BASE_URL", f"http://127.0.0.1:{port}/v1")
    with pytest.raises(embeddings.EmbeddingProviderError, match="^Cannot reach the embedding provider .*2 attempts"):
        client.embed(model="m", input=["a"], num_retries=1)


async def embed_in(mode, client, **kw):
    if mode == "blocking":
        return await asyncio.to_thread(client.embed, **kw)
    return await client.embed_async(**kw)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind, words", [
    ("refuses", "Cannot reach the embedding provider at {url}: the connection was refused"),
    ("never-accepts", "Cannot reach the embedding provider at {url}: no connection within 0.3 s"),
    ("silent", "The embedding provider at {url} did not answer within 0.3 s"),
    ("stalls", "The embedding provider at {url} began its answer but did not finish it within 0.3 s"),
    ("cuts-headers", "The embedding provider at {url} closed the connection before a whole answer: "
                     "the reply ended inside its headers"),
], ids=MISBEHAVIOURS)
async def test_a_transport_failure_names_the_provider_and_what_happened(client, monkeypatch, closed_port, mode,
                                                                         kind, words):
    async with misbehaving(kind, closed_port) as base:
        monkeypatch.setenv("OPENAI_BASE_URL", base + "/v1")
        with pytest.raises(embeddings.EmbeddingProviderError) as info:
            await embed_in(mode, client, model="m", input=["a"], timeout=0.3, num_retries=1)
    assert str(info.value) == words.format(url=base + "/v1/embeddings") + " (2 attempts)"
    assert info.value.status_code is None


@pytest.mark.slow
@pytest.mark.parametrize("mode, timeout", [("blocking", None), ("async", 30)])
async def test_a_connect_that_runs_out_names_the_connect_limit_not_the_calls(client, monkeypatch, mode, timeout):
    with never_accepting() as base:
        monkeypatch.setenv("OPENAI_BASE_URL", base + "/v1")
        with pytest.raises(embeddings.EmbeddingProviderError) as info:
            await embed_in(mode, client, model="m", input=["a"], timeout=timeout, num_retries=0)
    assert str(info.value) == (f"Cannot reach the embedding provider at {base}/v1/embeddings: no connection within "
                               "10 s (1 attempt)")


def test_key_is_never_in_errors_or_logs(fake_provider, client, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setenv("OPENAI_API_KEY", SECRET)
    monkeypatch.setenv("OPENAI_BASE_URL", fake_provider.url.replace("http://", "http://user:pw-in-url@") + "/v1")
    fake_provider.key = "the-right-key"
    fake_provider.faults = ["500"]
    with pytest.raises(embeddings.EmbeddingProviderError) as info:
        client.embed(model="m", input=["a"], num_retries=1)
    text = str(info.value)
    assert info.value.status_code == 401 and "Incorrect API key provided: ***" in text
    logged = " ".join(r.getMessage() for r in caplog.records)
    assert "retry 1 of 1" in logged
    for secret in (SECRET, "pw-in-url"):
        assert secret not in text and secret not in logged and secret not in repr(info.value.args)


@pytest.mark.parametrize("mode", MODES)
def test_a_key_across_the_excerpts_end_leaves_no_part_behind(fake_provider, client, monkeypatch, mode):
    # The refusal quotes the key from byte 52 of its body; the excerpt ends at byte 300.
    key = "sk-long-" + "".join(f"{n:04d}" for n in range(70))
    monkeypatch.setenv("OPENAI_API_KEY", key)
    fake_provider.key = "the-right-key"
    with pytest.raises(embeddings.EmbeddingProviderError) as info:
        run(client, mode, model="m", input=["a"], num_retries=0)
    text = str(info.value)
    assert "Incorrect API key provided: ***" in text
    assert all(key[i:i + 12] not in text for i in range(len(key) - 12))


def test_missing_key_is_named_on_refusal(fake_provider, client):
    fake_provider.key = "needed"
    with pytest.raises(embeddings.EmbeddingProviderError, match="no key is set in GEMINI_API_KEY"):
        client.embed(model="gemini/m", input=["a"])


@pytest.mark.parametrize("kw, error", [
    ({"model": 3}, TypeError),
    ({"model": ""}, ValueError),
    ({"input": "one text"}, TypeError),
    ({"input": ["a", 2]}, TypeError),
    ({"dimensions": True}, TypeError),
    ({"dimensions": "8"}, TypeError),
    ({"task_type": 1}, TypeError),
    ({"timeout": -1}, ValueError),
    ({"timeout": float("nan")}, ValueError),
    ({"num_retries": -1}, ValueError),
    ({"num_retries": 1.5}, TypeError),
])
def test_bad_arguments(fake_provider, client, kw, error):
    args = {"model": "m", "input": ["a"], **kw}
    with pytest.raises(error):
        client.embed(**args)
    assert fake_provider.requests == []


@pytest.mark.parametrize("base", ["ftp://host/v1", "not a url"])
def test_bad_endpoint_setting(client, monkeypatch, base):
    monkeypatch.setenv("OPENAI_BASE_URL", base)
    with pytest.raises(ValueError, match="OPENAI_BASE_URL"):
        client.embed(model="m", input=["a"])


def test_arguments_are_keyword_only(client):
    with pytest.raises(TypeError):
        client.embed("m", ["a"])


def test_telemetry_is_off_after_load():
    import importlib

    module = importlib.import_module("quorvane.embeddings")
    assert module.EmbeddingProviderClient().telemetry is False


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("mode", MODES)
def test_forked_child_and_parent_each_get_their_own_replies(fake_provider, client, mode):
    """Parent and child keep sending after a fork: neither reads the other's replies (the
    child does not reuse the connections it inherited)."""
    import os

    def wrong_replies(tag, rounds):
        wrong = 0
        for i in range(rounds):
            texts = [f"{tag}-{i}-{k}" * 40 for k in range(16)]
            reply = run(client, mode, model="m", input=texts, dimensions=48)
            wrong += [item["embedding"] for item in reply.data] != [vector_for(t, 48) for t in texts]
        return wrong

    assert wrong_replies("warm", 2) == 0  # the connection to be inherited is open
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            code = 0 if wrong_replies("child", 100) == 0 else 2
        finally:
            os._exit(code)
    try:
        parent_wrong = wrong_replies("parent", 100)
    finally:
        _, status = os.waitpid(pid, 0)
    assert (parent_wrong, os.waitstatus_to_exitcode(status)) == (0, 0)


@pytest.mark.parametrize("faults", [[], ["500", "drop", "429"]])
async def test_cancelled_at_every_await(fake_provider, client, faults):
    """The coroutine call cancelled at each await (requests and back-off waits, before and
    after each completes): the cancellation passes through and the client goes on."""
    from fixtures.stepping import cancel_at_every_suspension

    def call():
        fake_provider.configure(faults=faults)
        return client.embed_async(model="m", input=["a", "b"], num_retries=3)

    # (how many awaits there are depends on which faults the earlier, cancelled calls used up)
    await cancel_at_every_suspension(call)
    fake_provider.configure(faults=[])
    reply = await client.embed_async(model="m", input=["c"])
    assert [item["embedding"] for item in reply.data] == [vector_for("c", 8)]


_CTRL_C_SCRIPT = r"""
import os, signal, socket, sys, threading, time
from quorvane import embeddings

signal.signal(signal.SIGINT, signal.default_int_handler)  # not inherited as ignored

where = sys.argv[1]
listener = socket.create_server(("127.0.0.1", 0))
os.environ["OPENAI_BASE_URL"] = "http://127.0.0.1:%d/v1" % listener.getsockname()[1]
client = embeddings.EmbeddingProviderClient(backoff_base=60, backoff_max=60)

# The system calls the main thread blocks in: polling for the answer, or sleeping out the back-off
# (never the GIL's futex, which any thread may wait in for a moment).
WAITS = {"x86_64": {"transfer": {"7", "271"}, "back-off": {"35", "230"}},
         "aarch64": {"transfer": {"73"}, "back-off": {"101", "115"}}}[os.uname().machine][where]

def main_thread_waits():
    with open(f"/proc/self/task/{os.getpid()}/syscall") as f:
        return f.read().split()[0] in WAITS

def serve():
    conn, _ = listener.accept()
    conn.recv(65536)  # the request has left the client
    if where == "back-off":  # refuse once: the client then waits 30-60 s before its retry
        conn.sendall(b"HTTP/1.1 503 X\r\nContent-Length: 2\r\n\r\n{}")
    deadline = time.monotonic() + 20
    while not main_thread_waits():
        if time.monotonic() > deadline:
            print("the call never waited", flush=True)
            os._exit(3)
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(60)

threading.Thread(target=serve, daemon=True).start()
try:
    client.embed(model="m", input=["x"], timeout=None, num_retries=1)
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("where", ["transfer", "back-off"])
def test_ctrl_c_interrupts_a_blocking_call(where):
    """SIGINT stops a blocking call that waits for an answer without a time-out, or waits
    out its back-off: KeyboardInterrupt, soon, not when the wait ends."""
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", _CTRL_C_SCRIPT, where], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        out, err = proc.communicate(timeout=25)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the blocking call ignored SIGINT")
    assert out.decode().strip() == "interrupted", err.decode()[-2000:]


def _gzip_bomb(decoded: int) -> bytes:
    import zlib

    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    return b"".join(packer.compress(zeros) for _ in range(decoded >> 20)) + packer.flush()


def test_a_compressed_reply_is_bounded_by_its_decoded_size(client, monkeypatch):
    """A 300 KB gzip reply that decodes to 300 MiB: the blocking call stops reading at the
    reply limit and fails, instead of taking the memory."""
    import threading

    bomb = _gzip_bomb(300 << 20)
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        conn, _ = listener.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(bomb) + bomb)
                conn.recv(1)
            except OSError:  # the client stopped reading and closed
                pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    monkeypatch.setenv("OPENAI_BASE_URL", "http://127.0.0.1:%d/v1" % listener.getsockname()[1])
    try:
        with pytest.raises(embeddings.EmbeddingProviderError, match="reply is larger than 256 MiB"):
            client.embed(model="m", input=["a"], timeout=30)
    finally:
        listener.close()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("timeout", [math.inf, 1e16, 9.3e15])
def test_time_outs_too_long_to_count_mean_no_limit(fake_provider, client, mode, timeout):
    fake_provider.faults = ["slow:0.1"]
    reply = run(client, mode, model="m", input=["a"], timeout=timeout)
    assert [item["embedding"] for item in reply.data] == [vector_for("a", 8)]


def refuse_naming_credentials(request):
    """Refuses every request (500, so it is retried) naming the Basic credentials it was given,
    as they went out and decoded."""
    auth = request.headers.get("authorization", "")
    user, _, password = base64.b64decode(auth.split()[-1]).decode().partition(":") if auth else ("", "", "")
    text = f"refused {auth}: user {user}, password {password}"
    return 500, b"X-Refused: " + text.encode() + b"\r\n", json.dumps({"error": {"message": text}}).encode()


def call_on_scripted(client, mode, monkeypatch, answer, userinfo="", **kw):
    """Runs one call against a scripted server (the blocking one on a worker thread, so that the
    server on the loop can answer); returns the error raised and the server's requests."""

    async def main():
        async with Scripted(answer) as srv:
            monkeypatch.setenv("OPENAI_BASE_URL", srv.url.replace("http://", "http://" + userinfo) + "/v1")
            try:
                if mode == "blocking":
                    await asyncio.get_running_loop().run_in_executor(None, lambda: client.embed(**kw))
                else:
                    await client.embed_async(**kw)
            except Exception as e:  # noqa: BLE001 - handed to the test
                return e, srv.requests
        return None, srv.requests

    return asyncio.run(main())


@pytest.mark.parametrize("mode", MODES)
def test_credentials_of_the_endpoint_url_stay_out_of_errors_and_logs(client, monkeypatch, caplog, mode):
    caplog.set_level(logging.DEBUG)
    error, requests = call_on_scripted(client, mode, monkeypatch, refuse_naming_credentials,
                                       userinfo="bob:hunter2%2Fx@", model="m", input=["a"], num_retries=1)
    pair = base64.b64encode(b"bob:hunter2/x").decode()
    assert [r.headers["authorization"] for r in requests] == ["Basic " + pair] * 2
    assert isinstance(error, embeddings.EmbeddingProviderError) and error.status_code == 500
    assert "refused Basic ***: user bob, password ***" in str(error)
    logged = [r.getMessage() for r in caplog.records] + [repr(r.args) for r in caplog.records]
    assert any("retry 1 of 1" in text for text in logged)
    for text in [str(error), repr(error.args), *logged]:
        for secret in (pair, "hunter2/x", "hunter2%2Fx"):
            assert secret not in text


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("encoder", JSON_ENCODERS)
def test_a_key_quoted_in_a_json_error_body_is_found_in_its_escaped_forms(client, monkeypatch, mode, encoder):
    encode = JSON_ENCODERS[encoder]
    key = 'sk-7/"q\\<é>&=\'\u2028😀'  # every character some JSON encoder escapes
    monkeypatch.setenv("OPENAI_API_KEY", key)
    error, requests = call_on_scripted(client, mode, monkeypatch, quoting_headers(encode), model="m", input=["a"])
    assert requests[0].headers["authorization"].encode("latin-1").decode() == "Bearer " + key
    text = str(error)
    assert isinstance(error, embeddings.EmbeddingProviderError) and "authorization: Bearer ***" in text
    assert key not in text and encode(key)[1:-1] not in text


@pytest.mark.parametrize("mode", MODES)
def test_a_client_builds_its_scrubber_once_for_the_credentials_it_sends(client, monkeypatch, mode):
    """The environment is read at every call, but the scrubber for the key and the URL's credentials
    is built once per client while they stay the same; another key gets a scrubber of its own."""
    answer = quoting_headers(json.dumps)
    monkeypatch.setenv("OPENAI_API_KEY", SECRET)
    call = lambda: call_on_scripted(client, mode, monkeypatch, answer, userinfo="bob:hunter2@", model="m",
                                    input=["a"])[0]
    call()
    built = _testing.scrubber_builds()
    for _ in range(3):
        text = str(call())
        assert "authorization: Bearer ***" in text and SECRET not in text
    assert _testing.scrubber_builds() == built
    monkeypatch.setenv("OPENAI_API_KEY", "sk-another-key")
    for _ in range(2):
        text = str(call())
        assert "authorization: Bearer ***" in text and "sk-another-key" not in text
    assert _testing.scrubber_builds() > built


@pytest.mark.parametrize("mode", MODES)
def test_a_large_error_reply_full_of_the_key_leaves_no_copy_in_the_excerpt(client, monkeypatch, mode):
    monkeypatch.setenv("OPENAI_API_KEY", SECRET)
    body = json.dumps({"error": {"message": f"bad key {SECRET} " * (2_000_000 // len(SECRET))}}).encode()
    error, _ = call_on_scripted(client, mode, monkeypatch, lambda request: (401, b"", body), model="m", input=["a"])
    text = str(error)
    assert isinstance(error, embeddings.EmbeddingProviderError) and SECRET not in text
    assert text.endswith(": " + ('{"error": {"message": "' + "bad key *** " * 30)[:300] + "...")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("variable, model", [("OPENAI_API_KEY", "m"), ("GEMINI_API_KEY", "gemini/m")])
@pytest.mark.parametrize("key", ["sk\r\nX-Injected: yes", "sk\nX-Injected: yes", "sk\x01", "sk\x7f"])
def test_a_key_holding_a_control_character_is_refused_before_sending(client, monkeypatch, mode, variable, model,
                                                                       key):
    monkeypatch.setenv(variable, key)
    monkeypatch.setenv("GEMINI_API_BASE", "http://127.0.0.1:9/v1beta")  # unused: nothing is sent
    error, requests = call_on_scripted(client, mode, monkeypatch, lambda request: (200, b"", b"{}"),
                                       model=model, input=["a"])
    assert type(error) is ValueError and requests == []
    assert str(error) == (f"embedding provider key in {variable} holds a control character (such as CR or LF): "
                          "it cannot go out as an HTTP header")
