"""AQL functions: each takes the evaluated arguments and the query context."""

import math
import re
from datetime import datetime, timezone

from .errors import QueryError
from .values import (compare, equals, hashable, number, to_array, to_json, to_number,
                     to_string, truthy, type_name, type_rank, SortKey)

INF = 1 << 30


class Spec:
    __slots__ = ("name", "min_args", "max_args", "impl", "collection_args", "lazy")

    def __init__(self, name, lo, hi, impl, collection_args=(), lazy=False):
        self.name = name
        self.min_args = lo
        self.max_args = hi
        self.impl = impl
        self.collection_args = collection_args
        self.lazy = lazy


FUNCTIONS = {}

# Functions of the server that the stand-in does not implement: a query naming one is
# refused with a message that says so, rather than as an unknown function.
SERVER_FUNCTIONS = frozenset("""
ABS ACOS APPEND APPLY ASIN ASSERT ATAN ATAN2
ATTRIBUTES AVERAGE AVG CALL CEIL CHAR_LENGTH CHECK_DOCUMENT COLLECTIONS
COLLECTION_COUNT CONCAT CONCAT_SEPARATOR CONTAINS COS COSINE_SIMILARITY COUNT COUNT_DISTINCT
COUNT_UNIQUE CRC32 CURRENT_DATABASE CURRENT_USER DATE_ADD DATE_COMPARE DATE_DAY DATE_DAYOFWEEK
DATE_DAYOFYEAR DATE_DAYS_IN_MONTH DATE_DIFF DATE_FORMAT DATE_HOUR DATE_ISO8601 DATE_ISOWEEK DATE_ISOWEEKYEAR
DATE_LEAPYEAR DATE_LOCALTOUTC DATE_MILLISECOND DATE_MINUTE DATE_MONTH DATE_NOW DATE_QUARTER DATE_ROUND
DATE_SECOND DATE_SUBTRACT DATE_TIMESTAMP DATE_TIMEZONE DATE_TIMEZONES DATE_TRUNC DATE_UTCTOLOCAL DATE_YEAR
DECAY_EXP DECAY_GAUSS DECAY_LINEAR DECODE_REV DEGREES DOCUMENT ENCODE_URI_COMPONENT ENTRIES
EXP EXP2 FAIL FIND_FIRST FIND_LAST FIRST FIRST_DOCUMENT FIRST_LIST
FLATTEN FLOOR FNV64 HAS HASH INTERLEAVE INTERSECTION IN_RANGE
IPV4_FROM_NUMBER IPV4_TO_NUMBER IS_ARRAY IS_BOOL IS_DATESTRING IS_DOCUMENT IS_IPV4 IS_KEY
IS_LIST IS_NULL IS_NUMBER IS_OBJECT IS_SAME_COLLECTION IS_STRING JACCARD JSON_PARSE
JSON_STRINGIFY KEEP KEEP_RECURSIVE KEYS L1_DISTANCE L2_DISTANCE LAST LEFT
LENGTH LEVENSHTEIN_DISTANCE LIKE LOG LOG10 LOG2 LOWER LTRIM
MATCHES MAX MD5 MEDIAN MERGE MERGE_RECURSIVE MIN MINHASH
MINHASH_COUNT MINHASH_ERROR MINUS MIN_MATCH NGRAM_POSITIONAL_SIMILARITY NGRAM_SIMILARITY NOEVAL NOOPT
NOT_NULL NTH OUTERSECTION PARSE_COLLECTION PARSE_IDENTIFIER PARSE_KEY PASSTHRU PERCENTILE
PI POP POSITION POW PRODUCT PUSH RADIANS RAND
RANDOM_TOKEN RANGE REGEX_MATCHES REGEX_REPLACE REGEX_SPLIT REGEX_TEST REMOVE_NTH REMOVE_VALUE
REMOVE_VALUES REPEAT REPLACE_NTH REVERSE RIGHT ROUND RTRIM SCHEMA_GET
SCHEMA_VALIDATE SHA1 SHA256 SHA512 SHARD_ID SHIFT SIN SLEEP
SLICE SORTED SORTED_UNIQUE SOUNDEX SPLIT SQRT STARTS_WITH STDDEV
STDDEV_POPULATION STDDEV_SAMPLE SUBSTITUTE SUBSTRING SUBSTRING_BYTES SUM TAN TOKENS
TO_ARRAY TO_BASE64 TO_BOOL TO_CHAR TO_HEX TO_LIST TO_NUMBER TO_STRING
TRANSLATE TRIM TYPENAME UNION UNION_DISTINCT UNIQUE UNSET UNSET_RECURSIVE
UNSHIFT UPPER UUID V8 VALUE VALUES VARIANCE VARIANCE_POPULATION
VARIANCE_SAMPLE VERSION WARN ZIP
""".split())


