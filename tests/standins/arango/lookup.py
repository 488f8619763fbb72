"""Value maps behind the persistent and edge indexes: which documents hold which values of
an attribute (or of a leading group of an index's attributes), kept in step with every
write, so that a query finds its candidates without reading the whole collection.

A map answers equality on the values of its attribute paths; the map of a single path also
answers ranges in AQL's value order and string prefixes, through sorted views built on first
use and kept up to date afterwards (strings by code point for prefixes, every scalar in
AQL's order for ranges). Buckets hold one document key, or a set of keys when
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
    if len(path) == 1:
        return doc.get(path[0])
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

    __slots__ = ("paths", "buckets", "_strings", "_ordered", "_complex", "_tails", "_others")

    def __init__(self, paths):
        self.paths = paths
        self.buckets = {}
        self._strings = None    # sorted distinct string values (code point order)
        self._ordered = None    # sorted (order_key, hashable) of distinct scalar values
        self._complex = None    # hashable forms of array and object values
        self._tails = None      # sorted distinct string values, each reversed
        self._others = None     # hashable forms of the values that are not strings

    def entry(self, doc):
        return tuple(hashable(path_value(doc, p)) for p in self.paths)

    def add(self, key, doc):
        self.add_entry(key, self.entry(doc))

    def remove(self, key, doc):
        self.remove_entry(key, self.entry(doc))

    def add_entry(self, key, e):
        b = self.buckets.get(e)
        if b is None:
            self.buckets[e] = key
            if self._views_built():
                self._view_add(e[0])
        elif isinstance(b, set):
            b.add(key)
        else:
            self.buckets[e] = {b, key}

    def remove_entry(self, key, e):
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
            if self._views_built():
                self._view_remove(e[0])

    def clear(self):
        self.buckets.clear()
        self._strings = self._ordered = self._complex = self._tails = self._others = None

    def _views_built(self):
        return self._strings is not None or self._ordered is not None or \
            self._tails is not None

    # lookups --------------------------------------------------------------------
    def get(self, entry):
        """The keys stored under one value tuple, as a tuple or a set."""
        b = self.buckets.get(entry)
        if b is None:
            return ()
        return b if isinstance(b, set) else (b,)

    def _string_view(self):
        if self._strings is None:
            self._strings = sorted(h for (h,) in self.buckets if isinstance(h, str))
        return self._strings

    def _ordered_view(self):
        if self._ordered is None:
            ordered, complex_ = [], set()
            for (h,) in self.buckets:
                v = _value_of(h)
                if v is _COMPLEX:
                    complex_.add(h)
                else:
                    ordered.append((order_key(v), h))
            ordered.sort()
            self._ordered, self._complex = ordered, complex_
        return self._ordered

    def _tail_view(self):
        if self._tails is None:
            tails, others = [], set()
            for (h,) in self.buckets:
                if isinstance(h, str):
                    tails.append(h[::-1])
                else:
                    others.add(h)
            tails.sort()
            self._tails, self._others = tails, others
        return self._tails

    def _view_add(self, h):
        v = _value_of(h)
        if self._tails is not None:
            if isinstance(v, str):
                insort(self._tails, v[::-1])
            else:
                self._others.add(h)
        if self._strings is not None and isinstance(v, str):
            insort(self._strings, v)
        if self._ordered is not None:
            if v is _COMPLEX:
                self._complex.add(h)
            else:
                insort(self._ordered, (order_key(v), h))

    def _view_remove(self, h):
        v = _value_of(h)
        if self._tails is not None:
            if isinstance(v, str):
                del self._tails[bisect_left(self._tails, v[::-1])]
            else:
                self._others.discard(h)
        if self._strings is not None and isinstance(v, str):
            del self._strings[bisect_left(self._strings, v)]
        if self._ordered is not None:
            if v is _COMPLEX:
                self._complex.discard(h)
            else:
                del self._ordered[bisect_left(self._ordered, (order_key(v), h))]

    def prefixed(self, prefix, limit=None):
        """Keys of the documents whose value is a string starting with `prefix`; None when
        there are more than `limit`."""
        strings = self._string_view()
        out = []
        i = bisect_left(strings, prefix)
        while i < len(strings) and strings[i].startswith(prefix):
            out.extend(self.get((strings[i],)))
            if limit is not None and len(out) > limit:
                return None
            i += 1
        return out

    def suffixed(self, suffix, limit=None):
        """Keys of the documents whose value is a string ending with `suffix`, plus every
        document whose value is not a string (its text form is left to the filter); None
        when there are more than `limit`."""
        tails = self._tail_view()
        head = suffix[::-1]
        out = []
        for h in self._others:
            out.extend(self.get((h,)))
        i = bisect_left(tails, head)
        while i < len(tails) and tails[i].startswith(head):
            if limit is not None and len(out) > limit:
                return None
            out.extend(self.get((tails[i][::-1],)))
            i += 1
        if limit is not None and len(out) > limit:
            return None
        return out

    def in_range(self, low, low_incl, high, high_incl, limit=None):
        """Keys of the documents whose value lies between `low` and `high` (each a 1-tuple
        of a scalar, or None for no bound) in AQL's order, plus every document whose value
        is an array or an object (those are left to the filter); None when there are more
        than `limit`."""
        ordered = self._ordered_view()
        first = 0
        if low is not None:
            k = order_key(low[0])
            first = (bisect_left if low_incl else bisect_right)(ordered, k, key=_first)
        last = len(ordered)
        if high is not None:
            k = order_key(high[0])
            last = (bisect_right if high_incl else bisect_left)(ordered, k, key=_first)
        out = []
        for h in self._complex:
            out.extend(self.get((h,)))
        for i in range(first, last):
            if limit is not None and len(out) > limit:
                return None
            out.extend(self.get((ordered[i][1],)))
        if limit is not None and len(out) > limit:
            return None
        return out


def _first(item):
    return item[0]
