"""The native JSON reader against json.loads on the same bytes."""

from __future__ import annotations

import json
import math
import random

import pytest

from quorvane import _testing

DOCUMENTS = [
    "null", "true", "false", "0", "-0", "7", "-12", "1.5", "-0.0", "1e5", "1E-3", "2.5e+10",
    "9223372036854775807", "-9223372036854775808",
    "9223372036854775808", "18446744073709551615", "18446744073709551616", "-9223372036854775809",
    "123456789012345678901234567890", "-123456789012345678901234567890",
    "1e400", "-1e400", "5e-324", "1.7976931348623157e308", "0.1", "123.456e-7",
    '""', '"plain"', '"quo\\"te \\\\ back \\/"', '"\\n\\r\\t\\b\\f\\u0000\\u001f"', '"na\\u00efve \\u2603 \\ud834\\udd1e"',
    '"naïve ☃ 𝄞"', "[]", "{}", "[1, [2, [3, []]]]", '{"b": 1, "a": [null, {"c": "d"}]}',
    '{"a": 1, "b": 2, "a": 3}', '  { "x" : [ 1 , 2 ] }  \n', '[1e2, 10, -0.5, 3]',
    '{"result": [{"_key": "k1", "n": 1}], "hasMore": false, "error": false, "code": 201}',
]


@pytest.mark.parametrize("text", DOCUMENTS)
def test_same_value_as_json_loads(text):
    got = _testing.json_loads(text.encode())
    want = json.loads(text)
    assert got == want or (isinstance(want, float) and math.isnan(want))
    assert type(got) is type(want)
    if isinstance(want, dict):
        assert list(got) == list(want)


def test_repeated_member_keeps_first_place_and_last_value():
    got = _testing.json_loads(b'{"a": 1, "b": 2, "a": 3}')
    assert list(got.items()) == [("a", 3), ("b", 2)]


def test_negative_zero_float_keeps_its_sign():
    assert math.copysign(1.0, _testing.json_loads(b"-0.0")) == -1.0


@pytest.mark.parametrize(
    "text",
    ["", " ", "[1,", "{", '{"a" 1}', "[1 2]", "01", "1.", ".5", "-", "1e", '"unterminated', "tru", "nul",
     "[1] x", "1 2", '{"a":1}}', "[1]]", '"\x01"', "NaN", "Infinity", "[-]", "{1: 2}", "'single'"],
)
def test_invalid_json_is_a_value_error(text):
    with pytest.raises(ValueError):
        json.loads(text) if text in ("NaN", "Infinity") else None
        _testing.json_loads(text.encode())


def test_invalid_utf8_is_a_value_error():
    with pytest.raises(ValueError):
        _testing.json_loads(b'"\xff\xfe"')