def fn(name, lo, hi=None, collection_args=(), aliases=()):
    def deco(f):
        spec = Spec(name, lo, lo if hi is None else hi, f, collection_args)
        for n in (name,) + tuple(aliases):
            FUNCTIONS[n] = spec
        return f
    return deco


def warn(ctx, name, code=1542):
    if code == 1542:
        ctx.warn(1542, f"invalid argument type in call to function '{name}()'")
    else:
        ctx.warn(code, None)


# type checks and casts ------------------------------------------------------

@fn("TO_NUMBER", 1)
def f_to_number(ctx, v):
    return to_number(v)


@fn("TO_STRING", 1)
def f_to_string(ctx, v):
    return to_string(v)


@fn("TO_BOOL", 1)
def f_to_bool(ctx, v):
    return truthy(v)


@fn("TO_ARRAY", 1, aliases=("TO_LIST",))
def f_to_array(ctx, v):
    return list(to_array(v))


@fn("IS_NULL", 1)
def f_is_null(ctx, v):
    return v is None


@fn("IS_BOOL", 1)
def f_is_bool(ctx, v):
    return isinstance(v, bool)


@fn("IS_NUMBER", 1)
def f_is_number(ctx, v):
    return type_rank(v) == 2


@fn("IS_STRING", 1)
def f_is_string(ctx, v):
    return isinstance(v, str)


@fn("IS_ARRAY", 1, aliases=("IS_LIST",))
def f_is_array(ctx, v):
    return isinstance(v, list)


@fn("IS_OBJECT", 1, aliases=("IS_DOCUMENT",))
def f_is_object(ctx, v):
    return isinstance(v, dict)


@fn("TYPENAME", 1)
def f_typename(ctx, v):
    return type_name(v)


# documents and objects ------------------------------------------------------------

def _split_id(ident):
    if not isinstance(ident, str) or ident.count("/") != 1:
        return None, None
    c, k = ident.split("/")
    return c, k


@fn("DOCUMENT", 1, 2, collection_args=(0,))
def f_document(ctx, *args):
    if len(args) == 1:
        ids = args[0]
        if isinstance(ids, list):
            out = []
            for i in ids:
                d = _doc_by_id(ctx, i)
                if d is not None:
                    out.append(d)
            return out
        return _doc_by_id(ctx, ids)
    coll, ids = args
    if not isinstance(coll, str):
        warn(ctx, "DOCUMENT")
        return None
    if isinstance(ids, list):
        out = []
        for i in ids:
            d = _doc_in(ctx, coll, i)
            if d is not None:
                out.append(d)
        return out
    return _doc_in(ctx, coll, ids)


def _doc_by_id(ctx, ident):
    if isinstance(ident, dict):
        ident = ident.get("_id")
    c, k = _split_id(ident)
    if c is None:
        return None
    return ctx.read_document(c, k)


def _doc_in(ctx, coll, ident):
    if isinstance(ident, dict):
        ident = ident.get("_id")
    if not isinstance(ident, str):
        return None
    if "/" in ident:
        c, k = _split_id(ident)
        if c != coll:
            return None
    else:
        k = ident
    return ctx.read_document(coll, k)


@fn("HAS", 2)
def f_has(ctx, doc, name):
    if not isinstance(doc, dict):
        return False
    return to_string(name) in doc


@fn("ATTRIBUTES", 1, 3, aliases=("KEYS",))
def f_attributes(ctx, doc, remove_system=False, sort=False):
    if not isinstance(doc, dict):
        warn(ctx, "ATTRIBUTES")
        return None
    keys = [k for k in doc if not (truthy(remove_system) and k.startswith("_"))]
    if truthy(sort):
        keys.sort()
    return keys


@fn("VALUES", 1, 2)
def f_values(ctx, doc, remove_system=False):
    if not isinstance(doc, dict):
        warn(ctx, "VALUES")
        return None
    return [v for k, v in doc.items() if not (truthy(remove_system) and k.startswith("_"))]


