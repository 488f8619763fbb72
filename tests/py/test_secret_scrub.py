"""The secret scrubber every client's errors go through: which forms of a credential it takes out
(JSON-escaped ones included, each character as it is or escaped in either hex case), secrets that
overlap or hold one another, excerpts cut after scrubbing, and work and memory that grow with the
text alone however many copies of a secret it holds and however many forms it knows."""

from __future__ import annotations

import base64
import json
import random
import re

import pytest

from fixtures.scripted_http import JSON_ENCODERS, ScriptedHttp
from quorvane import _testing
from quorvane.storage import vossik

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
    # a backslash outside JSON is an ordinary byte: the text is read as it is as well as decoded
    (b"C:\\new\\token123 C:\\token123", ["token123"], {}, b"C:\\new\\*** C:\\***"),
    (b"k3y\\back k3y\\\\back", ["k3y\\back"], {}, b"*** ***"),
    # a copy written with escapes, beside one written plainly: one run
    (b"[KEY\\u004BEY\\u004b\\u0045\\u0059]", ["KEY"], {}, b"[***]"),
    # escapes that stand for nothing a secret holds stay as they are
    (b"\\u00e9 \\ud83d \\u12 \\x \\", ["k"], {}, b"\\u00e9 \\ud83d \\u12 \\x \\"),
], ids=["nested", "nested-reversed", "overlapping", "chain", "self-overlap", "side-by-side", "two-side-by-side",
         "url-forms",
        "url-basic", "url-token", "basic", "basic-no-password", "none", "empty", "backslash-outside-json",
        "backslash-in-secret", "escaped-beside-plain", "unrelated-escapes"])
def test_every_form_and_every_byte_of_a_secret_goes(text, secrets, credentials, expected):
    assert _testing.scrub(text, secrets, **credentials)[0] == expected


def reference(text: bytes, secrets: list[bytes]) -> bytes:
    """Every copy of every secret, read as the text is, masked."""
    return masked(text, plain_spans(text, secrets))


def plain_spans(text: bytes, secrets: list[bytes]) -> list[tuple[int, int]]:
    return [(i, i + len(s)) for s in secrets for i in range(len(text)) if text.startswith(s, i)]


HEX4 = re.compile(rb"[0-9a-fA-F]{4}")
SHORT_ESCAPES = {b'"': b'"', b"\\": b"\\", b"/": b"/", b"b": b"\b", b"f": b"\f", b"n": b"\n", b"r": b"\r",
                 b"t": b"\t"}


def decoded_units(text: bytes) -> list[tuple[int, int, int]]:
    """The text with its JSON escapes decoded, as (byte, start, end) for each decoded byte: where in
    the text the escape (or byte) it comes from lies. A backslash that starts no escape, and a
    UTF-16 surrogate outside a pair, stay as they are."""
    units, i = [], 0
    while i < len(text):
        if text[i:i + 1] == b"\\" and text[i + 1:i + 2] in SHORT_ESCAPES:
            units.append((SHORT_ESCAPES[text[i + 1:i + 2]][0], i, i + 2))
            i += 2
            continue
        if text[i:i + 2] == b"\\u" and HEX4.fullmatch(text[i + 2:i + 6]):
            cp, length = int(text[i + 2:i + 6], 16), 6
            if 0xD800 <= cp <= 0xDBFF and text[i + 6:i + 8] == b"\\u" and HEX4.fullmatch(text[i + 8:i + 12]):
                low = int(text[i + 8:i + 12], 16)
                if 0xDC00 <= low <= 0xDFFF:
                    cp, length = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), 12
            if not 0xD800 <= cp <= 0xDFFF:
                units.extend((b, i, i + length) for b in chr(cp).encode())
                i += length
                continue
        units.append((text[i], i, i + 1))
        i += 1
    return units


def spans_of(text: bytes, secrets: list[bytes]) -> list[tuple[int, int]]:
    """Every copy of every secret in the text read as it is and read with its escapes decoded."""
    spans = plain_spans(text, secrets)
    units = decoded_units(text)
    decoded = bytes(b for b, _, _ in units)
    spans += [(units[i][1], units[i + len(s) - 1][2]) for s in secrets for i in range(len(decoded))
              if decoded.startswith(s, i)]
    return spans


