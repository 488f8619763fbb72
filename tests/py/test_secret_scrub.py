"""The secret scrubber every client's errors go through: which forms of a credential it takes out
(JSON-escaped ones included), secrets that overlap or hold one another, excerpts cut after
scrubbing, and work and memory that grow with the text alone however many copies of a secret it
holds."""

from __future__ import annotations

import base64
import json
import random

import pytest

from fixtures.scripted_http import JSON_ENCODERS
from quorvane import _testing

B64 = base64.b64encode


@pytest.mark.parametrize("text, secrets, credentials, expected", [
    # a secret inside a longer one: the longer goes as a whole, whichever was registered first
    (b"key=k3y, password=k3y-and-more", ["k3y", "k3y-and-more"], {}, b"key=***, password=***"),
    (b"key=k3y, password=k3y-and-more", ["k3y-and-more", "k3y"], {}, b"key=***, password=***"),
    # two secrets that overlap without one holding the other: no part of either is left
    (b"[abcdef]", ["abcd", "cdef"], {}, b"[***]"),
    (b"[xabcdefyz]", ["bcde", "abc", "efy"], {}, b"[x***z]"),
    # copies of one secret that overlap themselves, and copies side by side: one run each
    (b"<aaaa>", ["aa"], {}, b"<***>"),
    (b"KEYKEY KEY", ["KEY"], {}, b"*** ***"),
    (b"[KEYabc]", ["KEY", "abc"], {}, b"[***]"),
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
], ids=["nested", "nested-reversed", "overlapping", "chain", "self-overlap", "side-by-side", "two-side-by-side",
         "url-forms",
        "url-basic", "url-token", "basic", "basic-no-password", "none", "empty"])
def test_every_form_and_every_byte_of_a_secret_goes(text, secrets, credentials, expected):
    assert _testing.scrub(text, secrets, **credentials)[0] == expected


def reference(text: bytes, secrets: list[bytes]) -> bytes:
    """Every copy of every secret as a span; spans that overlap or touch make one run, each run "***"."""
    spans = sorted((i, i + len(s)) for s in secrets for i in range(len(text)) if text.startswith(s, i))
    out, at, k = b"", 0, 0
    while k < len(spans):
        begin, end = spans[k]
        k += 1
        while k < len(spans) and spans[k][0] <= end:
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
    scrubbed, steps, _ = _testing.scrub(text, secrets)
    assert steps <= 4 * len(secrets) * len(text)
    assert all(s.encode() not in scrubbed for s in secrets) and b"***" in scrubbed
    excerpt, steps, _ = _testing.scrub(text, secrets, max_bytes=300)
    assert excerpt == (scrubbed if len(scrubbed) <= 300 else scrubbed[:300] + b"...")
    assert steps <= 4 * len(secrets) * len(text)


MIB = 1 << 20


@pytest.mark.parametrize("text, secrets, expected", [
    # a body made of copies of a one-byte secret (each copy was a record of its own, and a "***")
    (b"A" * (16 * MIB), ["A"], b"***"),
    (b"{" + b"A" * (16 * MIB) + b"}", ["A", "AA", "AAA"], b"{***}"),
    # two one-byte secrets taking turns
    (b"AB" * (8 * MIB), ["A", "B"], b"***"),
], ids=["one-byte", "nested-short", "taking-turns"])
def test_copies_side_by_side_cost_what_any_text_costs(text, secrets, expected):
    """What the scrubber holds at once stays a fraction of the text however many copies it finds
    (at one record per copy a 64 MiB body took 1.2 GB)."""
    for max_bytes in (None, 300):
        scrubbed, steps, held = _testing.scrub(text, secrets, max_bytes=max_bytes)
        assert scrubbed == expected
        assert held <= len(text) // 4
        assert steps <= 4 * len(secrets) * len(text)


@pytest.mark.parametrize("secret", [
    "k3y/with/slashes",
    'k3y"quoted"',
    "k3y\\back\\slash",
    "kéy-ünïcode-😀",
    "k<e>y&=and'",
    "k3y\u2028sep\u2029",
    "k3y\ttab\x01",
])
@pytest.mark.parametrize("encoder", JSON_ENCODERS)
def test_secrets_are_found_as_json_encoders_write_them(secret, encoder):
    """A server quoting a request inside a JSON body writes the secret escaped, each encoder in its
    own way: `/` as `\\/` (PHP), non-ASCII as \\uXXXX (Python, PHP), `<>&` (Go) and `='` (Gson)."""
    encode = JSON_ENCODERS[encoder]
    text = encode({"error": f"refused {secret} here"}).encode()
    scrubbed, _, _ = _testing.scrub(text, [secret])
    assert json.loads(scrubbed) == {"error": "refused *** here"}


@pytest.mark.parametrize("encoder", JSON_ENCODERS)
def test_basic_credentials_are_found_as_json_encoders_write_them(encoder):
    pair = B64(b"reader:s3cr3t/>?")  # holds "/", "+" and "="
    text = JSON_ENCODERS[encoder]({"error": f"refused Basic {pair.decode()}, password s3cr3t/>?"}).encode()
    scrubbed, _, _ = _testing.scrub(text, basic_credentials=("reader", "s3cr3t/>?"))
    assert json.loads(scrubbed) == {"error": "refused Basic ***, password ***"}


SECRET_A, SECRET_B = "A" * 39 + "!", "B" * 39 + "!"


@pytest.mark.parametrize("text", [
    (SECRET_A + SECRET_B + ".") * 40,
    (SECRET_A + "." + SECRET_B + ".." * 7) * 40,
    (SECRET_A + "AAAA." + SECRET_B) * 40,  # a part of a secret that is no copy stays
    "." * 5 + (SECRET_B + SECRET_A) * 40,
], ids=["side-by-side", "apart", "with-a-part", "offset"])
def test_an_excerpt_shows_no_part_of_a_copy_across_its_window(text):
    """The excerpt scrubs a window of the text; a copy across the window's end is left to the next
    window, never shown in part, whatever the excerpt's length."""
    whole = reference(text.encode(), [SECRET_A.encode(), SECRET_B.encode()])
    for max_bytes in range(0, 120):
        excerpt, _, _ = _testing.scrub(text.encode(), [SECRET_A, SECRET_B], max_bytes=max_bytes)
        assert excerpt == (whole if len(whole) <= max_bytes else whole[:max_bytes] + b"..."), max_bytes
        assert b"A" * 5 not in excerpt and b"BB" not in excerpt
