"""quorvane.sparse: the profile, the native core calls and the SparseResult records."""

from __future__ import annotations

import dataclasses
import json
import logging

import pytest

from quorvane import sparse


@pytest.fixture(autouse=True)
def _fresh_slot(monkeypatch):
    monkeypatch.setattr(sparse, "_sparse_service", None)


def calls(core, name):
    return [c for c in core.control.calls if c[0] == name]


def test_sparse_result_is_a_dataclass():
    assert dataclasses.is_dataclass(sparse.SparseResult)
    assert [f.name for f in dataclasses.fields(sparse.SparseResult)] == [
        "indices", "values", "truncated", "original_chars", "used_chars"]
    a = sparse.SparseResult([1], [0.5])
    assert a == sparse.SparseResult(indices=[1], values=[0.5], truncated=None)
    assert repr(a) == "SparseResult(indices=[1], values=[0.5], truncated=None, original_chars=None, used_chars=None)"
    a.truncated = True  # mutable
    assert a != sparse.SparseResult([1], [0.5])


@pytest.mark.parametrize("version, max_chars, pretok", [
    ("v1", 8000, True),
    ("prof-ü\"2", 12.5, False),
    ("v3", None, 0),
])
def test_profile_json_is_json_dumps(settings, version, max_chars, pretok):
    settings.sparse_profile_version = version
    settings.sparse_max_text_chars = max_chars
    settings.code_pretokenize = pretok
    svc = sparse.SparseEmbeddingService()
    assert svc._profile_json == json.dumps(
        {"version": version, "max_text_chars": max_chars, "code_pretokenize": pretok, "min_token_len": 2})


def test_profile_that_json_cannot_write_fails_construction(settings):
    settings.sparse_profile_version = object()
    with pytest.raises(TypeError):
        sparse.SparseEmbeddingService()


def test_embed_single_sends_text_and_profile(core):
    svc = sparse.SparseEmbeddingService()
    result = svc.embed_single("parseHTTPResponse in the client")
    [(_, text, profile)] = calls(core, "sparse_embed_single")
    assert text == "parseHTTPResponse in the client" and profile == svc._profile_json
    assert isinstance(result, sparse.SparseResult)
    assert len(result.indices) == len(result.values) > 0


def test_reply_with_only_indices_and_values(core, monkeypatch):
    monkeypatch.setattr(core, "sparse_embed_single",
                        lambda t, p: '{"indices": [3, 1], "values": [1.5, 2], "extra": true}')
    assert sparse.SparseEmbeddingService().embed_single("x") == sparse.SparseResult([3, 1], [1.5, 2])


def test_optional_fields_come_from_the_reply(core, settings):
    settings.sparse_max_text_chars = 10
    r = sparse.SparseEmbeddingService().embed_single("a" * 4 + " " + "b" * 20)
    assert (r.truncated, r.original_chars, r.used_chars) == (True, 25, 10)


@pytest.mark.parametrize("reply, error", [
    ("nope", json.JSONDecodeError),
    ("[1, 2]", TypeError),
    ('{"values": []}', KeyError),
    ('{"indices": []}', KeyError),
])
def test_bad_single_replies(core, monkeypatch, reply, error):
    monkeypatch.setattr(core, "sparse_embed_single", lambda t, p: reply)
    with pytest.raises(error):
        sparse.SparseEmbeddingService().embed_single("x")


def test_replies_are_read_by_the_modules_json_binding(core, monkeypatch):
    read = []

    class Json:
        dumps = staticmethod(json.dumps)

        @staticmethod
        def loads(text):
            read.append(text)
            return json.loads(text)

    monkeypatch.setattr(sparse, "json", Json)
    result = sparse.SparseEmbeddingService().embed_single("fooBar")
    assert len(read) == 1 and json.loads(read[0])["indices"] == result.indices


def test_embed_batch_is_one_call_in_order(core):
    svc = sparse.SparseEmbeddingService()
    texts = [f"text {i} fooBar" for i in range(50)]
    results = svc.embed_batch(texts)
    assert results == [svc.embed_single(t) for t in texts]
    [(_, array, profile)] = calls(core, "sparse_embed_batch")
    assert array == json.dumps(texts) and profile == svc._profile_json


@pytest.mark.parametrize("texts", [[], None, ()])
def test_empty_batches_make_no_call(core, texts):
    svc = sparse.SparseEmbeddingService()
    assert svc.embed_batch(texts) == [] and svc.embed_batch_list(texts) == []
    assert calls(core, "sparse_embed_batch") == []


