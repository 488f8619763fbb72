"""Cached values go through the module's `json` binding: the native reader and writer stand in for
the standard library's (same text, same errors), and a replaced binding is called itself."""

from __future__ import annotations

import json

import pytest

from quorvane.storage import pelloran


async def test_native_json_matches_the_standard_library(cache, raw):
    value = [{"id": "1", "score": 0.1 + 0.2, "text": "é ✓ \U0001F600", "n": 2**70, "x": [None, True, -0.0]}]
    await cache.set("k", value)
    assert raw.get("k") == json.dumps(value)
    assert await cache.get("k") == value
    raw.set("bad", '{"a": NaN, "b": 1e400}')  # json.loads accepts both; so does the fallback
    got = await cache.get("bad")
    assert got["b"] == float("inf") and got["a"] != got["a"]
    raw.set("broken", "[1,")
    with pytest.raises(json.JSONDecodeError):
        await cache.get("broken")
    with pytest.raises(TypeError, match="not JSON serializable"):
        await cache.set("k", {"s": {1, 2}})
    with pytest.raises(ValueError, match="Circular reference"):
        circular = []
        circular.append(circular)
        await cache.set("k", circular)


async def test_replaced_json_binding_is_used(cache, raw, monkeypatch):
    class Marked:
        @staticmethod
        def dumps(value):
            return "marked:" + json.dumps(value)

        @staticmethod
        def loads(text):
            return ["loaded", text]

    monkeypatch.setattr(pelloran, "json", Marked)
    await cache.set("k", [1])
    assert raw.get("k") == "marked:[1]"
    assert await cache.get("k") == ["loaded", "marked:[1]"]
