"""The one unpacking helper the modules share (`a, b = item` and its three-item form) against
Python's own unpacking statement: the same values, the same errors with the same texts, and no
more items taken from an iterator than Python takes."""

from __future__ import annotations

import gc
import itertools
import sys
import weakref

import pytest

from quorvane import _testing


class _NotIterable:
    pass


class _IterIsNone:
    __iter__ = None  # iter() refuses it with its own text, which unpacking keeps


class _IterRaises:
    def __iter__(self):
        raise TypeError("no iteration today")


class _OldSequence:
    """Iterable through __getitem__ alone."""

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return index * 10


class _FailsMidway:
    def __iter__(self):
        yield 1
        raise RuntimeError("broken after one")


class _FailsAtTheEnd:
    def __iter__(self):
        yield 1
        yield 2
        raise LookupError("broken at the end")


def _python_unpack(item, count):
    if count == 2:
        a, b = item
        return (a, b)
    a, b, c = item
    return (a, b, c)


CASES = [
    5, None, 1.5, _NotIterable(), _IterIsNone(), _IterRaises(), _OldSequence(),
    (), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4), [1, 2], [[1], [2]], "ab", "abc", b"xy", {"k": 1, "v": 2},
    {"k": 1}, range(2), range(3), _FailsMidway(), _FailsAtTheEnd(),
]


def _outcome(fn, item_factory, count):
    try:
        return ("value", fn(item_factory(), count))
    except Exception as exc:  # the kind and text are what is compared
        return ("error", type(exc), str(exc))


@pytest.mark.parametrize("count", [2, 3])
@pytest.mark.parametrize("item", CASES, ids=repr)
def test_unpacking_matches_the_statement(item, count):
    assert _outcome(_testing.unpack, lambda: item, count) == _outcome(_python_unpack, lambda: item, count)


@pytest.mark.parametrize("count", [2, 3])
@pytest.mark.parametrize("length", range(6))
def test_an_iterator_gives_up_as_many_items_as_python_takes(length, count):
    ours, theirs = iter(range(length)), iter(range(length))
    assert _outcome(_testing.unpack, lambda: ours, count) == _outcome(_python_unpack, lambda: theirs, count)
    assert list(ours) == list(theirs)


def test_an_endless_iterator_is_refused_after_one_item_too_many():
    endless = itertools.count()
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        _testing.unpack(endless, 2)
    assert next(endless) == 3


def test_an_interrupt_while_iterating_passes_through():
    def interrupted():
        yield 1
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _testing.unpack(interrupted(), 2)


class _Extra:
    """An item to be refused: weakly referable, so a test sees whether anything still holds it."""


class _HandsOutFresh:
    """An iterator that keeps nothing it hands out: each item lives only in whoever took it."""

    def __init__(self, count):
        self.left, self.refs = count, []

    def __iter__(self):
        return self

    def __next__(self):
        if not self.left:
            raise StopIteration
        self.left -= 1
        item = _Extra()
        self.refs.append(weakref.ref(item))
        return item


@pytest.mark.parametrize("count", [2, 3])
@pytest.mark.parametrize("extra", [1, 2])
def test_a_refused_unpacking_keeps_no_item(count, extra):
    """Items taken before the refusal, the one too many among them, are all let go."""
    items = _HandsOutFresh(count + extra)
    with pytest.raises(ValueError, match=r"^too many values to unpack"):
        _testing.unpack(items, count)
    gc.collect()
    assert len(items.refs) == count + 1 and [ref() for ref in items.refs] == [None] * (count + 1)


@pytest.mark.parametrize("count", [2, 3])
def test_a_refused_unpacking_leaves_the_extra_item_its_references(count):
    extra = _Extra()
    before = sys.getrefcount(extra)
    for _ in range(100):
        with pytest.raises(ValueError, match=r"^too many values to unpack"):
            _testing.unpack(iter([*range(count), extra]), count)
    gc.collect()
    assert sys.getrefcount(extra) == before