@fn("MERGE", 1, INF)
def f_merge(ctx, *docs):
    if len(docs) == 1:
        # the single-argument form takes an array of objects
        if not isinstance(docs[0], list):
            warn(ctx, "MERGE")
            return None
        docs = docs[0]
    out = {}
    for d in docs:
        if not isinstance(d, dict):
            warn(ctx, "MERGE")
            return None
        out.update(d)
    return out


def _merge_recursive(a, b):
    out = dict(a)
    for k, v in b.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = _merge_recursive(out[k], v)
        else:
            out[k] = v
    return out


@fn("MERGE_RECURSIVE", 1, INF)
def f_merge_recursive(ctx, *docs):
    if len(docs) == 1 and isinstance(docs[0], list):
        docs = docs[0]
    out = {}
    for d in docs:
        if not isinstance(d, dict):
            warn(ctx, "MERGE_RECURSIVE")
            return None
        out = _merge_recursive(out, d)
    return out


def _names(args):
    names = set()
    for a in args:
        if isinstance(a, list):
            names.update(to_string(x) for x in a)
        else:
            names.add(to_string(a))
    return names


@fn("UNSET", 1, INF)
def f_unset(ctx, doc, *names):
    if not isinstance(doc, dict):
        warn(ctx, "UNSET")
        return None
    drop = _names(names)
    return {k: v for k, v in doc.items() if k not in drop}


@fn("KEEP", 1, INF)
def f_keep(ctx, doc, *names):
    if not isinstance(doc, dict):
        warn(ctx, "KEEP")
        return None
    keep = _names(names)
    return {k: v for k, v in doc.items() if k in keep}


@fn("PARSE_IDENTIFIER", 1)
def f_parse_identifier(ctx, ident):
    if isinstance(ident, dict):
        ident = ident.get("_id")
    c, k = _split_id(ident)
    if c is None:
        warn(ctx, "PARSE_IDENTIFIER")
        return None
    return {"collection": c, "key": k}


@fn("PARSE_KEY", 1)
def f_parse_key(ctx, ident):
    r = f_parse_identifier(ctx, ident)
    return None if r is None else r["key"]


@fn("PARSE_COLLECTION", 1)
def f_parse_collection(ctx, ident):
    r = f_parse_identifier(ctx, ident)
    return None if r is None else r["collection"]


@fn("NOT_NULL", 1, INF)
def f_not_null(ctx, *vals):
    for v in vals:
        if v is not None:
            return v
    return None


@fn("FIRST_DOCUMENT", 1, INF)
def f_first_document(ctx, *vals):
    for v in vals:
        if isinstance(v, dict):
            return v
    return None


@fn("FIRST_LIST", 1, INF)
def f_first_list(ctx, *vals):
    for v in vals:
        if isinstance(v, list):
            return v
    return None


@fn("ENTRIES", 1)
def f_entries(ctx, doc):
    if not isinstance(doc, dict):
        warn(ctx, "ENTRIES")
        return None
    return [[k, v] for k, v in doc.items()]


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


FUNCTIONS["COUNT"] = Spec("COUNT", 1, 1, f_length, collection_args=(0,))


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
    if _array_arg(ctx, name, a) is None:
        return None
    return [to_number(x) for x in a if x is not None]


@fn("SUM", 1)
def f_sum(ctx, a):
    xs = _numbers(ctx, "SUM", a)
    if xs is None:
        return None
    return number(float(sum(xs))) if any(isinstance(x, float) for x in xs) else sum(xs)


@fn("AVERAGE", 1, aliases=("AVG",))
def f_average(ctx, a):
    xs = _numbers(ctx, "AVERAGE", a)
    if not xs:
        return None
    return number(sum(xs) / len(xs))


@fn("MAX", 1)
def f_max(ctx, a):
    if _array_arg(ctx, "MAX", a) is None:
        return None
    xs = [x for x in a if x is not None]
    if not xs:
        return None
    best = xs[0]
    for x in xs[1:]:
        if compare(x, best) > 0:
            best = x
    return best


@fn("MIN", 1)
def f_min(ctx, a):
    if _array_arg(ctx, "MIN", a) is None:
        return None
    xs = [x for x in a if x is not None]
    if not xs:
        return None
    best = xs[0]
    for x in xs[1:]:
        if compare(x, best) < 0:
            best = x
    return best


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


# strings ---------------------------------------------------------------------------

@fn("CONCAT", 1, INF)
def f_concat(ctx, *vals):
    if len(vals) == 1 and isinstance(vals[0], list):
        vals = vals[0]
    return "".join(to_string(v) for v in vals if v is not None)


