"""AQL functions over arrays and numbers."""

import math

from .functions import FUNCTIONS, INF, FunctionDef, fn, warn
from .values import (SortKey, compare, equals, hashable, number, to_number, to_string,
                     truthy)


# lengths and arrays ---------------------------------------------------------------

@fn("LENGTH", 1, collection_args=(0,))
def f_length(ctx, v):
    if v is None:
        return 0
    if v is True:
        return 1
    if v is False:
        return 0
    if isinstance(v, (int, float)):
        return len(to_string(v))
    if isinstance(v, str):
        return len(v)
    return len(v)


FUNCTIONS["COUNT"] = FunctionDef("COUNT", 1, 1, f_length, collection_args=(0,))


@fn("CHAR_LENGTH", 1)
def f_char_length(ctx, v):
    if isinstance(v, (list, dict)):
        return len(to_string(v))
    return len(to_string(v))


def _array_arg(ctx, name, v):
    if not isinstance(v, list):
        warn(ctx, name)
        return None
    return v


@fn("FIRST", 1)
def f_first(ctx, a):
    if _array_arg(ctx, "FIRST", a) is None:
        return None
    return a[0] if a else None


@fn("LAST", 1)
def f_last(ctx, a):
    if _array_arg(ctx, "LAST", a) is None:
        return None
    return a[-1] if a else None


@fn("NTH", 2)
def f_nth(ctx, a, pos):
    if _array_arg(ctx, "NTH", a) is None:
        return None
    p = to_number(pos)
    if not isinstance(p, int) or p < 0 or p >= len(a):
        return None
    return a[p]


@fn("POSITION", 2, 3, aliases=("CONTAINS_ARRAY",))
def f_position(ctx, a, search, return_index=False):
    if _array_arg(ctx, "POSITION", a) is None:
        return None
    for i, x in enumerate(a):
        if equals(x, search):
            return i if truthy(return_index) else True
    return -1 if truthy(return_index) else False


def _unique(values):
    seen = set()
    out = []
    for v in values:
        h = hashable(v)
        if h not in seen:
            seen.add(h)
            out.append(v)
    return out


@fn("UNIQUE", 1)
def f_unique(ctx, a):
    if _array_arg(ctx, "UNIQUE", a) is None:
        return None
    return _unique(a)


@fn("SORTED_UNIQUE", 1)
def f_sorted_unique(ctx, a):
    if _array_arg(ctx, "SORTED_UNIQUE", a) is None:
        return None
    return sorted(_unique(a), key=SortKey)


@fn("SORTED", 1)
def f_sorted(ctx, a):
    if _array_arg(ctx, "SORTED", a) is None:
        return None
    return sorted(a, key=SortKey)


@fn("COUNT_DISTINCT", 1, aliases=("COUNT_UNIQUE",))
def f_count_distinct(ctx, a):
    if _array_arg(ctx, "COUNT_DISTINCT", a) is None:
        return None
    return len(_unique(a))


@fn("APPEND", 2, 3)
def f_append(ctx, a, values, unique=False):
    if a is None:
        a = []
    if _array_arg(ctx, "APPEND", a) is None:
        return None
    values = values if isinstance(values, list) else [values]
    out = list(a)
    if truthy(unique):
        seen = {hashable(x) for x in out}
        for v in values:
            h = hashable(v)
            if h not in seen:
                seen.add(h)
                out.append(v)
        return out
    return out + values


@fn("PUSH", 2, 3)
def f_push(ctx, a, value, unique=False):
    if a is None:
        a = []
    if _array_arg(ctx, "PUSH", a) is None:
        return None
    if truthy(unique) and any(equals(x, value) for x in a):
        return list(a)
    return list(a) + [value]


@fn("POP", 1)
def f_pop(ctx, a):
    if _array_arg(ctx, "POP", a) is None:
        return None
    return list(a[:-1])


@fn("SHIFT", 1)
def f_shift(ctx, a):
    if _array_arg(ctx, "SHIFT", a) is None:
        return None
    return list(a[1:])


@fn("UNSHIFT", 2, 3)
def f_unshift(ctx, a, value, unique=False):
    if _array_arg(ctx, "UNSHIFT", a) is None:
        return None
    if truthy(unique) and any(equals(x, value) for x in a):
        return list(a)
    return [value] + list(a)


def _flatten(a, depth):
    out = []
    for x in a:
        if isinstance(x, list) and depth > 0:
            out.extend(_flatten(x, depth - 1))
        else:
            out.append(x)
    return out


@fn("FLATTEN", 1, 2)
def f_flatten(ctx, a, depth=1):
    if _array_arg(ctx, "FLATTEN", a) is None:
        return None
    return _flatten(a, int(to_number(depth)))


@fn("REVERSE", 1)
def f_reverse(ctx, v):
    if isinstance(v, list):
        return list(reversed(v))
    return to_string(v)[::-1]


@fn("SLICE", 2, 3)
def f_slice(ctx, a, start, length=None):
    if _array_arg(ctx, "SLICE", a) is None:
        return None
    s = int(to_number(start))
    n = len(a)
    if s < 0:
        s = max(0, n + s)
    if length is None:
        return list(a[s:])
    ln = int(to_number(length))
    if ln < 0:
        return list(a[s:n + ln])
    return list(a[s:s + ln])


