"""Value maps behind the persistent and edge indexes: which documents hold which values of
an attribute (or of a leading group of an index's attributes), kept in step with every
write, so that a query finds its candidates without reading the whole collection.

A map answers equality on the values of its attribute paths; the map of a single path also
answers ranges in AQL's value order and string prefixes, through sorted views built on first
use and kept up to date afterwards. Buckets hold one document key, or a set of keys when
several documents share the value."""

from bisect import bisect_left, bisect_right, insort

from .collation import collation_key
from .values import hashable


def split_path(field):
    """An index field ("a.b") as its attribute path (("a", "b")), or None when the field
    cannot be looked up here (array expansion)."""
    if "[*]" in field:
        return None
    return tuple(field.split("."))


def path_value(doc, path):
    v = doc
    for part in path:
        if not isinstance(v, dict):
            return None
        v = v.get(part)
    return v


def is_scalar(v):
    return v is None or isinstance(v, (bool, int, float, str))


def order_key(v):
    """A key that sorts scalar values as AQL's comparison does (null, booleans, numbers,
    strings by the server's collation)."""
    if v is None:
        return (0,)
    if v is True or v is False:
        return (1, v)
    if isinstance(v, str):
        return (3, collation_key(v))
    return (2, v)


def _value_of(h):
    """The scalar value behind a hashable form, or the marker `_COMPLEX` for arrays and
    objects (see ``values.hashable``)."""
    if isinstance(h, tuple):
        return h[1] if h[0] == "b" else _COMPLEX
    return h


_COMPLEX = object()


class FieldMap:
    """Documents by the values of one or more attribute paths."""

    __slots__ = ("paths", "buckets", "_strings", "_ordered", "_complex")

    def __init__(self, paths):
        self.paths = paths
        self.buckets = {}
        self._strings = None    # sorted distinct string values (code point order)
        self._ordered = None    # sorted (order_key, hashable) of distinct scalar values
        self._complex = None    # hashable forms of array and object values

    def entry(self, doc):
        return tuple(hashable(path_value(doc, p)) for p in self.paths)

    def add(self, key, doc):
        e = self.entry(doc)
        b = self.buckets.get(e)
        if b is None:
            self.buckets[e] = key
            if self._strings is not None:
                self._view_add(e[0])
        elif isinstance(b, set):
            b.add(key)
        else:
            self.buckets[e] = {b, key}

    def remove(self, key, doc):
        e = self.entry(doc)
        b = self.buckets.get(e)
        if b is None:
            return
        if isinstance(b, set):
            b.discard(key)
            if len(b) == 1:
                self.buckets[e] = next(iter(b))
            return
        if b == key:
            del self.buckets[e]
            if self._strings is not None:
                self._view_remove(e[0])

    def clear(self):
        self.buckets.clear()
        self._strings = self._ordered = self._complex = None

    # lookups --------------------------------------------------------------------
    def get(self, entry):
        """The keys stored under one value tuple, as a tuple or a set."""
        b = self.buckets.get(entry)
        if b is None:
            return ()
        return b if isinstance(b, set) else (b,)

    def count(self, entry):
        b = self.buckets.get(entry)
        if b is None:
            return 0
        return len(b) if isinstance(b, set) else 1

    def _views(self):
        if self._strings is None:
            strings, ordered, complex_ = [], [], set()
            for (h,) in self.buckets:
                v = _value_of(h)
                if v is _COMPLEX:
                    complex_.add(h)
                    continue
                if isinstance(v, str):
                    strings.append(v)
                ordered.append((order_key(v), h))
            strings.sort()
            ordered.sort()
            self._strings, self._ordered, self._complex = strings, ordered, complex_

    def _view_add(self, h):
        v = _value_of(h)
        if v is _COMPLEX:
            self._complex.add(h)
            return
        if isinstance(v, str):
            insort(self._strings, v)
        insort(self._ordered, (order_key(v), h))

    def _view_remove(self, h):
        v = _value_of(h)
        if v is _COMPLEX:
            self._complex.discard(h)
            return
        if isinstance(v, str):
            i = bisect_left(self._strings, v)
            del self._strings[i]
        item = (order_key(v), h)
        i = bisect_left(self._ordered, item)
        del self._ordered[i]

    def prefixed(self, prefix):
        """Keys of the documents whose value is a string starting with `prefix`."""
        self._views()
        strings = self._strings
        out = []
        i = bisect_left(strings, prefix)
        while i < len(strings) and strings[i].startswith(prefix):
            out.extend(self.get((strings[i],)))
            i += 1
        return out

    def in_range(self, low, low_incl, high, high_incl):
        """Keys of the documents whose value lies between `low` and `high` (each a scalar,
        or None for no bound) in AQL's order, plus every document whose value is an array
        or an object (those are left to the filter)."""
        self._views()
        ordered = self._ordered
        first = 0
        if low is not None:
            k = order_key(low[0])
            first = (bisect_left if low_incl else bisect_right)(ordered, k, key=_first)
        last = len(ordered)
        if high is not None:
            k = order_key(high[0])
            last = (bisect_right if high_incl else bisect_left)(ordered, k, key=_first)
        out = []
        for _, h in ordered[first:last]:
            out.extend(self.get((h,)))
        for h in self._complex:
            out.extend(self.get((h,)))
        return out


def _first(item):
    return item[0]
