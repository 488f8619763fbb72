"""What each dependency's failure does to a search: the cache is optional (logged at debug),
every other error is recorded on the span and raised unchanged; failures before the span opens
are raised without a record."""

from __future__ import annotations

import json
import logging

import pytest

from hybrid_search_support import debug_lines, point_id, queries, search_keys

from quorvane.search import hybrid
from quorvane.storage import pelloran, vossik


def _embedder_fails(searcher, **_):
    class Broken:
        async def encode_single_async(self, text, task="retrieval.query"):
            raise ValueError("embedding provider down")

    searcher._embedder = Broken()


def _sparse_fails(core, **_):
    core.control.failures["sparse_embed_single"] = RuntimeError("sparse model missing")


def _profile_missing(settings, **_):
    del settings.sparse_profile_version


def _query_refused(qdrant, **_):
    qdrant.fail_next(500, "engine failure", path_contains="/points/query")


def _query_dropped(qdrant, **_):
    qdrant.drop_next(count=3, path_contains="/points/query")  # more than a reused connection's retry


def _store_unconnected(**_):
    vossik._qdrant_storage = vossik.QdrantStorage()


def _rerank_core_fails(core, **_):
    core.control.failures["rerank_scores"] = OSError("reranker model missing")


def _rerank_reply(text):
    def setup(core, monkeypatch, **_):
        monkeypatch.setattr(core, "rerank_scores", lambda request: text)
    return setup


def _capability_missing(**_):
    from quorvane import dastrow

    dastrow._cached_capabilities = {"local_dense", "commit_history"}


def _end_attributes_fail(monkeypatch, **_):
    def broken(span, attributes):
        raise RuntimeError("tracer gone")
    monkeypatch.setattr(hybrid, "set_span_attributes", broken)


def _documents_fail(monkeypatch, **_):
    def broken(span, documents):
        raise RuntimeError("exporter full")
    monkeypatch.setattr(hybrid, "attach_retrieval_documents", broken)


# The last two fail after the cache store, which therefore holds the result.
@pytest.mark.parametrize("setup, rerank, error, text", [
    (_embedder_fails, False, ValueError, "embedding provider down"),
    (_sparse_fails, False, RuntimeError, "sparse model missing"),
    (_profile_missing, False, AttributeError, "sparse_profile_version"),
    (_query_refused, False, vossik.UnexpectedResponse, "500"),
    (_query_dropped, False, vossik.HttpConnectError, "/points/query"),
    (_store_unconnected, False, RuntimeError, "Qdrant client not connected. Call connect() first."),
    (_capability_missing, True, RuntimeError, "Rust core capability 'local_rerank' required for reranking"),
    (_rerank_core_fails, True, OSError, "reranker model missing"),
    (_rerank_reply("not json"), True, json.JSONDecodeError, "Expecting value"),
    (_rerank_reply('{"ranked": []}'), True, KeyError, "scores"),
    (_rerank_reply('{"scores": [{"index": 0}]}'), True, KeyError, "score"),
    (_rerank_reply('{"scores": [{"index": "0", "score": 1}]}'), True, TypeError, "str"),
    (_end_attributes_fail, False, RuntimeError, "tracer gone"),
    (_documents_fail, False, RuntimeError, "exporter full"),
], ids=lambda v: getattr(v, "__name__", None) if callable(v) else None)
async def test_dependency_errors_are_recorded_and_raised(corpus, qdrant, redis_server, searcher, spans, core,
                                                         settings, monkeypatch, setup, rerank, error, text):
    setup(searcher=searcher, core=core, settings=settings, qdrant=qdrant, monkeypatch=monkeypatch)
    with pytest.raises(error) as raised:
        await searcher.search("parse config", 3, {"repo": "api"}, rerank=rerank)
    assert text in str(raised.value)
    (span,) = spans.find("search.hybrid")
    assert span.errors == [raised.value]
    assert span.ended and span.exit_exception is error or issubclass(span.exit_exception, error)
    stored_before_failure = setup in (_end_attributes_fail, _documents_fail)
    assert bool(search_keys(redis_server)) == stored_before_failure


@pytest.mark.parametrize("index", [-1, 3, -4, 10**30, True + 2])
async def test_rerank_index_outside_the_candidates_is_refused(corpus, searcher, spans, core, monkeypatch, settings,
                                                            index):
    settings.rerank_top_k = 3
    monkeypatch.setattr(core, "rerank_scores",
                        lambda request: json.dumps({"scores": [{"index": 0, "score": 0.5},
                                                               {"index": index, "score": 0.9}]}))
    with pytest.raises(IndexError, match=r"rerank index -?\d+ out of range for 3 candidates"):
        await searcher.search("config", 3, rerank=True)
    assert isinstance(spans.spans[0].errors[0], IndexError)


async def test_failures_before_the_span_are_not_recorded(corpus, searcher, spans, settings, monkeypatch):
    del settings.rerank_enabled
    with pytest.raises(AttributeError):
        await searcher.search("config")
    assert spans.spans == []

    settings.rerank_enabled = False

    def no_tracer(*args, **kwargs):
        raise RuntimeError("no tracer")

    monkeypatch.setattr(hybrid, "start_span", no_tracer)
    with pytest.raises(RuntimeError, match="no tracer"):
        await searcher.search("config")
    monkeypatch.undo()

    def unserialisable(value):
        raise TypeError("cannot serialise")

    monkeypatch.setattr(hybrid, "serialize_for_span", unserialisable)
    with pytest.raises(TypeError, match="cannot serialise"):
        await searcher.search("config", filters={"repo": "api"})
    assert spans.spans == []