def _random_value(rng: random.Random, depth: int = 0):
    kinds = ["int", "big", "float", "str", "bool", "none"] + (["list", "dict"] if depth < 4 else [])
    kind = rng.choice(kinds)
    if kind == "int":
        return rng.randint(-(2**63), 2**63 - 1)
    if kind == "big":
        return rng.choice([1, -1]) * rng.randint(2**64, 2**200)
    if kind == "float":
        return rng.choice([rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randint(-300, 300), 0.0, -0.0])
    if kind == "str":
        alphabet = "abcXYZ019 _-/\"\\\n\t\x00\x1fé☃𝄞"
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "none":
        return None
    if kind == "list":
        return [_random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    return {"".join(rng.choice("abcdé_") for _ in range(rng.randint(0, 4))): _random_value(rng, depth + 1)
            for _ in range(rng.randint(0, 5))}


@pytest.mark.parametrize("ensure_ascii, indent", [(True, None), (False, None), (False, 2)])
def test_random_documents_match_json_loads(ensure_ascii, indent):
    rng = random.Random(20261217)
    for _ in range(300):
        value = _random_value(rng)
        text = json.dumps(value, ensure_ascii=ensure_ascii, indent=indent)
        got = _testing.json_loads(text.encode())
        assert got == json.loads(text)
        assert json.dumps(got) == json.dumps(json.loads(text))


@pytest.mark.parametrize(
    "text",
    ["-61291391912520083415", "-18446744073709551616", "-18446744073709551615", "61291391912520083415",
     "-9223372036854775809", "-99999999999999999999", "-1234567890123456789012", " -61291391912520083415 ",
     "-61291391912520083415\n", "-6129139191252008341.5", "-61291391912520083415e1"],
)
def test_big_numbers_at_the_top_level_and_nested(text):
    want = json.loads(text)
    for doc in (text, f"[{text}]", f'{{"n": {text}}}'):
        got = _testing.json_loads(doc.encode())
        assert got == json.loads(doc) and type(got) is type(json.loads(doc)), doc
    assert _testing.json_loads(text.encode()) == want


@pytest.mark.parametrize(
    "text",
    ['"\\udc80"', '["\\ud800"]', '"\\ud800x"', '"\\ud800\\u0041"', '{"\\udfff": "\\ud83d"}', '"a\\ud834\\udd1e\\udc00b"'],
)
def test_lone_surrogate_escapes_as_json_loads(text):
    got = _testing.json_loads(text.encode())
    assert got == json.loads(text)


@pytest.mark.parametrize("text", ['["\\udc80", NaN]', '["\\udc80", Infinity]', '["\\udc80" 1]', '"\\udc80\\x"'])
def test_lone_surrogate_documents_still_refuse_what_the_reader_refuses(text):
    with pytest.raises(ValueError):
        _testing.json_loads(text.encode())


def test_member_names_are_shared_between_rows():
    names = ["_key", "_id", "_rev", "_from", "_to", "name", "qualified_name", "file_path", "repo_name", "entity_type",
             "line_start", "line_end", "language", "signature", "docstring", "fence_token", "owner", "updated_at"]
    rows = [{n: i for n in names} for i in range(3)]
    got = _testing.json_loads(json.dumps(rows).encode())
    assert got == rows
    first = list(got[0])
    for row in got[1:]:
        for a, b in zip(first, row):
            assert a is b, a  # one str per name for the whole document


# Documents as text, so that what json.dumps never writes is in them too: integers beyond 64
# bits, exponents beyond double range, lone surrogate escapes, nesting deeper than simdjson's
# own limit, in any combination.
class _TextGenerator:
    def __init__(self, seed: int):
        self.rng = random.Random(seed)
        self.deep = False

    def document(self) -> str:
        self.deep = False
        return self.value()

    def blank(self) -> str:
        return "".join(self.rng.choice(" \t\n\r") for _ in range(self.rng.choice([0, 0, 0, 1, 2])))

    def number(self) -> str:
        rng = self.rng
        sign = rng.choice(["", "", "-"])
        kind = rng.randrange(7)
        if kind == 0:
            return sign + str(rng.randrange(0, 2**63))
        if kind == 1:  # beyond 64 bits
            return sign + str(rng.randrange(2**64, 10**rng.randint(20, 60)))
        if kind == 2:
            return sign + rng.choice(["0", "1", "9223372036854775808", "18446744073709551616"])
        if kind == 3:  # beyond double range: inf, or 0.0 below it
            return sign + rng.choice(["1e400", "1E+309", "2e308", "1.8e308", "123456789e300", "1e-400", "9e-999"])
        if kind == 4:
            return sign + f"{rng.randrange(10**6)}.{rng.randrange(10**6)}"
        if kind == 5:
            return sign + f"{rng.randrange(1, 10)}{rng.choice('eE')}{rng.choice(['', '+', '-'])}{rng.randrange(330)}"
        return sign + "0." + "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 40)))

    def string(self) -> str:
        rng = self.rng
        pieces = ["a", "Z", "0", " ", "é", "☃", "𝄞", '\\"', "\\\\", "\\/", "\\n", "\\t", "\\u00e9", "\\u0000",
                  "\\ud834\\udd1e",  # a pair
                  "\\udc80", "\\ud800", "\\udfff", "\\udbff", "\\udfff\\ud800"]  # alone or in the wrong order
        return '"' + "".join(rng.choice(pieces) for _ in range(rng.randint(0, 6))) + '"'

    def value(self, depth: int = 0) -> str:
        rng = self.rng
        kind = rng.randrange(8 if depth < 5 else 5)
        if kind == 7 and self.deep:  # one deep stretch per document: json.loads stops near 1,500
            kind = 5
        if kind == 0:
            text = self.number()
        elif kind == 1:
            text = self.string()
        elif kind == 2:
            text = rng.choice(["true", "false", "null"])
        elif kind in (3, 4):
            text = self.number() if rng.random() < 0.5 else self.string()
        elif kind == 5:
            text = "[" + ",".join(self.value(depth + 1) for _ in range(rng.randrange(5))) + self.blank() + "]"
        elif kind == 6:
            members = [self.blank() + self.string() + self.blank() + ":" + self.value(depth + 1)
                       for _ in range(rng.randrange(5))]
            text = "{" + ",".join(members) + self.blank() + "}"
        else:  # deeper than simdjson's 1024 levels, within json.loads' own limit
            levels = rng.choice([2, 1025, 1100])
            self.deep = levels > 2
            text = "[" * levels + self.value(depth + 1) + "]" * levels
        return self.blank() + text + self.blank()


def _same(got, want) -> bool:
    """Equal values of the same types, floats by repr (-0.0, inf), dict members in order."""
    pending = [(got, want)]  # a stack, not recursion: documents nest deeper than Python's limit
    while pending:
        got, want = pending.pop()
        if type(got) is not type(want):
            return False
        if isinstance(want, float):
            if repr(got) != repr(want):
                return False
        elif isinstance(want, list):
            if len(got) != len(want):
                return False
            pending += zip(got, want)
        elif isinstance(want, dict):
            if list(got) != list(want):
                return False
            pending += ((got[k], want[k]) for k in want)
        elif got != want:
            return False
    return True


def test_generated_documents_read_as_json_loads_reads_them():
    gen = _TextGenerator(20261218)
    for _ in range(3000):
        text = gen.document()
        want = json.loads(text)
        got = _testing.json_loads(text.encode("utf-8", "surrogatepass"))
        assert _same(got, want), text[:200]


def test_generated_documents_refused_where_json_loads_refuses_them():
    # Damaged copies (a character dropped, doubled or replaced): what json.loads reads the reader
    # reads alike; what it refuses, the reader refuses with a ValueError.
    gen = _TextGenerator(7)
    rng = random.Random(8)
    for _ in range(3000):
        text = gen.document()
        at = rng.randrange(len(text))
        text = rng.choice([text[:at] + text[at + 1:], text[:at] + text[at] + text[at:],
                           text[:at] + rng.choice('[]{},:"\\ue-.0') + text[at + 1:]])
        try:
            want = json.loads(text)
        except ValueError:
            with pytest.raises(ValueError):
                _testing.json_loads(text.encode("utf-8", "surrogatepass"))
            continue
        assert _same(_testing.json_loads(text.encode("utf-8", "surrogatepass")), want), text[:200]


@pytest.mark.parametrize(
    "text",
    ['[18446744073709551616, "\\udc80"]', '[1e400, "\\udc80"]', '{"a": -1e400, "\\ud800": 2}',
     '[123456789012345678901234567890, {"\\udfff": ["x\\udbff"]}]', '[1e400, ' + "[" * 1100 + "1" + "]" * 1100 + "]",
     "[" * 1100 + '"\\udc80"' + "]" * 1100, "[" * 1100 + "{}" + "]" * 1100,
     # long fractions beside a number only the slower path reads
     "[0.65492334386469933828648312, 1e400]", '{"a": 0.65492334386469933828648312, "b": 18446744073709551616}'],
)
def test_big_numbers_with_lone_surrogates_or_deep_nesting(text):
    assert _same(_testing.json_loads(text.encode()), json.loads(text))


@pytest.mark.parametrize("text", ["[1u, 1e400]", "[1e400, 2x]", '{"a": -485u1, "b": 18446744073709551616}',
                                  "[1e400, 1.5e]", "[18446744073709551616, 01]"])
def test_numbers_with_trailing_garbage_beside_big_numbers_are_refused(text):
    with pytest.raises(ValueError):
        json.loads(text)
    with pytest.raises(ValueError):
        _testing.json_loads(text.encode())


@pytest.mark.parametrize("before", ["", "1e400, ", "18446744073709551616, "], ids=["plain", "inf", "big-int"])
def test_nesting_too_deep_for_json_loads_is_a_value_error(before):
    text = "[" + before + "[" * 100_000 + "]" * 100_000 + "]"
    with pytest.raises(RecursionError):
        json.loads(text)
    with pytest.raises(ValueError):
        _testing.json_loads(text.encode())
