"""The search flow against the Qdrant stand-in and a real redis-server: cache miss then hit, the
cache key and its JSON value, query types and the sparse profile, filters, reranking and the span."""

from __future__ import annotations

import json

import pytest

from hybrid_search_support import cached, debug_lines, entities, index, point_id, queries, search_keys

from quorvane.search import hybrid
from quorvane.storage import vossik


def test_module_loads_its_bindings():
    from quorvane import observability
    from quorvane.storage import pelloran, vossik

    assert hybrid.__file__.endswith(".so")
    assert hybrid.logger.name == "quorvane.search.hybrid"
    assert hybrid.models is vossik.models
    assert hybrid.get_qdrant is vossik.get_qdrant and hybrid.get_redis is pelloran.get_redis
    assert hybrid.start_span is observability.start_span
    assert not hasattr(hybrid, "_hybrid_search") and callable(hybrid.hybrid_search)


def test_constructor_holds_the_process_wide_services(searcher):
    from quorvane.embeddings import get_embedding_service
    from quorvane.sparse import get_sparse_service

    assert searcher._embedder is get_embedding_service()
    assert searcher._sparse_service is get_sparse_service()
    assert searcher._reranker is None


async def test_miss_then_hit(corpus, qdrant, redis_server, searcher, spans):
    first = await searcher.search("parse the config file", top_k=3)
    assert len(first) == 3 and first[0]["id"] == point_id(0)
    assert list(first[0])[:2] == ["id", "score"] and first[0]["name"] == "parse_config"
    assert len(queries(qdrant)) == 1
    key = "search:hybrid:parse the config file_hybrid:sparse_profile=v1:top_k=3"
    assert search_keys(redis_server) == [key]
    # The stored value is the JSON writer's default form of the result list, expiring after cache_ttl.
    assert redis_server.client().get(key) == json.dumps(first)
    assert 3590 < redis_server.client().ttl(key) <= 3600

    second = await searcher.search("parse the config file", top_k=3)
    assert second == first
    assert len(queries(qdrant)) == 1  # answered from the cache
    miss, hit = spans.find("search.hybrid")
    assert miss.attributes["metadata.search.cache_hit"] is False
    assert hit.attributes["metadata.search.cache_hit"] is True
    assert json.loads(hit.attributes["output.value"]) == {"results_count": 3}
    assert hit.documents == second and miss.documents == first
    assert hit.ended and hit.exit_exception is None and not hit.errors


async def test_span_attributes(corpus, searcher, spans, settings):
    settings.rerank_enabled = True
    filters = {"repo": "api", "language": ["python", "go"]}
    hits = await searcher.search("retry with backoff", 2, filters, query_type="hybrid")
    (span,) = spans.spans
    assert (span.name, span.kind, span.tracer_name) == ("search.hybrid", "RETRIEVER", "quorvane.search")
    assert list(span.attributes.items()) == [
        ("input.value", "retry with backoff"),
        ("input.mime_type", "text/plain"),
        ("metadata.search.type", "hybrid"),
        ("metadata.search.top_k", 2),
        ("metadata.search.use_cache", True),
        ("metadata.search.rerank", True),
        ("metadata.search.filters", json.dumps(filters)),
        ("metadata.search.cache_hit", False),
        ("output.value", json.dumps({"results_count": len(hits)})),
    ]
    assert filters == {"repo": "api", "language": ["python", "go"]}  # never tagged in place
    await searcher.search("x", filters=None, use_cache=0, rerank=False, query_type="dense")
    start = spans.spans[1].attributes
    assert start["metadata.search.filters"] == "{}" and start["metadata.search.use_cache"] == 0
    assert start["metadata.search.rerank"] is False


@pytest.mark.parametrize("query_type, key, profile_filter", [
    ("hybrid", "search:hybrid:lru cache_hybrid:repo=api:sparse_profile=v1:top_k=4", True),
    ("sparse", "search:sparse:lru cache_sparse:repo=api:sparse_profile=v1:top_k=4", True),
    ("dense", "search:dense:lru cache_dense:repo=api:top_k=4", False),
    ("semantic", "search:semantic:lru cache_semantic:repo=api:top_k=4", False),
])
async def test_query_types(corpus, qdrant, redis_server, searcher, query_type, key, profile_filter):
    filters = {"repo": "api"}
    hits = await searcher.search("lru cache", 4, filters, query_type=query_type)
    assert hits and hits[0]["name"] == "lru_cache_get"
    assert filters == {"repo": "api"}
    assert search_keys(redis_server) == [key]
    (body,) = queries(qdrant)
    if query_type in ("hybrid", "semantic"):
        assert body["query"] == {"fusion": "rrf"} and body["limit"] == 4
        assert [p["using"] for p in body["prefetch"]] == ["dense", "sparse"]
        assert all(p["limit"] == 12 for p in body["prefetch"])
        conditions = body["prefetch"][0]["filter"]["must"]
    else:
        assert body["using"] == query_type and body["limit"] == 4
        conditions = body["filter"]["must"]
    keys = [c["key"] for c in conditions]
    assert keys == (["repo", "sparse_profile"] if profile_filter else ["repo"])


