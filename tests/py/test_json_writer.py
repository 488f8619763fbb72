"""The native JSON writer against json.dumps on the same values."""

from __future__ import annotations

import json
import math
import random

import pytest

from quorvane import _testing

CASES = [
    None, True, False, 0, -1, 2**63, -(2**70), 1.0, -0.0, 1e16, 1e-5, 123.456, 1 / 3, 5e-324, 1.7976931348623157e308,
    float("inf"), float("-inf"), "", "plain", 'quo"te\\back', "\n\r\t\b\f\x00\x1f\x7f", "naïve ☃ 𝄞",
    [], {}, [1, [2, [3]]], (1, 2), {"b": 1, "a": [None, {"c": "d"}]},
    {1: "int", 2.5: "float", True: "bool", None: "none", "s": 1},
]


@pytest.mark.parametrize("value", CASES, ids=range(len(CASES)))
@pytest.mark.parametrize("compact, ensure_ascii", [(False, True), (True, False), (True, True), (False, False)])
def test_same_text_as_json_dumps(value, compact, ensure_ascii):
    seps = (",", ":") if compact else (", ", ": ")
    assert _testing.json_dumps(value, compact, ensure_ascii) == json.dumps(
        value, separators=seps, ensure_ascii=ensure_ascii
    )


def test_random_documents_match():
    rng = random.Random(7)

    def gen(depth=0):
        kind = rng.randrange(7 if depth < 4 else 4)
        if kind == 0:
            return rng.choice([None, True, False])
        if kind == 1:
            return rng.randint(-(10**20), 10**20)
        if kind == 2:
            return rng.uniform(-1e9, 1e9) * 10 ** rng.randint(-30, 30)
        if kind == 3:
            return "".join(chr(rng.choice([rng.randrange(32, 127), rng.randrange(0, 0x2FFFF)])) for _ in range(5))
        if kind == 4:
            return [gen(depth + 1) for _ in range(rng.randrange(4))]
        return {str(gen(depth + 1)): gen(depth + 1) for _ in range(rng.randrange(4))}

    for _ in range(300):
        doc = gen()
        try:
            expected = json.dumps(doc)
        except UnicodeEncodeError:
            continue
        assert _testing.json_dumps(doc) == expected


