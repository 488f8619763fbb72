"""The secret scrubber every client's errors go through: which forms of a credential it takes out,
secrets that overlap or hold one another, excerpts cut after scrubbing, and work that grows with
the text alone however many copies of a secret it holds."""

from __future__ import annotations

import base64
import random

import pytest

from quorvane import _testing

B64 = base64.b64encode


@pytest.mark.parametrize("text, secrets, credentials, expected", [
    # a secret inside a longer one: the longer goes as a whole, whichever was registered first
    (b"key=k3y, password=k3y-and-more", ["k3y", "k3y-and-more"], {}, b"key=***, password=***"),
    (b"key=k3y, password=k3y-and-more", ["k3y-and-more", "k3y"], {}, b"key=***, password=***"),
    # two secrets that overlap without one holding the other: no part of either is left
    (b"[abcdef]", ["abcd", "cdef"], {}, b"[***]"),
    (b"[xabcdefyz]", ["bcde", "abc", "efy"], {}, b"[x***z]"),
    # copies of one secret that overlap themselves, and copies side by side
    (b"<aaaa>", ["aa"], {}, b"<***>"),
    (b"KEYKEY KEY", ["KEY"], {}, b"****** ***"),
    # a URL's password as written in the URL, percent-decoded (as it went out), and in the pair
    (b"pa%24%24w0rd | pa$$w0rd | reader:pa%24%24w0rd | reader:pa$$w0rd",
     [], {"url_credentials": ("reader", "pa%24%24w0rd")}, b"*** | *** | *** | ***"),
    (b"Authorization: Basic " + B64(b"reader:pa$$w0rd"),
     [], {"url_credentials": ("reader", "pa%24%24w0rd")}, b"Authorization: Basic ***"),
    # a user without a password is the credential itself (a token); it goes out as "user:"
    (b"tok%2Fen tok/en Basic " + B64(b"tok/en:"), [], {"url_credentials": ("tok%2Fen", "")}, b"*** *** Basic ***"),
    # Basic credentials given as they go out: the user alone is a name, not a secret
    (b"user admin, admin:hunter2, Basic " + B64(b"admin:hunter2"),
     [], {"basic_credentials": ("admin", "hunter2")}, b"user admin, ***, Basic ***"),
    (b"root Basic " + B64(b"root:"), [], {"basic_credentials": ("root", "")}, b"root Basic ***"),
    # nothing registered, or nothing to find
    (b"plain text", [], {}, b"plain text"),
    (b"", ["k"], {}, b""),
], ids=["nested", "nested-reversed", "overlapping", "chain", "self-overlap", "side-by-side", "url-forms",
        "url-basic", "url-token", "basic", "basic-no-password", "none", "empty"])
def test_every_form_and_every_byte_of_a_secret_goes(text, secrets, credentials, expected):
    assert _testing.scrub(text, secrets, **credentials)[0] == expected


def reference(text: bytes, secrets: list[bytes]) -> bytes:
    """Every copy of every secret as a span; spans that overlap make one run, each run "***"."""
    spans = sorted((i, i + len(s)) for s in secrets for i in range(len(text)) if text.startswith(s, i))
    out, at, k = b"", 0, 0
    while k < len(spans):
        begin, end = spans[k]
        k += 1
        while k < len(spans) and spans[k][0] < end:
            end = max(end, spans[k][1])
            k += 1
        out += text[at:begin] + b"***"
        at = end
    return out + text[at:]


def test_random_texts_match_the_reference_whole_and_as_excerpts():
    rng = random.Random(7)
    for _ in range(3000):
        alphabet = "ab:" if rng.random() < 0.5 else "abcd"
        secrets = list({"".join(rng.choices(alphabet, k=rng.randint(1, 6))) for _ in range(rng.randint(1, 4))})
        text = "".join(rng.choices(alphabet, k=rng.randint(0, 120))).encode()
        whole = reference(text, [s.encode() for s in secrets])
        assert _testing.scrub(text, secrets)[0] == whole, (text, secrets)
        cut = rng.randint(0, 40)
        assert _testing.scrub(text, secrets, max_bytes=cut)[0] == (whole if len(whole) <= cut else whole[:cut] + b"...")


def test_an_excerpt_is_cut_after_scrubbing():
    key = "sk-" + "x7" * 40
    text = b"." * 290 + key.encode() + b" and more text after it"
    assert _testing.scrub(text, [key], max_bytes=300)[0] == b"." * 290 + b"***" + b" and mo..."
    assert _testing.scrub(text, [key], max_bytes=295)[0] == b"." * 290 + b"*** a..."
    # a copy that starts inside the excerpt and ends far beyond it
    assert _testing.scrub(b"." * 10 + key.encode(), [key], max_bytes=12)[0] == b"." * 10 + b"**..."


KEY = "qk-0123456789abcdef"


@pytest.mark.parametrize("text, secrets", [
    # a 2 MB error reply that repeats the key (what froze the event loop for seconds)
    (((KEY + " ") * (2_000_000 // (len(KEY) + 1))).encode(), [KEY]),
    # copies back to back, and a second secret that overlaps each of them
    ((KEY * (2_000_000 // len(KEY))).encode(), [KEY, KEY[5:] + KEY[:5]]),
    # near-copies: every position starts a long partial match that fails at its last byte
    ((("a" * 40 + "b") * 50_000).encode(), ["a" * 60 + "b", "a" * 30 + "b"]),
], ids=["repeated-key", "back-to-back", "near-copies"])
def test_work_grows_with_the_text_alone(text, secrets):
    scrubbed, steps = _testing.scrub(text, secrets)
    assert steps <= 4 * len(secrets) * len(text)
    assert all(s.encode() not in scrubbed for s in secrets) and b"***" in scrubbed
    excerpt, steps = _testing.scrub(text, secrets, max_bytes=300)
    assert excerpt == (scrubbed if len(scrubbed) <= 300 else scrubbed[:300] + b"...")
    assert steps <= 4 * len(secrets) * len(text)