async def test_dense_search_without_filters_sends_none(corpus, qdrant, redis_server, searcher):
    await searcher.search("http request", 2, query_type="dense")
    (body,) = queries(qdrant)
    assert "filter" not in body
    assert search_keys(redis_server) == ["search:dense:http request_dense:top_k=2"]


async def test_caller_profile_entry_is_replaced_on_a_copy(corpus, qdrant, searcher):
    filters = {"sparse_profile": "old", "repo": "api"}
    hits = await searcher.search("tokenize source text", 3, filters)
    assert hits and filters == {"sparse_profile": "old", "repo": "api"}
    (body,) = queries(qdrant)
    assert body["prefetch"][1]["filter"]["must"][0] == {"key": "sparse_profile", "match": {"value": "v1"}}


async def test_filters_and_lists(corpus, searcher):
    hits = await searcher.search("function", 10, {"language": ["go", "rust"]}, use_cache=False)
    assert hits and {h["language"] for h in hits} <= {"go", "rust"}
    assert await searcher.search("function", 10, {"repo": "web"}, use_cache=False) == []


async def test_empty_result_is_neither_cached_nor_a_hit(corpus, redis_server, searcher, spans):
    assert await searcher.search("anything", 5, {"repo": "nowhere"}) == []
    assert search_keys(redis_server) == []
    (span,) = spans.spans
    assert span.attributes["metadata.search.cache_hit"] is False
    assert json.loads(span.attributes["output.value"]) == {"results_count": 0}


async def test_cached_empty_list_is_a_miss_and_is_overwritten(corpus, qdrant, redis_server, searcher):
    key = "search:dense:smtp mail_dense:top_k=2"
    redis_server.client().set(key, "[]")
    hits = await searcher.search("smtp mail", 2, query_type="dense")
    assert hits and len(queries(qdrant)) == 1
    assert cached(redis_server, key) == hits


async def test_hit_is_returned_as_cached(corpus, qdrant, redis_server, searcher):
    stored = [{"id": str(n), "score": 1.0 / (n + 1), "note": "é"} for n in range(5)]
    redis_server.client().set("search:dense:q_dense:top_k=2", json.dumps(stored))
    assert await searcher.search("q", 2, query_type="dense") == stored
    assert queries(qdrant) == []


async def test_use_cache_false_makes_no_redis_call(corpus, searcher, spans, monkeypatch):
    async def refused():
        raise AssertionError("get_redis called")

    monkeypatch.setattr(hybrid, "get_redis", refused)
    hits = await searcher.search("render page html", 2, use_cache=False)
    assert hits[0]["name"] == "renderPage"
    assert spans.spans[0].attributes["metadata.search.cache_hit"] is False


async def test_rerank_from_setting(corpus, qdrant, redis_server, searcher, spans, settings, core):
    settings.rerank_enabled = True
    settings.rerank_top_k = 6
    hits = await searcher.search("send email smtp", 2)
    assert len(hits) == 2 and hits[0]["name"] == "SendMail"
    assert all("rerank_score" in h and "score" in h for h in hits)
    assert hits[0]["rerank_score"] >= hits[1]["rerank_score"]
    (body,) = queries(qdrant)
    assert body["limit"] == 6 and body["prefetch"][0]["limit"] == 18
    assert search_keys(redis_server) == ["search:hybrid:send email smtp_hybrid_reranked:sparse_profile=v1:top_k=2"]
    assert spans.spans[0].attributes["metadata.search.rerank"] is True
    (call,) = [c for c in core.control.calls if c[0] == "rerank_scores"]
    request = json.loads(call[1])
    assert list(request) == ["query", "documents", "model"] and request["query"] == "send email smtp"
    assert len(request["documents"]) == 6 and request["model"] == "local-rerank"


