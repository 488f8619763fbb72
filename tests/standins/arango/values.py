"""AQL value semantics: type order, comparison, truthiness and the casting functions."""

import json
import math

from .collation import compare_strings

_MAX_SAFE = 2 ** 53


def type_rank(v):
    if v is None:
        return 0
    if v is True or v is False:
        return 1
    if isinstance(v, (int, float)):
        return 2
    if isinstance(v, str):
        return 3
    if isinstance(v, list):
        return 4
    return 5


def compare(a, b):
    """-1, 0 or 1 by AQL's type and value order."""
    ra, rb = type_rank(a), type_rank(b)
    if ra != rb:
        return -1 if ra < rb else 1
    if ra == 0:
        return 0
    if ra == 3:
        return compare_strings(a, b)
    if ra in (1, 2):
        return -1 if a < b else (1 if a > b else 0)
    if ra == 4:
        n = max(len(a), len(b))
        for i in range(n):
            c = compare(a[i] if i < len(a) else None, b[i] if i < len(b) else None)
            if c:
                return c
        return 0
    for k in sorted(set(a) | set(b)):
        c = compare(a.get(k), b.get(k))
        if c:
            return c
    return 0


def equals(a, b):
    ra = type_rank(a)
    if ra != type_rank(b):
        return False
    if ra < 4:
        return a == b
    return compare(a, b) == 0


def truthy(v):
    if v is None or v is False:
        return False
    if v is True:
        return True
    if isinstance(v, (int, float)):
        return v != 0
    if isinstance(v, str):
        return v != ""
    return True


def number(x):
    """Normalise a computed float: integral values become ints, NaN/Infinity become None."""
    if isinstance(x, float):
        if math.isnan(x) or math.isinf(x):
            return None
        if x.is_integer() and abs(x) < _MAX_SAFE:
            return int(x)
    return x


def to_number(v):
    if v is None or v is False:
        return 0
    if v is True:
        return 1
    if isinstance(v, (int, float)):
        if isinstance(v, float) and (math.isnan(v) or math.isinf(v)):
            return 0
        return v
    if isinstance(v, str):
        s = v.strip()
        if not s:
            return 0
        try:
            if s.lower() in ("nan", "inf", "-inf", "+inf", "infinity", "-infinity", "+infinity"):
                return 0
            if any(c not in "0123456789+-.eE" for c in s):
                return 0
            r = float(s)
        except ValueError:
            return 0
        r = number(r)
        return 0 if r is None else r
    if isinstance(v, list):
        if not v:
            return 0
        if len(v) == 1:
            return to_number(v[0])
        return 0
    return 0


def format_number(x):
    if isinstance(x, bool):
        return "true" if x else "false"
    if isinstance(x, int):
        return str(x)
    if x.is_integer() and abs(x) < 1e21:
        return str(int(x))
    r = repr(x)
    if "e" in r:
        mant, exp = r.split("e")
        sign = exp[0] if exp[0] in "+-" else "+"
        exp = exp.lstrip("+-").lstrip("0") or "0"
        r = f"{mant}e{sign}{exp}"
    return r


def to_json(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def to_string(v):
    if v is None:
        return ""
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, (int, float)):
        return format_number(v)
    if isinstance(v, str):
        return v
    return to_json(v)


def to_bool(v):
    return truthy(v)


def to_array(v):
    if v is None:
        return []
    if isinstance(v, list):
        return v
    if isinstance(v, dict):
        return list(v.values())
    return [v]


def type_name(v):
    return ("null", "boolean", "number", "string", "array", "object")[type_rank(v)]


class SortKey:
    """Wraps a value so that Python's sort orders it by AQL's comparison."""

    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        return compare(self.v, other.v) < 0

    def __eq__(self, other):
        return compare(self.v, other.v) == 0


class ReverseKey(SortKey):
    __slots__ = ()

    def __lt__(self, other):
        return compare(self.v, other.v) > 0


def hashable(v):
    """A hashable stand-in for a value, equal exactly when AQL calls the values equal."""
    if isinstance(v, list):
        return ("a",) + tuple(hashable(x) for x in v)
    if isinstance(v, dict):
        return ("o",) + tuple(sorted((k, hashable(x)) for k, x in v.items() if x is not None))
    if v is True or v is False:
        return ("b", v)
    if isinstance(v, float) and v.is_integer():
        return int(v)
    return v