@fn("CONCAT_SEPARATOR", 2, INF)
def f_concat_separator(ctx, sep, *vals):
    if len(vals) == 1 and isinstance(vals[0], list):
        vals = vals[0]
    return to_string(sep).join(to_string(v) for v in vals if v is not None)


@fn("LOWER", 1)
def f_lower(ctx, v):
    return to_string(v).lower()


@fn("UPPER", 1)
def f_upper(ctx, v):
    return to_string(v).upper()


_WS = "\r\n \t"


@fn("TRIM", 1, 2)
def f_trim(ctx, v, how=None):
    s = to_string(v)
    if how is None or isinstance(how, (int, float)) and not isinstance(how, bool):
        t = 0 if how is None else int(how)
        if t == 1:
            return s.lstrip(_WS)
        if t == 2:
            return s.rstrip(_WS)
        return s.strip(_WS)
    return s.strip(to_string(how))


@fn("LTRIM", 1, 2)
def f_ltrim(ctx, v, chars=None):
    return to_string(v).lstrip(_WS if chars is None else to_string(chars))


@fn("RTRIM", 1, 2)
def f_rtrim(ctx, v, chars=None):
    return to_string(v).rstrip(_WS if chars is None else to_string(chars))


@fn("CONTAINS", 2, 3)
def f_contains(ctx, text, search, return_index=False):
    t, s = to_string(text), to_string(search)
    if truthy(return_index):
        return t.find(s)
    return s in t


@fn("FIND_FIRST", 2, 4)
def f_find_first(ctx, text, search, start=None, end=None):
    t, s = to_string(text), to_string(search)
    st = 0 if start is None else int(to_number(start))
    en = len(t) if end is None else int(to_number(end)) + 1
    return t.find(s, st, en)


@fn("STARTS_WITH", 2, 3)
def f_starts_with(ctx, text, prefix, min_match=None):
    if not isinstance(text, str):
        return False
    if isinstance(prefix, list):
        need = 1 if min_match is None else int(to_number(min_match))
        hits = sum(1 for p in prefix if isinstance(p, str) and text.startswith(p))
        return hits >= need
    if not isinstance(prefix, str):
        return False
    return text.startswith(prefix)


@fn("LEFT", 2)
def f_left(ctx, v, n):
    k = int(to_number(n))
    return to_string(v)[:max(k, 0)]


@fn("RIGHT", 2)
def f_right(ctx, v, n):
    k = int(to_number(n))
    s = to_string(v)
    return s[len(s) - k:] if 0 < k < len(s) else (s if k >= len(s) else "")


@fn("SUBSTRING", 2, 3)
def f_substring(ctx, v, offset, length=None):
    s = to_string(v)
    o = int(to_number(offset))
    if o < 0:
        o = max(0, len(s) + o)
    if length is None:
        return s[o:]
    ln = int(to_number(length))
    if ln <= 0:
        return ""
    return s[o:o + ln]


@fn("SPLIT", 1, 3)
def f_split(ctx, v, sep=None, limit=None):
    s = to_string(v)
    if sep is None:
        return [s]
    if isinstance(sep, list):
        seps = [to_string(x) for x in sep]
        parts = re.split("|".join(re.escape(x) for x in seps), s) if seps else [s]
    else:
        sp = to_string(sep)
        parts = list(s) if sp == "" else s.split(sp)
    if limit is not None:
        n = int(to_number(limit))
        if n >= 0:
            parts = parts[:n]
    return parts


def _compile_regex(ctx, name, pattern, ci):
    try:
        return re.compile(to_string(pattern), re.IGNORECASE if truthy(ci) else 0)
    except re.error:
        ctx.warn(1543, "invalid regex value")
        return None


@fn("REGEX_TEST", 2, 3)
def f_regex_test(ctx, text, pattern, ci=False):
    rx = _compile_regex(ctx, "REGEX_TEST", pattern, ci)
    if rx is None:
        return None
    return rx.search(to_string(text)) is not None


@fn("REGEX_REPLACE", 3, 4)
def f_regex_replace(ctx, text, pattern, repl, ci=False):
    rx = _compile_regex(ctx, "REGEX_REPLACE", pattern, ci)
    if rx is None:
        return None
    r = re.sub(r"\$(\d)", r"\\\1", to_string(repl))
    return rx.sub(r, to_string(text))


