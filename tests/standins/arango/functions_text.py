"""AQL functions over strings and dates."""

import re
from datetime import datetime, timezone

from .functions import INF, fn, warn
from .values import to_json, to_number, to_string, truthy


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