def test_embed_batch_list_ignores_batch_size(core):
    svc = sparse.SparseEmbeddingService()
    assert svc.embed_batch_list(["a b", "c d", "e f"], batch_size=1) == svc.embed_batch(["a b", "c d", "e f"])
    assert len(calls(core, "sparse_embed_batch")) == 2


@pytest.mark.parametrize("items", [0, 1, 3])
def test_batch_reply_count_is_taken_as_it_comes(core, monkeypatch, items):
    reply = json.dumps({"embeddings": [{"indices": [i], "values": [1.0]} for i in range(items)]})
    monkeypatch.setattr(core, "sparse_embed_batch", lambda t, p: reply)
    assert [r.indices for r in sparse.SparseEmbeddingService().embed_batch(["a", "b"])] == [[i] for i in range(items)]


@pytest.mark.parametrize("reply", ['{"other": 1}', '{"embeddings": [{"indices": [1], "values": [1]}, {"indices": [2]}]}'])
def test_bad_batch_replies_are_all_or_nothing(core, monkeypatch, reply):
    monkeypatch.setattr(core, "sparse_embed_batch", lambda t, p: reply)
    with pytest.raises(KeyError):
        sparse.SparseEmbeddingService().embed_batch(["a", "b"])


def test_native_errors_propagate(core):
    boom = ValueError("bad profile")
    core.control.failures["sparse_embed_batch"] = boom
    with pytest.raises(ValueError) as info:
        sparse.SparseEmbeddingService().embed_batch(["x"])
    assert info.value is boom


def test_profile_version_is_live_and_reset_rebuilds(settings, core, caplog):
    caplog.set_level(logging.INFO, logger="quorvane.sparse")
    svc = sparse.get_sparse_service()
    assert sparse.get_sparse_service() is svc
    settings.sparse_profile_version = "v2"
    assert svc.profile_version == "v2"
    svc.embed_single("x")
    assert json.loads(calls(core, "sparse_embed_single")[-1][2])["version"] == "v1"
    sparse.reset_sparse_service()
    assert sparse._sparse_service is None
    fresh = sparse.get_sparse_service()
    assert fresh is not svc and json.loads(fresh._profile_json)["version"] == "v2"
    svc.embed_single("still works")
    assert [r.getMessage() for r in caplog.records] == [
        "Sparse embedding: using Rust backend (profile=v1)", "Sparse embedding: using Rust backend (profile=v2)"]


def test_missing_setting_stores_nothing(settings):
    del settings.code_pretokenize
    with pytest.raises(AttributeError):
        sparse.get_sparse_service()
    assert sparse._sparse_service is None


def test_wrong_arguments_are_type_errors():
    svc = sparse.SparseEmbeddingService()
    with pytest.raises(TypeError):
        svc.embed_single()
    with pytest.raises(TypeError):
        svc.embed_batch(["a"], batch_size=2)


def test_related_texts_share_keywords(core):
    svc = sparse.SparseEmbeddingService()
    query = set(svc.embed_single("acquire lock").indices)
    hit = set(svc.embed_single("def acquire_lock(self): ...").indices)
    miss = set(svc.embed_single("class FileWatcher: pass").indices)
    assert len(query & hit) >= 2 and not (query & miss)


def test_module_does_not_load_without_the_native_core():
    import subprocess
    import sys

    code = ("import sys; sys.modules['quorvane_core_py'] = None\n"
            "try:\n    import quorvane.sparse\nexcept ImportError:\n    print('import failed')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**__import__("os").environ, "PYTHONPATH": ":".join(sys.path)})
    assert out.stdout.strip() == "import failed"


def test_gc_every_allocation(core):
    import gc

    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        svc = sparse.SparseEmbeddingService()
        for _ in range(3):
            assert svc.embed_batch(["a b", "fooBar"]) == [svc.embed_single("a b"), svc.embed_single("fooBar")]
    finally:
        gc.set_threshold(*old)


def test_threads_share_one_service(core):
    from concurrent.futures import ThreadPoolExecutor

    svc = sparse.get_sparse_service()
    expected = svc.embed_batch([f"text {i} parseValue" for i in range(20)])
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(svc.embed_single, [f"text {i} parseValue" for i in range(20)]))
    assert got == expected