@fn("REGEX_MATCHES", 2, 3)
def f_regex_matches(ctx, text, pattern, ci=False):
    rx = _compile_regex(ctx, "REGEX_MATCHES", pattern, ci)
    if rx is None:
        return None
    m = rx.search(to_string(text))
    if m is None:
        return None
    return [m.group(0)] + [g if g is not None else "" for g in m.groups()]


def like_regex(pattern, ci):
    out = []
    i = 0
    p = to_string(pattern)
    while i < len(p):
        c = p[i]
        if c == "\\" and i + 1 < len(p):
            out.append(re.escape(p[i + 1]))
            i += 2
            continue
        if c == "%":
            out.append(".*")
        elif c == "_":
            out.append(".")
        else:
            out.append(re.escape(c))
        i += 1
    return re.compile("".join(out), re.DOTALL | (re.IGNORECASE if ci else 0))


@fn("LIKE", 2, 3)
def f_like(ctx, text, pattern, ci=False):
    if not isinstance(text, str) or not isinstance(pattern, str):
        return False
    return like_regex(pattern, truthy(ci)).fullmatch(text) is not None


@fn("SUBSTITUTE", 2, 4)
def f_substitute(ctx, value, search, replace=None, limit=None):
    s = to_string(value)
    if isinstance(search, dict):
        pairs = [(k, to_string(v)) for k, v in search.items()]
    elif isinstance(search, list):
        reps = replace if isinstance(replace, list) else [replace] * len(search)
        pairs = [(to_string(a), to_string(reps[i]) if i < len(reps) and reps[i] is not None else "")
                 for i, a in enumerate(search)]
    else:
        pairs = [(to_string(search), to_string(replace))]
    for a, b in pairs:
        if a:
            s = s.replace(a, b)
    return s


@fn("JSON_STRINGIFY", 1)
def f_json_stringify(ctx, v):
    return to_json(v)


@fn("JSON_PARSE", 1)
def f_json_parse(ctx, v):
    import json
    try:
        return json.loads(to_string(v))
    except ValueError:
        warn(ctx, "JSON_PARSE")
        return None


# dates -----------------------------------------------------------------------------

@fn("DATE_NOW", 0)
def f_date_now(ctx):
    return ctx.now_ms


def _iso(ms):
    dt = datetime.fromtimestamp(ms / 1000.0, tz=timezone.utc)
    return dt.strftime("%Y-%m-%dT%H:%M:%S.") + f"{int(ms) % 1000:03d}Z"


def _parse_date(v):
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return v
    if isinstance(v, str):
        s = v.strip()
        try:
            if s.endswith("Z"):
                s = s[:-1] + "+00:00"
            dt = datetime.fromisoformat(s)
        except ValueError:
            return None
        if dt.tzinfo is None:
            dt = dt.replace(tzinfo=timezone.utc)
        return int(round(dt.timestamp() * 1000))
    return None


@fn("DATE_ISO8601", 1, 7)
def f_date_iso8601(ctx, *args):
    if len(args) == 1:
        ms = _parse_date(args[0])
    else:
        parts = [int(to_number(a)) for a in args] + [0] * (7 - len(args))
        try:
            dt = datetime(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5],
                          parts[6] * 1000, tzinfo=timezone.utc)
            ms = int(round(dt.timestamp() * 1000))
        except ValueError:
            ms = None
    if ms is None:
        ctx.warn(1572, "invalid date value")
        return None
    return _iso(ms)


@fn("DATE_TIMESTAMP", 1, 7)
def f_date_timestamp(ctx, *args):
    iso = f_date_iso8601(ctx, *args)
    return None if iso is None else _parse_date(iso)


# control ---------------------------------------------------------------------------

@fn("FAIL", 0, 1)
def f_fail(ctx, reason=None):
    raise QueryError(1569, args=(to_string(reason) if reason is not None else "",),
                     stage="while executing")


@fn("ASSERT", 2)
def f_assert(ctx, cond, message):
    if not truthy(cond):
        raise QueryError(1593, to_string(message), stage="while executing")
    return True


@fn("NOOPT", 1, aliases=("PASSTHRU", "NOEVAL"))
def f_noopt(ctx, v):
    return v


@fn("CURRENT_DATABASE", 0)
def f_current_database(ctx):
    return ctx.db.name


@fn("COLLECTION_COUNT", 1, collection_args=(0,))
def f_collection_count(ctx, name):
    return ctx.collection_count(name)