@pytest.mark.parametrize(
    "value, error, message",
    [
        (object(), TypeError, "Object of type object is not JSON serializable"),
        ({(1,): 2}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
        ({1, 2}, TypeError, "Object of type set is not JSON serializable"),
        (b"x", TypeError, "Object of type bytes is not JSON serializable"),
    ],
)
def test_refusals_match_json(value, error, message):
    with pytest.raises(error, match=message):
        _testing.json_dumps(value)
    with pytest.raises(error, match=message):
        json.dumps(value)


def test_circular_reference_is_refused():
    loop: list = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        _testing.json_dumps(loop)


def test_wire_form_refuses_nan():
    with pytest.raises(ValueError):
        _testing.json_dumps(math.nan, True, False, False)
    assert _testing.json_dumps(math.nan) == "NaN"


def nested(depth, make):
    value = None
    for _ in range(depth):
        value = make(value)
    return value


@pytest.mark.parametrize("make", [lambda v: [v], lambda v: {"k": v}, lambda v: (v,)], ids=["list", "dict", "tuple"])
def test_deep_nesting_raises_recursion_error_as_json_does(make):
    value = nested(100_000, make)
    with pytest.raises(RecursionError):
        json.dumps(value)
    for compact in (False, True):
        with pytest.raises(RecursionError):
            _testing.json_dumps(value, compact)
    shallow = nested(200, make)
    assert _testing.json_dumps(shallow) == json.dumps(shallow)


def test_circular_reference_found_at_depth():
    inner = []
    outer = inner
    for _ in range(500):
        outer = [outer]
    inner.append(outer)  # the innermost list holds the outermost one
    with pytest.raises(ValueError, match="Circular reference detected"):
        _testing.json_dumps(outer)
    shared = [1]
    assert _testing.json_dumps([shared, shared]) == "[[1], [1]]"  # repeated, not circular


def test_dict_subclasses_follow_their_items():
    import collections

    ordered = collections.OrderedDict([("b", 1), ("a", 2), ("c", 3)])
    ordered.move_to_end("b")

    class Reversed(dict):
        def items(self):
            return list(reversed(list(super().items())))

    class Counter(collections.Counter):
        pass

    for value in (ordered, Reversed(x=1, y=[2], z={"w": 3}), Counter("abracadabra"), {"nested": ordered}):
        for compact, ensure_ascii in [(False, True), (True, False)]:
            seps = (",", ":") if compact else (", ", ": ")
            want = json.dumps(value, separators=seps, ensure_ascii=ensure_ascii)
            assert _testing.json_dumps(value, compact, ensure_ascii) == want


def test_floats_match_json_dumps_over_the_whole_exponent_range():
    import struct

    rng = random.Random(20261217)
    values = []
    for biased_exp in range(0, 2047):  # every binary exponent, subnormals included
        for _ in range(40):
            bits = (biased_exp << 52) | rng.getrandbits(52)
            values.append(struct.unpack("<d", struct.pack("<Q", bits))[0])
    for k in range(-330, 310):  # around every power of ten, and the layout switch points
        for base in (1.0, 9.999999999999999, 5.0, 1.0000000000000002):
            v = base * 10.0**k if k < 300 else base * 1e300 * 10.0 ** (k - 300)
            values += [v, math.nextafter(v, 0.0), math.nextafter(v, math.inf)]
    values += [0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e16, 1e15, 9999999999999998.0,
               0.0001, 0.00001, 123456789012345680.0, 0.1, 0.2, 0.30000000000000004, 1 / 3, 2.0**63, 2.0**-1074]
    values = [v for v in values if math.isfinite(v)]
    values += [-v for v in values]
    for compact in (False, True):
        seps = (",", ":") if compact else (", ", ": ")
        assert _testing.json_dumps(values, compact) == json.dumps(values, separators=seps)
    keys = {v: 1 for v in values[:5000]}
    assert _testing.json_dumps(keys) == json.dumps(keys)


# The string scan of this build (SSE2 on x86-64) and the portable one of builds without it.
WRITERS = {"native": _testing.json_dumps, "portable": _testing.json_dumps_portable}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_strings_with_runs_and_escapes_match(ensure_ascii, writer):
    dumps = WRITERS[writer]
    rng = random.Random(5)
    alphabet = "abc XYZ 019 \"\\/\n\t\x00\x1f\x7f\x80é\xff☃\u2028\U0001d11e\ud800"
    texts = ["", "a" * 1000, "\"" * 10, "x\\" * 50, "é" * 30 + "tail", "\x7f" * 3]
    texts += ["".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 60))) for _ in range(500)]
    texts += [t * 7 for t in texts[:50]]
    if not ensure_ascii:
        texts = [t for t in texts if "\ud800" not in t]  # not encodable as UTF-8
    for value in (texts, {t: t for t in texts}):
        assert dumps(value, False, ensure_ascii) == json.dumps(value, ensure_ascii=ensure_ascii)


def test_list_changed_by_a_dict_subclass_while_written():
    victim = [1.5, "two", 3]

    class Shrinks(dict):
        def items(self):
            victim.clear()  # runs while the list holding this dict is being written
            return super().items()

    victim.insert(1, Shrinks(a=1))
    text = _testing.json_dumps(victim)
    assert text == '[1.5, {"a": 1}]'


def test_writer_called_again_from_a_dict_subclass_while_writing():
    class Reenters(dict):
        def items(self):
            inner = _testing.json_dumps({"inner": [1.5, "x" * 100]})
            return [("nested", inner)] + list(super().items())

    value = [{"a": "b" * 50}, Reenters(k=[1, 2]), "tail"]
    assert _testing.json_dumps(value) == json.dumps(value)
    assert _testing.json_dumps(value, True, False) == json.dumps(value, separators=(",", ":"), ensure_ascii=False)