async def test_rerank_false_reads_neither_rerank_setting(corpus, searcher, settings):
    del settings.rerank_enabled
    del settings.rerank_top_k
    hits = await searcher.search("tokens parser", 3, rerank=False)
    assert len(hits) == 3 and "rerank_score" not in hits[0]


async def test_rerank_top_k_below_top_k_caps_the_result(corpus, searcher, settings):
    settings.rerank_top_k = 2
    assert len(await searcher.search("config", 5, rerank=True)) == 2


async def test_profile_change_changes_key_and_hides_old_points(corpus, redis_server, searcher, settings):
    assert await searcher.search("lru cache", 2)
    settings.sparse_profile_version = "v2"
    assert await searcher.search("lru cache", 2) == []
    assert await searcher.search("lru cache", 2, query_type="sparse") == []
    assert await searcher.search("lru cache", 2, query_type="dense")  # dense is not tagged
    await index(corpus, entities(profile="v2")[:3])
    again = await searcher.search("lru cache", 2)
    assert again and again[0]["sparse_profile"] == "v2"
    assert search_keys(redis_server) == [
        "search:dense:lru cache_dense:top_k=2",
        "search:hybrid:lru cache_hybrid:sparse_profile=v1:top_k=2",
        "search:hybrid:lru cache_hybrid:sparse_profile=v2:top_k=2",
    ]


async def test_filters_that_cannot_be_keywords_skip_the_cache(corpus, qdrant, searcher, hybrid_logs, spans):
    # The retrieval still gets the filter; the cache call fails as a call with **filters would.
    assert await searcher.search("config", 3, {"top_k": 3}, query_type="dense") == []
    assert queries(qdrant)[0]["filter"]["must"] == [{"key": "top_k", "match": {"value": 3}}]
    with pytest.raises(vossik.UnexpectedResponse) as raised:  # the server refuses a key that is not text
        await searcher.search("config", 3, {1: "x"}, query_type="dense")
    assert raised.value.status_code == 400
    assert spans.spans[1].errors == [raised.value]
    assert debug_lines(hybrid_logs, "Cache lookup failed: ") == [
        "Cache lookup failed: get_search_results() got multiple values for keyword argument 'top_k'",
        "Cache lookup failed: get_search_results() keywords must be strings",
    ]


async def test_module_function_builds_a_searcher_per_call(corpus, redis_server, settings, caplog):
    import logging

    caplog.set_level(logging.INFO, logger="quorvane.search.hybrid")
    settings.rerank_enabled = True
    first = await hybrid.hybrid_search("retry backoff", 2)
    again = await hybrid.hybrid_search("retry backoff", 2, None, None, "hybrid")
    assert first == again
    await hybrid.hybrid_search("config file", 2)
    loaded = [r for r in caplog.records if r.getMessage() == "Reranker loaded via Rust fastembed: local-rerank"]
    assert len(loaded) == 2  # one per reranked call that reached the reranker (the hit did not)
    assert search_keys(redis_server)[0].startswith("search:hybrid:config file_hybrid_reranked:")


async def test_embed_query_dense_first_then_sparse(stack, searcher, core):
    import asyncio
    import threading

    events = []
    real = searcher._embedder

    class Recording:
        async def encode_single_async(self, *args):
            events.append(("dense start", args))
            await asyncio.sleep(0.01)
            vector = await real.encode_single_async(*args)
            events.append(("dense end", args))
            return vector

    searcher._embedder = Recording()
    core_sparse = core.sparse_embed_single

    def sparse(text, profile):
        events.append(("sparse", threading.current_thread() is threading.main_thread()))
        return core_sparse(text, profile)

    core.sparse_embed_single = sparse
    try:
        dense, sparse_result = await searcher._embed_query("lru cache")
    finally:
        core.sparse_embed_single = core_sparse
    assert events == [("dense start", ("lru cache",)), ("dense end", ("lru cache",)), ("sparse", True)]
    assert len(dense) == 32 and sparse_result.indices and type(sparse_result).__name__ == "SparseResult"


def test_coroutines_carry_their_qualified_names(searcher):
    for coro, name in [(searcher.search("q"), "HybridSearch.search"), (hybrid.hybrid_search("q"), "hybrid_search"),
                       (searcher._rerank("q", [], 1), "HybridSearch._rerank")]:
        assert coro.__qualname__ == name
        coro.close()