async def test_failing_recorder_replaces_the_error(corpus, searcher, spans, monkeypatch):
    searcher._embedder = None  # no encode_single_async: AttributeError in the flow

    def broken(span, error):
        raise LookupError("recorder broken")

    monkeypatch.setattr(hybrid, "record_span_error", broken)
    with pytest.raises(LookupError, match="recorder broken") as raised:
        await searcher.search("config", query_type="dense")
    assert isinstance(raised.value.__context__, AttributeError)
    assert spans.spans[0].exit_exception is LookupError


async def test_suppressing_span_makes_the_search_return_none(corpus, searcher, monkeypatch):
    import contextlib

    @contextlib.contextmanager
    def forgiving(name, **kwargs):
        try:
            yield object()
        except Exception:
            pass

    monkeypatch.setattr(hybrid, "start_span", forgiving)
    monkeypatch.setattr(hybrid, "record_span_error", lambda span, error: None)
    searcher._embedder = None
    assert await searcher.search("config", query_type="dense") is None


async def test_failing_tracer_on_a_hit_is_a_lookup_failure(corpus, qdrant, redis_server, searcher, hybrid_logs,
                                                         monkeypatch):
    first = await searcher.search("lru cache", 2)
    calls = []
    real = hybrid.set_span_attributes

    def fails_once(span, attributes):
        calls.append(attributes)
        if len(calls) == 1:
            raise RuntimeError("tracer hiccup")
        real(span, attributes)

    monkeypatch.setattr(hybrid, "set_span_attributes", fails_once)
    assert await searcher.search("lru cache", 2) == first
    assert len(queries(qdrant)) == 2  # searched again
    assert debug_lines(hybrid_logs, "Cache lookup failed: ") == ["Cache lookup failed: tracer hiccup"]
    assert [a["metadata.search.cache_hit"] for a in calls] == [True, False]


@pytest.mark.own_redis_server
async def test_redis_down_the_search_still_answers(corpus, redis_server, searcher, spans, hybrid_logs, caplog):
    redis_server.stop()
    hits = await searcher.search("http response", 2)
    assert hits and hits[0]["name"] == "ServeHTTP"
    assert len(debug_lines(hybrid_logs, "Cache lookup failed: ")) == 1
    assert len(debug_lines(hybrid_logs, "Cache store failed: ")) == 1
    warnings = [r for r in caplog.records if r.getMessage() == "Failed to connect to Redis, will retry on next call"]
    assert len(warnings) == 2 and pelloran._redis_cache is None
    assert spans.spans[0].errors == []

    redis_server.start()  # same port: the next search connects and caches
    assert await searcher.search("http response", 2) == hits
    assert search_keys(redis_server) == ["search:hybrid:http response_hybrid:sparse_profile=v1:top_k=2"]


@pytest.mark.own_redis_server
async def test_redis_lost_after_connecting(corpus, redis_server, searcher, hybrid_logs):
    hits = await searcher.search("smtp", 2)
    redis_server.stop()
    assert await searcher.search("smtp", 2) == hits
    assert await searcher.search("other", 2, query_type="dense")
    assert len(debug_lines(hybrid_logs, "Cache lookup failed: ")) == 2
    assert len(debug_lines(hybrid_logs, "Cache store failed: ")) == 2
    redis_server.start()
    assert await searcher.search("smtp", 2) == hits
    assert await searcher.search("other again", 2, query_type="dense")
    # The restarted server came back empty: both searches stored their results again.
    assert search_keys(redis_server) == ["search:dense:other again_dense:top_k=2",
                                         "search:hybrid:smtp_hybrid:sparse_profile=v1:top_k=2"]


async def test_local_dense_missing_fails_construction(stack, core):
    core.control.capabilities = ["local_rerank"]
    with pytest.raises(RuntimeError, match="'local_dense' required for local embedding"):
        hybrid.HybridSearch()


async def test_empty_candidates_never_consult_the_gate(corpus, searcher, core, monkeypatch):
    from quorvane import dastrow

    def refused(*args):
        raise AssertionError("gate consulted")

    monkeypatch.setattr(dastrow, "require_capability", refused)
    assert await searcher.search("config", 5, {"repo": "nowhere"}, rerank=True) == []
    assert await searcher._rerank("config", [], 5) == []
    assert searcher._reranker is None


async def test_missing_native_core_refuses_reranking(stack, searcher, no_core, core):
    from quorvane import dastrow

    dastrow._cached_capabilities = None
    with pytest.raises(RuntimeError, match=r"required for reranking but not found\. Available: \[\]\."):
        await searcher._rerank("config", [{"text": "a"}], 1)
    assert searcher._reranker is None


async def test_store_connect_failure_is_recorded(stack, searcher, spans, settings, closed_port):
    settings.qdrant_url = f"http://127.0.0.1:{closed_port}"
    with pytest.raises(vossik.HttpConnectError):
        await searcher.search("config", use_cache=False)
    assert len(spans.spans[0].errors) == 1
    assert vossik._qdrant_storage is not None  # the store stays in its slot, unconnected


async def test_point_ids_are_text(corpus, searcher):
    hits = await searcher.search("parse config", 1, use_cache=False)
    assert hits[0]["id"] == point_id(0) and isinstance(hits[0]["id"], str)


@pytest.mark.parametrize("pair, error, message", [
    (5, TypeError, r"^cannot unpack non-iterable int object$"),
    ((1,), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
    ((1, 2, 3), ValueError, r"^too many values to unpack \(expected 2\)$"),
])
async def test_a_query_embedding_that_is_not_a_pair_raises_as_unpacking_does(stack, searcher, pair, error, message):
    async def embed_query(query):
        return pair

    searcher._embed_query = embed_query
    with pytest.raises(error, match=message):
        await searcher.search("lru cache", use_cache=False)