@fn("UNION", 1, INF)
def f_union(ctx, *arrays):
    out = []
    for a in arrays:
        if _array_arg(ctx, "UNION", a) is None:
            return None
        out.extend(a)
    return out


@fn("UNION_DISTINCT", 1, INF)
def f_union_distinct(ctx, *arrays):
    r = f_union(ctx, *arrays)
    return None if r is None else _unique(r)


@fn("INTERSECTION", 1, INF)
def f_intersection(ctx, *arrays):
    for a in arrays:
        if _array_arg(ctx, "INTERSECTION", a) is None:
            return None
    result = _unique(arrays[0])
    for a in arrays[1:]:
        hs = {hashable(x) for x in a}
        result = [x for x in result if hashable(x) in hs]
    return result


@fn("MINUS", 1, INF)
def f_minus(ctx, *arrays):
    for a in arrays:
        if _array_arg(ctx, "MINUS", a) is None:
            return None
    drop = {hashable(x) for a in arrays[1:] for x in a}
    return [x for x in _unique(arrays[0]) if hashable(x) not in drop]


@fn("REMOVE_VALUE", 2, 3)
def f_remove_value(ctx, a, value, limit=None):
    if _array_arg(ctx, "REMOVE_VALUE", a) is None:
        return None
    lim = None if limit is None else int(to_number(limit))
    out = []
    removed = 0
    for x in a:
        if equals(x, value) and (lim is None or removed < lim):
            removed += 1
            continue
        out.append(x)
    return out


@fn("REMOVE_VALUES", 2)
def f_remove_values(ctx, a, values):
    if _array_arg(ctx, "REMOVE_VALUES", a) is None:
        return None
    values = values if isinstance(values, list) else []
    drop = {hashable(x) for x in values}
    return [x for x in a if hashable(x) not in drop]


@fn("RANGE", 2, 3)
def f_range(ctx, start, stop, step=None):
    start, stop = to_number(start), to_number(stop)
    if step is None:
        step = 1 if start <= stop else -1
    step = to_number(step)
    if step == 0 or (stop - start) * step < 0:
        return []
    out = []
    x = start
    while (step > 0 and x <= stop) or (step < 0 and x >= stop):
        out.append(number(float(x)) if isinstance(x, float) else x)
        x += step
    return out


@fn("ZIP", 2)
def f_zip(ctx, keys, values):
    if not isinstance(keys, list) or not isinstance(values, list) or len(keys) != len(values):
        warn(ctx, "ZIP")
        return None
    return {to_string(k): v for k, v in zip(keys, values)}


# numbers ---------------------------------------------------------------------------

def _numbers(ctx, name, a):
    """The numbers of `a` without its nulls; None when `a` holds anything else."""
    if _array_arg(ctx, name, a) is None:
        return None
    xs = [x for x in a if x is not None]
    if any(isinstance(x, bool) or not isinstance(x, (int, float)) for x in xs):
        return None
    return xs


@fn("SUM", 1)
def f_sum(ctx, a):
    xs = _numbers(ctx, "SUM", a)
    if xs is None:
        return None
    return number(float(sum(xs))) if any(isinstance(x, float) for x in xs) else sum(xs)


@fn("AVERAGE", 1, aliases=("AVG",))
def f_average(ctx, a):
    xs = _numbers(ctx, "AVERAGE", a)
    if xs is None and isinstance(a, list):
        warn(ctx, "AVERAGE")
    if not xs:
        return None
    return number(sum(xs) / len(xs))


def _extreme(ctx, name, a, sign):
    """The greatest (sign 1) or least (sign -1) non-null element in AQL's type order."""
    if _array_arg(ctx, name, a) is None:
        return None
    xs = [x for x in a if x is not None]
    if not xs:
        return None
    best = xs[0]
    for x in xs[1:]:
        if compare(x, best) * sign > 0:
            best = x
    return best


@fn("MAX", 1)
def f_max(ctx, a):
    return _extreme(ctx, "MAX", a, 1)


@fn("MIN", 1)
def f_min(ctx, a):
    return _extreme(ctx, "MIN", a, -1)


@fn("ABS", 1)
def f_abs(ctx, v):
    return abs(to_number(v))


@fn("FLOOR", 1)
def f_floor(ctx, v):
    return math.floor(to_number(v))


@fn("CEIL", 1)
def f_ceil(ctx, v):
    return math.ceil(to_number(v))


@fn("ROUND", 1)
def f_round(ctx, v):
    # halves round up: ROUND(-2.5) is -2
    return int(math.floor(to_number(v) + 0.5))


@fn("SQRT", 1)
def f_sqrt(ctx, v):
    x = to_number(v)
    return None if x < 0 else number(math.sqrt(x))


@fn("POW", 2)
def f_pow(ctx, b, e):
    try:
        return number(float(to_number(b)) ** to_number(e))
    except (OverflowError, ZeroDivisionError, ValueError):
        return None


@fn("RAND", 0)
def f_rand(ctx):
    import random
    return random.random()