def masked(text: bytes, spans: list[tuple[int, int]]) -> bytes:
    """Spans that overlap or touch make one run, each run "***"."""
    out, at, k = b"", 0, 0
    spans = sorted(spans)
    while k < len(spans):
        begin, end = spans[k]
        k += 1
        while k < len(spans) and spans[k][0] <= end:
            end = max(end, spans[k][1])
            k += 1
        out += text[at:begin] + b"***"
        at = end
    return out + text[at:]


def model(text: bytes, secrets: list[str]) -> bytes:
    return masked(text, spans_of(text, [s.encode() for s in secrets]))


# Pieces of the random texts: characters of the secrets as they are and as escapes, escapes of
# other characters, and backslashes that start no escape or an escape cut short.
TEXT_PIECES = ["a", "b", "/", "+", '"', "\\", "é", "😀", "\\u0061", "\\u0041", "\\u002b", "\\u002B", "\\/",
               "\\\\", '\\"', "\\u0022", "\\u00e9", "\\u00E9", "\\ud83d\\ude00", "\\uD83D\\uDE00", "\\ud83d",
               "\\u005c", "\\u005C", "\\n", "\\u00", "\\x", "u", "0"]
SECRET_CHARACTERS = ["a", "b", "/", "+", '"', "\\", "é", "😀", "u", "0"]


def test_random_texts_with_escapes_match_the_model_whole_and_as_excerpts():
    """The scrubber against a model that finds each secret in the text as it is and in the text
    with its JSON escapes decoded, on texts that mix both."""
    rng = random.Random(11)
    for _ in range(20_000):
        longest = rng.choice([4, 4, 12])
        secrets = list({"".join(rng.choices(SECRET_CHARACTERS[:rng.randint(2, len(SECRET_CHARACTERS))],
                                            k=rng.randint(1, longest))) for _ in range(rng.randint(1, 3))})
        pieces = TEXT_PIECES if rng.random() < 0.5 else TEXT_PIECES[:10]
        # copies of the secrets, whole and cut short, and as a JSON encoder writes them
        pieces = pieces + [c for s in secrets for c in (s, s[:-1], s[1:], JSON_ENCODERS["dotnet"](s)[1:-1])]
        text = "".join(rng.choices(pieces, k=rng.randint(0, 40))).encode()
        whole = model(text, secrets)
        assert _testing.scrub(text, secrets)[0] == whole, (text, secrets)
        cut = rng.randint(0, 60)
        assert _testing.scrub(text, secrets, max_bytes=cut)[0] == (whole if len(whole) <= cut else whole[:cut] + b"...")


def escaped(secret: str, how) -> str:
    """`secret` with each character written as `how(index, character)` picks: as it is ("plain"),
    or as \\uXXXX in lowercase ("lower") or uppercase ("upper") hex, UTF-16 pairs past U+FFFF."""
    out = []
    for k, c in enumerate(secret):
        style = how(k, c)
        if style == "plain":
            out.append(json.dumps(c, ensure_ascii=False)[1:-1])
            continue
        units = c.encode("utf-16-be")
        for u in range(0, len(units), 2):
            digits = f"{units[u]:02x}{units[u + 1]:02x}"
            out.append("\\u" + (digits.upper() if style == "upper" else digits))
    return "".join(out)


@pytest.mark.parametrize("secret", ["sk-live-0123456789abcdef", "k3y+with/base64+=", 'q"k\\<é>&\'😀'])
@pytest.mark.parametrize("how", [
    lambda k, c: "lower",
    lambda k, c: "upper",
    lambda k, c: ("plain", "lower", "upper")[k % 3],
    lambda k, c: "upper" if c in "+\"" else "plain",
    lambda k, c: "plain" if c.isalnum() else "upper",
], ids=["all-lower", "all-upper", "mixed", "plus-and-quote-upper", "punctuation-upper"])
def test_any_character_of_a_secret_may_be_escaped_in_either_case(secret, how):
    text = ('{"error": "refused ' + escaped(secret, how) + ' here"}').encode()
    assert json.loads(text)["error"] == f"refused {secret} here"
    assert _testing.scrub(text, [secret])[0] == b'{"error": "refused *** here"}'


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
    "k3y+plus+and`tick",
])
@pytest.mark.parametrize("encoder", JSON_ENCODERS)
def test_secrets_are_found_as_json_encoders_write_them(secret, encoder):
    """A server quoting a request inside a JSON body writes the secret escaped, each encoder in its
    own way: `/` as `\\/` (PHP), non-ASCII as \\uXXXX (Python, PHP), `<>&` (Go) and `='` (Gson),
    `"` and `+` as \\u0022 and \\u002B (.NET), uppercase hex (.NET, Jackson)."""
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


