"""The capability gate: one handshake per process, cached, with exact refusal messages."""

from __future__ import annotations

import json

import pytest

import quorvane.dastrow as dastrow

PREFIX = "Rust core capability '"
SUFFIX = ". Rebuild the Rust extension: maturin develop --release"


@pytest.fixture(autouse=True)
def _empty_cache():
    dastrow._cached_capabilities = None
    yield
    dastrow._cached_capabilities = None


def handshakes(core) -> int:
    return sum(1 for call in core.control.calls if call[0] == "handshake")


def test_module_is_compiled_and_holds_its_slots():
    assert dastrow.__file__.endswith(".so")
    assert dastrow.logger.name == "quorvane.dastrow"
    assert dastrow.json is json
    assert callable(dastrow._load_capabilities) and callable(dastrow.require_capability)


def test_handshake_runs_once_and_the_same_set_is_returned(core):
    first = dastrow._load_capabilities()
    assert first == set(core.ALL_CAPABILITIES)
    assert dastrow._load_capabilities() is first
    assert dastrow._cached_capabilities is first
    assert handshakes(core) == 1


@pytest.mark.parametrize(
    "reply, expected",
    [
        ('{"capabilities": ["local_rerank", "commit_history"]}', {"local_rerank", "commit_history"}),
        ("{}", set()),
        ('{"capabilities": [], "version": "9"}', set()),
        ('{"capabilities": ["a", "a"]}', {"a"}),
    ],
)
def test_reply_forms_are_cached(core, reply, expected):
    core.control.handshake_reply = reply
    assert dastrow._load_capabilities() == expected
    assert dastrow._load_capabilities() == expected
    assert handshakes(core) == 1


def test_missing_core_caches_empty_set_and_never_retries(no_core):
    assert dastrow._load_capabilities() == set()
    with pytest.raises(RuntimeError) as err:
        dastrow.require_capability("local_dense", "local embedding")
    assert str(err.value) == (
        "Rust core capability 'local_dense' required for local embedding but not found. "
        "Available: []. Rebuild the Rust extension: maturin develop --release"
    )
    assert dastrow._cached_capabilities == set()


def test_import_failure_raised_by_the_handshake_counts_as_missing_core(core):
    core.control.failures["handshake"] = ImportError("broken core")
    assert dastrow._load_capabilities() == set()
    core.control.failures.clear()
    assert dastrow._load_capabilities() == set()
    assert handshakes(core) == 1


@pytest.mark.parametrize(
    "setup, error",
    [
        (lambda c: c.control.failures.__setitem__("handshake", RuntimeError("boom")), RuntimeError),
        (lambda c: setattr(c.control, "handshake_reply", "not json"), ValueError),
        (lambda c: setattr(c.control, "handshake_reply", "[1, 2]"), AttributeError),
        (lambda c: setattr(c.control, "handshake_reply", '{"capabilities": 5}'), TypeError),
        (lambda c: setattr(c.control, "handshake_reply", '{"capabilities": null}'), TypeError),
    ],
    ids=["raises", "not-json", "not-a-map", "not-iterable", "null"],
)
def test_other_failures_propagate_and_are_retried(core, setup, error):
    setup(core)
    with pytest.raises(error):
        dastrow._load_capabilities()
    assert dastrow._cached_capabilities is None
    core.reset()
    assert dastrow._load_capabilities() == set(core.ALL_CAPABILITIES)


def test_missing_handshake_function_is_an_attribute_failure(core, monkeypatch):
    monkeypatch.delattr(core, "handshake")
    with pytest.raises(AttributeError):
        dastrow.require_capability("local_dense", "local embedding")
    assert dastrow._cached_capabilities is None


def test_available_names_are_sorted_in_the_message(core):
    core.control.handshake_reply = json.dumps({"capabilities": ["local_rerank", "commit_history"]})
    assert dastrow.require_capability("commit_history", "commit processing") is None
    with pytest.raises(RuntimeError) as err:
        dastrow.require_capability(name="local_dense", context="local embedding")
    assert str(err.value) == (
        PREFIX + "local_dense' required for local embedding but not found. "
        "Available: ['commit_history', 'local_rerank']" + SUFFIX
    )


def test_require_uses_the_module_attribute_at_call_time(monkeypatch):
    monkeypatch.setattr(dastrow, "_load_capabilities", lambda: {"x"})
    assert dastrow.require_capability("x", "ctx") is None
    with pytest.raises(RuntimeError, match=r"Available: \['x'\]"):
        dastrow.require_capability("y", "ctx")


def test_preset_cache_is_used_without_a_handshake(core):
    dastrow._cached_capabilities = {"only"}
    assert dastrow._load_capabilities() == {"only"}
    assert handshakes(core) == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda: dastrow.require_capability("a"),
        lambda: dastrow.require_capability("a", "b", "c"),
        lambda: dastrow.require_capability("a", context="b", extra=1),
        lambda: dastrow._load_capabilities(1),
    ],
)
def test_wrong_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()
