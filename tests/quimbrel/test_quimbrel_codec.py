"""The stored payload: zlib level 3 in standard base64 both ways, and the lenient reader compared
with Python's own base64, zlib and UTF-8 decoders on generated inputs."""

from __future__ import annotations

import logging
import random

import pytest

from baseline_support import messages, python_decode, python_payload
from quorvane.indexer import quimbrel

TEXTS = ["", "a", "a\nb", "line\r\nnext\r\n", "é" * 3, "日本語\n🙂\n", "\x00\x01", "x" * 70_000,
         "".join(chr(c) for c in range(0x20, 0x3000, 7)) * 40]


@pytest.fixture
def store():
    return quimbrel.FileBaselineStore("repo")


@pytest.mark.parametrize("text", TEXTS, ids=range(len(TEXTS)))
def test_payload_is_what_python_writes_and_reads_back(store, text):
    payload = store._compress_text(text)
    assert payload == python_payload(text)
    assert store._decompress_text(payload) == text


def test_empty_text_still_has_a_payload(store):
    assert store._compress_text("") != ""


@pytest.mark.parametrize(
    "payload",
    ["QQ", "Q", "QUJDR", "Q=Q=", "====", "QQ=x=", "eJw", "AAAA", "!!!", "eJ\nwr SS0u", "é", "",
     python_payload("ok")[:-3], python_payload("ok") + "garbage!", "eJz7/w8AAv4B/g==",
     " " + python_payload("spaced out ") + "\n"],
)
def test_undecodable_payloads_match_python_and_log_its_error(store, caplog, payload):
    caplog.set_level(logging.DEBUG, logger="quorvane.indexer.quimbrel")
    expected = python_decode(payload)
    got = store._decompress_text(payload)
    if isinstance(expected, tuple):
        assert got is None
        assert messages(caplog) == [f"Failed to decode file baseline payload: {expected[1]}"]
    else:
        assert got == expected and messages(caplog) == []


def test_a_payload_that_is_not_text_is_logged_not_raised(store, caplog):
    caplog.set_level(logging.DEBUG, logger="quorvane.indexer.quimbrel")
    assert store._decompress_text(5) is None
    assert messages(caplog) == ["Failed to decode file baseline payload: 'int' object has no attribute 'encode'"]


def test_generated_corruptions_decode_as_python_does(store, caplog):
    caplog.set_level(logging.DEBUG, logger="quorvane.indexer.quimbrel")
    rng = random.Random(7)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n -_*"
    for _ in range(600):
        payload = list(python_payload(rng.choice(TEXTS[:7]) * rng.randint(1, 4)))
        for _ in range(rng.randint(0, 4)):
            op = rng.randrange(3)
            pos = rng.randrange(len(payload) + 1)
            if op == 0:
                payload.insert(pos, rng.choice(alphabet))
            elif op == 1 and payload:
                del payload[min(pos, len(payload) - 1)]
            elif payload:
                payload[min(pos, len(payload) - 1)] = rng.choice(alphabet)
        text = "".join(payload)
        caplog.clear()
        expected = python_decode(text)
        got = store._decompress_text(text)
        if isinstance(expected, tuple):
            assert got is None, text
            assert messages(caplog) == [f"Failed to decode file baseline payload: {expected[1]}"], text
        else:
            assert got == expected, text


def test_content_that_is_not_text_is_refused(store):
    with pytest.raises(TypeError):
        store._compress_text(b"bytes")
    with pytest.raises(UnicodeEncodeError):
        store._compress_text("lone \ud800 surrogate")


class _InterruptingText(str):
    def encode(self, *args):
        raise KeyboardInterrupt


def test_decoding_lets_an_interrupt_through(store):
    with pytest.raises(KeyboardInterrupt):
        store._decompress_text(_InterruptingText("eJw="))


def test_every_base64_tail_length_matches_python(store):
    # Compressed sizes of these texts step through every remainder modulo three.
    for n in range(0, 300, 7):
        text = "".join(chr(0x61 + (i * i) % 26) for i in range(n))
        payload = store._compress_text(text)
        assert payload == python_payload(text) and store._decompress_text(payload) == text