SCAN_SPECIALS = ['"', "\\", "\x00", "\x1f", "\x7f", "\x80", "\xff", "é", "\u2028", "\U0001d11e", " ", "~", "!", "#", "[", "]"]


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("special", SCAN_SPECIALS, ids=[f"U+{ord(c):04X}" for c in SCAN_SPECIALS])
def test_escapes_found_at_every_offset_of_the_word_scan(special, writer):
    # The scan reads sixteen bytes (or eight two-byte characters) at a time, eight bytes in the
    # portable one, and the last ones apart: a character to escape (or one that must not be) at
    # each offset of strings from 0 to 50 characters, alone and followed by a second one in the
    # same block.
    dumps = WRITERS[writer]
    texts = []
    for n in range(1, 51):
        for pos in range(n):
            texts.append("a" * pos + special + "b" * (n - pos - 1))
            if pos + 2 < n:
                texts.append("a" * pos + special + "\x01" + "b" * (n - pos - 2))
    texts += ["\u2603" + t for t in texts]  # two-byte characters throughout (scanned eight at a time)
    texts.append("")
    for compact, ensure_ascii in [(False, True), (True, False)]:
        seps = (",", ":") if compact else (", ", ": ")
        want = json.dumps(texts, separators=seps, ensure_ascii=ensure_ascii)
        assert dumps(texts, compact, ensure_ascii) == want
        keyed = {t: 0 for t in texts}
        assert dumps(keyed, compact, ensure_ascii) == json.dumps(keyed, separators=seps, ensure_ascii=ensure_ascii)
    assert _testing.json_dumps_wire(texts) == json.dumps(texts, separators=(",", ":"), ensure_ascii=False).encode()


class _ReversedList(list):
    def __iter__(self):
        return reversed(list(list.__iter__(self)))


class _ReversedTuple(tuple):
    def __iter__(self):
        return iter(list(tuple.__iter__(self))[::-1])


class _CountsToThree(list):  # holds nothing, iterates three items
    def __iter__(self):
        yield from range(3)


class _IteratesNothing(list):  # holds items, iterates none
    def __iter__(self):
        return iter(())


class _ZeroLength(list):
    def __len__(self):
        return 0


def _sequence_subclass_cases():
    import collections

    point = collections.namedtuple("Point", "x y")
    return [
        _ReversedList([1, "two", 3.5]), _ReversedTuple((1, 2, 3)), _CountsToThree(), _IteratesNothing([1, 2]),
        _ZeroLength([1, 2]), point(1, [2]), {"k": _CountsToThree(), "e": _IteratesNothing(["x"])},
        [_ReversedList([1, [_ReversedTuple((4, 5))]]), _ReversedList()],
    ]


@pytest.mark.parametrize("value", _sequence_subclass_cases(), ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("compact, ensure_ascii", [(False, True), (True, False)])
def test_list_and_tuple_subclasses_are_written_as_they_iterate(value, compact, ensure_ascii):
    seps = (",", ":") if compact else (", ", ": ")
    assert _testing.json_dumps(value, compact, ensure_ascii) == json.dumps(value, separators=seps,
                                                                           ensure_ascii=ensure_ascii)
    if compact and not ensure_ascii:
        assert _testing.json_dumps_wire(value) == json.dumps(value, separators=seps, ensure_ascii=False).encode()


def test_list_subclass_iterating_itself_is_circular():
    class Itself(list):
        def __iter__(self):
            yield self

    with pytest.raises(ValueError, match="Circular reference detected"):
        json.dumps(Itself())
    with pytest.raises(ValueError, match="Circular reference detected"):
        _testing.json_dumps(Itself())


def test_list_subclass_iteration_error_passes_through():
    class Fails(list):
        def __iter__(self):
            raise LookupError("no items")

    for dumps in (json.dumps, _testing.json_dumps):
        with pytest.raises(LookupError, match="no items"):
            dumps([Fails([1])])


@pytest.mark.parametrize("key", ["date", "decimal", "tuple", "object"])
def test_refused_keys_name_their_type_as_json_does(key):
    import datetime
    import decimal

    value = {{"date": datetime.date(2020, 1, 2), "decimal": decimal.Decimal(1), "tuple": (1,),
              "object": object()}[key]: 1}
    with pytest.raises(TypeError) as want:
        json.dumps(value)
    with pytest.raises(TypeError) as got:
        _testing.json_dumps(value)
    assert str(got.value) == str(want.value)