ODD_KEY = "qk-0123/4567<89ab'cdef+é"  # each encoder above writes it its own way


@pytest.mark.parametrize("max_bytes", [None, 300])
def test_work_does_not_grow_with_the_forms_a_secret_takes(max_bytes):
    """One pass finds every form of every secret: a key that encoders write in several ways, a URL's
    credentials in all their forms and other keys cost what one key costs."""
    forms = [encode(ODD_KEY)[1:-1] for encode in JSON_ENCODERS.values()]
    assert len(set(forms)) >= 6
    text = (" ".join(forms) + " ").encode() * (2_000_000 // len(" ".join(forms).encode()))
    secrets = [ODD_KEY, "qk-another-key/+", "qk-a-third-key<>"]
    scrubbed, steps, _ = _testing.scrub(text, secrets, url_credentials=("reader", "pa%24%24w0rd"), max_bytes=max_bytes)
    assert set(scrubbed.rstrip(b".")) <= set(b"* ")
    assert steps <= 4 * len(text)


SECRET_A, SECRET_B = "A" * 39 + "!", "B" * 39 + "!"
ESCAPED_A = escaped(SECRET_A, lambda k, c: "upper")


@pytest.mark.parametrize("text", [
    (SECRET_A + SECRET_B + ".") * 40,
    (SECRET_A + "." + SECRET_B + ".." * 7) * 40,
    (SECRET_A + "AAAA." + SECRET_B) * 40,  # a part of a secret that is no copy stays
    "." * 5 + (SECRET_B + SECRET_A) * 40,
    (ESCAPED_A + "." + SECRET_B + ".") * 20,  # a copy written six times as long
    ("." + SECRET_B + ESCAPED_A[:-6] + "!") * 20,
], ids=["side-by-side", "apart", "with-a-part", "offset", "escaped", "escaped-touching"])
def test_an_excerpt_shows_no_part_of_a_copy_across_its_window(text):
    """The excerpt scrubs a window of the text; a copy across the window's end is left to the next
    window, never shown in part, whatever the excerpt's length."""
    whole = model(text.encode(), [SECRET_A, SECRET_B])
    for max_bytes in range(0, 300 if "\\" in text else 120):
        excerpt, _, _ = _testing.scrub(text.encode(), [SECRET_A, SECRET_B], max_bytes=max_bytes)
        assert excerpt == (whole if len(whole) <= max_bytes else whole[:max_bytes] + b"..."), max_bytes
        assert b"A" * 5 not in excerpt and b"BB" not in excerpt and b"\\u0041" * 2 not in excerpt


RUNS = {
    "dots": b"." * 5000,
    # every byte value, a backslash that starts no escape and the secrets' own first bytes among them
    "every-byte": bytes(range(256)) * 20,
}


@pytest.mark.parametrize("run", RUNS.values(), ids=RUNS.keys())
@pytest.mark.parametrize("piece, secrets, shown", [
    (b"KJY", ["KJY"], b"***"),
    (b"K", ["K"], b"***"),  # a one-byte secret as the text's last byte
    (b"KJ", ["KJY"], b"KJ"),  # a copy cut short by the text's end
    (b"K", ["KJY"], b"K"),
    (b"KKJY", ["KJY"], b"K***"),  # a first byte that leads nowhere, then a copy
    (b"KJKJY", ["KJY"], b"KJ***"),
    # any byte of the copy escaped, in either hex case, the first and the last included
    (b"\\u004BJY", ["KJY"], b"***"),
    (b"\\u004bJY", ["KJY"], b"***"),
    (b"K\\u004aY", ["KJY"], b"***"),
    (b"K\\u004AY", ["KJY"], b"***"),
    (b"KJ\\u0059", ["KJY"], b"***"),
    (b"K\\u004A", ["KJY"], b"K\\u004A"),
    # escapes just before a copy, and a backslash inside the secret, as it is and escaped
    (b"\\n\\\\KJY", ["KJY"], b"\\n\\\\***"),
    (b"K\\", ["K\\"], b"***"),
    (b"K\\\\", ["K\\"], b"***"),
    (b"K\\x", ["K\\"], b"***x"),
    # bytes past ASCII, first and second
    ("é-key".encode(), ["é-key"], b"***"),
    (b"\\u00e9-key", ["é-key"], b"***"),
    (b"\\u00E9-key", ["é-key"], b"***"),
    ("aé".encode(), ["aé"], b"***"),
    (b"a\\u00e9", ["aé"], b"***"),
], ids=["copy", "one-byte-at-end", "cut-short", "first-byte-at-end", "false-start",
        "false-start-longer", "first-escaped-upper", "first-escaped-lower", "second-escaped-lower",
        "second-escaped-upper", "last-escaped", "cut-short-escaped", "after-escapes", "backslash-in-secret",
        "backslash-escaped", "backslash-before-no-escape", "non-ascii-first", "non-ascii-first-escaped-lower",
        "non-ascii-first-escaped-upper", "non-ascii-second", "non-ascii-second-escaped"])
@pytest.mark.parametrize("after", [b"", b"." * 200], ids=["at-the-end", "before-a-run"])
def test_a_copy_after_a_long_run_of_other_bytes_is_found(run, piece, secrets, shown, after):
    """A scan skips the bytes that cannot start a secret or an escape, many at a time: whatever
    follows such a run, at the text's end, an excerpt's, or with more of the run after it, is read
    as a run of bytes stepped one by one would be."""
    text = run + piece + after
    whole = model(text, secrets)
    if run == RUNS["dots"]:
        assert whole == run + shown + after
    assert _testing.scrub(text, secrets)[0] == whole
    for cut in range(len(run) - 4, len(whole) - len(after) + 8):
        assert _testing.scrub(text, secrets, max_bytes=cut)[0] == (whole if len(whole) <= cut else whole[:cut] + b"...")


@pytest.mark.parametrize("piece, secrets, shown", [
    (b"\\\\u004BJY", ["KJY"], b"\\\\u004BJY"),  # an escaped backslash, then no escape: no copy
    (b"\\\\\\u004BJY", ["KJY"], b"\\\\***"),  # an escaped backslash, then an escaped K
    (b'\\"KJY', ["KJY"], b'\\"***'),
    (b"\\\\KJY", ["\\KJY"], b"***"),  # the escaped backslash starts the copy
])
def test_an_escape_across_the_blocks_a_scan_compares_is_read_whole(piece, secrets, shown):
    for offset in range(150):
        text = b"." * offset + piece + b"." * 100
        assert _testing.scrub(text, secrets)[0] == b"." * offset + shown + b"." * 100, offset


def test_long_texts_with_copies_here_and_there_match_the_model_whole_and_as_excerpts():
    """Long runs a scan skips block by block, broken by escapes, secrets' first bytes, copies and
    parts of copies, at any place; with secrets that start with a few bytes and with many."""
    rng = random.Random(13)
    filler = "the lazy dog 0123 ,.:{}[]#~!\\n"
    for _ in range(1500):
        secrets = list({"".join(rng.choices(SECRET_CHARACTERS, k=rng.randint(1, 8))) for _ in range(rng.randint(1, 3))})
        if rng.random() < 0.3:  # more first bytes than a scan compares blocks with
            secrets += [c + "".join(rng.choices(SECRET_CHARACTERS, k=3)) for c in "cdghijkmpq"]
        pieces = TEXT_PIECES + [c for s in secrets for c in (s, s[:-1], s[1:], JSON_ENCODERS["dotnet"](s)[1:-1])]
        text = "".join(rng.choice(pieces) if rng.random() < 0.05 else rng.choice(filler)
                       for _ in range(rng.randint(0, 400))).encode()
        whole = model(text, secrets)
        assert _testing.scrub(text, secrets)[0] == whole, (text, secrets)
        cut = rng.randint(0, len(whole) + 5)
        assert _testing.scrub(text, secrets, max_bytes=cut)[0] == (whole if len(whole) <= cut else whole[:cut] + b"...")



# Backslashes that start no escape, before bytes that start no form and before the key's first
# byte, a `\u` without its digits or a lone UTF-16 surrogate, and the key's first byte before
# escapes of bytes that do not go on with the key.
NO_ESCAPES = [b"\\z", b"\\q", b"\\uZZ", b"\\ud800", b"q\\n", b"q\\u0041", b"\\n", b'\\"', b"q", b" "]


@pytest.mark.parametrize("unit", [b"\\z", b"\\q", b"\\uZZ", b"\\ud800.", b"mixed"],
                         ids=["before-a-letter", "before-the-key-first-byte", "u-without-digits",
                              "lone-surrogate", "mixed"])
@pytest.mark.parametrize("max_bytes", [None, 300])
def test_backslashes_that_start_no_escape_cost_what_any_text_costs(unit, max_bytes):
    """A hostile error body of backslashes that escape nothing is passed over as ordinary text is,
    a block at a time, rather than one backslash at a time with a block compared after each."""
    if unit == b"mixed":
        rng = random.Random(3)
        body = b"".join(rng.choices(NO_ESCAPES, k=400_000))
    else:
        body = unit * (1_000_000 // len(unit))
    text = body + KEY.encode()
    scrubbed, steps, _ = _testing.scrub(text, [KEY], url_credentials=("reader", "pa%24%24w0rd"), max_bytes=max_bytes)
    assert scrubbed == (body + b"***" if max_bytes is None else body[:max_bytes] + b"...")
    assert steps <= 4 * len(text)


def test_long_texts_dense_with_backslashes_match_the_model_whole_and_as_excerpts():
    """Texts where a backslash comes every few bytes, long enough to be compared a block at a
    time: backslashes that escape nothing, escapes of the secrets' bytes and of others, and the
    secrets' first bytes before any of them."""
    rng = random.Random(17)
    for _ in range(1500):
        secrets = list({"".join(rng.choices(SECRET_CHARACTERS, k=rng.randint(1, 6))) for _ in range(rng.randint(1, 3))})
        firsts = [s[0] for s in secrets] + [JSON_ENCODERS["dotnet"](s[0])[1:-1] for s in secrets]
        seconds = [c for s in secrets for c in (s[1:2], JSON_ENCODERS["dotnet"](s[1:2])[1:-1]) if c]
        pieces = TEXT_PIECES + firsts + seconds + ["\\q", "\\z", "\\uZZ", "\\u0062", ".", ".."]
        text = "".join(rng.choices(pieces, k=rng.randint(20, 200))).encode()
        whole = model(text, secrets)
        assert _testing.scrub(text, secrets)[0] == whole, (text, secrets)
        cut = rng.randint(0, len(whole) + 5)
        assert _testing.scrub(text, secrets, max_bytes=cut)[0] == (whole if len(whole) <= cut else whole[:cut] + b"..."), (
            text, secrets, cut)

@pytest.mark.parametrize("secrets, credentials", [
    (["k3y-one", "k3y-two", "k3y-three"], {}),
    (["k3y-three"], {"url_credentials": ("reader", "pa%24%24w0rd"), "basic_credentials": ("admin", "hunter2")}),
])
def test_a_scrubber_builds_one_automaton_for_all_its_secrets(secrets, credentials):
    before = _testing.scrubber_builds()
    assert _testing.scrub(b"[k3y-three]", secrets, **credentials)[0] == b"[***]"
    assert _testing.scrubber_builds() == before + 1


async def test_a_qdrant_client_with_a_url_login_and_a_key_builds_one_automaton():
    """Built at the first error and kept: its forms are all known by then."""
    async with ScriptedHttp(lambda request: (401, b"", b'{"status": {"error": "refused qk-0123"}}')) as srv:
        before = _testing.scrubber_builds()
        client = vossik.AsyncQdrantClient(url=srv.url.replace("://", "://reader:pa%24%24w0rd@"), api_key="qk-0123")
        for _ in range(3):
            with pytest.raises(vossik.UnexpectedResponse) as info:
                await client.count("c")
            assert b"qk-0123" not in info.value.content
        assert _testing.scrubber_builds() == before + 1
        await client.close()
